// @vitest-environment node
// The page's bridge client in Node, over direct HTTP, against the development bridge on 127.0.0.1.
import { mkdir, rm } from "node:fs/promises";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import * as api from "../../data/bridgeApi";
import { bridgeRequest, bridgeRequestOrDefault } from "../../data/bridgeTransport";
import { pollJob } from "../../data/jobs";
import { defaultSettings, type PageSettings } from "../../data/store";
import { startBridgeInTempBase, type RunningBridge } from "./devBridge";
import { loadDashboardSnapshot } from "../../pages/dashboard/dashboardSnapshot";

const TOKEN = "integration-bridge-token";

let bridge: RunningBridge;
let base: string;
let settings: PageSettings;

beforeAll(async () => {
  bridge = await startBridgeInTempBase("vantorix-bridge-api-", TOKEN);
  base = bridge.base;
  settings = { ...defaultSettings, bridgeBaseUrl: `http://127.0.0.1:${bridge.port}/`, bridgeToken: TOKEN };
}, 30000);

afterAll(async () => {
  if (settings) await api.stopCoreService(settings).catch(() => {});
  await bridge?.stop();
});

async function waitUntil<T>(read: () => Promise<T>, done: (value: T) => boolean): Promise<T> {
  for (let attempt = 0; attempt < 50; attempt += 1) {
    const value = await read();
    if (done(value)) return value;
    await new Promise((wait) => setTimeout(wait, 200));
  }
  throw new Error("condition not reached in 10 s");
}

describe("bridge transport against the development bridge", () => {
  it("sends the token: without it the bridge's own error text comes back", async () => {
    await expect(bridgeRequest({ ...settings, bridgeToken: "" }, "/api/process/status")).rejects.toThrow("unauthorized");
    await expect(bridgeRequest(settings, "/api/process/status")).resolves.toMatchObject({ source: "live" });
  });

  it.each([
    ["/api/dev/status?code=502&body=", "http_502"],
    ["/api/dev/status?code=404&body=%7B%7D", "http_404"],
    ['/api/dev/status?code=409&body=%7B%22error%22%3A%22busy%22%7D', "busy"],
    ['/api/dev/status?code=200&body=%7B%22error%22%3A%22refused%22%7D', "refused"],
  ])("%s fails with %j", async (path, text) => {
    await expect(bridgeRequest(settings, path)).rejects.toThrow(text);
  });

  it("delivers body, method and JSON content type", async () => {
    const reply = await bridgeRequest(settings, "/api/dev/echo", "POST", { text: "雪" });
    expect(reply.data).toMatchObject({ method: "POST", body: '{"text":"雪"}', contentType: "application/json", token: TOKEN });
  });

  it("a read that outlasts its limit gives the default", async () => {
    const read = await bridgeRequestOrDefault(settings, "/api/dev/slow?ms=1500", { slept: 0 }, 300);
    expect(read).toEqual({ data: { slept: 0 }, source: "live" });
  });
});

