// The named bridge operations of the pages: each sends its calls through the bridge transport,
// polls the bridge's jobs where it runs them as jobs, and maps the reply into a view record
// with a default for every member, so a page can draw whatever the bridge answers.
import { isInsideShell } from "../native/core";
import { bridgeRequest, bridgeRequestOrDefault, JsonBody, loadShellInvoke, type BridgeReply } from "./bridgeTransport";
import { firstText, maskSecret, textOr, toNumber } from "./format";
import { jobIdOf, pollJob, type JobProgress, type JobRecord } from "./jobs";
import { shownText } from "./notifications";
import { withoutSecrets } from "./secrets";
import { defaultVideoModel, detectVideoProvider } from "./videoProviders";
import {
  mergeReplySource,
  resolveBridgeBaseUrl,
  resolveTransportMode,
  type PageSettings,
  type ReplySource,
} from "./store";
import { isRecord } from "./records";

type AnyRecord = Record<string, any>;

function recordOf(value: unknown): AnyRecord {
  return isRecord(value) ? value : {};
}

function recordsOf(value: unknown): AnyRecord[] {
  return Array.isArray(value) ? value.filter(isRecord) : [];
}

function orNull<T>(value: T | undefined | null): T | null {
  return value === undefined || value === null ? null : value;
}

function isPreview(settings: PageSettings): boolean {
  return resolveTransportMode(settings) === "mock";
}

// ---------------------------------------------------------------------------------------------
// Core service

export interface ServiceStatus {
  source: ReplySource;
  running: boolean;
  pid: number | string | null;
  startupState: string;
  startupElapsedSec: number;
  startupTimeoutSec: number;
  startupStage: string;
  startupError: string;
  portReady: boolean;
  processAlive: boolean;
  statusLabel: string;
  logTail: string[];
  update: { current: string; latest: string; hasUpdate: boolean };
  system: { nodePath: string; basePath: string; version: string };
  gatewayState: string;
}

export const logTailPath = "/api/log/get?offset=0&tail=1&maxBytes=200000";

/**
 * The last 10 non-empty lines of a log text, each trimmed. The secrets rule reads the whole text before
 * it is split: a secret may span lines (a private key block's body).
 */
export function lastLogLines(text: unknown): string[] {
  if (typeof text !== "string") return [];
  return withoutSecrets(text)
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter(Boolean)
    .slice(-10)
    .map(shownText);
}

export function systemInfoOf(reply: unknown): ServiceStatus["system"] {
  const system = recordOf(reply);
  return {
    nodePath: textOr(system.node_path),
    basePath: textOr(system.base_path),
    version: textOr(system.vantorix_version),
  };
}

export function buildServiceStatus(
  statusReply: unknown,
  parts: {
    source: ReplySource;
    logTail: string[];
    system: ServiceStatus["system"];
    update: ServiceStatus["update"];
    gatewayState: string;
  },
): ServiceStatus {
  const status = recordOf(statusReply);
  const running = Boolean(status.running);
  return {
    source: parts.source,
    running,
    pid: orNull(status.pid),
    startupState: textOr(status.startupState, "idle"),
    startupElapsedSec: toNumber(status.startupElapsedSec, 0),
    startupTimeoutSec: toNumber(status.startupTimeoutSec, 420),
    startupStage: textOr(status.startupStage, "idle"),
    startupError: shownText(textOr(status.startupError, "")),
    portReady: Boolean(status.portReady),
    processAlive: Boolean(status.processAlive),
    statusLabel: textOr(status.status || status.startupState || (running ? "running" : "idle"), "idle"),
    logTail: parts.logTail,
    update: parts.update,
    system: parts.system,
    gatewayState: parts.gatewayState,
  };
}

/** Builds the core service's view from its status, log and system replies. */
export function serviceStatusFrom(status: BridgeReply, log: BridgeReply, system: BridgeReply): ServiceStatus {
  const systemInfo = systemInfoOf(system.data);
  return buildServiceStatus(status.data, {
    source: mergeReplySource(status.source, mergeReplySource(log.source, system.source)),
    logTail: lastLogLines(recordOf(log.data).log),
    system: systemInfo,
    update: { current: systemInfo.version, latest: "", hasUpdate: false },
    gatewayState: recordOf(status.data).running ? "running" : "idle",
  });
}

export async function fetchServiceStatus(settings: PageSettings): Promise<ServiceStatus> {
  const [status, log, system] = await Promise.all([
    bridgeRequest(settings, "/api/process/status"),
    bridgeRequest(settings, logTailPath),
    bridgeRequest(settings, "/api/system/info"),
  ]);
  return serviceStatusFrom(status, log, system);
}

