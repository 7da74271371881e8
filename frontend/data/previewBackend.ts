// The preview backend: answers bridge and phone calls from one sample state kept in local
// storage, so every page can be walked through without a bridge or a phone. Loaded lazily by
// the bridge transport and the phone client on their first call in preview mode.
import { maskSecret, toFlag, toNumber } from "./format";
import { isRecord } from "./records";

export const PREVIEW_STATE_KEY = "ui-redesign-preview.mock-state";

type Json = any;
type Rec = Record<string, Json>;

export interface PreviewState {
  process: Rec;
  logs: string;
  update: Rec;
  system: Rec;
  theme: Rec;
  authProfiles: Rec;
  configFiles: Record<string, Json>;
  skills: Rec;
  diagnostics: { report: Rec };
  desktop: Rec;
  phone: Rec;
  studio: { imageHistory: Json[]; videoHistory: Json[] };
}

const SAMPLE_BASE = "D:/Vantorix";
const MODEL_GATEWAY = "https://gateway.example.com/v1";
const VIDEO_SERVICE = "https://video.example.com/api/v1";
const AUTH_PROFILES_PATH = "data/.vantorix/agents/main/agent/auth-profiles.json";
const HISTORY_LIMIT = 8;
const TASK_RUN_MS = 1200;
const MAX_PREVIEW_IMAGES = 4;

// ---------------------------------------------------------------- pictures

function escapeSvgText(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function previewSvg(title: string, subtitle: string, accent: string): string {
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" width="1280" height="800" viewBox="0 0 1280 800">`,
    `<rect width="1280" height="800" fill="#0b0f14"/>`,
    `<rect x="64" y="64" width="1152" height="672" rx="28" fill="#121821" stroke="#1f2a36"/>`,
    `<rect x="64" y="64" width="12" height="672" rx="6" fill="${accent}"/>`,
    `<text x="120" y="160" font-family="Georgia, serif" font-size="48" font-weight="bold" fill="#f3efe6">${escapeSvgText(title)}</text>`,
    `<text x="120" y="210" font-family="Helvetica, Arial, sans-serif" font-size="24" fill="#afbac6">${escapeSvgText(subtitle)}</text>`,
    `<g stroke="#ffffff" stroke-opacity="0.06">`,
    ...Array.from({ length: 9 }, (_, i) => `<line x1="${120 + i * 80}" y1="260" x2="${120 + i * 80}" y2="680"/>`),
    ...Array.from({ length: 6 }, (_, i) => `<line x1="120" y1="${260 + i * 84}" x2="760" y2="${260 + i * 84}"/>`),
    `</g>`,
    `<g fill="#ffffff" fill-opacity="0.05">`,
    `<rect x="140" y="290" width="220" height="140" rx="12"/>`,
    `<rect x="390" y="290" width="340" height="140" rx="12"/>`,
    `<rect x="140" y="460" width="590" height="190" rx="12"/>`,
    `</g>`,
    `<circle cx="990" cy="460" r="150" fill="none" stroke="${accent}" stroke-width="10"/>`,
    `<text x="990" y="476" text-anchor="middle" font-family="Helvetica, Arial, sans-serif" font-size="44" font-weight="bold" fill="${accent}">LIVE</text>`,
    `</svg>`,
  ].join("");
}

/** A sample picture as an SVG data address. */
export function previewPicture(title: string, subtitle: string, accent = "#c7a66a"): string {
  return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(previewSvg(title, subtitle, accent));
}

function stampPicture(subtitle: string, accent?: string): string {
  return previewPicture("Vantorix 预览", subtitle, accent);
}

