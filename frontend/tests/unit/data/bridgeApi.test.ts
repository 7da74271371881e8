import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell as fake } from "../support/fakeShell";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);
const previewBackend = vi.hoisted(() => vi.fn<(path: string, method?: string, body?: unknown) => Promise<unknown>>());
vi.mock("../../../data/previewBackend", () => ({
  mockBridgeRequest: (path: string, method?: string, body?: unknown) => previewBackend(path, method, body),
}));

import * as api from "../../../data/bridgeApi";
import { defaultSettings, type PageSettings } from "../../../data/store";

const live: PageSettings = { ...defaultSettings };
const preview: PageSettings = { ...defaultSettings, transportMode: "mock" };

type Handler = (body: any) => unknown;

/** A fake bridge behind proxy_request: "METHOD path" -> reply (or a function of the body). */
function bridge(routes: Record<string, unknown>) {
  const calls: { method: string; path: string; body: unknown }[] = [];
  fake.invoke.mockImplementation(async (command, args) => {
    if (command !== "proxy_request") throw `command ${command} not found`;
    const method = String(args?.method);
    const path = String(args?.path);
    const body = args?.body == null ? undefined : JSON.parse(String(args.body));
    calls.push({ method, path, body });
    const route = routes[`${method} ${path}`];
    if (route === undefined) throw "[404] {}";
    const reply = typeof route === "function" ? await (route as Handler)(body) : route;
    return JSON.stringify(reply);
  });
  return calls;
}

/** The preview backend answering by path. */
function previewAnswers(routes: Record<string, unknown>) {
  previewBackend.mockImplementation(async (path) => {
    if (!(path in routes)) throw new Error(`no preview for ${path}`);
    return routes[path];
  });
}

