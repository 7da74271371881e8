// Phone-agent addresses as users type them: look-alike punctuation, blanks, a missing
// scheme or port, a slash too few. These rules are the page's own; the launcher cleans the
// address it relays once more by its rules.

/** The phone agent's port when the address names none and the host is local. */
export const PHONE_AGENT_DEFAULT_PORT = "9527";

const LOOKALIKE_COLONS = /[\uFF1A\uFE55\uA789]/g;
const LOOKALIKE_SLASHES = /[\uFF0F\u2044]/g;
const LOOKALIKE_STOPS = /[\u3002\uFF0E\uFF61]/g;
const SCHEME_PREFIX = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;
const ONE_SLASH_SCHEME = /^(https?):\/(?!\/)/i;

/** Trims, maps full-width punctuation to ASCII, drops all blanks and repairs "http:/". */
export function cleanPhoneAddressText(text: unknown): string {
  if (typeof text !== "string") return "";
  return text
    .trim()
    .replace(LOOKALIKE_COLONS, ":")
    .replace(LOOKALIKE_SLASHES, "/")
    .replace(LOOKALIKE_STOPS, ".")
    .replace(/\s+/g, "")
    .replace(ONE_SLASH_SCHEME, "$1://");
}

function bareHost(host: string): string {
  return host.replace(/^\[/, "").replace(/\]$/, "").toLowerCase();
}

/** localhost, the IPv6 loopback, or an IPv4 address in 10/8, 127/8, 172.16/12 or 192.168/16. */
export function isPrivatePhoneHost(host: string): boolean {
  const h = bareHost(host);
  if (h === "localhost" || h === "::1") return true;
  const m = /^(\d{1,3})\.(\d{1,3})\.\d{1,3}\.\d{1,3}$/.exec(h);
  if (!m) return false;
  const a = Number(m[1]);
  const b = Number(m[2]);
  return a === 10 || a === 127 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31);
}

/** An IPv4 address with a wrong part count or a part out of range, or four parts with a letter typed for a digit. */
export function isMistypedIpv4Host(host: string): boolean {
  const h = bareHost(host);
  if (/[^a-z0-9.-]/.test(h)) return false;
  const parts = h.split(".");
  if (/^[0-9.]*$/.test(h)) {
    return !(parts.length === 4 && parts.every((p) => p !== "" && Number(p) <= 255));
  }
  return parts.length === 4 && parts.filter((p) => /\d/.test(p)).length >= 3;
}

/** Scheme, "://", host and port of the typed address, or "" when it is unusable. */
export function normalizePhoneBaseUrl(text: unknown): string {
  let value = cleanPhoneAddressText(text);
  if (!value) return "";
  if (value.startsWith("//")) value = "http:" + value;
  else if (!SCHEME_PREFIX.test(value)) value = "http://" + value;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return "";
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return "";
  if (!url.hostname || isMistypedIpv4Host(url.hostname)) return "";
  const port = url.port || (isPrivatePhoneHost(url.hostname) ? PHONE_AGENT_DEFAULT_PORT : "");
  return `${url.protocol}//${url.hostname}${port ? ":" + port : ""}`.replace(/\/+$/, "");
}

/** Host and port for display: the normalised address (else the cleaned text) without scheme or path. */
export function phoneHostLabel(text: unknown): string {
  const shown = normalizePhoneBaseUrl(text) || cleanPhoneAddressText(text);
  return shown.replace(/^[A-Za-z][A-Za-z0-9+.-]*:\/\//, "").replace(/\/.*$/, "");
}

/** The normalised address, else the cleaned text without trailing "/". */
export function displayPhoneBaseUrl(text: unknown): string {
  return normalizePhoneBaseUrl(text) || cleanPhoneAddressText(text).replace(/\/+$/, "");
}
