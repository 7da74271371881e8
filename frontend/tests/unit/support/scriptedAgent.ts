// A phone agent inside the test process, reached through a stubbed fetch (the page road) or a
// stubbed `phone_proxy_request` (the launcher road). It checks signatures with Node's own
// crypto module, independently of the page's WebCrypto code.
import { createHash, createHmac, randomBytes } from "node:crypto";

export interface AgentRequest {
  method: string;
  url: string;
  target: string;
  headers: Record<string, string>;
  body: string;
}

export interface AgentReply {
  status: number;
  body: unknown;
}

const SIGNATURE_HEADERS = [
  "x-kova-launcher-id",
  "x-kova-timestamp",
  "x-kova-nonce",
  "x-kova-body-sha256",
  "x-kova-signature",
];

export class ScriptedAgent {
  readonly requests: AgentRequest[] = [];
  readonly launchers = new Map<string, string>();
  /** Replies forced on the next signed calls, before any check. */
  readonly forcedSigned: AgentReply[] = [];
  /** Extra members of the pairing reply's data (undefined removes the member). */
  pairOverrides: Record<string, unknown> = {};
  /** When set, a signed call waits for this before it is answered. */
  hold: ((request: AgentRequest) => Promise<void>) | null = null;

  constructor(readonly token = "tok") {}

  pairRequests(): AgentRequest[] {
    return this.requests.filter((r) => r.target === "/api/kova/security/pair");
  }

  signedRequests(): AgentRequest[] {
    return this.requests.filter((r) => r.target.startsWith("/api/kova/") && r.target !== "/api/kova/security/pair");
  }

  pairedIds(): string[] {
    return this.pairRequests().map((r) => JSON.parse(r.body).launcherId);
  }

  verify(request: AgentRequest): string | null {
    const h = request.headers;
    if (!SIGNATURE_HEADERS.every((name) => h[name])) return "missing kova security headers";
    const secret = this.launchers.get(h["x-kova-launcher-id"]);
    if (secret === undefined) return "unknown kova launcher";
    const bodyHash = createHash("sha256").update(request.body, "utf8").digest("hex");
    if (bodyHash !== h["x-kova-body-sha256"]) return "kova body hash mismatch";
    const canonical = [request.method, request.target, h["x-kova-timestamp"], h["x-kova-nonce"], bodyHash].join("\n");
    const expected = createHmac("sha256", Buffer.from(secret, "utf8")).update(canonical, "utf8").digest("base64url");
    return expected === h["x-kova-signature"] ? null : "invalid kova signature";
  }

  async handle(request: AgentRequest): Promise<AgentReply> {
    this.requests.push(request);
    if (request.headers["x-agent-phone-token"] !== this.token || request.headers["x-mobrixa-token"] !== this.token) {
      return { status: 401, body: { success: false, error: "unauthorized" } };
    }
    if (request.target === "/api/kova/security/pair") {
      const { launcherId } = JSON.parse(request.body);
      const secret = randomBytes(18).toString("base64url");
      this.launchers.set(launcherId, secret);
      const data: Record<string, unknown> = { launcherId, launcherSecret: secret, pairedAt: Date.now() };
      for (const [key, value] of Object.entries(this.pairOverrides)) {
        if (value === undefined) delete data[key];
        else data[key] = value;
      }
      return { status: 200, body: { success: true, data } };
    }
    if (request.target.startsWith("/api/kova/")) {
      if (this.hold) await this.hold(request);
      const forced = this.forcedSigned.shift();
      if (forced) return forced;
      const rejection = this.verify(request);
      if (rejection) return { status: 403, body: { success: false, error: rejection } };
      return { status: 200, body: { success: true, data: { target: request.target } } };
    }
    return { status: 200, body: { success: true, data: { online: true } } };
  }

  /** A fetch for the page road: honours the abort signal while a reply is held. */
  fetch = async (input: string | URL | Request, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(String(input));
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((value, name) => {
      headers[name] = value;
    });
    const request: AgentRequest = {
      method: init.method ?? "GET",
      url: String(input),
      target: url.pathname + url.search,
      headers,
      body: typeof init.body === "string" ? init.body : "",
    };
    const signal = init.signal;
    const aborted = new Promise<never>((_, reject) => {
      signal?.addEventListener("abort", () => reject(new DOMException("This operation was aborted", "AbortError")));
    });
    const reply = await Promise.race([this.handle(request), aborted]);
    return new Response(typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body), {
      status: reply.status,
    });
  };

  /** A `phone_proxy_request` for the launcher road: "[status] body" failures like the relay's. */
  invoke = async (command: string, args: Record<string, unknown>): Promise<unknown> => {
    if (command !== "phone_proxy_request") throw `unknown command ${command}`;
    const headers: Record<string, string> = {
      accept: "application/json",
      "x-agent-phone-token": String(args.token),
      "x-mobrixa-token": String(args.token),
    };
    for (const [name, value] of Object.entries((args.extraHeaders as Record<string, string>) ?? {})) {
      headers[name.toLowerCase()] = value;
    }
    const path = String(args.path);
    const reply = await this.handle({
      method: String(args.method),
      url: `${args.baseUrl}/${path.replace(/^\/+/, "")}`,
      target: path,
      headers,
      body: typeof args.body === "string" ? args.body : "",
    });
    const text = JSON.stringify(reply.body);
    if (reply.status < 200 || reply.status > 299) throw `[${reply.status}] ${text}`;
    return text;
  };
}

/** A promise with its resolve function, for holding replies. */
export function gate(): { promise: Promise<void>; open: () => void } {
  let open = () => {};
  const promise = new Promise<void>((resolve) => {
    open = resolve;
  });
  return { promise, open };
}