beforeEach(() => {
  fake.inside = true;
  fake.invoke.mockReset();
  previewBackend.mockReset();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("plain operations", () => {
  const request = {
    providerId: "dashscope",
    apiBase: "",
    model: "m",
    dashKey: "",
    prompt: "p",
    mode: "t2v",
    resolution: "720P",
    duration: 5,
    ratio: "16:9",
  };
  it.each<[string, (s: PageSettings) => Promise<unknown>, string, string, unknown]>([
    ["startCoreService", (s) => api.startCoreService(s), "POST", "/api/process/start", {}],
    ["stopCoreService", (s) => api.stopCoreService(s), "POST", "/api/process/stop", {}],
    ["clearServiceLog", (s) => api.clearServiceLog(s), "POST", "/api/log/clear", {}],
    ["checkCoreUpdate", (s) => api.checkCoreUpdate(s), "GET", "/api/update/check", undefined],
    ["applyCoreUpdate", (s) => api.applyCoreUpdate(s), "POST", "/api/update/do", {}],
    ["writeConfigFile", (s) => api.writeConfigFile(s, "imgapi_config.json", { a: 1 }), "POST", "/api/config/write", { path: "imgapi_config.json", data: { a: 1 } }],
    ["writeAuthProfiles", (s) => api.writeAuthProfiles(s, { models: {} }), "POST", "/api/config/write", { path: "data/.vantorix/agents/main/agent/auth-profiles.json", data: { models: {} } }],
    ["setSkillEnabled", (s) => api.setSkillEnabled(s, "sk", false), "POST", "/api/skills/enable", { id: "sk", enabled: false }],
    ["installSkillZip", (s) => api.installSkillZip(s, "a.zip", "UEsD"), "POST", "/api/skills/install_zip", { filename: "a.zip", data: "UEsD" }],
    ["uninstallSkill", (s) => api.uninstallSkill(s, "sk"), "POST", "/api/skills/uninstall", { id: "sk" }],
    ["readSkillReadme", (s) => api.readSkillReadme(s, "sk"), "POST", "/api/skills/readme", { id: "sk" }],
    ["exportDiagnostics", (s) => api.exportDiagnostics(s), "POST", "/api/diagnostics/export", {}],
    ["startDesktopAgent", (s) => api.startDesktopAgent(s), "POST", "/api/desktop-agent/start", {}],
    ["stopDesktopAgent", (s) => api.stopDesktopAgent(s), "POST", "/api/desktop-agent/stop", {}],
    ["saveDesktopAgentConfig", (s) => api.saveDesktopAgentConfig(s, { provider: "x" }), "POST", "/api/desktop-agent/config", { provider: "x" }],
    ["startVideoJob", (s) => api.startVideoJob(s, request), "POST", "/api/video/generate_job", request],
  ])("%s sends %s %s with its body and answers the reply unchanged", async (_name, operation, method, path, body) => {
    const calls = bridge({ [`${method} ${path}`]: { ok: true, success: true, extra: [1] } });
    await expect(operation(live)).resolves.toEqual({ data: { ok: true, success: true, extra: [1] }, source: "live" });
    expect(calls).toEqual([{ method, path, body }]);
  });

  it("startVideoJob goes to the direct generation path in preview mode", async () => {
    previewAnswers({ "/api/video/generate": { video: "" } });
    await api.startVideoJob(preview, request);
    expect(previewBackend).toHaveBeenCalledWith("/api/video/generate", "POST", request);
  });
});

describe("core service status", () => {
  it.each([
    ["a\nb", ["a", "b"]],
    ["  a  \r\n\r\n\n  b\r\n", ["a", "b"]],
    [Array.from({ length: 12 }, (_, i) => `line ${i + 1}`).join("\n"), Array.from({ length: 10 }, (_, i) => `line ${i + 3}`)],
    ["", []],
    [undefined, []],
    [42, []],
  ])("lastLogLines of %j", (text, lines) => {
    expect(api.lastLogLines(text)).toEqual(lines);
  });

  it("fetchServiceStatus gives defaults for empty replies", async () => {
    bridge({ "GET /api/process/status": {}, [`GET ${api.logTailPath}`]: {}, "GET /api/system/info": {} });
    expect(await api.fetchServiceStatus(live)).toEqual({
      source: "live",
      running: false,
      pid: null,
      startupState: "idle",
      startupElapsedSec: 0,
      startupTimeoutSec: 420,
      startupStage: "idle",
      startupError: "",
      portReady: false,
      processAlive: false,
      statusLabel: "idle",
      logTail: [],
      update: { current: "", latest: "", hasUpdate: false },
      system: { nodePath: "", basePath: "", version: "" },
      gatewayState: "idle",
    });
  });

  it("fetchServiceStatus maps the three replies", async () => {
    bridge({
      "GET /api/process/status": {
        running: 1,
        pid: 4242,
        startupState: " ready ",
        startupElapsedSec: "12",
        startupStage: "port",
        startupError: "",
        portReady: true,
        processAlive: "yes",
      },
      [`GET ${api.logTailPath}`]: { log: "one\n\ntwo\n" },
      "GET /api/system/info": { node_path: "/n/node", base_path: "/base", vantorix_version: "2.1.0" },
    });
    const status = await api.fetchServiceStatus(live);
    expect(status).toMatchObject({
      running: true,
      pid: 4242,
      startupState: "ready",
      startupElapsedSec: 12,
      startupTimeoutSec: 420,
      startupStage: "port",
      portReady: true,
      processAlive: true,
      statusLabel: "ready",
      logTail: ["one", "two"],
      update: { current: "2.1.0", latest: "", hasUpdate: false },
      system: { nodePath: "/n/node", basePath: "/base", version: "2.1.0" },
      gatewayState: "running",
    });
  });

  it.each([
    [{ status: "starting", startupState: "booting", running: true }, "starting"],
    [{ startupState: "booting" }, "booting"],
    [{ running: true }, "running"],
    [{ status: 5 }, "idle"],
    [{ status: "", running: false }, "idle"],
  ])("the status label of %j is %j", (reply, label) => {
    const status = api.buildServiceStatus(reply, {
      source: "live",
      logTail: [],
      system: { nodePath: "", basePath: "", version: "" },
      update: { current: "", latest: "", hasUpdate: false },
      gatewayState: "idle",
    });
    expect(status.statusLabel).toBe(label);
  });

  it("fails as a whole when one of the three reads fails", async () => {
    bridge({ "GET /api/process/status": {}, "GET /api/system/info": {} });
    await expect(api.fetchServiceStatus(live)).rejects.toBe("[404] {}");
  });
});

describe("configuration and the model gateway", () => {
  it("readConfigFile posts the path and default and answers the reply's data", async () => {
    const calls = bridge({ "POST /api/config/read": { data: { a: 1 } } });
    expect(await api.readConfigFile(live, "imgapi_config.json", { d: 1 })).toEqual({ data: { a: 1 }, source: "live" });
    expect(calls[0].body).toEqual({ path: "imgapi_config.json", default: { d: 1 } });
  });

  it("a read sends a default whose text is known as that text, serialising it no more; the preview gets the value", async () => {
    const fallback = { entries: [{ id: "a", title: "第一项" }] };
    const text = JSON.stringify(fallback);
    api.rememberJsonText(fallback, text);
    const raw: unknown[] = [];
    fake.invoke.mockImplementation(async (_command, args) => {
      raw.push(args?.body);
      return JSON.stringify({ data: { a: 1 } });
    });
    const stringify = vi.spyOn(JSON, "stringify");
    try {
      expect(await api.readStoredConfigFile(live, "auto.json", fallback)).toEqual({ data: { a: 1 }, source: "live" });
      // Neither the default nor a body holding it was serialised.
      expect(stringify.mock.calls.some(([value]) => value === fallback || (value as { default?: unknown })?.default === fallback)).toBe(false);
    } finally {
      stringify.mockRestore();
    }
    expect(raw).toEqual([JSON.stringify({ path: "auto.json", default: fallback })]);
    previewAnswers({ "/api/config/read": { data: { b: 2 } } });
    expect(await api.readStoredConfigFile(preview, "auto.json", fallback)).toEqual({ data: { b: 2 }, source: "mock" });
    expect(previewBackend).toHaveBeenLastCalledWith("/api/config/read", "POST", { path: "auto.json", default: fallback });
  });

  it.each<[string, unknown]>([
    ["a page of something in between", "<html><body>Gateway login</body></html>"],
    ["an empty object", {}],
    ["success as text", { success: "true" }],
    ["the preview's word from a live bridge", { status: "ok" }],
  ])("a write answered with %s is no landed write: its outcome is unknown", async (_case, reply) => {
    bridge({ "POST /api/config/write": reply });
    await expect(api.writeConfigFile(live, "imgapi_config.json", { a: 1 })).rejects.toThrow(api.unknownWriteText("imgapi_config.json"));
  });

  it("the preview backend's own reply to a write is a landed write", async () => {
    previewAnswers({ "/api/config/write": { status: "ok" } });
    await expect(api.writeConfigFile(preview, "imgapi_config.json", { a: 1 })).resolves.toEqual({ data: { status: "ok" }, source: "mock" });
  });

  const provider = (record: object) => ({ models: { providers: { p1: record } } });
  it.each<[string, unknown, unknown]>([
    ["a full provider", provider({ baseUrl: " https://gw.test/v1 ", apiKey: " k1 ", model: "m" }), { baseUrl: "https://gw.test/v1", apiKey: "k1", model: "m" }],
    ["a missing primary: the first provider", { models: { primary: "nope", providers: { a: { url: "https://a.test", apiKey: "ka" }, b: { baseUrl: "https://b.test", apiKey: "kb" } } } }, { baseUrl: "https://a.test", apiKey: "ka", model: "" }],
    ["an existing primary", { models: { primary: "b", providers: { a: { url: "https://a.test", apiKey: "ka" }, b: { baseUrl: "https://b.test", apiKey: "kb" } } } }, { baseUrl: "https://b.test", apiKey: "kb", model: "" }],
    ["a model list opening with a record", provider({ baseUrl: "https://gw.test", apiKey: "k", models: ["", { id: "gpt-x" }, "later"], model: "m" }), { baseUrl: "https://gw.test", apiKey: "k", model: "gpt-x" }],
    ["no apiKey", provider({ baseUrl: "https://gw.test" }), null],
    ["no base URL", provider({ apiKey: "k" }), null],
    ["no providers", { models: { providers: [] } }, null],
    ["nothing readable", "text", null],
  ])("the main provider of %s", (_case, document, expected) => {
    expect(api.primaryModelProviderOf(document)).toEqual(expected);
  });

  it("readPrimaryModelProvider reads the auth profiles with their default", async () => {
    const calls = bridge({ "POST /api/config/read": { data: provider({ baseUrl: "https://gw.test", apiKey: "k" }) } });
    expect(await api.readPrimaryModelProvider(live)).toEqual({ baseUrl: "https://gw.test", apiKey: "k", model: "" });
    expect(calls[0].body).toEqual({
      path: "data/.vantorix/agents/main/agent/auth-profiles.json",
      default: { models: { providers: {} } },
    });
  });

  it.each([
    [null, false, "", "未配置", "unknown"],
    [{ baseUrl: "", apiKey: "sk-123456" }, false, "", "***", "unknown"],
    [{ baseUrl: "https://gw.test", apiKey: "" }, false, "https://gw.test", "未配置", "manual"],
    [{ baseUrl: " https://gw.test ", apiKey: "sk-123456" }, true, "https://gw.test", "***", "manual"],
  ])("the gateway view of %j", (profile, hasGateway, baseUrl, masked, mode) => {
    const view = api.gatewayView(profile, "live");
    expect(view).toMatchObject({ source: "live", hasGateway, baseUrl, apiKeyMasked: masked, mode });
    // The image and video services go through the gateway, with its key.
    expect([view.imageBaseUrl, view.videoBaseUrl, view.imageApiKeyMasked, view.videoApiKeyMasked]).toEqual([
      baseUrl,
      baseUrl,
      masked,
      masked,
    ]);
  });

  function studio(files: Record<string, unknown>) {
    bridge({ "POST /api/config/read": (body: { path: string; default: unknown }) => ({ data: files[body.path] ?? body.default }) });
    return api.fetchStudioDefaults(live);
  }
  const profiles = (baseUrl: string, apiKey: string) => provider({ baseUrl, apiKey });
  const authPath = "data/.vantorix/agents/main/agent/auth-profiles.json";

  it.each([
    [{ model: "gpt-image-2" }, "gpt-image-2"],
    [{ model: "  " }, "gpt-image-2"],
    [{}, "gpt-image-2"],
    [{ model: " flux-1 " }, "flux-1"],
  ])("the image model of %j is %j", async (img, model) => {
    expect((await studio({ "imgapi_config.json": img })).imageDefaults.model).toBe(model);
  });

  it("takes the image key from apiKey, then dashKey, then the gateway", async () => {
    const defaults = await studio({
      [authPath]: profiles("https://gw.test", "gw-key-1"),
      "imgapi_config.json": { dashKey: "dash-key-9" },
    });
    expect(defaults.imageDefaults).toEqual({
      baseUrl: "https://gw.test",
      apiKey: "dash-key-9",
      apiKeyMasked: "***",
      model: "gpt-image-2",
    });
    expect(defaults.gateway.hasGateway).toBe(true);
    expect(defaults.source).toBe("live");
  });

  // A key goes to the video service only when it belongs to the same host.
  it.each([
    ["the video service's own key", { apiBase: "https://video.test", apiKey: "vk" }, {}, "vk"],
    ["the video dashKey", { apiBase: "https://video.test", dashKey: "vd" }, {}, "vd"],
    ["the image dashKey on the same host", { apiBase: "https://img.test/video" }, { baseUrl: "https://img.test/v1", dashKey: "idk" }, "idk"],
    ["no image key for another host", { apiBase: "https://video.test" }, { baseUrl: "https://img.test", apiKey: "ik" }, ""],
    ["no image key on another port", { apiBase: "https://img.test:8443" }, { baseUrl: "https://img.test", apiKey: "ik" }, ""],
    ["the gateway key when the video runs through the gateway", {}, {}, "gw-key"],
    ["no gateway key for another host", { apiBase: "https://video.test" }, {}, ""],
  ])("video key: %s", async (_case, vid, img, key) => {
    const defaults = await studio({
      [authPath]: profiles("https://gw.test", "gw-key"),
      "imgapi_config.json": img,
      "videoapi_config.json": vid,
    });
    expect(defaults.videoDefaults.apiKey).toBe(key);
  });

  // Likewise the gateway's key goes to the image service only on the gateway's host.
  it.each([
    ["the gateway key when the image runs through the gateway", {}, "gw-key"],
    ["the gateway key for another path on the gateway's host", { baseUrl: "https://gw.test/images" }, "gw-key"],
    ["no gateway key for another host", { baseUrl: "https://img.test" }, ""],
    ["the image service's own key on another host", { baseUrl: "https://img.test", apiKey: "ik" }, "ik"],
  ])("image key: %s", async (_case, img, key) => {
    const defaults = await studio({ [authPath]: profiles("https://gw.test", "gw-key"), "imgapi_config.json": img });
    expect(defaults.imageDefaults.apiKey).toBe(key);
  });

  // The default model follows the provider the configuration turns out to be.
  it.each([
    ["agnes by id", { providerId: "agnes" }, "agnes", "agnes-video-v2.0"],
    ["agnes by address", { apiBase: "https://api.agnes-ai.com/v1" }, "agnes", "agnes-video-v2.0"],
    ["seedance by id", { providerId: "seedance" }, "seedance", "doubao-seedance-2-0-pro-260215"],
    ["nothing said", {}, "dashscope", "happyhorse-1.0-t2v"],
    ["an unknown provider", { providerId: "acme" }, "acme", "happyhorse-1.0-t2v"],
    ["custom", { providerId: "custom" }, "custom", ""],
    ["a model of its own", { providerId: "agnes", model: "agnes-video-v3" }, "agnes", "agnes-video-v3"],
  ])("video defaults of %s", async (_case, vid, provider, model) => {
    const defaults = await studio({ [authPath]: profiles("https://gw.test", "gw-key"), "videoapi_config.json": vid });
    expect(defaults.videoDefaults).toMatchObject({ providerId: provider, model });
  });

  it("gives the video defaults their base, model and provider", async () => {
    const defaults = await studio({
      [authPath]: profiles("https://gw.test", "gw-key"),
      "videoapi_config.json": { model: " seedance-pro " },
    });
    expect(defaults.videoDefaults).toEqual({
      apiBase: "https://gw.test",
      apiKey: "gw-key",
      apiKeyMasked: "***",
      model: "seedance-pro",
      providerId: "seedance",
    });
  });

  it.each([
    ["AGNES", "", "", "agnes"],
    ["", "https://api.agnes-ai.com/v1", "", "agnes"],
    ["", "", "agnes-video-v2.0", "agnes"],
    ["seedance", "", "", "seedance"],
    ["", "https://ark.cn-beijing.volces.com/api/v3", "", "seedance"],
    ["custom", "", "seedance-1", "seedance"],
    ["custom", "", "m", "custom"],
    [" Kling ", "", "", "kling"],
    ["", "", "happyhorse-1.0-t2v", "dashscope"],
  ])("detectVideoProvider(%j, %j, %j) is %j", (id, base, model, provider) => {
    expect(api.detectVideoProvider(id, base, model)).toBe(provider);
  });

  it("fails as a whole when one configuration read fails", async () => {
    bridge({});
    await expect(api.fetchStudioDefaults(live)).rejects.toBe("[404] {}");
  });
});

describe("templates", () => {
  const video = api.builtinGenerationTemplates.filter((template) => template.kind === "video");
  const image = api.builtinGenerationTemplates.filter((template) => template.kind === "image");

  it("holds the built-in set", () => {
    expect(api.builtinGenerationTemplates.map((t) => [t.id, t.kind, t.title, t.params, t.tags, t.sort, t.coverUrl])).toEqual([
      [-1, "image", "产品白底图", { size: "1024x1024" }, ["电商", "产品"], 10, ""],
      [-2, "image", "国风插画", { size: "1024x1536" }, ["插画", "国风"], 20, ""],
      [-3, "video", "城市夜景延时", { mode: "t2v", resolution: "720P", ratio: "16:9", duration: 5 }, ["城市", "延时"], 10, ""],
    ]);
  });

  it.each<[string, unknown, readonly unknown[]]>([
    ["an empty list", { templates: [] }, video],
    ["no list", { other: 1 }, video],
    ["only image templates", { templates: [{ id: 1, kind: "image" }] }, []],
    ["mixed templates", { templates: [{ id: 1, kind: "image" }, { id: 2, kind: "video" }, "junk"] }, [{ id: 2, kind: "video" }]],
  ])("video templates for %s", async (_case, reply, expected) => {
    const calls = bridge({ "GET /api/templates?kind=video": reply });
    expect(await api.fetchTemplates(live, "video")).toEqual(expected);
    expect(calls[0].path).toBe("/api/templates?kind=video");
  });

  it("gives the built-ins when the bridge fails", async () => {
    bridge({});
    expect(await api.fetchTemplates(live, "image")).toEqual(image);
  });

  it("gives the built-ins when the bridge answers after 4000 ms", async () => {
    vi.useFakeTimers();
    fake.invoke.mockImplementation(
      () => new Promise((resolve) => setTimeout(() => resolve('{"templates":[{"id":9,"kind":"video"}]}'), 4100)),
    );
    const templates = api.fetchTemplates(live, "video");
    await vi.advanceTimersByTimeAsync(4000);
    expect(await templates).toEqual(video);
  });
});

describe("generation", () => {
  const imageRequest = { baseUrl: "b", apiKey: "k", prompt: "cat", size: "1024x1024", count: 2, model: "gpt-image-2" };

  it("generateImages polls the job and maps its result", async () => {
    const calls = bridge({
      "POST /api/image/generate_job": { jobId: "img-1" },
      "GET /api/jobs/img-1": {
        job: {
          status: "succeeded",
          result: { images: ["AAA", "BBB"], files: [{ path: "/o/a.png", filename: " a.png ", size: "10" }, {}] },
        },
      },
    });
    expect(await api.generateImages(live, imageRequest)).toEqual({
      source: "live",
      data: {
        prompt: "cat",
        size: "1024x1024",
        count: 2,
        previewUrls: ["data:image/png;base64,AAA", "data:image/png;base64,BBB"],
        files: [
          { path: "/o/a.png", filename: "a.png", size: 10, mime: "image/png" },
          { path: "", filename: "", size: 0, mime: "image/png" },
        ],
        source: "live",
      },
    });
    expect(calls[0].body).toEqual(imageRequest);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["the file's SVG type", { files: [{ mime: "image/svg+xml" }] }, "data:image/svg+xml;base64,QQ=="],
    ["the file's JPEG type, trimmed and lower-cased", { files: [{ mime: " Image/JPEG " }] }, "data:image/jpeg;base64,QQ=="],
    ["the reply's own type when the file names none", { mime: "image/webp", files: [{}] }, "data:image/webp;base64,QQ=="],
    ["PNG without any type", {}, "data:image/png;base64,QQ=="],
    ["PNG for a type that is not a picture", { files: [{ mime: "text/html" }] }, "data:image/png;base64,QQ=="],
    ["PNG for a type that would break the address", { files: [{ mime: "image/svg+xml;x,<b>" }] }, "data:image/png;base64,QQ=="],
  ])("generateImages labels a preview with %s", async (_case, extra, url) => {
    previewAnswers({ "/api/image/generate": { images: ["QQ=="], ...extra } });
    const result = await api.generateImages(preview, imageRequest);
    expect(result.data.previewUrls).toEqual([url]);
  });

  it("generateImages labels each preview with its own file's type", async () => {
    previewAnswers({
      "/api/image/generate": { images: ["AA", "BB"], files: [{ mime: "image/svg+xml" }, { mime: "image/png" }] },
    });
    const result = await api.generateImages(preview, imageRequest);
    expect(result.data.previewUrls).toEqual(["data:image/svg+xml;base64,AA", "data:image/png;base64,BB"]);
  });

  it.each([
    [{ images: ["A", "B"] }, 2],
    [{}, 1],
    [{ images: [], count: "3" }, 3],
  ])("generateImages in preview mode takes %j from the reply: count %i, no poll", async (reply, count) => {
    previewAnswers({ "/api/image/generate": reply });
    const result = await api.generateImages(preview, imageRequest);
    expect(result.data.count).toBe(count);
    expect(result.source).toBe("mock");
    expect(previewBackend).toHaveBeenCalledTimes(1);
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  const videoRequest = {
    providerId: "dashscope",
    apiBase: "https://v.test",
    model: "m",
    dashKey: "k",
    prompt: "city",
    mode: "t2v",
    resolution: "720P",
    duration: 5,
    ratio: "16:9",
  };

  it("generateVideo reports the job start and each job record, then maps the result", async () => {
    bridge({
      "POST /api/video/generate_job": { job: { id: "v-1", status: "queued" } },
      "GET /api/jobs/v-1": {
        job: { status: "success", result: { video: "TUlE", mime: "video/webm", path: "/o/v.webm", size: 7 } },
      },
    });
    const starts: unknown[] = [];
    const progress: unknown[] = [];
    const result = await api.generateVideo(live, videoRequest, (job) => progress.push(job.status), (start) => starts.push(start));
    expect(starts).toEqual([{ jobId: "v-1", job: { id: "v-1", status: "queued" }, source: "live" }]);
    expect(progress).toEqual(["success"]);
    expect(result).toEqual({
      source: "live",
      data: {
        prompt: "city",
        mode: "t2v",
        resolution: "720P",
        ratio: "16:9",
        duration: 5,
        previewUrl: "data:video/webm;base64,TUlE",
        mime: "video/webm",
        file: { path: "/o/v.webm", filename: "", size: 7, mime: "video/webm" },
        source: "live",
      },
    });
  });

  it.each([
    [{ video: "data:video/mp4;base64,QQ" }, "data:video/mp4;base64,QQ", "video/mp4"],
    [{ video: "QQ" }, "data:video/mp4;base64,QQ", "video/mp4"],
    [{ mime: "video/webm" }, "", "video/webm"],
  ])("a video result %j previews as %j", (result, previewUrl, mime) => {
    const mapped = api.videoResultOf({ data: result, source: "mock" }, videoRequest);
    expect(mapped.data).toMatchObject({ previewUrl, mime });
    expect(mapped.data).not.toHaveProperty("file");
  });

  it("resumeVideoJob polls the kept job and maps it", async () => {
    bridge({ "GET /api/jobs/v-9": { job: { status: "completed", result: { video: "QQ" } } } });
    const result = await api.resumeVideoJob(live, "v-9", videoRequest, undefined, 60_000);
    expect(result.data.previewUrl).toBe("data:video/mp4;base64,QQ");
  });
});

describe("skills, diagnostics and the desktop agent", () => {
  it("maps a skills reply with defaults", async () => {
    bridge({
      "GET /api/skills/list": {
        skills: [{ id: " s1 ", enabled: 1 }, { name: "Named", id: "s2", version: "1.2.0", installed: true }, "junk"],
        directories: [{ key: "user", path: "/s", writable: true }],
        sites: [{ name: "Docs", url: "https://docs.test" }],
      },
    });
    const view = await api.listSkills(live);
    expect(view.skills[0]).toEqual({
      id: "s1",
      name: "s1",
      version: "0.0.0",
      description: "",
      category: "general",
      runtime: "node",
      icon: "SK",
      installed: false,
      enabled: true,
      writable: false,
      hasReadme: false,
      path: "",
      source: "vantorix",
      sourceLabel: "Vantorix",
    });
    expect(view.skills[1]).toMatchObject({ id: "s2", name: "Named", version: "1.2.0", installed: true });
    expect(view.skills).toHaveLength(2);
    expect(view.directories).toEqual([{ key: "user", label: "user", path: "/s", writable: true }]);
    expect(view.sites).toEqual([{ name: "Docs", url: "https://docs.test" }]);
    expect(view.statePath).toBe("");
  });

  it("maps an empty skills reply to empty lists", async () => {
    bridge({ "GET /api/skills/list": {} });
    expect(await api.listSkills(live)).toEqual({ source: "live", skills: [], directories: [], sites: [], statePath: "" });
  });

  const report = {
    basePath: "/base",
    serviceRunning: true,
    servicePid: 12,
    startupState: "ready",
    startupElapsedSec: 3,
    startupDurationMs: 3000,
    summary: { status: "ok", ok: 1, warnings: 0, failed: 0, total: 1 },
    checks: [{ id: "py", status: "ok", repairable: 0, message: "fine" }],
  };

  it("a report nested under `report` gives the same view as an unnested one", () => {
    expect(api.diagnosticsViewOf({ report }, "live")).toEqual(api.diagnosticsViewOf(report, "live"));
    expect(api.diagnosticsViewOf(report, "live")).toEqual({
      source: "live",
      basePath: "/base",
      serviceRunning: true,
      servicePid: 12,
      startupState: "ready",
      startupElapsedSec: 3,
      startupTimeoutSec: 420,
      startupError: "",
      startupDurationMs: 3000,
      startupStage: "",
      startupSnapshotPath: "",
      summary: report.summary,
      checks: [{ id: "py", label: "", status: "ok", message: "fine", detail: "", repairable: false }],
      repairAvailable: true,
    });
  });

  it.each([
    [{}, true],
    [{ repairAvailable: false }, false],
    [{ report: { repairAvailable: 0 } }, false],
    [{ repairAvailable: "yes", report: { repairAvailable: false } }, true],
  ])("repairAvailable of %j is %j", (reply, available) => {
    expect(api.diagnosticsViewOf(reply, "live").repairAvailable).toBe(available);
  });

  it("runDiagnostics polls its job and merges the sources", async () => {
    const calls = bridge({
      "POST /api/diagnostics/run_job": { jobId: "d1" },
      "GET /api/jobs/d1": { job: { status: "succeeded", result: { report } } },
    });
    const view = await api.runDiagnostics(live);
    expect(view.basePath).toBe("/base");
    expect(calls.map((call) => call.path)).toEqual(["/api/diagnostics/run_job", "/api/jobs/d1"]);
  });

  it("runDiagnostics in preview mode takes the reply itself", async () => {
    previewAnswers({ "/api/diagnostics/run": { report } });
    expect((await api.runDiagnostics(preview)).source).toBe("mock");
  });

  it("repairDiagnostics without a job id answers the start reply unchanged", async () => {
    bridge({ "POST /api/diagnostics/repair_job": { repaired: ["py"], job: { id: 3 } } });
    expect(await api.repairDiagnostics(live)).toEqual({ data: { repaired: ["py"], job: { id: 3 } }, source: "live" });
  });

  it("repairDiagnostics with a job answers its result", async () => {
    bridge({
      "POST /api/diagnostics/repair_job": { jobId: "r1" },
      "GET /api/jobs/r1": { job: { status: "complete", result: { repaired: 2 } } },
    });
    expect(await api.repairDiagnostics(live)).toEqual({ data: { repaired: 2 }, source: "live" });
  });

  it.each([
    [{}, { configured: false, present: false, running: false, apiReady: false, pid: null, health: null, command: [], config: {} }],
    [
      { configured: 1, running: true, pid: 9, health: { ok: true }, command: ["python", 3], config: { port: 1 } },
      { configured: true, present: false, running: true, apiReady: false, pid: 9, health: { ok: true }, command: ["python", "3"], config: { port: 1 } },
    ],
  ])("the desktop agent status of %j", async (reply, view) => {
    bridge({ "GET /api/desktop-agent/status": reply });
    expect(await api.fetchDesktopAgentStatus(live)).toEqual({ source: "live", ...view });
  });
});

describe("launcher commands", () => {
  it("installDesktopAgent installs the layer through the launcher, and in preview mode makes no call", async () => {
    fake.invoke.mockResolvedValue(null);
    expect(await api.installDesktopAgent(live)).toEqual({
      data: { installed: true, layerId: "dravex-desktop" },
      source: "live",
    });
    expect(fake.invoke.mock.calls).toEqual([["install_distribution_layer", { layerId: "dravex-desktop" }]]);
    fake.invoke.mockClear();
    expect((await api.installDesktopAgent(preview)).source).toBe("mock");
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  it("queryLauncherUpdate answers its fixed record in a plain browser", async () => {
    fake.inside = false;
    expect(await api.queryLauncherUpdate()).toEqual({
      available: false,
      current: "",
      latest: "",
      url: "",
      sha256: "",
      notes: "仅桌面版支持启动器自更新",
      configured: false,
    });
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  it("the launcher commands run inside the shell whatever the transport mode", async () => {
    fake.invoke.mockResolvedValue({ available: true });
    expect(await api.queryLauncherUpdate()).toEqual({ available: true });
    await api.startLauncherUpdate("https://u.test/setup.exe", "ab12");
    expect(fake.invoke.mock.calls).toEqual([
      ["check_launcher_update", undefined],
      ["apply_launcher_update", { url: "https://u.test/setup.exe", sha256: "ab12" }],
    ]);
  });

  it("passes the launcher's failure text on", async () => {
    fake.invoke.mockRejectedValue("layer not in manifest");
    await expect(api.requestLayerInstall("x")).rejects.toBe("layer not in manifest");
  });

  it.each([
    ["startLauncherUpdate", () => api.startLauncherUpdate("u", "s"), "仅桌面版支持启动器自更新"],
    ["requestLayerInstall", () => api.requestLayerInstall("x"), "仅桌面版支持组件安装"],
    ["installDesktopAgent", () => api.installDesktopAgent(live), "仅桌面版支持组件安装"],
  ])("%s fails in a plain browser", async (_name, operation, text) => {
    fake.inside = false;
    await expect(operation()).rejects.toThrow(text);
  });
});

describe("environment overview", () => {
  it("describes the settings without a call", () => {
    const overview = api.describeEnvironment({ ...defaultSettings, transportMode: "auto", bridgeToken: "secret-token" });
    expect(overview).toMatchObject({
      source: "mock",
      bridgeBaseUrl: "/api",
      bridgeTokenMasked: "***",
      transportMode: "auto",
      proxyTarget: "",
      themeName: "星航玻璃",
    });
    expect(overview.configPaths).toHaveLength(8);
    expect(overview.configPaths.every((entry) => entry.writable)).toBe(true);
    expect(overview.env).toHaveLength(23);
    expect(api.describeEnvironment({ ...defaultSettings, bridgeBaseUrl: " http://127.0.0.1:5000 " })).toMatchObject({
      source: "mixed",
      bridgeBaseUrl: "http://127.0.0.1:5000",
    });
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  it("shows secret variables only as set or not, and the others by value", () => {
    const values = {
      VITE_VANTORIX_API_BASE_URL: " http://127.0.0.1:5000 ",
      VITE_VANTORIX_BRIDGE_TOKEN: "leaked-if-shown",
      VITE_VANTORIX_IMAGE_API_KEY: "sk-secret-1234",
    };
    const entries = api.environmentEntries(values, new Set(["VITE_VANTORIX_IMAGE_API_KEY"]));
    const byKey = Object.fromEntries(entries.slice(0, 11).map((entry) => [entry.key, entry]));
    expect(byKey.VITE_VANTORIX_API_BASE_URL).toEqual({ key: "VITE_VANTORIX_API_BASE_URL", value: "http://127.0.0.1:5000", note: "桥接地址" });
    expect(byKey.VITE_VANTORIX_IMAGE_API_KEY.value).toBe("已配置");
    expect(byKey.VITE_VANTORIX_BRIDGE_TOKEN.value).toBe("未配置");
    expect(byKey.VITE_VANTORIX_PHONE_BASE_URL).toEqual({ key: "VITE_VANTORIX_PHONE_BASE_URL", value: "未设置", note: "服务端环境" });
    expect(JSON.stringify(entries)).not.toMatch(/leaked|secret|1234/);
    expect(entries.slice(11).map((entry) => entry.note)).toEqual(Array(12).fill("运行时环境"));
  });
});
