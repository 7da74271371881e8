// What a view of the device list shows where it has no device to show. Until the device files have
// answered the list is unknown, and after a failed read it is unknown too: neither is an empty list.
import type { ReactNode } from "react";
import { InlineState } from "../../ui";
import type { PhonePageState } from "./phoneConsole";
import { DEVICES_LOADING, DEVICES_UNREADABLE } from "./phoneMessages";

/** How far the device list is known: being read for the first time, could not be read, or read. */
export type DeviceListRead = "reading" | "unreadable" | "read";

export function deviceListRead(state: Pick<PhonePageState, "registryPending" | "registryError">): DeviceListRead {
  if (state.registryPending) return "reading";
  return state.registryError ? "unreadable" : "read";
}

/**
 * In place of an empty list: the reading or failure state (with the failure's `detail` where the
 * view tells it), and `empty` only for a list read as empty.
 */
export function NoDevices({ read, empty, detail }: { read: DeviceListRead; empty: ReactNode; detail?: string }) {
  if (read === "reading") return <InlineState tone="neutral" title={DEVICES_LOADING} />;
  if (read === "unreadable") return <InlineState tone="danger" title={DEVICES_UNREADABLE} description={detail} />;
  return <>{empty}</>;
}
