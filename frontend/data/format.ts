// Formatting and value helpers shared by every page and the data layer.

import { shownText } from "./notifications";
import { hintedBlank } from "./secrets";

/**
 * The hint shown beside a secret's field: "未配置" when empty, otherwise the value as the raw views show a
 * secret (blanked whole; only a long provider key keeps its last four characters).
 */
export function maskSecret(value: unknown): string {
  const text = value == null ? "" : String(value).trim();
  return text ? hintedBlank(text) : "未配置";
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

const twoDigits = (value: number) => String(value).padStart(2, "0");

/**
 * The local date and time as the zh-CN locale writes them ("2026/01/05 21:04:09": four-digit year,
 * two-digit month, day, hour, minute and second, 24-hour clock). Written out here: making the locale's
 * own format loads its data, which holds the page's thread for tens of milliseconds.
 */
export function formatTimestamp(value: number | string | Date | null | undefined): string {
  if (value == null || value === "") return "未记录";
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return "未记录";
  const year = date.getFullYear();
  const day = `${year < 0 ? "-" : ""}${String(Math.abs(year)).padStart(4, "0")}/${twoDigits(date.getMonth() + 1)}/${twoDigits(date.getDate())}`;
  return `${day} ${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}:${twoDigits(date.getSeconds())}`;
}

/** The first argument that is a text with non-blank content, trimmed; else "". */
export function firstText(...values: unknown[]): string {
  for (const value of values) {
    if (typeof value === "string" && value.trim()) return value.trim();
  }
  return "";
}

export function textOr(value: unknown, fallback = ""): string {
  return typeof value === "string" && value.trim() ? value.trim() : fallback;
}

/** A number as it is, else the value converted; null, undefined, blank text and non-finite results give the fallback. */
export function toNumber(value: unknown, fallback = 0): number {
  if (value == null) return fallback;
  if (typeof value === "string" && !value.trim()) return fallback;
  const number = typeof value === "number" ? value : Number(value);
  return Number.isFinite(number) ? number : fallback;
}

const TRUE_WORDS = new Set(["1", "true", "yes", "on", "ok"]);

export function toFlag(value: unknown): boolean {
  if (typeof value === "boolean") return value;
  if (typeof value === "string") return TRUE_WORDS.has(value.trim().toLowerCase());
  return Boolean(value);
}

export function toTextList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.filter((item): item is string => typeof item === "string").map((item) => item.trim()).filter(Boolean);
}

// "<drive>:\<folder>\VantorixFiles" and "<drive>:/<folder>/VantorixFiles": one folder below the drive only;
// the folder name may hold blanks but no separator, line break or ";".
const PORTABLE_DRIVE = /[A-Za-z]:(?:\\[^\\\r\n;]+\\VantorixFiles|\/[^/\r\n;]+\/VantorixFiles)/g;
// "/<folder>/VantorixFiles", at the start or after a blank, quote, "(", "=", "," or ";": the same one-folder
// depth as the drive forms, the folder name again with blanks but no separator, line break or ";".
const PORTABLE_POSIX = /(^|[\s"'(=,;])\/[^/\r\n;]+\/VantorixFiles/g;

/** Hides where the package folder lives: C:\Apps\VantorixFiles\x reads …\VantorixFiles\x, /opt/VantorixFiles/x …/VantorixFiles/x. */
export function shortenPortablePath(value: unknown): string {
  const text = shownText(value == null ? "" : String(value));
  return text
    .replace(PORTABLE_DRIVE, (match) => (match[2] === "\\" ? "…\\VantorixFiles" : "…/VantorixFiles"))
    .replace(PORTABLE_POSIX, (_match, lead: string) => `${lead}…/VantorixFiles`);
}

export function classNames(...values: unknown[]): string {
  return values.filter(Boolean).join(" ");
}

/** The text with every occurrence of the secret taken out, so a failure can be shown and logged. */
export function withoutSecret(text: string, secret: string): string {
  const value = secret.trim();
  if (!value) return text;
  return text.split(value).join("***");
}
