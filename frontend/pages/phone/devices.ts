// The phone device record: reading it from stored or seeded objects, its stored form, the two
// registry documents, and the rules the device form applies before a device is saved.
import { normalizePhoneBaseUrl } from "../../data/phoneAddress";
import { isRecord } from "../../data/records";

export interface PhoneDevice {
  id: string;
  name: string;
  baseUrl: string;
  token: string;
  relayBaseUrl: string;
  relayChannelId: string;
  relayToken: string;
  enabled: boolean;
  tags: string[];
  online: boolean;
  active: boolean;
  lastSeenAt: string;
  lastAuthorizedAt: string;
}

export const PHONE_AGENTS_PATH = "data/.vantorix/launcher/phone-agents.json";
export const PHONE_AGENT_PATH = "data/.vantorix/launcher/phone-agent.json";
export const PHONE_AGENTS_SCHEMA = "vantorix.launcher.phone-agents.v1";
export const DEFAULT_DEVICE_NAME = "Mobrixa 设备";
export const PRIMARY_DEVICE_NAME = "主 Mobrixa 设备";
export const PRIMARY_DEVICE_ID = "primary-phone";

function trimmed(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function tagsOf(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.map(trimmed).filter(Boolean);
}

/** A device read from a stored or seeded object; none when the object names nothing of its own. */
export function toPhoneDevice(value: unknown, fallbackId: string): PhoneDevice | null {
  if (!isRecord(value)) return null;
  const baseUrl = normalizePhoneBaseUrl(trimmed(value.baseUrl)) || normalizePhoneBaseUrl(trimmed(value.phoneUrl));
  const token = trimmed(value.token) || trimmed(value.phoneToken);
  const ownId = trimmed(value.id);
  const ownName = trimmed(value.name);
  if (!ownId && !baseUrl && !token && !ownName) return null;
  return {
    id: ownId || fallbackId,
    name: ownName || DEFAULT_DEVICE_NAME,
    baseUrl,
    token,
    relayBaseUrl: normalizePhoneBaseUrl(trimmed(value.relayBaseUrl)),
    relayChannelId: trimmed(value.relayChannelId),
    relayToken: trimmed(value.relayToken),
    enabled: value.enabled !== false,
    tags: tagsOf(value.tags),
    online: Boolean(value.online),
    active: value.active !== false,
    lastSeenAt: trimmed(value.lastSeenAt),
    lastAuthorizedAt: trimmed(value.lastAuthorizedAt),
  };
}

/**
 * The devices of a list of stored or seeded objects. An object without an id gets
 * "<prefix><position>", unless the list holds that id already: then the first of
 * "<prefix><position>-2", "-3", ... that it does not hold, so that a fallback never names another device.
 */
export function devicesOf(list: unknown, fallbackPrefix: string): PhoneDevice[] {
  if (!Array.isArray(list)) return [];
  const taken = new Set(list.map((entry) => (isRecord(entry) ? trimmed(entry.id) : "")).filter(Boolean));
  const fallbackAt = (index: number) => {
    const wanted = `${fallbackPrefix}${index + 1}`;
    let id = wanted;
    for (let counter = 2; taken.has(id); counter++) id = `${wanted}-${counter}`;
    taken.add(id);
    return id;
  };
  return list
    .map((entry, index) => toPhoneDevice(entry, isRecord(entry) && trimmed(entry.id) ? "" : fallbackAt(index)))
    .filter((device): device is PhoneDevice => device !== null);
}

export interface StoredDevices {
  devices: PhoneDevice[];
  selectedId: string;
}

/** The device list of the two registry documents: the list file's devices, else the single file's device. */
export function pickStoredDevices(listDocument: unknown, singleDocument: unknown): StoredDevices {
  const listed = isRecord(listDocument) ? devicesOf(listDocument.devices, "phone-") : [];
  if (listed.length > 0) {
    const named = isRecord(listDocument) ? trimmed(listDocument.selectedDeviceId) : "";
    return { devices: listed, selectedId: named || listed[0].id };
  }
  const single = toPhoneDevice(singleDocument, PRIMARY_DEVICE_ID);
  return single ? { devices: [single], selectedId: single.id } : { devices: [], selectedId: "" };
}

/** The stored form, with the keys in their file order; `online` and `active` stay in the page. */
export function serializeDevice(device: PhoneDevice) {
  return {
    id: device.id,
    name: device.name,
    baseUrl: normalizePhoneBaseUrl(device.baseUrl),
    token: device.token,
    relayBaseUrl: normalizePhoneBaseUrl(device.relayBaseUrl),
    relayChannelId: device.relayChannelId ?? "",
    relayToken: device.relayToken ?? "",
    enabled: device.enabled !== false,
    tags: device.tags ?? [],
    lastSeenAt: device.lastSeenAt ?? "",
    lastAuthorizedAt: device.lastAuthorizedAt ?? "",
  };
}

/** The device with that id, else the first, else none. */
export function deviceWithId(devices: readonly PhoneDevice[], id: string | null | undefined): PhoneDevice | null {
  return devices.find((device) => device.id === id) ?? devices[0] ?? null;
}

/** The two registry documents for a list and its selection. */
export function registryDocuments(devices: readonly PhoneDevice[], selectedId: string | null, now: Date = new Date()) {
  const selected = deviceWithId(devices, selectedId);
  return {
    list: {
      schema: PHONE_AGENTS_SCHEMA,
      updatedAt: now.toISOString(),
      selectedDeviceId: selected ? selected.id : "",
      devices: devices.map(serializeDevice),
    },
    single: selected ? serializeDevice(selected) : {},
  };
}

/**
 * The list with the device saved: in place of the entry it was edited from (`originalId`), else
 * in place of an entry with its id, else at the front.
 */
export function upsertDevice(devices: readonly PhoneDevice[], device: PhoneDevice, originalId: string | null = null): PhoneDevice[] {
  const replaced = originalId && devices.some((entry) => entry.id === originalId) ? originalId : device.id;
  const at = devices.findIndex((entry) => entry.id === replaced);
  if (at < 0) return [device, ...devices];
  return devices.map((entry, index) => (index === at ? device : entry));
}

/** A field of a device, as the form changes it. */
export type DeviceField = keyof PhoneDevice;

/**
 * What a form save makes of the stored device: the stored device with the fields the user changed
 * taken from the saved one, whose id it always takes.
 */
export function withChangedFields(stored: PhoneDevice, saved: PhoneDevice, changed: readonly DeviceField[]): PhoneDevice {
  const next: Record<string, unknown> = { ...stored, id: saved.id };
  for (const field of changed) next[field] = saved[field];
  return next as unknown as PhoneDevice;
}

export function primaryDevice(address: string, token: string): PhoneDevice {
  return {
    id: PRIMARY_DEVICE_ID,
    name: PRIMARY_DEVICE_NAME,
    baseUrl: normalizePhoneBaseUrl(address),
    token,
    relayBaseUrl: "",
    relayChannelId: "",
    relayToken: "",
    enabled: true,
    tags: ["primary"],
    online: false,
    active: true,
    lastSeenAt: "",
    lastAuthorizedAt: "",
  };
}

export function isConfiguredDevice(device: Pick<PhoneDevice, "baseUrl" | "token"> | null | undefined): boolean {
  return Boolean(device && normalizePhoneBaseUrl(device.baseUrl) && device.token.trim());
}

// ---------------------------------------------------------------- the device form's rules

/** A new, unsaved device whose id no listed device has. */
export function newDeviceDraft(devices: readonly PhoneDevice[], now: () => number = Date.now): PhoneDevice {
  const taken = new Set(devices.map((device) => device.id));
  let id = `phone-${now().toString(36)}`;
  for (let counter = 2; taken.has(id); counter++) id = `phone-${now().toString(36)}-${counter}`;
  return {
    id,
    name: DEFAULT_DEVICE_NAME,
    baseUrl: "",
    token: "",
    relayBaseUrl: "",
    relayChannelId: "",
    relayToken: "",
    enabled: true,
    tags: [],
    online: false,
    active: true,
    lastSeenAt: "",
    lastAuthorizedAt: "",
  };
}

const TYPED_IPV4 = /^\d{1,3}(?:\.\d{1,3}){3}(?::\d{1,5})?$/;

/** A bare IPv4 address (with an optional port) becomes the full address; anything else stays as given. */
export function completeIpv4Address(text: string): string {
  const value = text.trim();
  if (!TYPED_IPV4.test(value)) return text;
  return normalizePhoneBaseUrl(value) || text;
}

export function slugifyId(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/^https?:\/\//, "")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export function uniqueDeviceId(wanted: string, taken: Iterable<string>): string {
  const used = new Set(taken);
  const base = slugifyId(wanted) || "phone-device";
  let candidate = base;
  for (let counter = 2; used.has(candidate); counter++) candidate = `${base}-${counter}`;
  return candidate;
}

export function deviceIdFromAddress(address: string): string {
  try {
    const url = new URL(address);
    if (!url.hostname) return "phone-device";
    return `phone-${url.hostname}-${url.port || "9527"}`;
  } catch {
    return "phone-device";
  }
}

export type DraftCheck = { device: PhoneDevice } | { error: string };

/**
 * The edited device as it would be saved, or the reason it cannot be. `originalId` is the id of the
 * listed device the form was opened on: its own id is free, every other listed id is taken.
 */
export function validateDeviceDraft(
  draft: PhoneDevice,
  devices: readonly PhoneDevice[],
  originalId: string | null,
): DraftCheck {
  const typedAddress = draft.baseUrl.trim();
  const baseUrl = normalizePhoneBaseUrl(typedAddress);
  if (typedAddress && !baseUrl) return { error: `手机地址格式不正确：${typedAddress}` };
  const token = draft.token.trim();
  if (!baseUrl || !token) return { error: "请填写 Mobrixa 地址和 Token。" };
  const taken = devices.map((device) => device.id).filter((id) => id !== originalId);
  const wanted = draft.id.trim() || deviceIdFromAddress(baseUrl);
  return {
    device: {
      ...draft,
      id: uniqueDeviceId(wanted, taken),
      name: draft.name.trim() || DEFAULT_DEVICE_NAME,
      baseUrl,
      token,
      relayBaseUrl: normalizePhoneBaseUrl(draft.relayBaseUrl),
      relayChannelId: draft.relayChannelId.trim(),
      relayToken: draft.relayToken.trim(),
      enabled: draft.enabled !== false,
      tags: draft.tags ?? [],
    },
  };
}

/** The tags field's text split at commas, each part trimmed, blanks dropped. */
export function tagsFromText(text: string): string[] {
  return text.split(",").map((part) => part.trim()).filter(Boolean);
}