export const startCoreService = (settings: PageSettings) => bridgeRequest(settings, "/api/process/start", "POST", {});
export const stopCoreService = (settings: PageSettings) => bridgeRequest(settings, "/api/process/stop", "POST", {});
export const clearServiceLog = (settings: PageSettings) => bridgeRequest(settings, "/api/log/clear", "POST", {});
export const checkCoreUpdate = (settings: PageSettings) => bridgeRequest(settings, "/api/update/check");
export const applyCoreUpdate = (settings: PageSettings) => bridgeRequest(settings, "/api/update/do", "POST", {});

// ---------------------------------------------------------------------------------------------
// Configuration files and the model gateway

export const authProfilesPath = "data/.vantorix/agents/main/agent/auth-profiles.json";

// The JSON texts of defaults their owners already hold as text (a local copy, say), so that a read
// of a large file does not serialise its default again for each request. A value given here is
// never altered afterwards.
const knownTexts = new WeakMap<object, string>();

/** Tells that `text` is `JSON.stringify(value)` of a value that is never altered. */
export function rememberJsonText(value: object, text: string): void {
  knownTexts.set(value, text);
}

/** The read's body: `{path, default}`, the default's known text taken as it is. */
function readBody(path: string, defaultRecord: unknown): unknown {
  const body = { path, default: defaultRecord };
  const known = typeof defaultRecord === "object" && defaultRecord !== null ? knownTexts.get(defaultRecord) : undefined;
  return known === undefined ? body : new JsonBody(`{"path":${JSON.stringify(path)},"default":${known}}`, body);
}

/**
 * The file's JSON content as the bridge answered it (the default for a missing file). A reply
 * without its `data` member is no read of the file: it fails, so that no one writes over a file
 * whose content was never seen.
 */
export async function readStoredConfigFile(
  settings: PageSettings,
  path: string,
  defaultRecord: unknown = {},
): Promise<BridgeReply> {
  const reply = await bridgeRequest(settings, "/api/config/read", "POST", readBody(path, defaultRecord));
  if (!isRecord(reply.data) || !Object.hasOwn(reply.data, "data")) throw new Error(`配置文件读取结果无效：${path}`);
  return { data: reply.data.data, source: reply.source };
}

/** The file's JSON content (the bridge answers the default for a missing file); a reply without it gives the default. */
export async function readConfigFile(
  settings: PageSettings,
  path: string,
  defaultRecord: unknown = {},
): Promise<BridgeReply> {
  const reply = await bridgeRequest(settings, "/api/config/read", "POST", readBody(path, defaultRecord));
  const data = recordOf(reply.data).data;
  return { data: data === undefined ? defaultRecord : data, source: reply.source };
}

/**
 * The bridge's own reply to a write it made: `success` true (the preview backend answers `status`
 * "ok"). Anything else that came back as a success (an empty body, a page of something between the
 * launcher and the bridge) does not tell whether the file was written.
 */
export function isWrittenReply(reply: BridgeReply): boolean {
  const data = recordOf(reply.data);
  return reply.source === "mock" ? data.status === "ok" || data.success === true : data.success === true;
}

/** The failure of a write whose reply was not the bridge's own: it may or may not have landed. */
export function unknownWriteText(path: string): string {
  return `配置文件写入结果未知（不是桥接的成功回复）：${path}`;
}

/** Writes the file; fails unless the bridge itself answered that it wrote it. */
export async function writeConfigFile(settings: PageSettings, path: string, data: unknown): Promise<BridgeReply> {
  const reply = await bridgeRequest(settings, "/api/config/write", "POST", { path, data });
  if (!isWrittenReply(reply)) throw new Error(unknownWriteText(path));
  return reply;
}

export const writeAuthProfiles = (settings: PageSettings, data: unknown) =>
  writeConfigFile(settings, authProfilesPath, data);

export interface ModelProvider {
  baseUrl: string;
  apiKey: string;
  model: string;
}

/** The main provider of an auth-profiles document, or null without both base URL and key. */
export function primaryModelProviderOf(document: unknown): ModelProvider | null {
  const providers = recordOf(recordOf(recordOf(document).models).providers);
  const primary = recordOf(recordOf(document).models).primary;
  const ids = Object.keys(providers);
  const id = typeof primary === "string" && Object.hasOwn(providers, primary) ? primary : ids[0];
  const provider = recordOf(id === undefined ? undefined : providers[id]);
  const listed = (Array.isArray(provider.models) ? provider.models : [])
    .map((entry: unknown) => (typeof entry === "string" ? entry : recordOf(entry).id))
    .find((entry: unknown) => typeof entry === "string" && entry.trim() !== "");
  const baseUrl = firstText(provider.baseUrl, provider.url);
  const apiKey = textOr(provider.apiKey);
  const model = firstText(listed, provider.model);
  return baseUrl && apiKey ? { baseUrl, apiKey, model } : null;
}

