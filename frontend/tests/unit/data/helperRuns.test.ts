import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell } from "../support/fakeShell";
import { fakeCommands } from "../support/fakeCommands";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);
vi.mock("../../../native/shell", async () => (await import("../support/fakeCommands")).fakeShellModule);

import {
  BindingRunner,
  buildCommandOptions,
  cleanCommandOutput,
  commandFailureText,
  findLoginUrl,
  normalizeProxyUrl,
  onboardingEnv,
  resolveCommandBase,
  runOnboardingTerminal,
  TRANSCRIPT_LIMIT,
  type BindingRunState,
} from "../../../data/helperRuns";
import { defaultSettings, type ToastInput } from "../../../data/store";

const ESC = "\u001b";
const settings = { ...defaultSettings, transportMode: "live" };

/** The bridge answers `/api/system/info` with this base folder; other commands as set per test. */
function bridgeWithBase(base: unknown, portable: unknown = "/pkg/VantorixFiles") {
  fakeShell.invoke.mockImplementation(async (command, args) => {
    if (command === "proxy_request" && args?.path === "/api/system/info") return JSON.stringify({ base_path: base });
    if (command === "get_portable_base_path") return portable;
    throw `unexpected ${command}`;
  });
}

beforeEach(() => {
  fakeShell.inside = true;
  fakeShell.invoke.mockReset();
  fakeCommands.reset();
  bridgeWithBase("/opt/pkg");
});

afterEach(() => {
  vi.useRealTimers();
});

describe("run options by the style of the base folder", () => {
  it.each([
    {
      base: "D:\\pkg\\VantorixFiles\\",
      path:
        "D:\\pkg\\VantorixFiles\\node;D:\\pkg\\VantorixFiles\\SystemData\\.core\\node;D:\\pkg\\VantorixFiles\\node_modules\\.bin;" +
        "D:\\pkg\\VantorixFiles\\SystemData\\.core\\node_modules\\.bin;C:\\Windows\\System32;C:\\Windows;C:\\Windows\\System32\\WindowsPowerShell\\v1.0",
      state: "D:\\pkg\\VantorixFiles\\data\\.vantorix",
      config: "D:\\pkg\\VantorixFiles\\data\\.vantorix\\vantorix.json",
      home: "D:\\pkg\\VantorixFiles\\data",
    },
    {
      base: "/opt/pkg/",
      path: "/opt/pkg/node:/opt/pkg/SystemData/.core/node:/opt/pkg/node_modules/.bin:/opt/pkg/SystemData/.core/node_modules/.bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
      state: "/opt/pkg/data/.vantorix",
      config: "/opt/pkg/data/.vantorix/vantorix.json",
      home: "/opt/pkg/data",
    },
    {
      // a forward-slash drive path is Windows-style too
      base: "E:/Apps/VantorixFiles",
      path:
        "E:/Apps/VantorixFiles\\node;E:/Apps/VantorixFiles\\SystemData\\.core\\node;E:/Apps/VantorixFiles\\node_modules\\.bin;" +
        "E:/Apps/VantorixFiles\\SystemData\\.core\\node_modules\\.bin;C:\\Windows\\System32;C:\\Windows;C:\\Windows\\System32\\WindowsPowerShell\\v1.0",
      state: "E:/Apps/VantorixFiles\\data\\.vantorix",
      config: "E:/Apps/VantorixFiles\\data\\.vantorix\\vantorix.json",
      home: "E:/Apps/VantorixFiles\\data",
    },
  ])("$base", ({ base, path, state, config, home }) => {
    const options = buildCommandOptions(base);
    expect(options.cwd).toBe(base);
    expect(Object.keys(options)).toEqual(["encoding", "cwd", "env"]);
    expect(Object.entries(options.env!)).toEqual([
      ["PATH", path],
      ["Path", path],
      ["VANTORIX_STATE_DIR", state],
      ["VANTORIX_CONFIG_PATH", config],
      ["VANTORIX_HOME", home],
      ["VANTORIX_GATEWAY_PORT", "18790"],
      ["NO_COLOR", "1"],
    ]);
  });

  it("without a base folder only the encoding is set", () => {
    expect(buildCommandOptions(null)).toEqual({ encoding: "utf-8" });
  });
});

