// What the component kit puts on the page from its callers: any text may have come from outside
// (a bridge reply, a helper's output, a phone, a configuration file), so every text goes through
// the one road for outside text. Numbers, elements and nothing stay as they are.
import type { ReactNode } from "react";
import { shownText } from "../data/notifications";
import { withoutSecrets } from "../data/secrets";

/** A value as the page shows it: a text without its secrets and clipped; anything else unchanged. */
export function shown<T extends ReactNode>(value: T): T | string {
  return typeof value === "string" ? shownText(value) : value;
}

/**
 * A long text shown whole (a log, a document): without its secrets, not clipped. The rule reads the
 * whole text once, since a secret may span lines.
 */
export function shownWhole(text: string): string {
  return withoutSecrets(text);
}