export async function readPrimaryModelProvider(settings: PageSettings): Promise<ModelProvider | null> {
  const reply = await readConfigFile(settings, authProfilesPath, { models: { providers: {} } });
  return primaryModelProviderOf(reply.data);
}

export interface GatewayView {
  source: ReplySource;
  hasGateway: boolean;
  baseUrl: string;
  imageBaseUrl: string;
  videoBaseUrl: string;
  apiKeyMasked: string;
  imageApiKeyMasked: string;
  videoApiKeyMasked: string;
  defaultModel: string;
  imageModel: string;
  videoModel: string;
  mode: string;
}

export function gatewayView(profile: Partial<ModelProvider> | null, source: ReplySource): GatewayView {
  const baseUrl = textOr(profile?.baseUrl);
  const masked = maskSecret(profile?.apiKey);
  return {
    source,
    hasGateway: baseUrl !== "" && textOr(profile?.apiKey) !== "",
    baseUrl,
    imageBaseUrl: baseUrl,
    videoBaseUrl: baseUrl,
    apiKeyMasked: masked,
    imageApiKeyMasked: masked,
    videoApiKeyMasked: masked,
    defaultModel: "gpt-4o",
    imageModel: "gpt-image-2",
    videoModel: "happyhorse-1.0-t2v",
    mode: baseUrl ? "manual" : "unknown",
  };
}

export { detectVideoProvider } from "./videoProviders";

function originOf(address: string): string | null {
  try {
    const url = new URL(address);
    return url.protocol === "http:" || url.protocol === "https:" ? url.origin : null;
  } catch {
    return null;
  }
}

/** True when both addresses name the same scheme, host and port. */
export function sameOrigin(a: string, b: string): boolean {
  const left = originOf(a);
  return left !== null && left === originOf(b);
}

export interface StudioDefaults {
  source: ReplySource;
  gateway: GatewayView;
  imageDefaults: { baseUrl: string; apiKey: string; apiKeyMasked: string; model: string };
  videoDefaults: { apiBase: string; apiKey: string; apiKeyMasked: string; model: string; providerId: string };
  imageHistory: unknown[];
  videoHistory: unknown[];
}

export function studioDefaultsFrom(
  profileRecord: ModelProvider | null,
  img: AnyRecord,
  vid: AnyRecord,
  source: ReplySource,
): StudioDefaults {
  const profile: Partial<ModelProvider> = profileRecord ?? {};
  const imageBaseUrl = firstText(img.baseUrl, profile.baseUrl);
  // The main gateway's key goes to the image service only on the gateway's own host.
  const imageKey = firstText(
    img.apiKey,
    img.dashKey,
    sameOrigin(textOr(profile.baseUrl), imageBaseUrl) ? profile.apiKey : "",
  );
  const imageModel = textOr(img.model);
  const apiBase = firstText(vid.apiBase, profile.baseUrl);
  // A key of the image service or of the main gateway goes to the video service only on that same host.
  const videoKey = firstText(
    vid.apiKey,
    vid.dashKey,
    sameOrigin(imageBaseUrl, apiBase) ? firstText(img.apiKey, img.dashKey) : "",
    sameOrigin(textOr(profile.baseUrl), apiBase) ? profile.apiKey : "",
  );
  // The provider first, then its own default model for a configuration that names none.
  const providerId = detectVideoProvider(vid.providerId, firstText(vid.apiBase, vid.baseUrl, profile.baseUrl), vid.model);
  return {
    source,
    gateway: gatewayView(profile, source),
    imageDefaults: {
      baseUrl: imageBaseUrl,
      apiKey: imageKey,
      apiKeyMasked: maskSecret(imageKey),
      model: imageModel && imageModel !== "gpt-image-2" ? imageModel : "gpt-image-2",
    },
    videoDefaults: {
      apiBase,
      apiKey: videoKey,
      apiKeyMasked: maskSecret(videoKey),
      model: textOr(vid.model, defaultVideoModel(providerId)),
      providerId,
    },
    imageHistory: [],
    videoHistory: [],
  };
}