describe("cleanCommandOutput", () => {
  it.each([
    ["light background cells become blocks", `${ESC}[47m   ${ESC}[0m`, "███"],
    ["bright cyan with leading codes", `${ESC}[1;106m  ${ESC}[0m`, "██"],
    ["dark background cells stay spaces", `${ESC}[1;40m  ${ESC}[0m`, "  "],
    ["reverse video becomes blocks", `${ESC}[7m ${ESC}[0m`, "█"],
    ["a light code that is not the last only loses its escapes", `${ESC}[47;1m ${ESC}[0m`, " "],
    ["a QR row of mixed cells", `${ESC}[40m  ${ESC}[0m${ESC}[47m  ${ESC}[0m${ESC}[40m ${ESC}[0m\n`, "  ██ \n"],
    ["other escapes vanish", `${ESC}[32mok${ESC}[0m ${ESC}[2K${ESC}Mdone${ESC}[?25h`, "ok done"],
    ["only escapes clean to nothing", `${ESC}[0m${ESC}[2J`, ""],
    ["a terminal's link and title go whole, with stray controls", `${ESC}]8;;https://h.test/${ESC}\\link${ESC}]8;;${ESC}\\ ${ESC}]0;t\u0007o\u0000k`, "link ok"],
    ["nothing is an empty text", undefined, ""],
  ])("%s", (_name, piece, expected) => {
    expect(cleanCommandOutput(piece)).toBe(expected);
  });

  it("decodes byte buffers as UTF-8 with replacement of invalid bytes", () => {
    expect(cleanCommandOutput(new TextEncoder().encode("扫码 ok"))).toBe("扫码 ok");
    expect(cleanCommandOutput(new Uint8Array([0x61, 0xff, 0x62]))).toBe("a\ufffdb");
  });
});

describe("findLoginUrl", () => {
  it.each([
    ["no address", "waiting for the helper", ""],
    ["a plain address", "open https://example.test/start now", "https://example.test/start"],
    [
      "a Feishu account address wins over an earlier plain one",
      "see https://example.test/help then https://accounts.feishu.cn/oauth/v1/device?code=1",
      "https://accounts.feishu.cn/oauth/v1/device?code=1",
    ],
    ["a sign-in word anywhere, ignoring case", "a http://x.test/a b http://y.test/WeChat/Login", "http://y.test/WeChat/Login"],
    ["closing parenthesis and full stop are cut", "(visit https://login.dingtalk.test/qr?id=7).", "https://login.dingtalk.test/qr?id=7"],
    ["full-width punctuation is cut", "打开 https://open.feishu.cn/page，。", "https://open.feishu.cn/page"],
    ["quotes and angle brackets end an address", `url="https://h.test/qrcode/1"<br>`, "https://h.test/qrcode/1"],
    // A helper's progress dots inside one long output line; the line is as long as a piece gets.
    ["a long run of marks inside an address stays", `https://h.test/${".".repeat(65_536)}done.`, `https://h.test/${".".repeat(65_536)}done`],
    // An address that carries credentials is a proxy's or an API's, never a page to sign in on.
    ["an address with a password is passed over for the next", "proxy http://u:pw9@10.0.0.1:7890 then https://example.test/start", "https://example.test/start"],
    ["an address whose user is a key", "push https://ghp_abcdefghijklmnop@git.test/x.git", ""],
    ["a group bot's webhook on a sign-in host is never taken", "hook https://open.feishu.cn/open-apis/bot/v2/hook/0f1e-2d3c then https://example.test/start", "https://example.test/start"],
    ["a sign-in page carrying a token is never taken", "https://open.feishu.cn/x?access_token=abcdefgh12345 or https://example.test/", "https://example.test/"],
  ])("%s", (_name, text, expected) => {
    expect(findLoginUrl(text)).toBe(expected);
  });
});