describe("bridge API client against the development bridge", () => {
  it("starts the core service, shows it running with its log, and stops it", async () => {
    await api.startCoreService(settings);
    const running = await waitUntil(() => api.fetchServiceStatus(settings), (status) => status.running);
    expect(running).toMatchObject({ processAlive: true, portReady: true, gatewayState: "running", source: "live" });
    expect(running.system.basePath).toBe(base);
    expect(running.logTail.length).toBeGreaterThan(0);

    const snapshot = await loadDashboardSnapshot(settings);
    expect(snapshot.service.running).toBe(true);

    await api.stopCoreService(settings);
    const stopped = await waitUntil(() => api.fetchServiceStatus(settings), (status) => !status.running);
    expect(stopped).toMatchObject({ running: false, pid: null, gatewayState: "idle" });
  }, 20000);

  it("writes and reads configuration files, and finds the main model gateway", async () => {
    expect(await api.readPrimaryModelProvider(settings)).toBeNull();
    expect((await api.readConfigFile(settings, "imgapi_config.json", { fresh: true })).data).toEqual({ fresh: true });
    await api.writeAuthProfiles(settings, {
      models: { primary: "gw", providers: { gw: { baseUrl: "https://gw.test/v1", apiKey: "sk-test-1", models: [{ id: "gpt-x" }] } } },
    });
    await api.writeConfigFile(settings, "videoapi_config.json", { apiBase: "https://gw.test/video", model: "happyhorse-1.0-t2v" });
    expect(await api.readPrimaryModelProvider(settings)).toEqual({ baseUrl: "https://gw.test/v1", apiKey: "sk-test-1", model: "gpt-x" });
    const defaults = await api.fetchStudioDefaults(settings);
    expect(defaults.gateway.hasGateway).toBe(true);
    expect(defaults.videoDefaults).toMatchObject({ apiBase: "https://gw.test/video", apiKey: "sk-test-1", providerId: "dashscope" });
  });

  it("runs diagnostics and image generation as jobs", async () => {
    const view = await api.runDiagnostics(settings);
    expect(view.basePath).toBe(base);
    expect(view.checks.length).toBeGreaterThan(0);
    const images = await api.generateImages(settings, {
      baseUrl: "https://gw.test/v1",
      apiKey: "k",
      prompt: "star",
      size: "1024x1024",
      count: 2,
      model: "gpt-image-2",
    });
    expect(images.data.count).toBe(2);
    expect(images.data.previewUrls.every((url) => url.startsWith("data:image/png;base64,"))).toBe(true);
  }, 30000);

  it("a job the bridge does not know fails with its text after two more tries", async () => {
    const started = Date.now();
    await expect(pollJob(settings, "nope/1", 60_000)).rejects.toThrow("job_not_found");
    expect(Date.now() - started).toBeGreaterThanOrEqual(2400);
  }, 10000);

  it("reads skills, templates and the desktop agent", async () => {
    const skills = await api.listSkills(settings);
    expect(skills.source).toBe("live");
    expect(await api.fetchTemplates(settings, "video")).toEqual(
      api.builtinGenerationTemplates.filter((template) => template.kind === "video"),
    );
    expect(await api.fetchDesktopAgentStatus(settings)).toMatchObject({ source: "live", present: false, running: false });
    await expect(api.startDesktopAgent(settings)).rejects.toThrow(/^desktop_agent_missing/);
  });
});

describe("studio and desktop agent against the development bridge", () => {
  it("a video job reports its steps and ends with a still picture and a file name", async () => {
    const messages: string[] = [];
    const started: string[] = [];
    const video = await api.generateVideo(
      settings,
      { providerId: "agnes", apiBase: "http://127.0.0.1:9/v1", model: "agnes-video-v2.0", dashKey: "k", prompt: "stars", mode: "t2v", resolution: "720P", duration: 5, ratio: "16:9" },
      (job) => messages.push(String(job.progress?.message ?? "")),
      (start) => started.push(start.jobId),
    );
    expect(started).toHaveLength(1);
    expect(messages.at(-1)).toBe("步骤 4/4");
    expect(video.data.previewUrl).toMatch(/^data:image\/png;base64,/);
    expect(video.data.file?.filename).toMatch(/^vantorix-video-\d+\.mp4$/);
    // The same job read again by its id, as a page opened later takes it up.
    const resumed = await api.resumeVideoJob(settings, started[0], { ...video.data, providerId: "", apiBase: "", model: "", dashKey: "" }, undefined, 60_000);
    expect(resumed.data.file?.filename).toBe(video.data.file?.filename);
  }, 30000);

  it("the desktop agent's API is ready after its start, and it keeps what it was asked to send", async () => {
    const folder = join(base, "agents", "dravex-desktop");
    await mkdir(folder, { recursive: true });
    try {
      await api.startDesktopAgent(settings);
      const status = await waitUntil(() => api.fetchDesktopAgentStatus(settings), (current) => current.apiReady);
      expect(status).toMatchObject({ present: true, running: true, health: { message: "API ready" } });
      await expect(bridgeRequest(settings, "/api/desktop-agent/wechat/send", "POST", { text: "hi", confirmed: true })).rejects.toThrow(
        "wechat_send_not_allowed",
      );
      await api.saveDesktopAgentConfig(settings, { policy: { allowWechatSend: true }, wechat: { sendMode: "auto_enter" } });
      await bridgeRequest(settings, "/api/desktop-agent/wechat/send", "POST", { text: "你好", confirmed: true });
      expect((await bridgeRequest(settings, "/api/dev/desktop-sent")).data).toEqual({ sent: ["你好"] });
    } finally {
      await api.stopDesktopAgent(settings);
      await rm(folder, { recursive: true, force: true });
    }
  }, 30000);
});