export async function fetchStudioDefaults(settings: PageSettings): Promise<StudioDefaults> {
  const [profile, img, vid] = await Promise.all([
    readPrimaryModelProvider(settings),
    readConfigFile(settings, "imgapi_config.json", {}),
    readConfigFile(settings, "videoapi_config.json", {}),
  ]);
  return studioDefaultsFrom(profile, recordOf(img.data), recordOf(vid.data), mergeReplySource(img.source, vid.source));
}

// ---------------------------------------------------------------------------------------------
// Templates and generation

export type GenerationKind = "image" | "video";

export interface GenerationTemplate {
  id: number;
  kind: GenerationKind;
  title: string;
  prompt: string;
  params: Record<string, string | number>;
  coverUrl: string;
  tags: string[];
  sort: number;
}

export const builtinGenerationTemplates: readonly GenerationTemplate[] = Object.freeze<GenerationTemplate[]>([
  {
    id: -1,
    kind: "image",
    title: "产品白底图",
    prompt: "一张高清产品摄影，纯白背景，柔和棚拍光，居中构图，电商主图风格，细节锐利",
    params: { size: "1024x1024" },
    coverUrl: "",
    tags: ["电商", "产品"],
    sort: 10,
  },
  {
    id: -2,
    kind: "image",
    title: "国风插画",
    prompt: "中国风工笔插画，青绿山水，留白，细腻线条，雅致配色，高分辨率",
    params: { size: "1024x1536" },
    coverUrl: "",
    tags: ["插画", "国风"],
    sort: 20,
  },
  {
    id: -3,
    kind: "video",
    title: "城市夜景延时",
    prompt: "繁华都市夜景，车流光轨，霓虹灯，延时摄影质感，电影级色调，运镜平稳",
    params: { mode: "t2v", resolution: "720P", ratio: "16:9", duration: 5 },
    coverUrl: "",
    tags: ["城市", "延时"],
    sort: 10,
  },
]);

/** The bridge's templates of that kind; the built-in ones when it offers none, is late or fails. */
export async function fetchTemplates(settings: PageSettings, kind: GenerationKind): Promise<GenerationTemplate[]> {
  const reply = await bridgeRequestOrDefault(settings, `/api/templates?kind=${kind}`, { templates: [] }, 4000);
  const templates = recordOf(reply.data).templates;
  if (Array.isArray(templates) && templates.length > 0) {
    return templates.filter((entry) => isRecord(entry) && entry.kind === kind) as GenerationTemplate[];
  }
  return builtinGenerationTemplates.filter((template) => template.kind === kind);
}

export interface ImageRequest {
  baseUrl: string;
  apiKey: string;
  prompt: string;
  size: string;
  count: number;
  editImagePath?: string;
  model: string;
}

export interface GeneratedFile {
  path: string;
  filename: string;
  size: number;
  mime: string;
}

export interface ImageGenerationResult {
  source: ReplySource;
  data: {
    prompt: string;
    size: string;
    count: number;
    previewUrls: string[];
    files: GeneratedFile[];
    source: ReplySource;
  };
}

function fileOf(entry: unknown, defaultMime: string): GeneratedFile {
  const file = recordOf(entry);
  return {
    path: firstText(file.path),
    filename: firstText(file.filename),
    size: toNumber(file.size, 0),
    mime: firstText(file.mime) || defaultMime,
  };
}

/** Starts the job (or, in preview mode, the direct call) and polls it; the source merges both. */
async function runJob(
  settings: PageSettings,
  start: BridgeReply,
  limitMs: number,
  onProgress?: JobProgress,
): Promise<BridgeReply> {
  const jobId = jobIdOf(start);
  if (!jobId) return start;
  const polled = await pollJob(settings, jobId, limitMs, onProgress);
  return { data: polled.data, source: mergeReplySource(start.source, polled.source) };
}

// A picture's media type as it goes into its data address: "image/" and one plain subtype.
const IMAGE_MEDIA_TYPE = /^image\/[a-z0-9][a-z0-9.+-]*$/;

/** The media type of the n-th picture of a result: its file's, else the result's, else PNG. */
export function imageMediaTypeOf(result: AnyRecord, index: number): string {
  const files: unknown[] = Array.isArray(result.files) ? result.files : [];
  for (const candidate of [recordOf(files[index]).mime, result.mime]) {
    const type = textOr(candidate).toLowerCase();
    if (type) return IMAGE_MEDIA_TYPE.test(type) ? type : "image/png";
  }
  return "image/png";
}

