// The phone page's console, for the parts of the page that live in their own modules.
import { createContext, useContext, useSyncExternalStore } from "react";
import { useStore } from "zustand";
import type { PhoneDevice } from "./devices";
import { deviceListRead, type DeviceListRead } from "./NoDevices";
import type { PhoneActionKey, PhoneConsole, PhonePageState } from "./phoneConsole";

export const PhoneConsoleContext = createContext<PhoneConsole | null>(null);

export function usePhoneConsole(): PhoneConsole {
  const console = useContext(PhoneConsoleContext);
  if (!console) throw new Error("usePhoneConsole outside the phone page");
  return console;
}

/** One slice of the phone page's state, re-rendered when it changes. */
export function usePhoneState<T>(select: (state: PhonePageState) => T): T {
  return useStore(usePhoneConsole().store, select);
}

/** The listed devices with how far the list is known: every view of the list shows it through this. */
export function useDeviceList(): { devices: PhoneDevice[]; read: DeviceListRead } {
  const devices = usePhoneState((state) => state.devices);
  const read = usePhoneState(deviceListRead);
  return { devices, read };
}

/** Whether any of these actions of the page runs. */
export function usePhoneBusy(...keys: PhoneActionKey[]): boolean {
  const { actions } = usePhoneConsole();
  useSyncExternalStore(actions.subscribe, actions.snapshot);
  return keys.some((key) => actions.busy(key));
}
