// What the component kit puts on the page from its callers: any text may have come from outside
// (a bridge reply, a helper's output, a phone, a configuration file), so every text goes through
// the one road for outside text. Numbers, elements and nothing stay as they are.
import type { ReactNode } from "react";
import { shownText } from "../data/notifications";
import { withoutSecrets } from "../data/secrets";

/**
 * A value as the page shows it: a text without its secrets and clipped; anything else unchanged. Children
 * written as several parts (`名称 {name}`) are read as the text they make together, so a secret split
 * between a literal and a value is judged whole; elements among them stay where they are.
 */
export function shown(value: string): string;
export function shown<T extends ReactNode>(value: T): T | string | ReactNode[];
export function shown(value: ReactNode): ReactNode {
  if (typeof value === "string") return shownText(value);
  if (!Array.isArray(value)) return value;
  const parts: ReactNode[] = [];
  let run: string | null = null;
  for (const part of value as ReactNode[]) {
    if (typeof part === "string" || typeof part === "number") {
      run = (run ?? "") + String(part);
      continue;
    }
    if (run !== null) parts.push(shownText(run));
    run = null;
    parts.push(part);
  }
  if (run !== null) parts.push(shownText(run));
  return parts.length === 1 && typeof parts[0] === "string" ? parts[0] : parts;
}

/**
 * A long text shown whole (a log, a document): without its secrets, not clipped. The rule reads the
 * whole text once, since a secret may span lines.
 */
export function shownWhole(text: string): string {
  return withoutSecrets(text);
}
