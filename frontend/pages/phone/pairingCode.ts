// The pairing code that the phone app shows: a "kova://pair?..." link, base64url JSON, or plain JSON.

export interface PairingCodeContent {
  baseUrl: string;
  token: string;
  name?: string;
}

function textOf(value: unknown): string {
  if (value === undefined || value === null) return "";
  return String(value).trim();
}

function firstOf(source: Record<string, unknown>, keys: readonly string[]): string {
  for (const key of keys) {
    if (Object.prototype.hasOwnProperty.call(source, key)) {
      const text = textOf(source[key]);
      if (text) return text;
    }
  }
  return "";
}

function pick(source: unknown): PairingCodeContent | null {
  if (typeof source !== "object" || source === null) return null;
  const record = source as Record<string, unknown>;
  const baseUrl = firstOf(record, ["b", "baseUrl", "url"]);
  const token = firstOf(record, ["t", "token"]);
  const name = firstOf(record, ["n", "name"]);
  if (!baseUrl || !token) return null;
  return name ? { baseUrl, token, name } : { baseUrl, token };
}

function decodeBase64UrlJson(text: string): unknown {
  let base64 = text.replace(/-/g, "+").replace(/_/g, "/");
  while (base64.length % 4 !== 0) base64 += "=";
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
  return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
}

export function parsePairingCode(text: string): PairingCodeContent | null {
  const value = text.trim();
  if (!value) return null;
  if (value.toLowerCase().startsWith("kova://pair")) {
    const question = value.indexOf("?");
    const query = new URLSearchParams(question < 0 ? value : value.slice(question + 1));
    const fields: Record<string, string> = {};
    for (const [key, entry] of query) fields[key] = entry;
    return pick(fields);
  }
  let decoded: unknown;
  try {
    decoded = decodeBase64UrlJson(value);
  } catch {
    try {
      return pick(JSON.parse(value));
    } catch {
      return null;
    }
  }
  return pick(decoded);
}