describe("proxy and failure texts", () => {
  it.each([
    ["127.0.0.1:7890", "http://127.0.0.1:7890"],
    ["  socks5://10.0.0.2:1080 ", "socks5://10.0.0.2:1080"],
    ["", ""],
    ["   ", ""],
    ["proxy.local", "http://proxy.local"],
  ])("normalizeProxyUrl(%j) is %j", (typed, expected) => {
    expect(normalizeProxyUrl(typed)).toBe(expected);
  });

  it("the onboarding environment gets the fallback time and the proxy only when one is typed", () => {
    const withProxy = onboardingEnv(buildCommandOptions(null), "127.0.0.1:7890");
    expect(withProxy.cwd).toBeUndefined();
    expect(withProxy.env).toEqual({
      VANTORIX_OAUTH_MANUAL_FALLBACK_MS: "120000",
      VANTORIX_OAUTH_PROXY: "http://127.0.0.1:7890",
      HTTPS_PROXY: "http://127.0.0.1:7890",
      HTTP_PROXY: "http://127.0.0.1:7890",
      ALL_PROXY: "http://127.0.0.1:7890",
      https_proxy: "http://127.0.0.1:7890",
      http_proxy: "http://127.0.0.1:7890",
      all_proxy: "http://127.0.0.1:7890",
    });
    expect(onboardingEnv(buildCommandOptions("/opt/pkg"), "").env).toMatchObject({
      NO_COLOR: "1",
      VANTORIX_OAUTH_MANUAL_FALLBACK_MS: "120000",
    });
    expect(onboardingEnv(buildCommandOptions(null), "").env).not.toHaveProperty("HTTP_PROXY");
  });

  it.each([
    [{ code: 1, stdout: "", stderr: "" }, "退出码：1"],
    [{ code: null, stdout: "", stderr: "" }, "退出码：unknown"],
    [{ code: 2, stdout: "out\n", stderr: "bad\n" }, "bad\n\nout"],
    [{ code: 2, stdout: "only out ", stderr: "  " }, "only out"],
  ])("commandFailureText(%j)", (result, expected) => {
    expect(commandFailureText(result)).toBe(expected);
  });
});

describe("resolveCommandBase", () => {
  it("takes the bridge's base_path", async () => {
    await expect(resolveCommandBase(settings)).resolves.toBe("/opt/pkg");
  });

  it.each([
    ["an empty base_path", () => bridgeWithBase("")],
    ["a base_path that is no text", () => bridgeWithBase(7)],
    [
      "an unreachable bridge",
      () =>
        fakeShell.invoke.mockImplementation(async (command) => {
          if (command === "get_portable_base_path") return "/pkg/VantorixFiles";
          throw "Bridge 未启动";
        }),
    ],
  ])("falls back to the package folder for %s", async (_name, arrange) => {
    arrange();
    await expect(resolveCommandBase(settings)).resolves.toBe("/pkg/VantorixFiles");
  });

  it("falls back to the package folder when the bridge does not answer within 3 s", async () => {
    vi.useFakeTimers();
    fakeShell.invoke.mockImplementation((command) =>
      command === "get_portable_base_path" ? Promise.resolve("/pkg/VantorixFiles") : new Promise(() => {}),
    );
    const base = resolveCommandBase(settings);
    await vi.advanceTimersByTimeAsync(2999);
    expect(fakeShell.invoke).not.toHaveBeenCalledWith("get_portable_base_path", undefined);
    await vi.advanceTimersByTimeAsync(1);
    await expect(base).resolves.toBe("/pkg/VantorixFiles");
  });

  it("outside the launcher without a bridge there is no base folder", async () => {
    fakeShell.inside = false;
    await expect(resolveCommandBase(settings)).resolves.toBeNull();
  });
});

/** A runner with its toasts and every state it published. */
function makeRunner() {
  const toasts: ToastInput[] = [];
  const runner = new BindingRunner({ settings: () => settings, pushToast: (toast) => toasts.push(toast) });
  const states: BindingRunState[] = [];
  runner.subscribe((state) => states.push(state));
  const transcript = () => runner.state.transcript.text;
  return { runner, toasts, states, transcript };
}