export async function generateImages(settings: PageSettings, request: ImageRequest): Promise<ImageGenerationResult> {
  const path = isPreview(settings) ? "/api/image/generate" : "/api/image/generate_job";
  const start = await bridgeRequest(settings, path, "POST", request);
  const outcome = await runJob(settings, start, 600_000);
  const result = recordOf(outcome.data);
  const images: unknown[] = Array.isArray(result.images) ? result.images : [];
  const files: unknown[] = Array.isArray(result.files) ? result.files : [];
  return {
    source: outcome.source,
    data: {
      prompt: request.prompt,
      size: request.size,
      count: toNumber(result.count, images.length || 1),
      previewUrls: images.map((image, index) => `data:${imageMediaTypeOf(result, index)};base64,${String(image)}`),
      files: files.map((file) => fileOf(file, "image/png")),
      source: outcome.source,
    },
  };
}

export interface VideoRequest {
  providerId: string;
  apiBase: string;
  model: string;
  dashKey: string;
  prompt: string;
  mode: string;
  resolution: string;
  duration: number;
  ratio: string;
  imagePath?: string;
}

export interface VideoGenerationResult {
  source: ReplySource;
  data: {
    prompt: string;
    mode: string;
    resolution: string;
    ratio: string;
    duration: number;
    previewUrl: string;
    mime: string;
    file?: GeneratedFile;
    source: ReplySource;
  };
}

export interface VideoJobStart {
  jobId: string;
  job: unknown;
  source: ReplySource;
}

export const startVideoJob = (settings: PageSettings, request: VideoRequest) =>
  bridgeRequest(settings, isPreview(settings) ? "/api/video/generate" : "/api/video/generate_job", "POST", request);

export function videoResultOf(reply: BridgeReply, request: VideoRequest): VideoGenerationResult {
  const result = recordOf(reply.data);
  const video = firstText(result.video);
  const mime = firstText(result.mime) || "video/mp4";
  const previewUrl = !video ? "" : video.startsWith("data:") ? video : `data:${mime};base64,${video}`;
  return {
    source: reply.source,
    data: {
      prompt: request.prompt,
      mode: request.mode,
      resolution: request.resolution,
      ratio: request.ratio,
      duration: request.duration,
      previewUrl,
      mime,
      ...(result.path ? { file: fileOf(result, mime) } : {}),
      source: reply.source,
    },
  };
}

export async function generateVideo(
  settings: PageSettings,
  request: VideoRequest,
  onProgress?: JobProgress,
  onJobStart?: (start: VideoJobStart) => void,
): Promise<VideoGenerationResult> {
  const start = await startVideoJob(settings, request);
  const jobId = jobIdOf(start);
  if (!jobId) return videoResultOf(start, request);
  onJobStart?.({ jobId, job: recordOf(start.data).job, source: start.source });
  const polled = await pollJob(settings, jobId, 1_200_000, onProgress);
  return videoResultOf({ data: polled.data, source: mergeReplySource(start.source, polled.source) }, request);
}

export async function resumeVideoJob(
  settings: PageSettings,
  jobId: string,
  request: VideoRequest,
  onProgress?: (job: JobRecord) => void,
  limitMs = 1_200_000,
): Promise<VideoGenerationResult> {
  return videoResultOf(await pollJob(settings, jobId, limitMs, onProgress), request);
}

// ---------------------------------------------------------------------------------------------
// Skills

export interface SkillView {
  id: string;
  name: string;
  version: string;
  description: string;
  category: string;
  runtime: string;
  icon: string;
  installed: boolean;
  enabled: boolean;
  writable: boolean;
  hasReadme: boolean;
  path: string;
  source: string;
  sourceLabel: string;
}

export interface SkillsView {
  source: ReplySource;
  skills: SkillView[];
  directories: { key: string; label: string; path: string; writable: boolean }[];
  sites: { name: string; url: string }[];
  statePath: string;
}

export function skillsViewOf(reply: BridgeReply): SkillsView {
  const data = recordOf(reply.data);
  return {
    source: reply.source,
    skills: recordsOf(data.skills).map((skill) => ({
      id: firstText(skill.id),
      name: firstText(skill.name, skill.id),
      version: firstText(skill.version) || "0.0.0",
      description: firstText(skill.description),
      category: firstText(skill.category) || "general",
      runtime: firstText(skill.runtime) || "node",
      icon: firstText(skill.icon) || "SK",
      installed: Boolean(skill.installed),
      enabled: Boolean(skill.enabled),
      writable: Boolean(skill.writable),
      hasReadme: Boolean(skill.hasReadme),
      path: firstText(skill.path),
      source: firstText(skill.source) || "vantorix",
      sourceLabel: firstText(skill.sourceLabel) || "Vantorix",
    })),
    directories: recordsOf(data.directories).map((dir) => ({
      key: firstText(dir.key),
      label: firstText(dir.label, dir.key),
      path: firstText(dir.path),
      writable: Boolean(dir.writable),
    })),
    sites: recordsOf(data.sites).map((site) => ({ name: firstText(site.name), url: firstText(site.url) })),
    statePath: firstText(data.statePath),
  };
}

