// One request to a phone agent at a normalised address, plain or with extra headers: the
// launcher's `phone_proxy_request` relay inside the shell, or plain HTTP outside it. Every reply
// that carries the phone's time updates the clock offset that signed requests use.
import { invoke, isInsideShell } from "../native/core";
import { parseReplyText } from "./bridgeTransport";

export const PHONE_DEFAULT_TIMEOUT_MS = 30000;

/**
 * The phone's clock less the page's clock, in milliseconds, per normalised address; filled from
 * every reply that carries a server time and read when a request is signed.
 */
export const phoneServerTimeOffset = new Map<string, number>();

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

export function nonBlankText(value: unknown): string | null {
  return typeof value === "string" && value.trim() ? value : null;
}

function recordServerTime(base: string, reply: unknown): void {
  if (!isRecord(reply)) return;
  const data = reply.data;
  const raw = isRecord(data) && data.serverTime !== undefined ? data.serverTime : reply.serverTime;
  const serverTime = Number(raw);
  if (raw === null || !Number.isFinite(serverTime) || serverTime <= 0) return;
  phoneServerTimeOffset.set(base, serverTime - Date.now());
}

function replyText(reply: unknown): string {
  if (typeof reply === "string") return reply;
  if (reply === null || reply === undefined) return "";
  return JSON.stringify(reply);
}

async function sendOverPage(
  base: string,
  token: string,
  path: string,
  method: string,
  bodyText: string,
  extraHeaders: Record<string, string> | null,
  timeoutMs: number,
): Promise<unknown> {
  const headers = new Headers({
    "Content-Type": "application/json",
    Authorization: `Bearer ${token}`,
    "X-AGENT-PHONE-TOKEN": token,
    "X-MOBRIXA-TOKEN": token,
  });
  for (const [name, value] of Object.entries(extraHeaders ?? {})) headers.set(name, value);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  let response: Response;
  try {
    response = await fetch(`${base}/${path.replace(/^\/+/, "")}`, {
      method,
      headers,
      body: bodyText || undefined,
      signal: controller.signal,
    });
  } finally {
    // Only the wait for the response is limited; reading the body is not.
    clearTimeout(timer);
  }
  const text = await response.text();
  const parsed = parseReplyText(text);
  recordServerTime(base, parsed);
  if (response.status === 403) {
    // Same text as the launcher's relay, so a lost pairing is recognised on both roads.
    throw new Error(`[403] ${text}`);
  }
  if (response.status < 200 || response.status > 299) {
    throw new Error((isRecord(parsed) && nonBlankText(parsed.error)) || `http_${response.status}`);
  }
  if (isRecord(parsed) && nonBlankText(parsed.error)) throw new Error(parsed.error as string);
  return parsed;
}

/** One request to the agent at a normalised address; answers the parsed reply, not unwrapped. */
export async function sendPhoneTransport(
  base: string,
  token: string,
  path: string,
  method: string,
  bodyText: string,
  extraHeaders: Record<string, string> | null,
  timeoutMs: number = PHONE_DEFAULT_TIMEOUT_MS,
): Promise<unknown> {
  if (!isInsideShell()) return sendOverPage(base, token, path, method, bodyText, extraHeaders, timeoutMs);
  const reply = await invoke("phone_proxy_request", {
    baseUrl: base,
    path,
    method,
    body: bodyText || null,
    token,
    timeoutMs,
    extraHeaders: extraHeaders ?? null,
  });
  // An `error` member of a 2xx reply is no failure on this road.
  const parsed = parseReplyText(replyText(reply));
  recordServerTime(base, parsed);
  return parsed;
}
