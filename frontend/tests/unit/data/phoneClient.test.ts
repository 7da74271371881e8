import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clampPhoneTimeout, phoneRequest, sendPhoneAgentRequest, unwrapPhoneReply } from "../../../data/phoneClient";
import { phoneServerTimeOffset, sendPhoneTransport } from "../../../data/phoneTransport";
import { defaultSettings } from "../../../data/store";

const shell = vi.hoisted(() => ({ inside: false, invoke: null as null | ((c: string, a: any) => Promise<unknown>) }));
vi.mock("../../../native/core", () => ({
  isInsideShell: () => shell.inside,
  invoke: (command: string, args: any) => shell.invoke!(command, args),
}));

const BASE = "http://192.168.1.20:9527";

interface Sent {
  url: string;
  init: RequestInit;
}

/** A fetch answering every call with one status and body text; records what was sent. */
function answerWith(status: number, body: string): Sent[] {
  const sent: Sent[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    sent.push({ url, init });
    return new Response(body, { status });
  });
  return sent;
}

beforeEach(() => {
  shell.inside = false;
  phoneServerTimeOffset.clear();
  localStorage.clear();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("values", () => {
  it.each([
    [undefined, 30000],
    [null, 30000],
    ["5000", 30000],
    [Number.NaN, 30000],
    [Number.POSITIVE_INFINITY, 30000],
    [0, 1000],
    [500, 1000],
    [900000, 615000],
    [7000, 7000],
    [1234.6, 1235],
  ])("clampPhoneTimeout(%s) is %i", (value, expected) => {
    expect(clampPhoneTimeout(value)).toBe(expected);
  });

  it.each([
    ["a record from success with data", { success: true, data: { a: 1 } }, { a: 1 }],
    ["the whole reply from success without data", { success: true, ok: 1 }, { success: true, ok: 1 }],
    ["null data when the agent sends it", { success: true, data: null }, null],
    ["a plain value as it is", "text", "text"],
    ["a reply without success whole", { data: 1 }, { data: 1 }],
  ])("unwrapPhoneReply gives %s", (_label, value, expected) => {
    expect(unwrapPhoneReply(value)).toEqual(expected);
  });

  it.each([
    [{ success: false, error: "device_locked" }, "device_locked"],
    [{ success: false }, "phone_request_failed"],
    [{ success: false, error: 42 }, "phone_request_failed"],
  ])("unwrapPhoneReply(%j) fails with %s", (value, text) => {
    expect(() => unwrapPhoneReply(value)).toThrow(new RegExp(`^${text}$`));
  });
});

describe("checks before sending", () => {
  it.each([
    ["  ", "", "missing_base_url"],
    [undefined, "tok", "missing_base_url"],
    ["192.168.1.256", "", "invalid_phone_base_url"],
    ["ftp://10.0.0.5", "tok", "invalid_phone_base_url"],
    ["192.168.1.20", "   ", "missing_token"],
    ["192.168.1.20", null, "missing_token"],
  ])("address %j and token %j fail with %s", async (address, token, text) => {
    const sent = answerWith(200, "{}");
    await expect(sendPhoneAgentRequest(address, token, "/api/device/status")).rejects.toThrow(new RegExp(`^${text}$`));
    expect(sent).toHaveLength(0);
  });
});

describe("page road", () => {
  it("sends to the normalised address with the token headers and the JSON body", async () => {
    const sent = answerWith(200, '{"success":true,"data":{"ok":1}}');
    const reply = await sendPhoneAgentRequest(" 192.168.1.20 ", " tok ", "//api/device/wake", "post", { a: "好" });
    expect(reply).toEqual({ success: true, data: { ok: 1 } });
    expect(sent[0].url).toBe(`${BASE}/api/device/wake`);
    expect(sent[0].init.method).toBe("POST");
    expect(sent[0].init.body).toBe('{"a":"好"}');
    const headers = new Headers(sent[0].init.headers);
    expect(headers.get("content-type")).toBe("application/json");
    expect(headers.get("authorization")).toBe("Bearer tok");
    expect(headers.get("x-agent-phone-token")).toBe("tok");
    expect(headers.get("x-mobrixa-token")).toBe("tok");
  });

  it("sends no body for a GET and lets extra headers replace same-named ones", async () => {
    const sent = answerWith(200, "");
    await expect(sendPhoneTransport(BASE, "tok", "/api/x", "GET", "", { "content-type": "text/plain", "X-A": "1" })).resolves.toEqual({});
    expect(sent[0].init.body).toBeUndefined();
    const headers = new Headers(sent[0].init.headers);
    expect(headers.get("content-type")).toBe("text/plain");
    expect(headers.get("x-a")).toBe("1");
  });

  it.each([
    ["a 403 like the relay", 403, '{"error":"unknown kova launcher"}', '[403] {"error":"unknown kova launcher"}'],
    ["another status with the reply's error", 500, '{"error":"agent_busy"}', "agent_busy"],
    ["another status without an error text", 502, "<html>bad gateway</html>", "http_502"],
    ["a 2xx reply with an error text", 200, '{"success":false,"error":"device_locked"}', "device_locked"],
  ])("fails %s", async (_label, status, body, text) => {
    answerWith(status, body);
    await expect(sendPhoneTransport(BASE, "tok", "/api/x", "GET", "", null)).rejects.toThrow(text);
  });

  it("answers a text that is not JSON as {raw}", async () => {
    answerWith(200, "OK");
    await expect(sendPhoneTransport(BASE, "tok", "/api/x", "GET", "", null)).resolves.toEqual({ raw: "OK" });
  });

  it.each([
    ["inside data", (t: number) => ({ success: true, data: { serverTime: t } }), 200, 5000],
    ["at the top of a failed reply", (t: number) => ({ error: "x", serverTime: t }), 500, 5000],
    ["zero", () => ({ serverTime: 0 }), 200, undefined],
    ["not a number", () => ({ serverTime: "soon" }), 200, undefined],
  ])("notes the phone's clock from a server time %s", async (_label, reply, status, offset) => {
    answerWith(status, JSON.stringify(reply(Date.now() + 5000)));
    await sendPhoneTransport(BASE, "tok", "/api/x", "GET", "", null).catch(() => undefined);
    const noted = phoneServerTimeOffset.get(BASE);
    if (offset === undefined) expect(noted).toBeUndefined();
    else expect(noted).toBeGreaterThan(offset - 1000);
  });

  it("aborts when the time limit passes before the response", async () => {
    vi.stubGlobal(
      "fetch",
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) =>
          init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
        ),
    );
    await expect(sendPhoneTransport(BASE, "tok", "/api/x", "GET", "", null, 10)).rejects.toMatchObject({
      name: "AbortError",
    });
  });
});