export const listSkills = async (settings: PageSettings) => skillsViewOf(await bridgeRequest(settings, "/api/skills/list"));
export const setSkillEnabled = (settings: PageSettings, id: string, enabled: boolean) =>
  bridgeRequest(settings, "/api/skills/enable", "POST", { id, enabled });
export const installSkillZip = (settings: PageSettings, filename: string, data: unknown) =>
  bridgeRequest(settings, "/api/skills/install_zip", "POST", { filename, data });
export const uninstallSkill = (settings: PageSettings, id: string) =>
  bridgeRequest(settings, "/api/skills/uninstall", "POST", { id });
export const readSkillReadme = (settings: PageSettings, id: string) =>
  bridgeRequest(settings, "/api/skills/readme", "POST", { id });

// ---------------------------------------------------------------------------------------------
// Diagnostics

export interface DiagnosticCheck {
  id: string;
  label: string;
  status: string;
  message: string;
  detail: string;
  repairable: boolean;
}

export interface DiagnosticsSummary {
  status: string;
  ok: number;
  warnings: number;
  failed: number;
  total: number;
  [key: string]: unknown;
}

export interface DiagnosticsView {
  source: ReplySource;
  basePath: string;
  serviceRunning: boolean;
  servicePid: number | string | null;
  startupState: string;
  startupElapsedSec: number;
  startupTimeoutSec: number;
  startupError: string;
  startupDurationMs: number | null;
  startupStage: string;
  startupSnapshotPath: string;
  summary: DiagnosticsSummary;
  checks: DiagnosticCheck[];
  reliability?: unknown;
  repairAvailable: boolean;
}

/** Reads each member from the reply, else from its `report` member. */
export function diagnosticsViewOf(data: unknown, source: ReplySource): DiagnosticsView {
  const reply = recordOf(data);
  const report = recordOf(reply.report);
  const pick = (key: string): any => (reply[key] !== undefined ? reply[key] : report[key]);
  const summary = pick("summary");
  const repairAvailable = pick("repairAvailable");
  const reliability = pick("reliability");
  return {
    source,
    basePath: textOr(pick("basePath")),
    serviceRunning: Boolean(pick("serviceRunning")),
    servicePid: orNull(pick("servicePid")),
    startupState: textOr(pick("startupState"), "idle"),
    startupElapsedSec: toNumber(pick("startupElapsedSec"), 0),
    startupTimeoutSec: toNumber(pick("startupTimeoutSec"), 420),
    startupError: shownText(textOr(pick("startupError"))),
    startupDurationMs: orNull(pick("startupDurationMs")),
    startupStage: textOr(pick("startupStage")),
    startupSnapshotPath: textOr(pick("startupSnapshotPath")),
    summary: isRecord(summary)
      ? (summary as DiagnosticsSummary)
      : { status: "warn", ok: 0, warnings: 0, failed: 0, total: 0 },
    checks: recordsOf(pick("checks")).map((check) => ({
      id: textOr(check.id),
      label: shownText(textOr(check.label)),
      status: textOr(check.status, "warn"),
      message: shownText(textOr(check.message)),
      detail: shownText(textOr(check.detail)),
      repairable: Boolean(check.repairable),
    })),
    ...(reliability !== undefined ? { reliability } : {}),
    repairAvailable: repairAvailable === undefined ? true : Boolean(repairAvailable),
  };
}

export async function runDiagnostics(settings: PageSettings): Promise<DiagnosticsView> {
  const path = isPreview(settings) ? "/api/diagnostics/run" : "/api/diagnostics/run_job";
  const outcome = await runJob(settings, await bridgeRequest(settings, path, "POST", {}), 180_000);
  return diagnosticsViewOf(outcome.data, outcome.source);
}

export async function repairDiagnostics(settings: PageSettings): Promise<BridgeReply> {
  const path = isPreview(settings) ? "/api/diagnostics/repair" : "/api/diagnostics/repair_job";
  return runJob(settings, await bridgeRequest(settings, path, "POST", {}), 300_000);
}

export const exportDiagnostics = (settings: PageSettings) =>
  bridgeRequest(settings, "/api/diagnostics/export", "POST", {});

// ---------------------------------------------------------------------------------------------
// Desktop agent

