import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell as fake } from "../support/fakeShell";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);
const previewBackend = vi.hoisted(() => vi.fn<(path: string, method?: string, body?: unknown) => Promise<unknown>>());
vi.mock("../../../data/previewBackend", () => ({
  mockBridgeRequest: (path: string, method?: string, body?: unknown) => previewBackend(path, method, body),
}));

import {
  JsonBody,
  bridgeRequest,
  bridgeRequestOrDefault,
  parseReplyText,
  raceWithDefault,
  replyErrorText,
} from "../../../data/bridgeTransport";
import { defaultSettings, type PageSettings } from "../../../data/store";

const settings = (patch: Partial<PageSettings> = {}): PageSettings => ({ ...defaultSettings, ...patch });
const base = "http://127.0.0.1:5000";

interface FakeResponse {
  status: number;
  body: string;
}

let fetchMock: ReturnType<typeof vi.fn>;

function answerFetch(...responses: FakeResponse[]) {
  for (const response of responses) {
    fetchMock.mockResolvedValueOnce({ status: response.status, text: async () => response.body });
  }
}

beforeEach(() => {
  fake.inside = false;
  fake.invoke.mockReset();
  previewBackend.mockReset();
  fetchMock = vi.fn();
  vi.stubGlobal("fetch", fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("reply parsing", () => {
  it.each([
    ["", {}],
    ["  \n ", {}],
    ['{"a":1}', { a: 1 }],
    ["[1,2]", [1, 2]],
    ['"text"', "text"],
    ["42", 42],
    ["null", null],
    ["OK", { raw: "OK" }],
    ["{broken", { raw: "{broken" }],
  ])("%j parses to %j", (text, value) => {
    expect(parseReplyText(text)).toEqual(value);
  });

  it.each([
    [{ error: "boom" }, "boom"],
    [{ error: "" }, null],
    [{ error: "   " }, null],
    [{ error: null }, null],
    [{ error: 5 }, null],
    [{ error: { text: "x" } }, null],
    ["error", null],
    [null, null],
    [[], null],
  ])("the error text of %j is %j", (value, error) => {
    expect(replyErrorText(value)).toBe(error);
  });
});

describe("inside the shell", () => {
  beforeEach(() => {
    fake.inside = true;
  });

  it("relays through proxy_request with the body as JSON text, or null without one", async () => {
    fake.invoke.mockResolvedValue("{}");
    await bridgeRequest(settings(), "/api/process/start", "POST", { a: 1 });
    await bridgeRequest(settings(), "/api/process/status");
    expect(fake.invoke.mock.calls).toEqual([
      ["proxy_request", { path: "/api/process/start", method: "POST", body: '{"a":1}' }],
      ["proxy_request", { path: "/api/process/status", method: "GET", body: null }],
    ]);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ["", {}],
    ["OK", { raw: "OK" }],
    ['{"running":true}', { running: true }],
    ['{"error":""}', { error: "" }],
    ['{"error":7}', { error: 7 }],
  ])("a relay reply %j arrives as %j with source live", async (text, data) => {
    fake.invoke.mockResolvedValue(text);
    await expect(bridgeRequest(settings(), "/api/x")).resolves.toEqual({ data, source: "live" });
  });

  it("a relay reply with an error text fails with that text", async () => {
    fake.invoke.mockResolvedValue('{"error":"core busy"}');
    await expect(bridgeRequest(settings(), "/api/x")).rejects.toThrow("core busy");
  });

  it("without a base URL the native failure passes on unchanged", async () => {
    fake.invoke.mockRejectedValue("Bridge 未启动");
    await expect(bridgeRequest(settings(), "/api/x")).rejects.toBe("Bridge 未启动");
    expect(fetchMock).not.toHaveBeenCalled();
  });

  // With a base URL configured, only a call that certainly sent nothing to a bridge goes out again
  // over HTTP: whatever a relay's failure says, a running bridge may have received the call.
  // `port` is the launcher's bridge port throughout, or [before the relay, after its failure].
  const relayFailing = (failure: unknown, port: number | [number, number] | "missing") => {
    let relayed = false;
    fake.invoke.mockImplementation(async (command) => {
      if (command === "proxy_request") {
        relayed = true;
        throw failure;
      }
      if (command === "get_bridge_port" && port !== "missing") return typeof port === "number" ? port : port[relayed ? 1 : 0];
      throw `command ${command} not found`;
    });
  };
  it.each([
    ["the command is missing", () => relayFailing("command proxy_request not found", "missing"), true],
    ["no bridge could be started", () => relayFailing("Bridge 未启动", 0), true],
    ["the start failed", () => relayFailing("Bridge 启动锁已损坏", 0), true],
    ["the bridge answered 500", () => relayFailing("[500] boom", 8123), false],
    ["the send broke off", () => relayFailing("请求失败: connection reset", 8123), false],
    ["the body could not be read", () => relayFailing("读取响应失败: eof", 8123), false],
    ["the reply was over the replies' budget", () => relayFailing("reply not kept: the replies waiting for the page would hold over 64 MiB", 8123), false],
    ["the relay failed in a way not known to the page", () => relayFailing("something new", 8123), false],
    ["the running bridge took the call and ended before answering", () => relayFailing("请求失败: Empty reply from server", [8123, 0]), false],
    ["the launcher cannot tell whether a bridge runs", () => relayFailing("读取响应失败: eof", "missing"), false],
    [
      "its large reply was lost on the way",
      () => relayFailing("command proxy_request answered, but its reply could not be read: status 500", 8123),
      false,
    ],
    ["the bridge replied with an error", () => fake.invoke.mockResolvedValue('{"error":"busy"}'), false],
  ])("when %s the call is repeated over HTTP: %s", async (_case, arrange, repeated) => {
    arrange();
    answerFetch({ status: 200, body: '{"via":"http"}' });
    const outcome = bridgeRequest(settings({ bridgeBaseUrl: base }), "/api/process/start", "POST", {});
    if (repeated) {
      await expect(outcome).resolves.toEqual({ data: { via: "http" }, source: "live" });
      expect(fetchMock).toHaveBeenCalledTimes(1);
    } else {
      await expect(outcome).rejects.toBeTruthy();
      expect(fetchMock).not.toHaveBeenCalled();
    }
    expect(fake.invoke.mock.calls.filter(([command]) => command === "proxy_request")).toHaveLength(1);
  });

  it("the repeated call's own failure is what the caller sees", async () => {
    relayFailing("Bridge 未启动", 0);
    answerFetch({ status: 503, body: "" });
    await expect(bridgeRequest(settings({ bridgeBaseUrl: base }), "/api/x")).rejects.toThrow("http_503");
  });
});

describe("direct HTTP outside the shell", () => {
  it("fails with live_bridge_unavailable without a base URL", async () => {
    await expect(bridgeRequest(settings(), "/api/x")).rejects.toThrow("live_bridge_unavailable");
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("joins base and path with exactly one slash and sends the token and JSON headers", async () => {
    answerFetch({ status: 200, body: "{}" }, { status: 200, body: "{}" });
    await bridgeRequest(settings({ bridgeBaseUrl: ` ${base}// `, bridgeToken: " t0k " }), "/api/process/status");
    await bridgeRequest(settings({ bridgeBaseUrl: base }), "//api/process/start", "POST", { a: 1 });
    expect(fetchMock.mock.calls).toEqual([
      [
        `${base}/api/process/status`,
        { method: "GET", headers: { "Content-Type": "application/json", "X-Bridge-Token": "t0k" }, body: undefined },
      ],
      [
        `${base}/api/process/start`,
        { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"a":1}' },
      ],
    ]);
  });

  it("sends a large body as a Blob of the same JSON text, and a JsonBody's text as it is", async () => {
    answerFetch({ status: 200, body: "{}" }, { status: 200, body: "{}" }, { status: 200, body: "{}" });
    const large = { path: "a.json", data: { note: "好".repeat(70_000) } };
    const held = new JsonBody(`{"path":"b.json","default":{"x":"${"y".repeat(70_000)}"}}`, null);
    await bridgeRequest(settings({ bridgeBaseUrl: base }), "/api/config/write", "POST", large);
    await bridgeRequest(settings({ bridgeBaseUrl: base }), "/api/config/read", "POST", held);
    await bridgeRequest(settings({ bridgeBaseUrl: base }), "/api/config/read", "POST", { path: "c.json" });
    const bodies = fetchMock.mock.calls.map(([, init]) => init.body as unknown);
    expect(bodies[0]).toBeInstanceOf(Blob);
    expect((bodies[0] as Blob).type).toBe("application/json");
    expect(await (bodies[0] as Blob).text()).toBe(JSON.stringify(large));
    expect(await (bodies[1] as Blob).text()).toBe(held.text);
    expect(bodies[2]).toBe('{"path":"c.json"}');
  });

  it.each([
    [404, "{}", "http_404"],
    [404, '{"error":"no such path"}', "no such path"],
    [502, "bad gateway", "http_502"],
    [500, '{"error":"  "}', "http_500"],
    [200, '{"error":"refused"}', "refused"],
  ])("status %i with body %j fails with %j", async (status, body, failure) => {
    answerFetch({ status, body });
    await expect(bridgeRequest(settings({ bridgeBaseUrl: base }), "/api/x")).rejects.toThrow(failure);
  });

  it("a text that is not JSON is no failure", async () => {
    answerFetch({ status: 200, body: "pong" });
    await expect(bridgeRequest(settings({ bridgeBaseUrl: base }), "/api/x")).resolves.toEqual({
      data: { raw: "pong" },
      source: "live",
    });
  });

  it("a network failure passes on unchanged", async () => {
    const refused = new TypeError("Failed to fetch");
    fetchMock.mockRejectedValue(refused);
    await expect(bridgeRequest(settings({ bridgeBaseUrl: base }), "/api/x")).rejects.toBe(refused);
  });
});

describe("preview mode", () => {
  it("answers from the preview backend, error texts included, with source mock", async () => {
    fake.inside = true;
    previewBackend.mockResolvedValue({ error: "preview refuses" });
    await expect(bridgeRequest(settings({ transportMode: "mock" }), "/api/x", "POST", { a: 1 })).resolves.toEqual({
      data: { error: "preview refuses" },
      source: "mock",
    });
    expect(previewBackend).toHaveBeenCalledWith("/api/x", "POST", { a: 1 });
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  it("auto mode goes to the preview backend in a plain browser and to the relay inside the shell", async () => {
    previewBackend.mockResolvedValue({ from: "preview" });
    fake.invoke.mockResolvedValue('{"from":"bridge"}');
    expect(await bridgeRequest(settings({ transportMode: "auto" }), "/api/x")).toEqual({
      data: { from: "preview" },
      source: "mock",
    });
    fake.inside = true;
    expect(await bridgeRequest(settings({ transportMode: "auto" }), "/api/x")).toEqual({
      data: { from: "bridge" },
      source: "live",
    });
  });
});

describe("reads with a default", () => {
  function slowReply(ms: number, text: string) {
    fake.invoke.mockImplementation(() => new Promise((resolve) => setTimeout(() => resolve(text), ms)));
  }

  beforeEach(() => {
    vi.useFakeTimers();
    fake.inside = true;
  });

  it("a reply after the limit gives the default, and the late reply changes nothing", async () => {
    slowReply(1500, '{"running":true}');
    const read = bridgeRequestOrDefault(settings(), "/api/process/status", { running: false }, 1200);
    let outcome: unknown;
    void read.then((value) => (outcome = value));
    await vi.advanceTimersByTimeAsync(1200);
    expect(outcome).toEqual({ data: { running: false }, source: "live" });
    await vi.advanceTimersByTimeAsync(500);
    expect(outcome).toEqual({ data: { running: false }, source: "live" });
  });

  it("a reply in time wins and leaves no timer behind", async () => {
    slowReply(100, '{"running":true}');
    const read = bridgeRequestOrDefault(settings(), "/api/process/status", { running: false }, 1200);
    await vi.advanceTimersByTimeAsync(100);
    await expect(read).resolves.toEqual({ data: { running: true }, source: "live" });
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ["live without a base URL outside the shell", false, "live"],
    ["preview", true, "mock"],
  ])("a failure gives the default at once (%s)", async (_case, preview, source) => {
    fake.inside = false;
    previewBackend.mockRejectedValue(new Error("preview_unavailable"));
    const read = bridgeRequestOrDefault(settings({ transportMode: preview ? "mock" : "live" }), "/api/x", { log: "" });
    await vi.advanceTimersByTimeAsync(0);
    await expect(read).resolves.toEqual({ data: { log: "" }, source });
    expect(vi.getTimerCount()).toBe(0);
  });

  it("raceWithDefault passes on a failure that comes first", async () => {
    const race = raceWithDefault(Promise.reject(new Error("down")), 1000, "default");
    await expect(race).rejects.toThrow("down");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("preview road", () => {
  it("answers from the preview backend's own state", async () => {
    const backend = await vi.importActual<typeof import("../../../data/previewBackend")>("../../../data/previewBackend");
    previewBackend.mockImplementation(async (path, method, body) => backend.mockBridgeRequest(path, method, body));
    const reply = await bridgeRequest(settings({ transportMode: "mock" }), "/api/process/status");
    expect(reply).toMatchObject({ data: { running: false, startupState: "idle" }, source: "mock" });
  });
});
