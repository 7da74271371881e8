// Running the package's Node helper scripts through the shell plug-in: where a run happens, with
// which environment and search path, the retry under the "-node-exe" twin, the cleaning of the
// helpers' terminal output, the login address and its QR code, the streaming QR-login run of the
// integrations page and the waiting onboarding run of the settings page.
import { useCallback, useRef, useState } from "react";
import QRCode from "qrcode";
import { invoke, isInsideShell } from "../native/core";
import { Command, type Child, type ChildProcess, type SpawnOptions, type TerminatedPayload } from "../native/shell";
import { bridgeRequest, raceWithDefault } from "./bridgeTransport";
import { Listeners } from "./listeners";
import { errorText, shownText } from "./notifications";
import { withoutControls } from "./controls";
import { withoutSecrets } from "./secrets";
import { appStore, type PageSettings, type ToastInput } from "./store";

// ---------------------------------------------------------------------------------------------
// Paths of a run, in the style of its base folder

/** A base with a drive letter ("D:\", "D:/") or any backslash is a Windows folder. */
export function isWindowsPath(base: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(base) || base.includes("\\");
}

export function pathListSeparator(base: string): string {
  return isWindowsPath(base) ? ";" : ":";
}

export function systemSearchFolders(base: string): string[] {
  return isWindowsPath(base)
    ? ["C:\\Windows\\System32", "C:\\Windows", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0"]
    : ["/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"];
}

/** The base joined with each part; separators at the joints are dropped first, one is put back. */
export function joinCommandPath(base: string, ...parts: string[]): string {
  const separator = isWindowsPath(base) ? "\\" : "/";
  const head = base.replace(/[\\/]+$/, "");
  return [head, ...parts.map((part) => part.replace(/^[\\/]+|[\\/]+$/g, ""))].join(separator);
}

/** The helper's search path: the package's Node runtime and module tools, then the system folders. */
export function commandSearchPath(base: string): string {
  return [
    joinCommandPath(base, "node"),
    joinCommandPath(base, "SystemData", ".core", "node"),
    joinCommandPath(base, "node_modules", ".bin"),
    joinCommandPath(base, "SystemData", ".core", "node_modules", ".bin"),
    ...systemSearchFolders(base),
  ].join(pathListSeparator(base));
}

export interface CommandRunOptions extends SpawnOptions {
  encoding: "utf-8";
}

export function buildCommandOptions(base: string | null): CommandRunOptions {
  if (!base) return { encoding: "utf-8" };
  const searchPath = commandSearchPath(base);
  const stateDir = joinCommandPath(base, "data", ".vantorix");
  return {
    encoding: "utf-8",
    cwd: base,
    env: {
      PATH: searchPath,
      Path: searchPath,
      VANTORIX_STATE_DIR: stateDir,
      VANTORIX_CONFIG_PATH: joinCommandPath(stateDir, "vantorix.json"),
      VANTORIX_HOME: joinCommandPath(base, "data"),
      VANTORIX_GATEWAY_PORT: "18790",
      NO_COLOR: "1",
    },
  };
}

/** How long the bridge may take to name the base folder before the package folder is used. */
export const BASE_LOOKUP_LIMIT_MS = 3000;

function nonEmptyText(value: unknown): string | null {
  return typeof value === "string" && value.trim() ? value : null;
}

/**
 * The folder a helper runs in: the bridge's `base_path`, asked anew for every run. When the
 * bridge cannot say within the limit, the launcher's package folder serves instead, so the
 * scripts' relative paths still resolve; none only outside the launcher.
 */
export async function resolveCommandBase(settings: PageSettings): Promise<string | null> {
  const reply = bridgeRequest(settings, "/api/system/info").then(
    (answer) => nonEmptyText((answer.data as { base_path?: unknown } | null)?.base_path),
    () => null,
  );
  const fromBridge = await raceWithDefault(reply, BASE_LOOKUP_LIMIT_MS, null);
  if (fromBridge) return fromBridge;
  if (!isInsideShell()) return null;
  try {
    return nonEmptyText(await invoke<string>("get_portable_base_path"));
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Output of a helper

const ESC = "\u001b";
const BLOCK = "\u2588";
const LIGHT_BACKGROUND = new RegExp(`${ESC}\\[(?:\\d+;)*(?:47|46|107|106)m( +)${ESC}\\[0m`, "g");
const DARK_BACKGROUND = new RegExp(`${ESC}\\[(?:\\d+;)*(?:40|100)m( +)${ESC}\\[0m`, "g");
const REVERSE_VIDEO = new RegExp(`${ESC}\\[7m( +)${ESC}\\[0m`, "g");

/** Cells painted light (or in reverse video) become blocks, dark ones spaces: a QR code stays readable. */
export function ansiBlocksToGlyphs(text: string): string {
  return text
    .replace(LIGHT_BACKGROUND, (_match, cells: string) => BLOCK.repeat(cells.length))
    .replace(DARK_BACKGROUND, (_match, cells: string) => cells)
    .replace(REVERSE_VIDEO, (_match, cells: string) => BLOCK.repeat(cells.length));
}

function outputText(piece: unknown): string {
  if (piece == null) return "";
  if (typeof piece === "string") return piece;
  if (ArrayBuffer.isView(piece) || piece instanceof ArrayBuffer) return new TextDecoder("utf-8").decode(piece);
  if (Array.isArray(piece) && piece.every((byte) => Number.isInteger(byte) && byte >= 0 && byte <= 255)) {
    return new TextDecoder("utf-8").decode(Uint8Array.from(piece as number[]));
  }
  return String(piece);
}

/** Every escape sequence and control character left after the blocks, by the one step all outside text takes. */
export function stripAnsiSequences(text: string): string {
  return withoutControls(text);
}

/** The display text of one output piece. */
export function cleanCommandOutput(piece: unknown): string {
  return stripAnsiSequences(ansiBlocksToGlyphs(outputText(piece)));
}

// Their open-platform and account hosts: a sign-in page even without a telling word in the path.
const SIGN_IN_HOSTS = new Set(["open.feishu.cn", "accounts.feishu.cn", "accounts.larksuite.com"]);
const SIGN_IN_WORDS = ["dingtalk", "weixin", "wechat", "qrcode"];

function looksLikeSignIn(address: string): boolean {
  const lower = address.toLowerCase();
  if (SIGN_IN_WORDS.some((word) => lower.includes(word))) return true;
  try {
    return SIGN_IN_HOSTS.has(new URL(address).hostname.toLowerCase());
  } catch {
    return false;
  }
}

const TRAILING_MARKS = new Set([")", ",", ".", ";", "，", "。"]);

/** An address without the closing marks of the sentence around it (a loop: a pattern would take quadratic time). */
function withoutTrailingMarks(address: string): string {
  let end = address.length;
  while (end > 0 && TRAILING_MARKS.has(address[end - 1])) end -= 1;
  return address.slice(0, end);
}

/**
 * True when an address carries credentials: a user part before its host ("user:password@", a key as the
 * user) or anything the secrets rule would blank (a token in its query). Such an address is a proxy's or
 * an API's, never a login page to show or put in a QR code.
 */
function carriesCredentials(address: string): boolean {
  const authority = address.slice(address.indexOf("//") + 2).split(/[/?#]/, 1)[0];
  return authority.includes("@") || withoutSecrets(address) !== address;
}

// Where a webhook or a bot's API lives: a path segment ("/bot/v2/hook/<secret>", "/webhook/send",
// "/robot/send", "/bot<id>:<secret>/…") or the host's first label ("hooks.…"). Its path or query is the
// secret that lets anyone post as the bot, so it is never a page to sign in on.
const HOOK_WORDS = new Set(["hook", "hooks", "webhook", "webhooks", "bot", "bots", "robot", "robots"]);

function isHookOrBot(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return true;
  }
  if (HOOK_WORDS.has(url.hostname.split(".", 1)[0].toLowerCase())) return true;
  return url.pathname
    .toLowerCase()
    .split("/")
    .some((segment) => HOOK_WORDS.has(segment) || /^bot\d/.test(segment));
}

const ADDRESS = /https?:\/\/[^\s"'<>]+/g;

/**
 * The login address in a cleaned piece: the first sign-in page, else the first address, else "". An
 * address that carries credentials, that is a webhook's or a bot's, or that the secrets rule would change
 * where it stands in the piece is never taken: what the dialog shows and encodes is what the transcript shows.
 */
export function findLoginUrl(text: string): string {
  const found = text.match(ADDRESS);
  if (!found) return "";
  const shownAddresses = new Set(withoutSecrets(text).match(ADDRESS) ?? []);
  const addresses = found
    .filter((address) => shownAddresses.has(address))
    .map(withoutTrailingMarks)
    .filter((address) => !carriesCredentials(address) && !isHookOrBot(address));
  return addresses.find(looksLikeSignIn) ?? addresses[0] ?? "";
}

/** The QR image of an address as a PNG data URL; "" when it cannot be drawn. */
export async function renderLoginQr(address: string): Promise<string> {
  if (!address) return "";
  try {
    return await QRCode.toDataURL(address, {
      errorCorrectionLevel: "M",
      margin: 3,
      width: 360,
      color: { dark: "#05080d", light: "#ffffff" },
    });
  } catch {
    return "";
  }
}

/** "http://" in front of a proxy typed without a scheme; an empty one stays empty. */
export function normalizeProxyUrl(value: string): string {
  const text = value.trim();
  if (!text) return "";
  return /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text) ? text : `http://${text}`;
}

export function proxyEnv(address: string): Record<string, string> {
  if (!address) return {};
  const env: Record<string, string> = {};
  for (const name of ["VANTORIX_OAUTH_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"]) {
    env[name] = address;
  }
  return env;
}

/** The text of a failed start under both names: each name with its error. */
export function bothFailedText(name: string, first: unknown, twin: string, second: unknown): string {
  return `${name}: ${errorText(first)}\n${twin}: ${errorText(second)}`;
}

// ---------------------------------------------------------------------------------------------
// The QR-login helpers

export type BindingPlatform = "feishu" | "wechat" | "dingtalk";

export interface BindingCommand {
  platform: BindingPlatform;
  label: string;
  name: string;
  twin: string;
  args: string[];
  hint: string;
}

const helperScript = "scripts/bot-plugin-helper.mjs";

function bindingCommand(platform: BindingPlatform, label: string, helperPlatform: string, hint: string): BindingCommand {
  const name = `bot-plugin-login-${helperPlatform}`;
  return { platform, label, name, twin: `${name}-node-exe`, args: [helperScript, `login-${helperPlatform}`], hint };
}

export const bindingCommands: Readonly<Record<BindingPlatform, BindingCommand>> = Object.freeze({
  feishu: bindingCommand("feishu", "飞书扫码绑定", "feishu", "沿用旧启动器的飞书插件绑定命令，二维码或网页登录会输出在这里。"),
  wechat: bindingCommand("wechat", "微信扫码绑定", "weixin", "微信账号不在启动器里保存，只通过命令输出的二维码完成绑定。"),
  dingtalk: bindingCommand(
    "dingtalk",
    "钉钉扫码授权",
    "dingtalk",
    "调用钉钉官方 Vantorix 连接器扫码授权，配置会写入启动器便携 data/.vantorix/vantorix.json。",
  ),
});

export function bindingCommandOf(platform: string): BindingCommand | null {
  return Object.prototype.hasOwnProperty.call(bindingCommands, platform) ? bindingCommands[platform as BindingPlatform] : null;
}

/**
 * The most text a transcript holds. A helper may print without end: the oldest output goes
 * first, so the dialog keeps the newest lines (a QR code among them) and the page stays usable.
 */
export const TRANSCRIPT_LIMIT = 200_000;

/**
 * How much output before what the dialog shows is kept for the secrets rule: a secret that starts
 * before the shown part (a key block's first line, an address's scheme and user) is still judged whole,
 * so no tail of it shows once the head has gone.
 */
const TRANSCRIPT_LEAD = 16_384;

/**
 * Output is kept in pieces of about this many characters: a short line joins the last piece, so
 * the list stays a few dozen pieces long and an append costs the same at any transcript size.
 */
const TRANSCRIPT_PIECE = 8192;

/**
 * A run's kept output. Its text is only to be had without the secrets its shape gives away: the rule
 * reads the whole kept output at once, since a helper may print a secret across pieces (a key block
 * over several writes), and it reads it once per transcript, when it is first shown. The text is the
 * newest output up to the limit; a little more is kept before it for the rule.
 */
export class Transcript {
  static readonly empty = new Transcript([], 0);

  private shown: string | null = null;

  private constructor(
    private readonly pieces: readonly string[],
    readonly length: number,
  ) {}

  /** How many pieces the output is kept in. */
  get pieceCount(): number {
    return this.pieces.length;
  }

  /** The newest output as the page shows it, at most the limit. */
  get text(): string {
    if (this.shown === null) {
      const blanked = withoutSecrets(this.pieces.join(""));
      let start = Math.max(0, blanked.length - TRANSCRIPT_LIMIT);
      // The cut never halves a character written as two code units.
      if (start > 0 && isLowSurrogate(blanked.charCodeAt(start))) start += 1;
      this.shown = blanked.slice(start);
    }
    return this.shown;
  }

  /** The transcript with a piece added, cut from the front to the limit. */
  appended(piece: string): Transcript {
    const pieces = [...this.pieces];
    const last = pieces.length - 1;
    if (last >= 0 && pieces[last].length + piece.length <= TRANSCRIPT_PIECE) pieces[last] += piece;
    else pieces.push(piece);
    const most = TRANSCRIPT_LIMIT + TRANSCRIPT_LEAD;
    let total = this.length + piece.length;
    let drop = 0;
    while (total > most && drop < pieces.length - 1) total -= pieces[drop++].length;
    const kept = pieces.slice(drop);
    if (total > most) {
      kept[0] = kept[0].slice(total - most);
      total = most;
    }
    return new Transcript(kept, total);
  }
}

function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

export interface BindingRunState {
  platform: BindingPlatform | null;
  running: boolean;
  transcript: Transcript;
  loginUrl: string;
  /** The login address's QR image: "" while it is made, null when it could not be drawn. */
  qrImage: string | null;
  child: Child | null;
}

export const idleBindingRun: BindingRunState = Object.freeze({
  platform: null,
  running: false,
  transcript: Transcript.empty,
  loginUrl: "",
  qrImage: "",
  child: null,
}) as BindingRunState;

/** What a run needs from outside: the settings for the base lookup and a place for its toasts. */
export interface BindingRunContext {
  settings: () => PageSettings;
  pushToast: (toast: ToastInput) => void;
}

/**
 * The shell refuses a kill that ended the helper but could not examine every process (what the
 * helper started may still run, and is looked for again) with "<n> process(es) could not be
 * examined …": the number, or null for any other refusal.
 */
export function unexaminedByKill(text: string): number | null {
  const found = /^(\d+) process(?:es)? could not be examined\b/.exec(text);
  return found ? Number(found[1]) : null;
}

/**
 * The streaming QR-login run of the integrations page. Every run has its own id: the handlers of
 * a run that another has replaced only add to the transcript, so a late end or error record can
 * never clear the running flag, handle or address of the run after it.
 */
export class BindingRunner {
  private current: BindingRunState = idleBindingRun;
  private runId = 0;
  private disposed = false;
  private readonly listeners = new Listeners<[BindingRunState]>();

  constructor(private readonly context: BindingRunContext) {}

  get state(): BindingRunState {
    return this.current;
  }

  subscribe(listener: (state: BindingRunState) => void): () => void {
    return this.listeners.subscribe(listener);
  }

  private update(patch: Partial<BindingRunState>) {
    this.current = { ...this.current, ...patch };
    this.listeners.notify(this.current);
  }

  private appended(piece: string): Partial<BindingRunState> {
    return { transcript: this.current.transcript.appended(piece) };
  }

  private write(text: string) {
    const cleaned = cleanCommandOutput(text);
    if (cleaned) this.update(this.appended(cleaned));
  }

  /** One output piece of run `id`: cleaned, a login address taken, added to the transcript. */
  private appendOutput(id: number, piece: unknown) {
    const cleaned = cleanCommandOutput(piece);
    if (!cleaned) return;
    if (id !== this.runId) {
      this.update(this.appended(cleaned));
      return;
    }
    const address = findLoginUrl(cleaned);
    const patch: Partial<BindingRunState> = this.appended(cleaned);
    if (address && address !== this.current.loginUrl) {
      patch.loginUrl = address;
      patch.qrImage = "";
      void renderLoginQr(address).then((image) => {
        if (id === this.runId && this.current.loginUrl === address) this.update({ qrImage: image || null });
      });
    }
    this.update(patch);
  }

  private async killQuietly(child: Child | null) {
    if (!child) return;
    try {
      await child.kill();
    } catch {
      // already gone, or not ours any more
    }
  }

  async start(platform: BindingPlatform): Promise<void> {
    const command = bindingCommands[platform];
    if (!command || this.current.running || this.disposed) return;
    const id = ++this.runId;
    const held = this.current.child;
    this.update({ platform, running: true, transcript: Transcript.empty, loginUrl: "", qrImage: "", child: null });
    await this.killQuietly(held);
    this.write(`> node ${command.args.join(" ")}\n`);
    this.write("[launcher] 请在输出区扫描二维码，或按命令提示打开网页登录链接。\n");

    const options = buildCommandOptions(await resolveCommandBase(this.context.settings()));
    if (id !== this.runId) return;

    const spawnAs = (name: string) => {
      const child = Command.create(name, command.args, options);
      child.stdout.on("data", (piece) => this.appendOutput(id, piece));
      child.stderr.on("data", (piece) => this.appendOutput(id, piece));
      child.on("close", (record) => this.onEnd(id, command, record));
      child.on("error", (text) => this.onError(id, command, text));
      return child.spawn();
    };

    let child: Child;
    try {
      child = await spawnAs(command.name);
    } catch (first) {
      if (id !== this.runId) return;
      this.write(`\n[fallback] ${command.name} 不可用，改用 ${command.twin}\n`);
      try {
        child = await spawnAs(command.twin);
      } catch (second) {
        if (id !== this.runId) return;
        const text = bothFailedText(command.name, first, command.twin, second);
        this.update({ child: null, running: false });
        this.write(`\n[launcher] ${command.label}启动失败：${text}\n`);
        this.context.pushToast({ tone: "danger", title: `${command.label}启动失败`, detail: text });
        return;
      }
    }
    if (id !== this.runId || this.disposed) {
      // Replaced or left while it was starting: nobody would ever end it.
      await this.killQuietly(child);
      return;
    }
    if (!this.current.running) return; // it already ended before its process id arrived
    this.update({ child });
    this.write(`[launcher] ${command.label}已启动，PID ${child.pid}\n`);
  }

  private onEnd(id: number, command: BindingCommand, record: TerminatedPayload) {
    const line = `\n[exit] code=${record.code ?? "null"} signal=${record.signal ?? "null"}\n`;
    if (id !== this.runId) {
      this.write(line);
      return;
    }
    this.update({ child: null, running: false });
    this.write(line);
    if (record.code === 0) {
      this.context.pushToast({ tone: "ok", title: `${command.label}命令已结束`, detail: "绑定完成后重启核心服务生效。" });
    } else {
      this.context.pushToast({ tone: "warn", title: `${command.label}需要确认`, detail: "请检查输出区二维码、登录链接或错误信息。" });
    }
  }

  private onError(id: number, command: BindingCommand, error: string) {
    const text = shownText(error);
    const line = `\n[error] ${text}\n`;
    if (id !== this.runId) {
      this.write(line);
      return;
    }
    this.update({ running: false });
    this.write(line);
    this.context.pushToast({ tone: "danger", title: `${command.label}启动失败`, detail: text });
  }

  /** Ends the held child; its end record still arrives and is written as usual. */
  async stop(): Promise<void> {
    const child = this.current.child;
    if (!child) return;
    this.update({ child: null, running: false });
    try {
      await child.kill();
      this.write("\n[launcher] 已停止扫码绑定命令\n");
    } catch (error) {
      const text = errorText(error);
      const unexamined = unexaminedByKill(text);
      this.write(
        unexamined === null
          ? `\n[launcher] 停止失败：${text}\n`
          : `\n[launcher] 已停止扫码绑定命令；另有 ${unexamined} 个进程未能检查，它启动的程序可能仍在运行，下次停止命令或退出启动器时会再次查找\n`,
      );
    }
  }

  /** Closes the dialog; a running helper keeps it open. */
  close(): void {
    if (this.current.running) return;
    this.update({ platform: null });
  }

  /** The page is left: a held child is ended and later records of any run are ignored. */
  dispose(): void {
    this.disposed = true;
    this.runId += 1;
    const child = this.current.child;
    this.current = { ...this.current, child: null, running: false };
    this.listeners.clear();
    void this.killQuietly(child);
  }
}

// ---------------------------------------------------------------------------------------------
// The onboarding helper

export const onboardingCommand = {
  name: "vantorix-onboard-terminal",
  twin: "vantorix-onboard-terminal-node-exe",
  args: ["scripts/vantorix-auth-terminal.mjs", "onboard"],
} as const;

/** The onboarding run's options: always an environment, with the sign-in fallback time and the proxy. */
export function onboardingEnv(options: CommandRunOptions, openaiProxy: string): CommandRunOptions {
  return {
    ...options,
    env: {
      ...(options.env ?? {}),
      VANTORIX_OAUTH_MANUAL_FALLBACK_MS: "120000",
      ...proxyEnv(normalizeProxyUrl(openaiProxy ?? "")),
    },
  };
}

/** Standard error and output of a run, those with text; else its exit code. */
export function commandFailureText(result: Pick<ChildProcess, "code" | "stdout" | "stderr">): string {
  const text = [result.stderr, result.stdout]
    .filter((part) => typeof part === "string" && part.trim())
    .join("\n")
    .trim();
  return text ? shownText(text) : `退出码：${result.code ?? "unknown"}`;
}

function runsOnWindows(): boolean {
  if (typeof navigator === "undefined") return false;
  return /windows/i.test(`${navigator.userAgent} ${navigator.platform ?? ""}`);
}

/** The success text names the terminal the helper opens on this system. */
export function onboardingOpenedDetail(windows: boolean = runsOnWindows()): string {
  return windows
    ? "PowerShell 会自动运行 vantorix onboard，你可以在终端里完整配置 Vantorix。"
    : "终端会自动运行 vantorix onboard，你可以在终端里完整配置 Vantorix。";
}

const onboardingFailedTitle = "Vantorix 引导终端启动失败";

/** Runs the onboarding helper to its end and reports the outcome as a toast. */
export async function runOnboardingTerminal(
  settings: PageSettings,
  pushToast: (toast: ToastInput) => void = appStore.getState().pushToast,
): Promise<void> {
  const options = onboardingEnv(buildCommandOptions(await resolveCommandBase(settings)), settings.openaiProxy);
  const executeAs = (name: string) => Command.create(name, [...onboardingCommand.args], options).execute();
  let result: ChildProcess;
  try {
    result = await executeAs(onboardingCommand.name);
  } catch (first) {
    try {
      result = await executeAs(onboardingCommand.twin);
    } catch (second) {
      pushToast({
        tone: "danger",
        title: onboardingFailedTitle,
        detail: bothFailedText(onboardingCommand.name, first, onboardingCommand.twin, second),
      });
      return;
    }
  }
  if (result.code === 0) {
    pushToast({ tone: "ok", title: "Vantorix 引导终端已打开", detail: onboardingOpenedDetail() });
  } else {
    pushToast({ tone: "danger", title: onboardingFailedTitle, detail: commandFailureText(result) });
  }
}

/** The settings page's button: one onboarding run at a time, with its running mark. */
export function useOnboardingTerminal(settings: PageSettings): { running: boolean; start: () => Promise<void> } {
  const [running, setRunning] = useState(false);
  const busy = useRef(false);
  const start = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    setRunning(true);
    try {
      await runOnboardingTerminal(settings, appStore.getState().pushToast);
    } finally {
      busy.current = false;
      setRunning(false);
    }
  }, [settings]);
  return { running, start };
}
