// The single road of every bridge call: the preview backend in preview mode, else the
// launcher's `proxy_request` relay inside the shell, or plain HTTP to a configured bridge.
import { invoke, isInsideShell, type InvokeArgs } from "../native/core";
import { resolveBridgeBaseUrl, resolveTransportMode, type PageSettings, type ReplySource } from "./store";

/** What every call of the data layer resolves to: the parsed reply and where it came from. */
export interface BridgeReply<T = any> {
  data: T;
  source: ReplySource;
}

export type HttpMethod = "GET" | "POST" | "PUT";

export type ShellInvoke = <T = unknown>(command: string, args?: InvokeArgs) => Promise<T>;

/** The launcher's command interface, shared by the bridge relay, the phone relay and the launcher commands. */
export async function loadShellInvoke(): Promise<ShellInvoke> {
  return invoke;
}

type PreviewModule = typeof import("./previewBackend");
let previewModule: Promise<PreviewModule> | null = null;

/** The preview backend, loaded on first use; a failed load is tried again on the next call. */
export function loadPreview(): Promise<PreviewModule> {
  if (!previewModule) {
    previewModule = import("./previewBackend");
    previewModule.catch(() => {
      previewModule = null;
    });
  }
  return previewModule;
}

/** Empty text gives {}, JSON text its value, anything else {raw: text}. */
export function parseReplyText(text: string): unknown {
  if (!text.trim()) return {};
  try {
    return JSON.parse(text);
  } catch {
    return { raw: text };
  }
}

/** The bridge's error text of a reply: a non-blank text `error` member, else none. */
export function replyErrorText(value: unknown): string | null {
  if (typeof value !== "object" || value === null) return null;
  const error = (value as { error?: unknown }).error;
  return typeof error === "string" && error.trim() ? error : null;
}

/** Fails with the reply's error text; a blank or non-text `error` is no error. */
export function raiseReplyError(value: unknown): void {
  const error = replyErrorText(value);
  if (error !== null) throw new Error(error);
}

function replyText(reply: unknown): string {
  if (typeof reply === "string") return reply;
  if (reply === null || reply === undefined) return "";
  return JSON.stringify(reply);
}

function hasBody(body: unknown): boolean {
  return body !== undefined && body !== null;
}

/**
 * A request body whose JSON text the caller already holds (a large document kept as text, say):
 * it is sent as that text, unserialised again; the preview backend is handed `value`. The text
 * must be exactly `JSON.stringify(value)`.
 */
export class JsonBody {
  constructor(
    readonly text: string,
    readonly value: unknown,
  ) {}
}

/** The body's JSON text; none without a body. */
function bodyText(body: unknown): string | undefined {
  if (!hasBody(body)) return undefined;
  return body instanceof JsonBody ? body.text : JSON.stringify(body);
}

/**
 * A body text of this many characters or more is sent as a Blob: the browser copies a string body
 * on the page's thread while it sends it (about 60 to 100 ms for a document of 700 KB in Chromium,
 * against a few milliseconds for a Blob of the same text).
 */
const BLOB_BODY_CHARS = 64 * 1024;

/** What `fetch` is handed for a body text. */
function fetchBody(text: string | undefined): string | Blob | undefined {
  if (text === undefined || text.length < BLOB_BODY_CHARS || typeof Blob === "undefined") return text;
  return new Blob([text], { type: "application/json" });
}

/** The port of the launcher's running bridge, 0 when none runs; null when the launcher cannot tell. */
async function runningBridgePort(shellInvoke: ShellInvoke): Promise<number | null> {
  try {
    const port = await shellInvoke<unknown>("get_bridge_port");
    return typeof port === "number" ? port : null;
  } catch {
    return null;
  }
}

/**
 * Whether a failed relay certainly sent nothing to a bridge, so that the call may go out once more
 * over direct HTTP: the launcher has no relay command, or it held no running bridge when the call
 * went out and still holds none (the start failed, or no bridge could be started). A bridge that ran
 * when the call went out may have received it and ended before answering; that failure, and every
 * other one (the bridge's answer, the reply's way back, any budget on either), is never repeated,
 * whatever its text says.
 */
async function relaySentNothing(shellInvoke: ShellInvoke, failure: unknown, portBefore: Promise<number | null>): Promise<boolean> {
  if (failure === "command proxy_request not found") return true;
  return (await portBefore) === 0 && (await runningBridgePort(shellInvoke)) === 0;
}

export interface LiveOptions {
  baseUrl?: string;
  token?: string;
}

export function directBridgeUrl(base: string, path: string): string {
  return `${base.replace(/\/+$/, "")}/${path.replace(/^\/+/, "")}`;
}