function base64OfText(text: string): string {
  let binary = "";
  for (const b of new TextEncoder().encode(text)) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** The picture behind an SVG data address, as base64 of its bytes. */
function pictureBase64(dataUrl: string): string {
  return base64OfText(decodeURIComponent(dataUrl.slice(dataUrl.indexOf(",") + 1)));
}

// ---------------------------------------------------------------- seed

function sampleProvider(withModel: boolean): Rec {
  const provider: Rec = { baseUrl: MODEL_GATEWAY, apiKey: "sk-preview" };
  if (withModel) provider.model = "gpt-4o";
  return provider;
}

function seedSkills(): Rec {
  const skill = (
    id: string,
    name: string,
    version: string,
    description: string,
    category: string,
    runtime: string,
    icon: string,
    source: string,
    sourceLabel: string,
    path: string,
    enabled: boolean,
    writable: boolean,
    hasReadme: boolean,
  ) => ({
    id,
    name,
    version,
    description,
    category,
    runtime,
    icon,
    source,
    sourceLabel,
    path,
    installed: true,
    enabled,
    writable,
    hasReadme,
  });
  return {
    skills: [
      skill("image-staging", "图像暂存", "1.4.0", "把生图结果送往发布链路，并保留草稿。", "media", "node", "IMG", "uploaded", "启动器上传", "data/.vantorix/workspace/skills/image-staging", true, true, true),
      skill("phone-runbook", "手机任务手册", "2.0.1", "标准化手机任务步骤和视觉检查。", "automation", "python", "PH", "vantorix", "Vantorix Scan", "skills/phone-runbook", false, false, true),
      skill("desktop-fix", "桌面修复", "0.8.2", "桌面 Agent 修复与环境回收脚本。", "maintenance", "node", "PC", "vantorix", "Vantorix Scan", "skills/desktop-fix", true, false, false),
    ],
    directories: [
      { key: "user", label: "用户 Skills", path: "data/.vantorix/workspace/skills", writable: true },
      { key: "bundle", label: "内置 Skills", path: "vantorix-workspace/skills", writable: false },
    ],
    sites: [
      { name: "Vantorix 文档", url: "https://docs.example.com/vantorix" },
      { name: "Skill 市场", url: "https://skills.example.com" },
    ],
    statePath: `${SAMPLE_BASE}/data/.vantorix/launcher/skills-state.json`,
  };
}

function seedDiagnostics(): Rec {
  return {
    basePath: SAMPLE_BASE,
    serviceRunning: false,
    servicePid: null,
    startupState: "idle",
    startupElapsedSec: 0,
    startupTimeoutSec: 420,
    startupError: "",
    startupDurationMs: null,
    startupStage: null,
    startupSnapshotPath: "",
    checks: [
      { id: "python", label: "Python 运行时", status: "ok", message: "Python 运行时可用", detail: "python 3.10.11", repairable: false },
      { id: "bridge", label: "桥接服务", status: "warn", message: "桥接服务空闲", detail: "启动器可以按需启动", repairable: true },
    ],
    summary: { status: "warn", ok: 1, warnings: 1, failed: 0, total: 2 },
    repairAvailable: true,
  };
}

function seedDesktop(): Rec {
  return {
    configured: true,
    present: true,
    running: false,
    pid: null,
    apiReady: false,
    health: { ok: true, message: "预览健康检查正常", ready: false },
    command: ["python", "desktop-agent.py"],
    config: {
      enabled: true,
      agentDir: `${SAMPLE_BASE}/VantorixFiles/dravex-desktop`,
      port: 13240,
      tokenAvailable: true,
      tokenPreview: "****a1b2",
      appType: "weixin",
      autoStartHttpApi: true,
      policy: {
        allowScreenshot: true,
        allowClick: true,
        allowType: true,
        allowWechatSend: true,
        requireConfirmForClick: true,
        requireConfirmForType: true,
        requireConfirmForSend: true,
        blockedWindowKeywords: ["密码", "支付", "授权"],
      },
      capture: { format: "jpeg", quality: 82, maxWidth: 1600 },
      action: { clickDelayMs: 120, typeDelayMs: 80, timeoutMs: 5000 },
      wechat: { sendMode: "api", detectUnreadMode: "ocr" },
    },
  };
}

function phoneStatus(online: boolean, version: string, versionCode: number): Rec {
  return {
    online,
    agentInitialized: online,
    llmConfigured: online,
    accessibilityRunning: online,
    screenshotSupported: online,
    screenInfoSupported: online,
    overlayPermission: online,
    cursorOverlayEnabled: online,
    cursorPreviewSupported: online,
    screenOn: online,
    interactive: online,
    taskRunning: false,
    keyguardLocked: !online,
    deviceLocked: !online,
    version,
    versionCode,
    versionInfo: `Vantorix Phone ${version}`,
    serverPort: 9527,
  };
}

function treeNode(
  id: string,
  parentId: string | null,
  depth: number,
  className: string,
  text: string,
  description: string,
  resourceId: string,
  clickable: boolean,
  [left, top, right, bottom]: number[],
): Rec {
  const width = right - left;
  const height = bottom - top;
  return {
    id,
    parentId,
    depth,
    className,
    text,
    description,
    resourceId,
    clickable,
    bounds: { left, top, right, bottom, width, height, centerX: left + width / 2, centerY: top + height / 2 },
  };
}

function seedPhone(nowMs: number): Rec {
  return {
    selectedDeviceId: "pixel-8",
    agentTask: null,
    devices: [
      {
        id: "pixel-8",
        name: "Pixel 8",
        baseUrl: "http://192.168.1.18:9527",
        token: "preview-token",
        relayBaseUrl: "http://192.168.1.2:8848",
        relayChannelId: "channel-alpha",
        relayToken: "relay-preview",
        enabled: true,
        tags: ["primary", "wechat"],
        online: true,
        active: true,
      },
      {
        id: "redmi-note",
        name: "Redmi Note",
        baseUrl: "http://192.168.1.23:9527",
        token: "preview-backup",
        relayBaseUrl: "",
        relayChannelId: "",
        relayToken: "",
        enabled: true,
        tags: ["backup"],
        online: false,
        active: false,
      },
    ],
    statusById: {
      "pixel-8": phoneStatus(true, "6.26", 626),
      "redmi-note": phoneStatus(false, "6.11", 611),
    },
    screenshotById: {
      "pixel-8": previewPicture("Pixel 8", "预览手机截图", "#c7a66a"),
      "redmi-note": previewPicture("Redmi Note", "离线设备", "#5cc8ff"),
    },
    screenTreeById: {
      "pixel-8": {
        screen: { width: 1080, height: 2400, orientation: "portrait" },
        nodes: [
          treeNode("1", null, 0, "android.widget.FrameLayout", "", "", "root", false, [0, 0, 1080, 2400]),
          treeNode("2", "1", 1, "android.widget.TextView", "Vantorix", "标题", "title", false, [48, 96, 420, 144]),
          treeNode("3", "1", 1, "android.widget.Button", "发送", "发送按钮", "send", true, [840, 2200, 1020, 2300]),
        ],
      },
    },
    deviceProfiles: {
      "pixel-8": {
        profileVersion: 2,
        capturedAt: nowMs,
        device: { manufacturer: "Google", model: "Pixel 8", androidVersion: "14" },
        capabilities: { screenshot: true, accessibility: true, vision: true },
        memory: { total: "8 GB", available: "4.9 GB" },
        storage: { total: "256 GB", available: "193 GB" },
        battery: { level: 86, charging: true },
        apps: seedApps(),
        privacyNote: "仅预览数据",
      },
    },
    visionFrames: {
      "pixel-8": {
        mode: "frame",
        capturedAt: new Date(nowMs).toISOString(),
        currentScreen: { title: "Vantorix", page: "home" },
        vision: { summary: "Dashboard layout", focus: "top-left" },
        input: { points: 3, state: "ready" },
        safety: { blocked: false },
        image: {
          mime: "image/svg+xml",
          base64: base64OfText(`<svg xmlns="http://www.w3.org/2000/svg"/>`),
          dataUrl: previewPicture("Pixel 8", "视觉帧", "#67c7bd"),
          width: 1080,
          height: 2400,
          originalWidth: 1080,
          originalHeight: 2400,
          orientation: "portrait",
          format: "svg",
          quality: 100,
          overlayGrid: true,
          maxLongSide: 2400,
        },
        coordinateSpace: {
          screenWidth: 1080,
          screenHeight: 2400,
          imageWidth: 1080,
          imageHeight: 2400,
          actionCoordinates: "screen",
          grid: { columns: 6, rows: 12, cellFormat: "A1", firstCell: "A1", lastCell: "F12" },
        },
      },
    },
    recordings: {
      "pixel-8": [
        {
          exists: true,
          id: "record-001",
          filename: "screen-20260525-001.mp4",
          path: "mock://phone/pixel-8/screen-20260525-001.mp4",
          downloadUrl: "mock://phone/pixel-8/screen-20260525-001.mp4",
          sizeBytes: 8782124,
          modifiedAt: "2026-05-25T10:04:00.000Z",
          mimeType: "video/mp4",
        },
      ],
    },
  };
}

function seedApps(): Rec[] {
  return [
    { label: "WeChat", packageName: "com.tencent.mm", launchable: true },
    { label: "Browser", packageName: "mark.via", launchable: true },
  ];
}

/** The sample state that the preview starts from. */
export function seedPreviewState(): PreviewState {
  const now = Date.now();
  return {
    process: {
      running: false,
      processAlive: false,
      starting: false,
      startupState: "idle",
      startupElapsedSec: 0,
      startupTimeoutSec: 420,
      startupError: "",
      startupStage: "idle",
      pid: null,
      portReady: false,
      status: "idle",
    },
    logs: ["[预览] 控制台已启动。", "[预览] 可以启动核心服务，或查看各页面快照。", "[预览] 未配置真实桥接时，数据来自预览适配器。"].join("\n"),
    update: { current: "2.0.6", latest: "2.1.0", hasUpdate: true, log: ["Checking current package", "Latest build available"] },
    system: {
      node_path: `${SAMPLE_BASE}/VantorixFiles/node/node.exe`,
      base_path: SAMPLE_BASE,
      vantorix_version: "2.0.6",
    },
    theme: {
      theme: {
        name: "星航玻璃",
        colors: {},
        fonts: {},
        brand: { name: "Vantorix", subtitle: "预览控制台", app_user_model_id: "Vantorix.Preview", terminal_header: "预览控制台" },
      },
      isCustom: false,
      merchantId: null,
      themes: [
        { id: "obsidian", name: "星航玻璃" },
        { id: "paper", name: "档案索引" },
      ],
    },
    authProfiles: { models: { providers: { preview: sampleProvider(true) } } },
    configFiles: {
      [AUTH_PROFILES_PATH]: { models: { providers: { preview: sampleProvider(false) } } },
      "imgapi_config.json": { baseUrl: MODEL_GATEWAY, apiKey: "sk-preview" },
      "videoapi_config.json": { providerId: "dashscope", apiBase: VIDEO_SERVICE, apiKey: "sk-preview", model: "happyhorse-1.0-t2v" },
      "data/.vantorix/vantorix.json": { ui: "preview", version: "0.1.0" },
    },
    skills: seedSkills(),
    diagnostics: { report: seedDiagnostics() },
    desktop: seedDesktop(),
    phone: seedPhone(now),
    studio: { imageHistory: [], videoHistory: [] },
  };
}

// ---------------------------------------------------------------- state

function copy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function readState(): PreviewState {
  const seed = seedPreviewState();
  let text: string | null = null;
  try {
    text = localStorage.getItem(PREVIEW_STATE_KEY);
  } catch {
    return seed;
  }
  if (text === null) return seed;
  try {
    const stored = JSON.parse(text);
    return isRecord(stored) ? ({ ...seed, ...stored } as PreviewState) : seed;
  } catch {
    return seed;
  }
}

function saveState(state: PreviewState): void {
  try {
    localStorage.setItem(PREVIEW_STATE_KEY, JSON.stringify(state));
  } catch {
    // A full or unavailable storage loses the change, not the reply.
  }
}

function bodyRecord(body: unknown): Rec {
  return isRecord(body) ? body : {};
}

function text(value: unknown, fallback: string): string {
  return typeof value === "string" && value !== "" ? value : fallback;
}

function splitPath(path: string): { route: string; query: URLSearchParams } {
  const at = path.indexOf("?");
  return at < 0
    ? { route: path, query: new URLSearchParams() }
    : { route: path.slice(0, at), query: new URLSearchParams(path.slice(at + 1)) };
}

function appendLog(state: PreviewState, line: string): void {
  state.logs = state.logs ? `${state.logs}\n${line}` : line;
}

// ---------------------------------------------------------------- bridge

type Handler = (state: PreviewState, body: Rec, extra: { path: string; method: string; query: URLSearchParams }) => Json;

function generateImages(state: PreviewState, body: Rec): Json {
  const now = Date.now();
  const prompt = text(body.prompt, "");
  const size = text(body.size, "1024x1024");
  const wanted = Math.floor(toNumber(body.count, 1));
  const count = Math.min(MAX_PREVIEW_IMAGES, Math.max(1, wanted));
  const previewUrls: string[] = [];
  const files: Rec[] = [];
  for (let n = 1; n <= count; n++) {
    previewUrls.push(stampPicture(`图像 ${n}: ${Array.from(prompt).slice(0, 24).join("")}`, n % 2 ? "#c7a66a" : "#67c7bd"));
    files.push({
      path: `mock://generated/vantorix-image-${now}-${n}.png`,
      directory: "mock://generated",
      filename: `vantorix-image-${now}-${n}.png`,
      size: 248000 + 19000 * (n - 1),
      mime: "image/svg+xml",
    });
  }
  state.studio = {
    ...state.studio,
    imageHistory: [{ prompt, size, count, previewUrls, files, source: "mock" }, ...(state.studio?.imageHistory ?? [])].slice(0, HISTORY_LIMIT),
  };
  saveState(state);
  // The pictures travel as base64 of their own bytes; each file names their media type.
  return { images: previewUrls.map(pictureBase64), files: copy(files), count, previewUrls };
}

function generateVideo(state: PreviewState, body: Rec): Json {
  const now = Date.now();
  const resolution = text(body.resolution, "720P");
  const duration = toNumber(body.duration, 5);
  const reply = {
    video: stampPicture(`视频 ${resolution} ${duration}s`, "#67c7bd"),
    mime: "image/svg+xml",
    size: 1280000,
    path: `mock://generated/vantorix-video-${now}.mp4`,
    directory: "mock://generated",
    filename: `vantorix-video-${now}.mp4`,
    prompt: text(body.prompt, ""),
    mode: text(body.mode, "t2v"),
    resolution,
    ratio: text(body.ratio, "16:9"),
    duration,
  };
  state.studio = {
    ...state.studio,
    videoHistory: [{ ...reply, source: "mock" }, ...(state.studio?.videoHistory ?? [])].slice(0, HISTORY_LIMIT),
  };
  saveState(state);
  return reply;
}

function skillReadme(state: PreviewState, body: Rec): Json {
  const id = body.id;
  const skill = (state.skills.skills as Rec[]).find((s) => s.id === id);
  const content = [
    `# ${skill?.name ?? id}`,
    "",
    "这是预览 README。",
    "",
    `- 来源: ${skill?.sourceLabel ?? "预览"}`,
    `- 运行时: ${skill?.runtime ?? "node"}`,
  ].join("\n");
  return { id, path: skill?.path ?? `skills/${id}/README.md`, content };
}

function installSkill(state: PreviewState, body: Rec): Json {
  const name = text(body.filename, "skill.zip").replace(/\.zip$/i, "");
  const id = name.replace(/[^A-Za-z0-9]+/g, "-").toLowerCase() || `skill-${Date.now()}`;
  const skill = {
    id,
    name,
    version: "1.0.0",
    description: "Installed from mock archive.",
    category: "custom",
    runtime: "node",
    icon: "SK",
    source: "uploaded",
    sourceLabel: "启动器上传",
    path: `data/.vantorix/workspace/skills/${name}`,
    installed: true,
    enabled: true,
    writable: true,
    hasReadme: true,
  };
  state.skills.skills = [skill, ...state.skills.skills];
  saveState(state);
  return { skill: copy(skill) };
}

function repairDiagnostics(state: PreviewState): Json {
  const report = state.diagnostics.report;
  const total = report.summary?.total ?? (report.checks ?? []).length;
  state.diagnostics.report = {
    ...report,
    summary: { status: "ok", ok: total, warnings: 0, failed: 0, total },
    checks: (report.checks ?? []).map((check: Rec) => ({ ...check, status: "ok", message: `Repaired: ${check.label}` })),
  };
  saveState(state);
  return {
    actions: [
      { label: "恢复桥接运行时", status: "ok", message: "预览运行时已健康", count: 1 },
      { label: "重建配置缓存", status: "ok", message: "配置缓存已刷新", count: 1 },
    ],
    diagnostics: copy(state.diagnostics.report),
  };
}

function setDesktop(state: PreviewState, running: boolean): Json {
  Object.assign(state.desktop, { running, pid: running ? 9124 : null, apiReady: running });
  saveState(state);
  return copy(state.desktop);
}

const BRIDGE_ROUTES: Record<string, Handler> = {
  "/api/process/status": (s) => copy(s.process),
  "/api/process/start": (s) => {
    Object.assign(s.process, {
      running: true,
      processAlive: true,
      starting: false,
      startupState: "running",
      startupElapsedSec: 32,
      startupStage: "bridge ready",
      pid: 18840,
      portReady: true,
      status: "running",
    });
    appendLog(s, "[预览] 服务已启动，桥接已就绪。");
    saveState(s);
    return copy(s.process);
  },
  "/api/process/stop": (s) => {
    Object.assign(s.process, {
      running: false,
      processAlive: false,
      starting: false,
      startupState: "idle",
      startupStage: "stopped",
      pid: null,
      portReady: false,
      status: "stopped",
    });
    appendLog(s, "[预览] 服务已停止。");
    saveState(s);
    return { status: "stopped", message: "预览服务已停止" };
  },
  "/api/log/get": (s, _b, { query }) => {
    const offset = query.has("offset") ? toNumber(query.get("offset"), 0) : 0;
    const total = s.logs.length;
    const reset = offset > total;
    return { log: reset ? s.logs : s.logs.slice(Math.max(0, offset)), offset: total, total, reset };
  },
  "/api/log/clear": (s) => {
    s.logs = "";
    saveState(s);
    return { status: "cleared" };
  },
  "/api/update/check": (s) => ({ current: s.update.current, latest: s.update.latest, hasUpdate: s.update.hasUpdate }),
  "/api/update/do": (s) => {
    s.update.current = s.update.latest;
    s.update.hasUpdate = false;
    s.update.log = [...(s.update.log ?? []), "已更新到最新预览版本"];
    appendLog(s, "[预览] 更新完成。");
    saveState(s);
    return { success: true, current_version: s.update.current, log: copy(s.update.log) };
  },
  "/api/system/info": (s) => ({
    node_path: s.system.node_path,
    base_path: s.system.base_path,
    vantorix_version: s.system.vantorix_version,
  }),
  "/api/theme/current": (s) => copy({ theme: s.theme.theme, isCustom: s.theme.isCustom, merchantId: s.theme.merchantId }),
  "/api/theme/list": (s) => ({ themes: copy(s.theme.themes) }),
  "/api/theme/by_merchant": (s) => ({ theme: copy(s.theme.theme) }),
  "/api/config/read": (s, b) => {
    const path = typeof b.path === "string" && b.path.trim() ? b.path : "";
    const stored = s.configFiles[path];
    return { data: copy(stored !== undefined ? stored : b.default !== undefined ? b.default : {}) };
  },
  "/api/config/write": (s, b) => {
    s.configFiles[b.path] = copy(b.data);
    saveState(s);
    return { status: "ok" };
  },
  "/api/auth/profiles": (s, b, { method }) => {
    if (method.toUpperCase() !== "PUT") return { profiles: copy(s.authProfiles) };
    s.authProfiles = { ...s.authProfiles, ...copy(b) };
    s.configFiles[AUTH_PROFILES_PATH] = copy(s.authProfiles);
    saveState(s);
    return { status: "ok" };
  },
  "/api/skills/list": (s) => copy(s.skills),
  "/api/skills/paths": (s) => copy({ directories: s.skills.directories, sites: s.skills.sites }),
  "/api/skills/install_zip": installSkill,
  "/api/skills/enable": (s, b) => {
    const skill = (s.skills.skills as Rec[]).find((entry) => entry.id === b.id);
    const enabled = toFlag(b.enabled);
    if (skill) skill.enabled = enabled;
    saveState(s);
    return { skill: skill ? copy(skill) : { id: b.id, enabled } };
  },
  "/api/skills/uninstall": (s, b) => {
    s.skills.skills = (s.skills.skills as Rec[]).filter((entry) => entry.id !== b.id);
    saveState(s);
    return { status: "removed", id: b.id };
  },
  "/api/skills/readme": skillReadme,
  "/api/diagnostics/run": (s) => copy(s.diagnostics.report),
  "/api/diagnostics/repair": repairDiagnostics,
  "/api/diagnostics/export": () => {
    const now = Date.now();
    return {
      path: `mock://diagnostics/vantorix-diagnostics-${now}.zip`,
      directory: "mock://diagnostics",
      filename: `vantorix-diagnostics-${now}.zip`,
      size: 18420,
    };
  },
  "/api/desktop-agent/status": (s) => copy(s.desktop),
  "/api/desktop-agent/config": (s, b) => {
    s.desktop.config = { ...s.desktop.config, ...copy(b) };
    saveState(s);
    return { config: copy(s.desktop.config) };
  },
  "/api/desktop-agent/start": (s) => setDesktop(s, true),
  "/api/desktop-agent/stop": (s) => setDesktop(s, false),
  "/api/desktop-agent/health": (s) => copy(s.desktop.health),
  "/api/desktop-agent/screenshot": () => ({ success: true, screenshot: stampPicture("桌面截图", "#67c7bd") }),
  "/api/desktop-agent/click": (_s, b) => ({ ok: true, success: true, x: b.x, y: b.y, confirmed: b.confirmed ?? false }),
  "/api/desktop-agent/type": (_s, b) => ({ ok: true, success: true, text: b.text, confirmed: b.confirmed ?? false }),
  "/api/desktop-agent/wechat/send": (_s, b) => ({ ok: true, success: true, text: b.text, confirmed: b.confirmed ?? false }),
  "/api/desktop-agent/wechat/unread": () => ({ ok: true, success: true, unread: 7, channel: "mock" }),
  "/api/image/generate": generateImages,
  "/api/video/generate": generateVideo,
};

/** A bridge call answered from the preview state (the reply value, not wrapped). */
export function mockBridgeRequest(path: string, method = "GET", body?: unknown): Json {
  const state = readState();
  const { route, query } = splitPath(path);
  const handler = BRIDGE_ROUTES[route];
  if (handler) return handler(state, bodyRecord(body), { path, method, query });
  return { ok: true, route: path, method, body: isRecord(body) || Array.isArray(body) ? copy(body) : {} };
}

// ---------------------------------------------------------------- phone

function finishDueTask(state: PreviewState, now: number): void {
  const task = state.phone.agentTask;
  if (!isRecord(task) || task.status !== "running" || now - toNumber(task.startedAt, now) < TASK_RUN_MS) return;
  task.status = "success";
  task.finishedAt = now;
  task.result = {
    success: true,
    mode: "template",
    readOnly: false,
    toolPolicy: "safe_action",
    answer: "预览手机任务已完成。",
    rounds: 3,
    tokens: 882,
    stepsExecuted: 3,
    stepsTotal: 3,
    executionTimeMs: 1450,
    events: [
      { type: "observe", round: 1, toolName: "vision", success: true, message: "已采集屏幕" },
      { type: "plan", round: 2, toolName: "planner", success: true, message: "已选择目标元素" },
      { type: "tap", round: 3, toolName: "tap", success: true, message: "动作已执行" },
    ],
  };
}

function selectedPhoneId(state: PreviewState): string {
  const devices: Rec[] = Array.isArray(state.phone.devices) ? state.phone.devices : [];
  const wanted = state.phone.selectedDeviceId ?? devices[0]?.id;
  const device = devices.find((entry) => entry.id === wanted) ?? devices[0];
  return device?.id ?? "phone";
}

function byId(state: PreviewState, member: string, id: string): Json {
  const map = state.phone[member];
  return isRecord(map) ? map[id] : undefined;
}

function recordingEntry(sizeBytes: number, now: number): Rec {
  return {
    exists: true,
    id: "record-002",
    filename: "screen-mock.mp4",
    path: "mock://phone/recording.mp4",
    downloadUrl: "mock://phone/recording.mp4",
    sizeBytes,
    modifiedAt: new Date(now).toISOString(),
    mimeType: "video/mp4",
  };
}

function deviceProfile(state: PreviewState, id: string, now: number): Json {
  const profile: Rec = copy(byId(state, "deviceProfiles", id)) ?? {
    profileVersion: 1,
    capturedAt: now,
    apps: [],
    privacyNote: "Mock",
  };
  if (profile.capturedAt === undefined || profile.capturedAt === null) profile.capturedAt = new Date(now).toISOString();
  if (!isRecord(profile.battery) || profile.battery.level === undefined) profile.battery = { level: 86, charging: true };
  if (!Array.isArray(profile.apps) || profile.apps.length === 0) profile.apps = seedApps();
  return profile;
}

function phoneTaskRoute(state: PreviewState, rest: string): Json {
  const [segment, action, ...more] = rest.split("/");
  if (!segment || more.length > 0) return undefined;
  const task = state.phone.agentTask;
  if (action === undefined) {
    saveState(state);
    return isRecord(task) ? copy(task) : { taskId: "task-none", status: "cancelled", error: "no_task" };
  }
  if (action === "events") {
    const events = task?.result?.events ?? task?.events ?? [];
    return { taskId: task?.taskId ?? "task-none", status: task?.status ?? "idle", events: copy(events) };
  }
  if (action === "cancel") {
    if (isRecord(task)) task.status = "cancelled";
    saveState(state);
    return isRecord(task) ? copy(task) : { status: "cancelled" };
  }
  return undefined;
}

function phoneRoute(state: PreviewState, id: string, route: string, method: string, body: Rec, now: number): Json {
  const iso = new Date(now).toISOString();
  switch (route) {
    case "/api/device/status":
      return copy(byId(state, "statusById", id)) ?? { online: false, taskRunning: false, agentInitialized: false };
    case "/api/device/wake": {
      const after = { screenOn: true, interactive: true, keyguardLocked: false, deviceLocked: false };
      state.phone.statusById = { ...state.phone.statusById, [id]: { ...byId(state, "statusById", id), ...after } };
      saveState(state);
      return {
        wakeAttempted: true,
        wakeRequested: true,
        message: "预览设备已唤醒",
        before: { screenOn: false, interactive: false, keyguardLocked: true, deviceLocked: true },
        after,
      };
    }
    case "/api/tool/screenshot":
      return {
        mime: "image/svg+xml",
        base64: base64OfText("mock"),
        dataUrl: byId(state, "screenshotById", id) ?? stampPicture(`Phone ${id}`, "#c7a66a"),
        capturedAt: iso,
        width: 1080,
        height: 2400,
        orientation: "portrait",
      };
    case "/api/tool/screen_tree":
      return copy(byId(state, "screenTreeById", id)) ?? { screen: { width: 1080, height: 2400 }, nodes: [] };
    case "/api/kova/device/profile":
      return deviceProfile(state, id, now);
    case "/api/kova/vision/status":
    case "/api/kova/vision/frame":
      return copy(byId(state, "visionFrames", id)) ?? {};
    case "/api/kova/vision/action":
      return {
        action: body.action ?? "tap",
        blocked: false,
        point: { x: body.x, y: body.y },
        start: body.start,
        end: body.end,
        durationMs: body.durationMs,
        holdMs: body.holdMs,
        traceId: body.traceId ?? `trace-${now}`,
        visualize: body.visualize ?? false,
        executedAt: iso,
        message: "Mock vision action executed",
      };
    case "/api/kova/agent/execute_task":
      return {
        success: true,
        mode: "template",
        readOnly: false,
        toolPolicy: body.tool_policy ?? "safe_action",
        answer: "预览同步任务已完成。",
        rounds: 2,
        tokens: 654,
        events: [{ type: "result", round: 2, success: true, message: "done" }],
      };
    case "/api/kova/media/record/status": {
      const first = byId(state, "recordings", id);
      return { state: "idle", recording: false, accepted: true, current: null, latest: Array.isArray(first) && first.length ? copy(first[0]) : null };
    }
    case "/api/kova/media/record/start":
      return { state: "recording", recording: true, accepted: true, startedAt: iso, current: recordingEntry(0, now) };
    case "/api/kova/media/record/stop":
      return { state: "idle", recording: false, accepted: true, latest: recordingEntry(9421000, now) };
    case "/api/kova/media/videos":
      return { recordings: copy(byId(state, "recordings", id)) ?? [] };
    case "/api/kova/media/import_image":
    case "/api/kova/media/import_video": {
      const image = route.endsWith("image");
      return {
        path: `mock://phone/gallery/${now}-${image ? "image.png" : "video.mp4"}`,
        relativePath: `Vantorix/${now}`,
        filename: body.filename ?? (image ? "vantorix-image.png" : "vantorix-video.mp4"),
        mime: image ? "image/png" : "video/mp4",
        size: 2048,
        message: "已导入预览相册",
      };
    }
    case "/api/tool/tap":
    case "/api/tool/long_press":
    case "/api/tool/swipe":
    case "/api/tool/drag":
      return { ...copy(body), executedAt: iso, message: "预览手势已执行" };
    case "/api/overlay/cursor/preview":
      return {
        x: toNumber(body.x, 0),
        y: toNumber(body.y, 0),
        action: body.action ?? "tap",
        durationMs: body.durationMs ?? 2600,
        traceId: body.traceId ?? `trace-${now}`,
        enabled: true,
      };
  }
  if (route === "/api/kova/agent/tasks" && method.toUpperCase() === "POST") {
    const task = { taskId: `task-${now}`, status: "running", prompt: body.prompt, createdAt: now, startedAt: now, events: [] };
    state.phone.agentTask = task;
    saveState(state);
    return { taskId: task.taskId, status: "running", prompt: task.prompt };
  }
  if (route.startsWith("/api/kova/agent/tasks/")) return phoneTaskRoute(state, route.slice("/api/kova/agent/tasks/".length));
  return undefined;
}

/** A phone call answered from the preview state; it always concerns the selected sample phone. */
export function mockPhoneRequest(address: unknown, token: unknown, path: string, method = "GET", body?: unknown): Json {
  const state = readState();
  const now = Date.now();
  const id = selectedPhoneId(state);
  finishDueTask(state, now);
  const reply = phoneRoute(state, id, splitPath(path).route, method, bodyRecord(body), now);
  if (reply !== undefined) return reply;
  return { ok: true, baseUrl: address, token: maskSecret(token), route: path };
}

// ---------------------------------------------------------------- device list mirror

function updatePhone(change: (phone: Rec) => void): void {
  const state = readState();
  change(state.phone);
  saveState(state);
}

export function setMockPhoneSelection(deviceId: string | null): void {
  updatePhone((phone) => {
    phone.selectedDeviceId = deviceId;
  });
}

/** Lays the record over the device with its id, or puts it first when there is none. */
export function upsertMockPhoneDevice(device: Rec): void {
  updatePhone((phone) => {
    const devices: Rec[] = Array.isArray(phone.devices) ? phone.devices : [];
    const at = devices.findIndex((entry) => entry.id === device.id);
    phone.devices = at < 0 ? [copy(device), ...devices] : devices.map((entry, i) => (i === at ? { ...entry, ...copy(device) } : entry));
  });
}

export function removeMockPhoneDevice(deviceId: string): void {
  updatePhone((phone) => {
    const devices: Rec[] = (Array.isArray(phone.devices) ? phone.devices : []).filter((entry) => entry.id !== deviceId);
    phone.devices = devices;
    if (phone.selectedDeviceId === deviceId) phone.selectedDeviceId = devices[0]?.id ?? null;
  });
}