describe("the QR-login run", () => {
  it("spawns the helper in the base folder, streams its output, takes the address and renders its QR", async () => {
    const { runner, toasts, transcript } = makeRunner();
    await runner.start("feishu");
    const command = fakeCommands.last("bot-plugin-login-feishu");
    expect(command.args).toEqual(["scripts/bot-plugin-helper.mjs", "login-feishu"]);
    expect(command.options).toEqual(buildCommandOptions("/opt/pkg"));
    expect(runner.state).toMatchObject({ platform: "feishu", running: true });
    expect(runner.state.child?.pid).toBe(100);

    command.out(`${ESC}[47m  ${ESC}[0m${ESC}[40m  ${ESC}[0m\n`);
    command.out("login: https://accounts.feishu.cn/x?code=1\n");
    command.err(`${ESC}[0m`); // cleans to nothing: dropped, the address stays
    command.out("still waiting\n");
    expect(runner.state.loginUrl).toBe("https://accounts.feishu.cn/x?code=1");
    await vi.waitFor(() => expect(runner.state.qrImage).toMatch(/^data:image\/png;base64,/));

    command.end(0);
    expect(runner.state).toMatchObject({ running: false, child: null });
    expect(transcript()).toBe(
      "> node scripts/bot-plugin-helper.mjs login-feishu\n" +
        "[launcher] 请在输出区扫描二维码，或按命令提示打开网页登录链接。\n" +
        "[launcher] 飞书扫码绑定已启动，PID 100\n" +
        "██  \nlogin: https://accounts.feishu.cn/x?code=1\nstill waiting\n" +
        "\n[exit] code=0 signal=null\n",
    );
    expect(toasts).toEqual([{ tone: "ok", title: "飞书扫码绑定命令已结束", detail: "绑定完成后重启核心服务生效。" }]);
  });

  it("retries under the twin name, and shows both errors when the twin fails too", async () => {
    const { runner, toasts, transcript } = makeRunner();
    fakeCommands.refuse.set("bot-plugin-login-weixin", "program not found");
    await runner.start("wechat");
    expect(fakeCommands.last().program).toBe("bot-plugin-login-weixin-node-exe");
    expect(transcript()).toContain("\n[fallback] bot-plugin-login-weixin 不可用，改用 bot-plugin-login-weixin-node-exe\n");
    expect(runner.state.running).toBe(true);
    await runner.stop();

    fakeCommands.refuse.set("bot-plugin-login-weixin-node-exe", "working folder not found: /opt/pkg");
    await runner.start("wechat");
    const both = "bot-plugin-login-weixin: program not found\nbot-plugin-login-weixin-node-exe: working folder not found: /opt/pkg";
    expect(runner.state).toMatchObject({ running: false, child: null });
    expect(transcript()).toContain(`\n[launcher] 微信扫码绑定启动失败：${both}\n`);
    expect(toasts.at(-1)).toEqual({ tone: "danger", title: "微信扫码绑定启动失败", detail: both });
  });

  it("a stop kills the child; its end record then ends the run as usual", async () => {
    const { runner, toasts, transcript } = makeRunner();
    await runner.start("dingtalk");
    const command = fakeCommands.last();
    await runner.stop();
    expect(fakeCommands.killed).toEqual([100]);
    expect(runner.state).toMatchObject({ running: false, child: null });
    command.end(null, 15);
    expect(transcript()).toMatch(/\[launcher\] 已停止扫码绑定命令\n\n\[exit\] code=null signal=15\n$/);
    expect(toasts).toEqual([{ tone: "warn", title: "钉钉扫码授权需要确认", detail: "请检查输出区二维码、登录链接或错误信息。" }]);
  });

  it("shows no secret of the helper's output, also one printed over several writes", async () => {
    const { runner, transcript } = makeRunner();
    await runner.start("feishu");
    const command = fakeCommands.last();
    command.out("-----BEGIN PRIVATE KEY-----\nFirstBodyLine\n");
    command.out(`${"B".repeat(9000)}\nLastBodyLine\n`);
    command.out("-----END PRIVATE KEY-----\nAuthorization: Bearer abcdef0123456789\nready\n");
    expect(transcript()).toContain("-----BEGIN PRIVATE KEY-----***-----END PRIVATE KEY-----");
    for (const secret of ["BodyLine", "BBBB", "abcdef0123456789"]) expect(transcript()).not.toContain(secret);
    expect(transcript().endsWith("ready\n")).toBe(true);
  });

  // A secret printed over two writes that fall into two of the kept pieces: once the older piece is let
  // go, the tail left in the newer one is still judged with its head.
  it.each([
    ["a key block's last body line", "-----BEGIN PRIVATE KEY-----\nFirstBodyLine\n", "TailBodyLine\n-----END PRIVATE KEY-----\n", "TailBodyLine"],
    ["an address's password", "proxy http://user:", "pw-tail-9@10.0.0.1:7890\n", "pw-tail-9"],
  ])("shows no tail of a secret whose head was let go: %s", async (_shape, head, tail, secret) => {
    const { runner, transcript } = makeRunner();
    await runner.start("feishu");
    const command = fakeCommands.last();
    const piece = 8192;
    while (runner.state.transcript.length < piece - head.length) command.out("z");
    command.out(head);
    command.out(tail);
    for (let line = 0; line < 5_000; line += 1) {
      command.out(`${"z".repeat(49)}\n`);
      if (line % 20 === 0) expect(transcript()).not.toContain(secret);
    }
    expect(transcript().length).toBe(TRANSCRIPT_LIMIT);
  });

  it("a helper that prints without end keeps only the newest output, however it breaks its lines", async () => {
    const { runner, transcript } = makeRunner();
    await runner.start("wechat");
    const command = fakeCommands.last();
    // However many lines came, an append copies no more than a few dozen pieces.
    const fewPieces = () => expect(runner.state.transcript.pieceCount).toBeLessThanOrEqual(64);
    for (let i = 0; i < 5_000; i += 1) command.out("ab\n");
    fewPieces();
    expect(transcript().endsWith("ab\nab\n")).toBe(true);

    for (let i = 0; i < 20_000; i += 1) command.out(`line ${i} ${"x".repeat(90)}\n`);
    expect(transcript().length).toBeLessThanOrEqual(TRANSCRIPT_LIMIT);
    expect(transcript()).not.toContain("line 0 ");
    expect(transcript().endsWith(`line 19999 ${"x".repeat(90)}\n`)).toBe(true);
    fewPieces();

    for (let i = 0; i < 120_000; i += 1) command.out(`${i % 10}\n`);
    expect(transcript().length).toBeLessThanOrEqual(TRANSCRIPT_LIMIT);
    expect(`${"0123456789".split("").join("\n")}\n`.repeat(12_000).endsWith(transcript())).toBe(true);
    fewPieces();

    command.out(`${"y".repeat(3 * TRANSCRIPT_LIMIT)}end`);
    expect(transcript().length).toBeLessThanOrEqual(TRANSCRIPT_LIMIT);
    expect(transcript().endsWith("yyyend")).toBe(true);
    command.end(0);
    expect(transcript().endsWith("\n[exit] code=0 signal=null\n")).toBe(true);
  });

  // The shell's refusal of a kill that ended the helper but could not examine every process.
  const notExamined = (count: string) =>
    `${count} could not be examined (their environment could not be read in time): what the helper started may ` +
    "still run; it is looked for again at the next kill and when the launcher exits";
  const stoppedBut = (count: number) =>
    `\n[launcher] 已停止扫码绑定命令；另有 ${count} 个进程未能检查，它启动的程序可能仍在运行，下次停止命令或退出启动器时会再次查找\n`;
  it.each([
    ["a failed kill", "no such child process with id 100", "\n[launcher] 停止失败：no such child process with id 100\n"],
    ["a kill that could not examine 60 processes", notExamined("60 processes"), stoppedBut(60)],
    ["a kill that could not examine one process", notExamined("1 process"), stoppedBut(1)],
  ])("%s is written as such and the run is no longer held", async (_what, refusal, line) => {
    const { runner, transcript } = makeRunner();
    await runner.start("dingtalk");
    fakeCommands.killFailure = refusal;
    await runner.stop();
    expect(runner.state).toMatchObject({ running: false, child: null });
    expect(transcript().endsWith(line)).toBe(true);
  });

  it("records of a replaced run only reach the transcript", async () => {
    const { runner, toasts, transcript } = makeRunner();
    await runner.start("feishu");
    const first = fakeCommands.last();
    await runner.stop();
    await runner.start("feishu");
    const second = fakeCommands.last();
    expect(second).not.toBe(first);

    first.out("late https://accounts.feishu.cn/old\n");
    first.end(null, 15);
    first.fail("late failure");
    expect(runner.state).toMatchObject({ running: true, loginUrl: "" });
    expect(runner.state.child?.pid).toBe(second.pid);
    expect(transcript()).toContain("\n[exit] code=null signal=15\n");
    expect(toasts).toEqual([]);
  });

  it("an error record clears running but keeps the handle, which the next run kills first", async () => {
    const { runner, toasts } = makeRunner();
    await runner.start("wechat");
    const first = fakeCommands.last();
    first.fail("pipe broke");
    expect(runner.state.running).toBe(false);
    expect(runner.state.child?.pid).toBe(first.pid);
    expect(toasts).toEqual([{ tone: "danger", title: "微信扫码绑定启动失败", detail: "pipe broke" }]);

    await runner.start("wechat");
    expect(fakeCommands.killed).toEqual([first.pid]);
    expect(runner.state.child?.pid).not.toBe(first.pid);
  });

  it("a second start while one runs does nothing, and the dialog stays open until it ends", async () => {
    const { runner } = makeRunner();
    await runner.start("feishu");
    await runner.start("wechat");
    expect(fakeCommands.created).toHaveLength(1);
    runner.close();
    expect(runner.state.platform).toBe("feishu");
    fakeCommands.last().end(0);
    runner.close();
    expect(runner.state.platform).toBeNull();
  });

  it("leaving the page kills the held child, also one whose spawn answers later", async () => {
    const { runner } = makeRunner();
    await runner.start("feishu");
    runner.dispose();
    await vi.waitFor(() => expect(fakeCommands.killed).toEqual([100]));

    let answer = () => {};
    fakeCommands.spawnGate = new Promise<void>((resolve) => (answer = resolve));
    const late = makeRunner();
    const starting = late.runner.start("wechat");
    await vi.waitFor(() => expect(fakeCommands.created).toHaveLength(2));
    late.runner.dispose();
    answer();
    await starting;
    expect(fakeCommands.killed).toEqual([100, 101]);
  });
});