describe("launcher road", () => {
  it("passes the call to phone_proxy_request and answers the parsed reply as it is", async () => {
    shell.inside = true;
    const calls: any[] = [];
    shell.invoke = async (command, args) => {
      calls.push([command, args]);
      return '{"error":"not a failure here","serverTime":' + (Date.now() + 5000) + "}";
    };
    const reply = await sendPhoneAgentRequest("192.168.1.20", " tok ", "/api/device/status", "get", undefined, {
      timeoutMs: 7000,
    });
    expect(reply).toMatchObject({ error: "not a failure here" });
    expect(calls).toEqual([
      [
        "phone_proxy_request",
        { baseUrl: BASE, path: "/api/device/status", method: "GET", body: null, token: "tok", timeoutMs: 7000, extraHeaders: null },
      ],
    ]);
    expect(phoneServerTimeOffset.get(BASE)).toBeGreaterThan(4000);
  });

  it("passes the command's failure on unchanged", async () => {
    shell.inside = true;
    shell.invoke = async () => {
      throw "phone_request_failed: Connection refused";
    };
    await expect(sendPhoneAgentRequest("192.168.1.20", "tok", "/api/device/status")).rejects.toBe(
      "phone_request_failed: Connection refused",
    );
  });
});

describe("phoneRequest", () => {
  it("unwraps a live reply", async () => {
    answerWith(200, '{"success":true,"data":{"online":true}}');
    const reply = await phoneRequest({ ...defaultSettings }, { baseUrl: "192.168.1.20", token: "tok" }, "/api/device/status");
    expect(reply).toEqual({ data: { online: true }, source: "live" });
  });

  it("answers from the preview backend in preview mode without checking address or token", async () => {
    const sent = answerWith(200, "{}");
    const reply = await phoneRequest(
      { ...defaultSettings, transportMode: "mock" },
      { baseUrl: "", token: "" },
      "/api/device/status",
    );
    expect(reply.source).toBe("mock");
    expect(reply.data).toMatchObject({ online: true, version: "6.26" });
    expect(sent).toHaveLength(0);
  });
});
