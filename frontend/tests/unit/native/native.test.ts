import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A stand-in for the shell's script message handler: answers with the shell's envelope.
type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[] = [];
let answer: (call: Call) => { ok: true; value: unknown } | { ok: false; error: string };

function installShell() {
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      vantorix: {
        postMessage: async (text: string) => {
          const message = JSON.parse(text) as Call;
          calls.push(message);
          return JSON.stringify(answer(message));
        },
      },
    },
  };
}

function fromShell(detail: unknown) {
  window.dispatchEvent(new CustomEvent("vantorix:message", { detail }));
}

beforeEach(() => {
  vi.resetModules();
  calls = [];
  answer = () => ({ ok: true, value: null });
});

afterEach(() => {
  delete (window as unknown as { webkit?: unknown }).webkit;
});

describe("commands", () => {
  it("outside the launcher there is no shell and commands fail with a text", async () => {
    const { invoke, isInsideShell } = await import("../../../native/core");
    expect(isInsideShell()).toBe(false);
    await expect(invoke("proxy_request")).rejects.toBe("command proxy_request not available outside the launcher");
  });

  it("answers the value, or rejects with the launcher's plain error text", async () => {
    installShell();
    const { invoke, isInsideShell } = await import("../../../native/core");
    expect(isInsideShell()).toBe(true);
    answer = (call) =>
      call.cmd === "get_bridge_port" ? { ok: true, value: 4123 } : { ok: false, error: "Bridge 未启动" };
    await expect(invoke("get_bridge_port")).resolves.toBe(4123);
    await expect(invoke("proxy_request", { path: "/api/x", method: "GET" })).rejects.toBe("Bridge 未启动");
    expect(calls[1]).toEqual({ cmd: "proxy_request", args: { path: "/api/x", method: "GET" } });
  });
});

// A reply too large for the handler's answer is fetched from the scheme; the scheme answers a
// path it no longer keeps (pushed out by newer replies) with the page itself.
describe("kept replies", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["the kept envelope", async () => new Response('{"ok":true,"value":"big"}'), "big"],
    ["the page instead", async () => new Response("<!doctype html><html></html>"), null],
    ["an error status", async () => new Response("", { status: 500 }), null],
    ["a failed fetch", async () => Promise.reject(new TypeError("Load failed")), null],
  ])("fetched once; %s", async (_case, fetched, value) => {
    installShell();
    const fetchMock = vi.fn(fetched);
    vi.stubGlobal("fetch", fetchMock);
    (answer as unknown) = () => ({ reply: "/__reply/abc" });
    const { invoke } = await import("../../../native/core");
    const outcome = invoke("proxy_request");
    if (value !== null) await expect(outcome).resolves.toBe(value);
    // A text that says the command ran, never a parse error of the page or an exception object.
    else
      await expect(outcome).rejects.toSatisfy(
        (e) => typeof e === "string" && e.startsWith("command proxy_request answered, but its reply could not be read: "),
      );
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(fetchMock).toHaveBeenCalledWith("/__reply/abc");
  });
});

describe("events", () => {
  it("delivers events of the listened name in order until unlistened", async () => {
    installShell();
    const { listen } = await import("../../../native/event");
    const seen: unknown[] = [];
    const unlisten = await listen("dist://progress", (e) => seen.push(e.payload));
    const listenCall = calls[0];
    expect(listenCall.cmd).toBe("plugin:event|listen");
    expect(listenCall.args.event).toBe("dist://progress");

    fromShell({ kind: "event", event: "dist://progress", payload: 1 });
    fromShell({ kind: "event", event: "dist://other", payload: "x" });
    fromShell({ kind: "event", event: "dist://progress", payload: 2 });
    unlisten();
    fromShell({ kind: "event", event: "dist://progress", payload: 3 });

    expect(seen).toEqual([1, 2]);
    expect(calls[1]).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "dist://progress", eventId: listenCall.args.handler },
    });
  });

  it("a refused listen leaves no handler behind", async () => {
    installShell();
    answer = () => ({ ok: false, error: "Command plugin:event|listen not allowed by ACL" });
    const { listen } = await import("../../../native/event");
    const seen: unknown[] = [];
    await expect(listen("dist://start", (e) => seen.push(e.payload))).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    fromShell({ kind: "event", event: "dist://start", payload: 1 });
    expect(seen).toEqual([]);
  });
});

