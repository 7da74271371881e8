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

// ---------------------------------------------------------------- rows of a repeated id
//
// The files may hold several devices of one id (written by hand, or by an older launcher). Such
// twins are told apart by their place among the devices of their id, and a device read again from
// the files is known to be the one the user chose only while it still holds what the user saw.

/** A listed device as the user chose it: its id, its place among the listed devices of that id, and what it held. */
export interface DeviceRow {
  id: string;
  place: number;
  seen: PhoneDevice;
}

/** The positions in the list of the devices of that id. */
function positionsOf(devices: readonly PhoneDevice[], id: string): number[] {
  return devices.flatMap((device, index) => (device.id === id ? [index] : []));
}

/** The place of each device among the devices of its id (0 for the first of an id). */
export function placesOf(devices: readonly PhoneDevice[]): number[] {
  const seen = new Map<string, number>();
  return devices.map((device) => {
    const place = seen.get(device.id) ?? 0;
    seen.set(device.id, place + 1);
    return place;
  });
}

/** More than one listed device has that id. */
export function isRepeatedId(devices: readonly PhoneDevice[], id: string): boolean {
  return positionsOf(devices, id).length > 1;
}

/** The device of that id at that place among the devices of that id; none when there is no such device. */
export function deviceAt(devices: readonly PhoneDevice[], id: string | null | undefined, place: number): PhoneDevice | null {
  const at = id ? positionsOf(devices, id)[place] : undefined;
  return at === undefined ? null : devices[at];
}

/** Two devices hold the same stored fields; the times a refresh sets are not what tells twins apart. */
function holdsSame(a: PhoneDevice, b: PhoneDevice): boolean {
  const bare = (device: PhoneDevice) => ({ ...serializeDevice(device), lastSeenAt: "", lastAuthorizedAt: "" });
  return JSON.stringify(bare(a)) === JSON.stringify(bare(b));
}

/** The devices of the row's id that still hold what the user saw, the one at the row's place first. */
function matchesOf(devices: readonly PhoneDevice[], row: DeviceRow): number[] {
  const positions = positionsOf(devices, row.id);
  const matching = positions.filter((index) => holdsSame(devices[index], row.seen));
  const own = positions[row.place];
  return own !== undefined && matching.includes(own) ? [own, ...matching.filter((index) => index !== own)] : matching;
}

/** The place among the devices of its id that the row has in `devices` now; its old place when nothing there holds what it held. */
export function placeNow(devices: readonly PhoneDevice[], row: DeviceRow): number {
  const at = matchesOf(devices, row)[0];
  return at === undefined ? row.place : positionsOf(devices, row.id).indexOf(at);
}

export function repeatedIdMessage(id: string): string {
  return `多台设备的 ID 都是「${id}」，选中的这台在文件里已被改动或移除：没有写入任何改动。`;
}

/**
 * Where the device of a row stands in `devices` (the files as a save finds them): while its id was
 * and is the id of one device only, that device (changes made to it elsewhere do not make it
 * another); -1 when no device has its id any more. Among twins (`repeated`: the id was repeated in
 * the list the user chose from), the device of that id that still holds what the user saw; when
 * none does, the save cannot tell which one was meant, and this throws naming the id.
 */
export function findRow(devices: readonly PhoneDevice[], row: DeviceRow, repeated: boolean): number {
  const positions = positionsOf(devices, row.id);
  if (!repeated && positions.length <= 1) return positions[0] ?? -1;
  const at = matchesOf(devices, row)[0];
  if (at === undefined) throw new Error(repeatedIdMessage(row.id));
  return at;
}

/** The id a file can name the device at that position by: its own when it is the first of its id, else none. */
export function nameableId(devices: readonly PhoneDevice[], index: number): string | null {
  const device = devices[index];
  return device && positionsOf(devices, device.id)[0] === index ? device.id : null;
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
