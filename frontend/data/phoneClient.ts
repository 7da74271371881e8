// The single entry of every phone-agent call: the preview backend in preview mode, else the
// launcher's `phone_proxy_request` relay inside the shell, or plain HTTP outside it. Calls to
// the agent's signed paths pass through the secure channel.
import { invoke, isInsideShell } from "../native/core";
import { loadPreview, parseReplyText, type BridgeReply } from "./bridgeTransport";
import { normalizePhoneBaseUrl } from "./phoneAddress";
import { isSignedPhonePath, sendSignedPhoneRequest } from "./phoneSecure";
import { resolveTransportMode, type PageSettings } from "./store";

export interface PhoneTarget {
  baseUrl: string;
  token: string;
}

export interface PhoneRequestOptions {
  timeoutMs?: number | null;
}

export type PhoneMethod = "GET" | "POST";

export const PHONE_DEFAULT_TIMEOUT_MS = 30000;
const PHONE_MIN_TIMEOUT_MS = 1000;
const PHONE_MAX_TIMEOUT_MS = 615000;

/**
 * The phone's clock less the page's clock, in milliseconds, per normalised address; filled from
 * every reply that carries a server time and read when a request is signed.
 */
export const phoneServerTimeOffset = new Map<string, number>();

/** A time limit in whole milliseconds from 1000 to 615000; 30000 for anything but a finite number. */
export function clampPhoneTimeout(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return PHONE_DEFAULT_TIMEOUT_MS;
  return Math.round(Math.min(PHONE_MAX_TIMEOUT_MS, Math.max(PHONE_MIN_TIMEOUT_MS, value)));
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

function nonBlankText(value: unknown): string | null {
  return typeof value === "string" && value.trim() ? value : null;
}

/** The payload of the agent's envelope; `success` false is a failure. */
export function unwrapPhoneReply(value: unknown): unknown {
  if (!isRecord(value)) return value;
  if (value.success === false) throw new Error(nonBlankText(value.error) ?? "phone_request_failed");
  if (value.success === true && Object.prototype.hasOwnProperty.call(value, "data")) return value.data;
  return value;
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

/** Checks address and token, then sends plainly or through the secure channel; answers the parsed reply. */
export async function sendPhoneAgentRequest(
  address: unknown,
  token: unknown,
  path: string,
  method: string = "GET",
  body?: unknown,
  options: PhoneRequestOptions = {},
): Promise<unknown> {
  const trimmedAddress = typeof address === "string" ? address.trim() : "";
  const base = normalizePhoneBaseUrl(trimmedAddress);
  const trimmedToken = typeof token === "string" ? token.trim() : "";
  if (!trimmedAddress) throw new Error("missing_base_url");
  if (!base) throw new Error("invalid_phone_base_url");
  if (!trimmedToken) throw new Error("missing_token");
  const upper = method.toUpperCase();
  const bodyText = body === undefined || body === null ? "" : JSON.stringify(body);
  const limit = clampPhoneTimeout(options.timeoutMs);
  if (isSignedPhonePath(path)) {
    return sendSignedPhoneRequest(base, trimmedToken, path, upper, bodyText, limit);
  }
  return sendPhoneTransport(base, trimmedToken, path, upper, bodyText, null, limit);
}

/** Every phone-agent call of the pages: {data: the unwrapped reply, source}. */
export async function phoneRequest<T = any>(
  settings: PageSettings,
  target: PhoneTarget,
  path: string,
  method: PhoneMethod | string = "GET",
  body?: unknown,
  options: PhoneRequestOptions = {},
): Promise<BridgeReply<T>> {
  if (resolveTransportMode(settings) === "mock") {
    const preview = await loadPreview();
    return { data: preview.mockPhoneRequest(target.baseUrl, target.token, path, method, body) as T, source: "mock" };
  }
  const reply = await sendPhoneAgentRequest(target.baseUrl, target.token, path, method, body, options);
  return { data: unwrapPhoneReply(reply) as T, source: "live" };
}