describe("shell plug-in", () => {
  it("spawn streams lines to stdout and stderr, then close; kill names the pid", async () => {
    installShell();
    answer = (call) => (call.cmd === "plugin:shell|spawn" ? { ok: true, value: 4242 } : { ok: true, value: null });
    const { Command } = await import("../../../native/shell");
    const command = Command.create("bot-plugin-login-weixin", ["scripts/bot-plugin-helper.mjs", "login-weixin"], {
      encoding: "utf-8",
      cwd: "/opt/pkg",
    });
    const out: string[] = [];
    const closed: unknown[] = [];
    command.stdout.on("data", (line) => out.push(`out:${line}`));
    command.stderr.on("data", (line) => out.push(`err:${line}`));
    command.on("close", (t) => closed.push(t));
    const child = await command.spawn();
    expect(child.pid).toBe(4242);
    const spawnArgs = calls[0].args;
    expect(spawnArgs).toMatchObject({
      program: "bot-plugin-login-weixin",
      args: ["scripts/bot-plugin-helper.mjs", "login-weixin"],
      options: { encoding: "utf-8", cwd: "/opt/pkg" },
    });
    const id = spawnArgs.onEvent as number;
    fromShell({ kind: "channel", id, message: { event: "Stdout", payload: "a\n" } });
    fromShell({ kind: "channel", id: id + 1000, message: { event: "Stdout", payload: "not ours\n" } });
    fromShell({ kind: "channel", id, message: { event: "Stderr", payload: "b\n" } });
    fromShell({ kind: "channel", id, message: { event: "Terminated", payload: { code: 0, signal: null } } });
    fromShell({ kind: "channel", id, message: { event: "Stdout", payload: "after close\n" } });
    expect(out).toEqual(["out:a\n", "err:b\n"]);
    expect(closed).toEqual([{ code: 0, signal: null }]);

    await child.kill();
    expect(calls[1]).toEqual({ cmd: "plugin:shell|kill", args: { pid: 4242 } });
  });

  // A long line comes in parts of its message's JSON text; parts of two helpers may interleave.
  it("joins a long line's parts into one line, each helper's apart", async () => {
    installShell();
    let pid = 100;
    answer = (call) => ({ ok: true, value: call.cmd === "plugin:shell|spawn" ? ++pid : null });
    const { Command } = await import("../../../native/shell");
    const lines: string[] = [];
    for (const name of ["first", "second"]) {
      const command = Command.create(name);
      command.stdout.on("data", (line) => lines.push(`${name}:${line}`));
      await command.spawn();
    }
    const [first, second] = calls.map((call) => call.args.onEvent as number);
    const long = JSON.stringify({ event: "Stdout", payload: `"quoted" \\ ${"x".repeat(5000)}\n` });
    const cut = [0, 7, 2600, long.length];
    // a last part whose first parts went to an earlier document
    fromShell({ kind: "part", id: second, text: 'ge\\n"}', last: true });
    for (let i = 0; i + 1 < cut.length; i++) {
      fromShell({ kind: "part", id: first, text: long.slice(cut[i], cut[i + 1]), last: i + 2 === cut.length });
      if (i === 0) fromShell({ kind: "part", id: second, text: '{"event":"Stdout","payload":"sma', last: false });
      if (i === 1) fromShell({ kind: "part", id: second, text: 'll\\n"}', last: true });
    }
    fromShell({ kind: "channel", id: first, message: { event: "Stdout", payload: "short\n" } });
    expect(lines).toEqual([
      "second:small\n",
      `first:"quoted" \\ ${"x".repeat(5000)}\n`,
      "first:short\n",
    ]);
  });

  // The launcher may already have sent a message for a channel of the document before this one
  // when this one starts loading; ids restart in every document, so they must not meet.
  it("a channel of an earlier document is no channel of the next one", async () => {
    installShell();
    let pid = 0;
    answer = (call) => ({ ok: true, value: call.cmd === "plugin:shell|spawn" ? ++pid : null });
    await (await import("../../../native/shell")).Command.create("earlier").spawn();
    vi.resetModules(); // the next document
    const { Command } = await import("../../../native/shell");
    const lines: string[] = [];
    const command = Command.create("next");
    command.stdout.on("data", (line) => lines.push(line));
    command.on("close", () => lines.push("closed"));
    await command.spawn();
    const [earlier, next] = calls.map((call) => call.args.onEvent as number);
    expect(next).not.toBe(earlier);
    fromShell({ kind: "channel", id: earlier, message: { event: "Stdout", payload: "old\n" } });
    fromShell({ kind: "part", id: earlier, text: '{"event":"Terminated","payload":', last: false });
    fromShell({ kind: "part", id: earlier, text: '{"code":0,"signal":null}}', last: true });
    fromShell({ kind: "channel", id: next, message: { event: "Stdout", payload: "new\n" } });
    expect(lines).toEqual(["new\n"]);
  });

  it("a refused spawn rejects with the scope text; execute and open pass their arguments", async () => {
    installShell();
    answer = (call) =>
      call.cmd === "plugin:shell|spawn"
        ? { ok: false, error: "program not allowed on the configured shell scope: vantorix-onboard-terminal" }
        : { ok: true, value: { code: 0, signal: null, stdout: "ok\n", stderr: "" } };
    const { Command, open } = await import("../../../native/shell");
    await expect(Command.create("vantorix-onboard-terminal", ["x"]).spawn()).rejects.toBe(
      "program not allowed on the configured shell scope: vantorix-onboard-terminal",
    );
    await expect(Command.create("vantorix-onboard-terminal", ["a", "b"]).execute()).resolves.toEqual({
      code: 0,
      signal: null,
      stdout: "ok\n",
      stderr: "",
    });
    await open("http://127.0.0.1:18790");
    expect(calls.map((c) => c.cmd)).toEqual(["plugin:shell|spawn", "plugin:shell|execute", "plugin:shell|open"]);
    expect(calls[2].args).toEqual({ path: "http://127.0.0.1:18790" });
  });
});