describe("the onboarding run", () => {
  function collect() {
    const toasts: ToastInput[] = [];
    return { toasts, push: (toast: ToastInput) => toasts.push(toast) };
  }

  it("executes the onboarding helper with its environment and toasts the opened terminal", async () => {
    const { toasts, push } = collect();
    await runOnboardingTerminal({ ...settings, openaiProxy: "127.0.0.1:7890" }, push);
    const command = fakeCommands.last("vantorix-onboard-terminal");
    expect(command.args).toEqual(["scripts/vantorix-auth-terminal.mjs", "onboard"]);
    expect(command.options).toMatchObject({ cwd: "/opt/pkg", env: { HTTPS_PROXY: "http://127.0.0.1:7890", NO_COLOR: "1" } });
    expect(toasts).toEqual([
      { tone: "ok", title: "Vantorix 引导终端已打开", detail: "终端会自动运行 vantorix onboard，你可以在终端里完整配置 Vantorix。" },
    ]);
  });

  it.each([
    ["an exit code without output", { code: 1, signal: null, stdout: "", stderr: "" }, null, "退出码：1"],
    ["an exit with its error output", { code: 3, signal: null, stdout: "", stderr: "node: bad option\n" }, null, "node: bad option"],
    [
      "both names refused",
      { code: 0, signal: null, stdout: "", stderr: "" },
      "program not found",
      "vantorix-onboard-terminal: program not found\nvantorix-onboard-terminal-node-exe: program not found",
    ],
  ])("%s fails with its text", async (_name, result, refusal, detail) => {
    fakeCommands.executeResult = result;
    if (refusal) {
      fakeCommands.refuse.set("vantorix-onboard-terminal", refusal);
      fakeCommands.refuse.set("vantorix-onboard-terminal-node-exe", refusal);
    }
    const { toasts, push } = collect();
    await runOnboardingTerminal(settings, push);
    expect(toasts).toEqual([{ tone: "danger", title: "Vantorix 引导终端启动失败", detail }]);
  });

  it("uses the twin when the first name cannot start", async () => {
    fakeCommands.refuse.set("vantorix-onboard-terminal", "program not found");
    const { toasts, push } = collect();
    await runOnboardingTerminal(settings, push);
    expect(fakeCommands.last().program).toBe("vantorix-onboard-terminal-node-exe");
    expect(toasts[0]).toMatchObject({ tone: "ok" });
  });
});