export interface DesktopAgentStatus {
  source: ReplySource;
  configured: boolean;
  present: boolean;
  running: boolean;
  apiReady: boolean;
  pid: number | string | null;
  health: AnyRecord | null;
  command: string[];
  config: AnyRecord;
}

export function desktopAgentStatusOf(reply: BridgeReply): DesktopAgentStatus {
  const data = recordOf(reply.data);
  return {
    source: reply.source,
    configured: Boolean(data.configured),
    present: Boolean(data.present),
    running: Boolean(data.running),
    apiReady: Boolean(data.apiReady),
    pid: orNull(data.pid),
    health: isRecord(data.health) ? data.health : null,
    command: Array.isArray(data.command) ? data.command.map((part: unknown) => String(part)) : [],
    config: recordOf(data.config),
  };
}

export const fetchDesktopAgentStatus = async (settings: PageSettings) =>
  desktopAgentStatusOf(await bridgeRequest(settings, "/api/desktop-agent/status"));
/** The configuration as the status reply holds it, unchanged (whatever it is, if anything). */
export const readDesktopAgentConfig = async (settings: PageSettings): Promise<unknown> => {
  const reply = await bridgeRequest(settings, "/api/desktop-agent/status");
  return isRecord(reply.data) ? reply.data.config : undefined;
};
export const startDesktopAgent = (settings: PageSettings) =>
  bridgeRequest(settings, "/api/desktop-agent/start", "POST", {});
export const stopDesktopAgent = (settings: PageSettings) =>
  bridgeRequest(settings, "/api/desktop-agent/stop", "POST", {});
export const saveDesktopAgentConfig = (settings: PageSettings, record: unknown) =>
  bridgeRequest(settings, "/api/desktop-agent/config", "POST", record);

export const desktopAgentLayerId = "dravex-desktop";

export async function installDesktopAgent(settings: PageSettings): Promise<BridgeReply> {
  const preview = isPreview(settings);
  if (!preview) await requestLayerInstall(desktopAgentLayerId);
  return { data: { installed: true, layerId: desktopAgentLayerId }, source: preview ? "mock" : "live" };
}

// ---------------------------------------------------------------------------------------------
// Launcher commands (they do not look at the transport mode)

export interface UpdateCheckReply {
  available: boolean;
  current: string;
  latest: string;
  url: string;
  sha256: string;
  notes: string;
  configured: boolean;
}

const desktopOnlyUpdate = "仅桌面版支持启动器自更新";
const desktopOnlyInstall = "仅桌面版支持组件安装";

export async function queryLauncherUpdate(): Promise<UpdateCheckReply> {
  if (!isInsideShell()) {
    return { available: false, current: "", latest: "", url: "", sha256: "", notes: desktopOnlyUpdate, configured: false };
  }
  return (await loadShellInvoke())<UpdateCheckReply>("check_launcher_update");
}

export async function startLauncherUpdate(url: string, sha256: string): Promise<void> {
  if (!isInsideShell()) throw new Error(desktopOnlyUpdate);
  await (await loadShellInvoke())("apply_launcher_update", { url, sha256 });
}

export async function requestLayerInstall(layerId: string): Promise<void> {
  if (!isInsideShell()) throw new Error(desktopOnlyInstall);
  await (await loadShellInvoke())("install_distribution_layer", { layerId });
}

// ---------------------------------------------------------------------------------------------
// Environment overview (no call)

export interface EnvironmentEntry {
  key: string;
  value: string;
  note: string;
}

export interface EnvironmentOverview {
  source: ReplySource;
  bridgeBaseUrl: string;
  bridgeTokenMasked: string;
  transportMode: string;
  proxyTarget: string;
  env: EnvironmentEntry[];
  configPaths: { key: string; path: string; writable: boolean }[];
  themeName: string;
}

export const configPaths: readonly { key: string; path: string; writable: boolean }[] = Object.freeze(
  [
    ["authProfiles", authProfilesPath],
    ["imageConfig", "imgapi_config.json"],
    ["videoConfig", "videoapi_config.json"],
    ["phoneAgent", "data/.vantorix/launcher/phone-agent.json"],
    ["phoneAgents", "data/.vantorix/launcher/phone-agents.json"],
    ["platformIntegrations", "data/.vantorix/launcher/platform-integrations.json"],
    ["publish", "data/.vantorix/launcher/publish.json"],
    ["vantorix", "data/.vantorix/vantorix.json"],
  ].map(([key, path]) => ({ key, path, writable: true })),
);