async function sendDirect(base: string, path: string, method: string, body: unknown, token: string): Promise<unknown> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers["X-Bridge-Token"] = token;
  const response = await fetch(directBridgeUrl(base, path), {
    method,
    headers,
    body: fetchBody(bodyText(body)),
  });
  const parsed = parseReplyText(await response.text());
  if (response.status < 200 || response.status > 299) {
    throw new Error(replyErrorText(parsed) ?? `http_${response.status}`);
  }
  raiseReplyError(parsed);
  return parsed;
}

/**
 * One call to the real bridge. Inside the shell it goes through `proxy_request`; only when that
 * relay certainly sent nothing (see `relaySentNothing`) and a base URL is configured is it sent
 * once more over direct HTTP, so an action never runs twice.
 */
export async function sendLiveBridgeRequest(
  path: string,
  method: string = "GET",
  body?: unknown,
  options: LiveOptions = {},
): Promise<unknown> {
  const base = resolveBridgeBaseUrl(options.baseUrl);
  const token = typeof options.token === "string" ? options.token.trim() : "";
  if (isInsideShell()) {
    let reply: unknown;
    const shellInvoke = await loadShellInvoke();
    // Asked only where a failure could be repeated: whether a bridge ran when the call went out. The
    // launcher answers commands in the order sent, this one at once, so it is not awaited first.
    const portBefore = base ? runningBridgePort(shellInvoke) : Promise.resolve(null);
    try {
      reply = await shellInvoke("proxy_request", { path, method, body: bodyText(body) ?? null });
    } catch (failure) {
      if (!base || !(await relaySentNothing(shellInvoke, failure, portBefore))) throw failure;
      return sendDirect(base, path, method, body, token);
    }
    const parsed = parseReplyText(replyText(reply));
    raiseReplyError(parsed);
    return parsed;
  }
  if (!base) throw new Error("live_bridge_unavailable");
  return sendDirect(base, path, method, body, token);
}

export async function bridgeRequest<T = any>(
  settings: PageSettings,
  path: string,
  method: HttpMethod = "GET",
  body?: unknown,
): Promise<BridgeReply<T>> {
  if (resolveTransportMode(settings) === "mock") {
    const preview = await loadPreview();
    // Preview replies are data as they are, also when they carry an `error` text.
    const value = body instanceof JsonBody ? body.value : body;
    return { data: (await preview.mockBridgeRequest(path, method, value)) as T, source: "mock" };
  }
  const data = await sendLiveBridgeRequest(path, method, body, {
    baseUrl: settings.bridgeBaseUrl,
    token: settings.bridgeToken,
  });
  return { data: data as T, source: "live" };
}

/** The pending value when it settles before the timer, else `value`; the timer is cleared either way. */
export function raceWithDefault<T, D = T>(pending: Promise<T>, timeoutMs: number, value: D): Promise<T | D> {
  return new Promise<T | D>((resolve, reject) => {
    const timer = setTimeout(() => resolve(value), timeoutMs);
    pending.then(
      (result) => {
        clearTimeout(timer);
        resolve(result);
      },
      (failure) => {
        clearTimeout(timer);
        reject(failure);
      },
    );
  });
}

/**
 * Settles like the call unless `ms` milliseconds pass first. A call given as a function receives
 * the signal that it has been sent, and the clock starts then: a call that waits in a queue is
 * timed from when it leaves it. A plain promise is timed from now.
 */
export function withTimeLimit<T>(
  call: Promise<T> | ((sent: () => void) => Promise<T>),
  label: string,
  ms: number,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let settled = false;
    const startClock = () => {
      if (settled || timer !== undefined) return;
      timer = setTimeout(() => {
        settled = true;
        reject(new Error(`${label} timeout after ${ms}ms`));
      }, ms);
    };
    let promise: Promise<T>;
    if (typeof call === "function") {
      promise = call(startClock);
    } else {
      startClock();
      promise = call;
    }
    promise.then(
      (value) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve(value);
      },
      (failure) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject(failure);
      },
    );
  });
}

/** A time-limited GET that never fails: a failure or a late reply gives the default data. */
export function bridgeRequestOrDefault<T = any>(
  settings: PageSettings,
  path: string,
  defaultData: T,
  timeoutMs = 1500,
): Promise<BridgeReply<T>> {
  const source: ReplySource = resolveTransportMode(settings) === "mock" ? "mock" : "live";
  const fallback: BridgeReply<T> = { data: defaultData, source };
  const pending = bridgeRequest<T>(settings, path).catch(() => fallback);
  return raceWithDefault(pending, timeoutMs, fallback);
}
