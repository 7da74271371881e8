// The single entry of every phone-agent call: the preview backend in preview mode, else the
// phone transport. Calls to the agent's signed paths pass through the secure channel.
import { loadPreview, type BridgeReply } from "./bridgeTransport";
import { normalizePhoneBaseUrl } from "./phoneAddress";
import { isSignedPhonePath, sendSignedPhoneRequest } from "./phoneSecure";
import { isRecord, nonBlankText, PHONE_DEFAULT_TIMEOUT_MS, sendPhoneTransport } from "./phoneTransport";
import { resolveTransportMode, type PageSettings } from "./store";

export interface PhoneTarget {
  baseUrl: string;
  token: string;
}

export interface PhoneRequestOptions {
  timeoutMs?: number | null;
  /** Called when the call is sent: for a signed call, when it leaves the phone's queue. */
  onSent?: () => void;
}

export type PhoneMethod = "GET" | "POST";

const PHONE_MIN_TIMEOUT_MS = 1000;
const PHONE_MAX_TIMEOUT_MS = 615000;

/** A time limit in whole milliseconds from 1000 to 615000; 30000 for anything but a finite number. */
export function clampPhoneTimeout(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return PHONE_DEFAULT_TIMEOUT_MS;
  return Math.round(Math.min(PHONE_MAX_TIMEOUT_MS, Math.max(PHONE_MIN_TIMEOUT_MS, value)));
}

/** The payload of the agent's envelope; `success` false is a failure. */
export function unwrapPhoneReply(value: unknown): unknown {
  if (!isRecord(value)) return value;
  if (value.success === false) throw new Error(nonBlankText(value.error) ?? "phone_request_failed");
  if (value.success === true && Object.prototype.hasOwnProperty.call(value, "data")) return value.data;
  return value;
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
    return sendSignedPhoneRequest(base, trimmedToken, path, upper, bodyText, limit, options.onSent);
  }
  options.onSent?.();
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
    options.onSent?.();
    const preview = await loadPreview();
    return { data: preview.mockPhoneRequest(target.baseUrl, target.token, path, method, body) as T, source: "mock" };
  }
  const reply = await sendPhoneAgentRequest(target.baseUrl, target.token, path, method, body, options);
  return { data: unwrapPhoneReply(reply) as T, source: "live" };
}
