// Status words of the diagnostics page: labels and tones of checks, and the repair's actions.
import { shownText } from "../../data/notifications";
import type { Tone } from "../../ui";

const STATUS_LABELS: Readonly<Record<string, string>> = Object.freeze({ ok: "正常", warn: "警告", fail: "失败" });

/** "ok" 正常, "warn" 警告, "fail" 失败, case ignored; any other status unchanged. */
export function checkStatusLabel(status: string): string {
  const key = status.toLowerCase();
  return Object.hasOwn(STATUS_LABELS, key) ? STATUS_LABELS[key] : status;
}

/** Exactly "ok" and "warn" have their own tones; anything else, a missing status too, is danger. */
export function statusTone(status: string | undefined | null): Tone {
  if (status === "ok") return "ok";
  if (status === "warn") return "warn";
  return "danger";
}

export interface RepairAction {
  label: string;
  /** Empty when the bridge reported the action without a status. */
  status: string;
  message: string;
}

function text(value: unknown): string {
  return typeof value === "string" ? value.trim() : typeof value === "number" ? String(value) : "";
}

/**
 * The actions of a repair result. An action is a text or a record with a label (or id, or name),
 * a status and a message; a record without a status but with an `ok` or `success` flag gets "ok"
 * or "fail" from it.
 */
export function repairActionsOf(result: unknown): RepairAction[] {
  const actions = typeof result === "object" && result !== null ? (result as { actions?: unknown }).actions : undefined;
  if (!Array.isArray(actions)) return [];
  return actions.map((entry): RepairAction => {
    if (typeof entry !== "object" || entry === null) return { label: shownText(text(entry)), status: "", message: "" };
    const record = entry as Record<string, unknown>;
    const flag = typeof record.ok === "boolean" ? record.ok : typeof record.success === "boolean" ? record.success : undefined;
    const status = text(record.status) || (flag === undefined ? "" : flag ? "ok" : "fail");
    return {
      label: shownText(text(record.label) || text(record.id) || text(record.name) || text(record.action)),
      status,
      message: shownText(text(record.message) || text(record.detail)),
    };
  });
}

/** The tone of a whole repair: danger when any action failed, warn when any only warned, else ok. */
export function repairTone(actions: readonly RepairAction[]): Tone {
  const tones = actions.filter((action) => action.status !== "").map((action) => statusTone(action.status));
  if (tones.includes("danger")) return "danger";
  if (tones.includes("warn")) return "warn";
  return "ok";
}
