// What the automation parts take from the phone page: the devices, the phone and bridge roads,
// the activity log, failure reports and notifications.
import type { LogTone } from "./tasks";

/** The members of a saved phone that the automation parts read. */
export interface AutomationDevice {
  id: string;
  name: string;
  baseUrl: string;
  token: string;
}

export type ToastTone = "ok" | "warn" | "danger";

export interface AutomationHost {
  /** One phone call; answers the unwrapped reply data or fails with the client's error text. */
  callPhone(device: AutomationDevice, path: string, method: "GET" | "POST", body: unknown, timeoutMs: number): Promise<unknown>;
  appendLog(tone: LogTone, title: string, detail?: string): void;
  /** Reports a failure under a title: a notification and a danger log entry. */
  reportFailure(error: unknown, title: string): void;
  friendlyMessage(text: string): string;
  toast(tone: ToastTone, title: string, detail?: string): void;
}

export function deviceLabel(device: Pick<AutomationDevice, "id" | "name">): string {
  return (typeof device.name === "string" && device.name.trim()) || device.id;
}