// Plain build variables are read one by one, so that only they are compiled into the page.
// Of the secret ones the build passes only which are set (see vite.config.ts), never a value.
// Read on demand: a bundle made without the page's build tool has no `import.meta.env`.
function buildValues(): Record<string, string | undefined> {
  try {
    return {
      VITE_VANTORIX_API_BASE_URL: import.meta.env.VITE_VANTORIX_API_BASE_URL,
      VITE_VANTORIX_PROXY_TARGET: import.meta.env.VITE_VANTORIX_PROXY_TARGET,
      VITE_VANTORIX_PHONE_BASE_URL: import.meta.env.VITE_VANTORIX_PHONE_BASE_URL,
      VITE_VANTORIX_IMAGE_BASE_URL: import.meta.env.VITE_VANTORIX_IMAGE_BASE_URL,
      VITE_VANTORIX_IMAGE_MODEL: import.meta.env.VITE_VANTORIX_IMAGE_MODEL,
      VITE_VANTORIX_VIDEO_BASE_URL: import.meta.env.VITE_VANTORIX_VIDEO_BASE_URL,
      VITE_VANTORIX_VIDEO_MODEL: import.meta.env.VITE_VANTORIX_VIDEO_MODEL,
    };
  } catch {
    return {};
  }
}

declare const __VANTORIX_SECRET_ENV_SET__: string[] | undefined;

function secretsSetAtBuild(): ReadonlySet<string> {
  return new Set(typeof __VANTORIX_SECRET_ENV_SET__ === "undefined" ? [] : __VANTORIX_SECRET_ENV_SET__);
}

const buildVariables = [
  "API_BASE_URL",
  "PROXY_TARGET",
  "BRIDGE_TOKEN",
  "PHONE_BASE_URL",
  "PHONE_TOKEN",
  "IMAGE_BASE_URL",
  "IMAGE_API_KEY",
  "IMAGE_MODEL",
  "VIDEO_BASE_URL",
  "VIDEO_API_KEY",
  "VIDEO_MODEL",
].map((name) => `VITE_VANTORIX_${name}`);

const runtimeVariables = [
  "VANTORIX_BRIDGE_REQUIRE_FASTAPI",
  "VANTORIX_STARTUP_TIMEOUT_SEC",
  "VANTORIX_STARTUP_DEEP_CLEAN",
  "VANTORIX_STARTUP_STORAGE_WRITE_TEST",
  "VANTORIX_PHONE_ALBUM",
  "VANTORIX_DESKTOP_AGENT_DIR",
  "VANTORIX_IMAGE_BASE_URL",
  "VANTORIX_IMAGE_API_KEY",
  "VANTORIX_IMAGE_MODEL",
  "VANTORIX_VIDEO_BASE_URL",
  "VANTORIX_VIDEO_API_KEY",
  "VANTORIX_VIDEO_MODEL",
];

const isSecretName = (name: string) => name.includes("TOKEN") || name.includes("KEY");

/** The shown value of a variable: set or unset for secrets, else its trimmed value or "未设置". */
export function environmentValue(name: string, values: Record<string, string | undefined>, secretsSet: ReadonlySet<string>): string {
  if (isSecretName(name)) return secretsSet.has(name) ? "已配置" : "未配置";
  return shownText(textOr(values[name], "未设置"));
}

function environmentNote(name: string, runtime: boolean): string {
  if (runtime) return "运行时环境";
  if (name === "VITE_VANTORIX_PROXY_TARGET") return "Vite 开发代理";
  if (name === "VITE_VANTORIX_API_BASE_URL") return "桥接地址";
  return "服务端环境";
}

export function environmentEntries(
  values: Record<string, string | undefined> = buildValues(),
  secretsSet: ReadonlySet<string> = secretsSetAtBuild(),
): EnvironmentEntry[] {
  return [
    ...buildVariables.map((key) => ({ key, value: environmentValue(key, values, secretsSet), note: environmentNote(key, false) })),
    ...runtimeVariables.map((key) => ({ key, value: environmentValue(key, values, secretsSet), note: environmentNote(key, true) })),
  ];
}

export function describeEnvironment(settings: PageSettings): EnvironmentOverview {
  const base = resolveBridgeBaseUrl(settings.bridgeBaseUrl);
  return {
    source: base ? "mixed" : "mock",
    bridgeBaseUrl: base || "/api",
    bridgeTokenMasked: maskSecret(settings.bridgeToken),
    transportMode: settings.transportMode,
    proxyTarget: "",
    env: environmentEntries(),
    configPaths: configPaths.map((entry) => ({ ...entry })),
    themeName: "星航玻璃",
  };
}
