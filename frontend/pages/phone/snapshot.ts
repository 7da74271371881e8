// What the page last read from a phone, the cache that keeps it across visits, and the rules that
// read an image, the battery and the warnings out of the phone's replies.
import { isRecord } from "../../data/records";

type Rec = Record<string, any>;

export interface DeviceSnapshot {
  status: Rec | null;
  screenshotUrl: string;
  profile: Rec | null;
  vision: Rec | null;
  tree: Rec | null;
  recordings: Rec[];
  recordStatus: Rec | null;
  agentTask: Rec | null;
}

export function emptySnapshot(): DeviceSnapshot {
  return {
    status: null,
    screenshotUrl: "",
    profile: null,
    vision: null,
    tree: null,
    recordings: [],
    recordStatus: null,
    agentTask: null,
  };
}

export function isSnapshotFilled(snapshot: DeviceSnapshot): boolean {
  return Boolean(snapshot.status || snapshot.screenshotUrl || snapshot.profile || snapshot.vision);
}

export const SNAPSHOT_FRESH_MS = 15000;

/** The phone a snapshot is read from: a device's id with the address and token it was called at. */
export function snapshotTarget(device: { id: string; baseUrl: string; token: string }): string {
  return JSON.stringify([device.id, device.baseUrl, device.token]);
}

export interface SnapshotEntry {
  snapshot: DeviceSnapshot;
  at: number;
  /** `snapshotTarget` of the device when it was read. */
  target: string;
}

/** The last snapshot of each device id and when it was stored; lives as long as the loaded page. */
export const snapshotCache = new Map<string, SnapshotEntry>();

/** The device's cache entry, unless it was read at another address or with another token. */
export function cachedSnapshot(device: { id: string; baseUrl: string; token: string }): SnapshotEntry | undefined {
  const entry = snapshotCache.get(device.id);
  return entry && entry.target === snapshotTarget(device) ? entry : undefined;
}

export function isFreshEntry(entry: { at: number } | undefined, now: number = Date.now()): boolean {
  return entry !== undefined && now - entry.at < SNAPSHOT_FRESH_MS;
}

const BASE64_BODY = /^[A-Za-z0-9+/=\r\n]+$/;
const USABLE_AS_IS = /^(data:image\/|https?:\/\/|blob:)/i;

export function imageFromValue(value: unknown, mimeType: string): string {
  const text = typeof value === "string" ? value.trim() : "";
  if (!text) return "";
  if (USABLE_AS_IS.test(text)) return text;
  if (BASE64_BODY.test(text)) {
    const compact = text.replace(/\s+/g, "");
    if (compact.length > 100) return `data:${mimeType || "image/png"};base64,${compact}`;
  }
  return "";
}

function firstNonBlank(...values: unknown[]): string {
  for (const value of values) {
    if (typeof value === "string" && value.trim()) return value.trim();
  }
  return "";
}

const TOP_KEYS = ["dataUrl", "screenshot", "screenshotBase64", "imageBase64", "base64", "bitmap", "content"];
const IMAGE_KEYS = ["dataUrl", "base64", "imageBase64"];
const DATA_KEYS = ["dataUrl", "screenshot", "screenshotBase64", "imageBase64", "base64"];

/** The image address a phone reply carries, in any of the forms the agent answers with; "" when none. */
export function extractImageUrl(value: unknown): string {
  if (value === undefined || value === null || value === "") return "";
  if (typeof value === "string") return imageFromValue(value, "image/png");
  if (!isRecord(value)) return "";
  const image = isRecord(value.image) ? value.image : {};
  const data = isRecord(value.data) ? value.data : {};
  const mime = firstNonBlank(value.mime, value.mimeType, image.mime, image.mimeType) || "image/png";
  const candidates = [
    ...TOP_KEYS.map((key) => value[key]),
    ...IMAGE_KEYS.map((key) => image[key]),
    ...DATA_KEYS.map((key) => data[key]),
  ];
  for (const candidate of candidates) {
    const found = imageFromValue(candidate, mime);
    if (found) return found;
  }
  return "";
}

/**
 * The address to load an image from, or "" when it may not be loaded: data images and blobs are
 * shown, web addresses only from the phone's own origin.
 */
export function shownImageSource(url: string, phoneBaseUrl: string): string {
  if (/^(data:image\/|blob:)/i.test(url)) return url;
  if (!/^https?:\/\//i.test(url) || !phoneBaseUrl) return "";
  try {
    return new URL(url).origin === new URL(phoneBaseUrl).origin ? url : "";
  } catch {
    return "";
  }
}

export function batteryText(profile: Rec | null | undefined): string {
  const source = isRecord(profile) ? profile : {};
  const battery = isRecord(source.battery) ? source.battery : {};
  const present = [battery.level, source.batteryLevel, source.batteryPercent].find(
    (value) => value !== undefined && value !== null,
  );
  const level = typeof present === "string" && !present.trim() ? NaN : Number(present);
  return present !== undefined && Number.isFinite(level) ? `${Math.round(level)}%` : "暂无";
}

export const ACCESSIBILITY_WARNING =
  "无障碍服务未开启：截图、点击、滑动都会失效。请到手机「设置 → 无障碍」开启本应用（若开关是灰色，先到「应用信息 → ⋮ → 允许受限的设置」）。";
const LOCKED_WARNING = "手机当前锁屏：请点上方「唤醒」或手动解锁后再操作。";
const OVERLAY_WARNING = "悬浮窗权限未开：光标预览不可用（不影响截图与点击）。";

export interface StatusWarnings {
  tone: "danger" | "warn";
  title: string;
  text: string;
}

/** The warnings of a device status, or none; only values that are exactly true or false count. */
export function statusWarnings(status: Rec | null | undefined): StatusWarnings | null {
  if (!isRecord(status)) return null;
  const accessibilityOff = status.accessibilityRunning === false;
  const warnings: string[] = [];
  if (accessibilityOff) warnings.push(ACCESSIBILITY_WARNING);
  if (status.keyguardLocked === true || status.deviceLocked === true) warnings.push(LOCKED_WARNING);
  if (status.overlayPermission === false) warnings.push(OVERLAY_WARNING);
  if (warnings.length === 0) return null;
  return accessibilityOff
    ? { tone: "danger", title: "演示前请先修复：手机无障碍服务已关闭", text: warnings.join(" ") }
    : { tone: "warn", title: "设备状态提醒", text: warnings.join(" ") };
}
