import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  mockBridgeRequest,
  mockPhoneRequest,
  PREVIEW_STATE_KEY,
  removeMockPhoneDevice,
  setMockPhoneSelection,
  upsertMockPhoneDevice,
} from "../../../data/previewBackend";

const phone = (path: string, method = "GET", body?: unknown) => mockPhoneRequest("", "", path, method, body);

function storedState(): any {
  return JSON.parse(localStorage.getItem(PREVIEW_STATE_KEY) ?? "null");
}

function decodeBase64(text: string): string {
  return new TextDecoder().decode(Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
}

beforeEach(() => {
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("state", () => {
  it("answers from a fresh seed and stores nothing until a change", () => {
    expect(mockBridgeRequest("/api/process/status")).toMatchObject({ running: false, status: "idle" });
    expect(localStorage.getItem(PREVIEW_STATE_KEY)).toBeNull();
  });

  it.each([
    ["unreadable text", "{not json"],
    ["a list", "[1,2]"],
  ])("starts from the seed when storage holds %s", (_label, text) => {
    localStorage.setItem(PREVIEW_STATE_KEY, text);
    expect(mockBridgeRequest("/api/system/info")).toMatchObject({ vantorix_version: "2.0.6" });
  });

  it("lays a stored member over the seed as a whole", () => {
    localStorage.setItem(PREVIEW_STATE_KEY, JSON.stringify({ update: { current: "9.9.9" } }));
    expect(mockBridgeRequest("/api/update/check")).toEqual({ current: "9.9.9", latest: undefined, hasUpdate: undefined });
    expect(mockBridgeRequest("/api/process/status")).toMatchObject({ status: "idle" });
  });

  it("still answers when local storage refuses the write", () => {
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(mockBridgeRequest("/api/process/start", "POST")).toMatchObject({ running: true, pid: 18840 });
    expect(setItem).toHaveBeenCalled();
  });
});

describe("bridge calls", () => {
  it("starts and stops the core service", () => {
    mockBridgeRequest("/api/process/start", "POST");
    expect(mockBridgeRequest("/api/process/status")).toMatchObject({ running: true, status: "running" });
    const { log } = mockBridgeRequest("/api/log/get?offset=0");
    expect(log.endsWith("[预览] 服务已启动，桥接已就绪。")).toBe(true);
    expect(mockBridgeRequest("/api/process/stop", "POST")).toEqual({ status: "stopped", message: "预览服务已停止" });
    expect(mockBridgeRequest("/api/process/status")).toMatchObject({ running: false, status: "stopped", pid: null });
  });

  it.each([
    ["no offset", "/api/log/get", 0, false],
    ["an offset inside the log", "/api/log/get?offset=5", 5, false],
    ["an offset beyond the log", "/api/log/get?offset=99999&tail=1", 0, true],
  ])("reads the log with %s", (_label, path, from, reset) => {
    const whole = mockBridgeRequest("/api/log/get").log as string;
    expect(mockBridgeRequest(path)).toEqual({ log: whole.slice(from), offset: whole.length, total: whole.length, reset });
  });

  it("installs an archive as a new skill at the top of the list", () => {
    const { skill } = mockBridgeRequest("/api/skills/install_zip", "POST", { filename: "Photo Tools.ZIP" });
    expect(skill).toMatchObject({ id: "photo-tools", name: "Photo Tools", path: "data/.vantorix/workspace/skills/Photo Tools" });
    expect(mockBridgeRequest("/api/skills/list").skills.map((s: any) => s.id)).toEqual([
      "photo-tools",
      "image-staging",
      "phone-runbook",
      "desktop-fix",
    ]);
  });

  it("enables, reads and removes skills", () => {
    expect(mockBridgeRequest("/api/skills/enable", "POST", { id: "phone-runbook", enabled: " Yes " }).skill).toMatchObject({
      id: "phone-runbook",
      enabled: true,
    });
    expect(mockBridgeRequest("/api/skills/enable", "POST", { id: "nope", enabled: "0" })).toEqual({ skill: { id: "nope", enabled: false } });
    expect(mockBridgeRequest("/api/skills/readme", "POST", { id: "desktop-fix" }).content).toBe(
      "# 桌面修复\n\n这是预览 README。\n\n- 来源: Vantorix Scan\n- 运行时: node",
    );
    expect(mockBridgeRequest("/api/skills/readme", "POST", { id: "gone" }).path).toBe("skills/gone/README.md");
    mockBridgeRequest("/api/skills/uninstall", "POST", { id: "desktop-fix" });
    expect(mockBridgeRequest("/api/skills/list").skills).toHaveLength(2);
  });

  it("reads a configuration path that was never written as the given default, and a written one as written", () => {
    expect(mockBridgeRequest("/api/config/read", "POST", { path: "data/x.json", default: { a: 1 } })).toEqual({ data: { a: 1 } });
    expect(mockBridgeRequest("/api/config/read", "POST", { path: "data/x.json" })).toEqual({ data: {} });
    mockBridgeRequest("/api/config/write", "POST", { path: "data/x.json", data: { b: 2 } });
    expect(mockBridgeRequest("/api/config/read", "POST", { path: "data/x.json", default: { a: 1 } })).toEqual({ data: { b: 2 } });
  });

  it("repairs every diagnostic check", () => {
    const { diagnostics } = mockBridgeRequest("/api/diagnostics/repair", "POST");
    expect(diagnostics.summary).toEqual({ status: "ok", ok: 2, warnings: 0, failed: 0, total: 2 });
    expect(mockBridgeRequest("/api/diagnostics/run").checks.map((c: any) => c.message)).toEqual([
      "Repaired: Python 运行时",
      "Repaired: 桥接服务",
    ]);
  });

  it.each([
    [undefined, 1],
    [0, 1],
    ["abc", 1],
    [2, 2],
    [9, 4],
  ])("generates images for a count of %j as %i viewable pictures", (count, expected) => {
    const reply = mockBridgeRequest("/api/image/generate", "POST", { prompt: "安静的玻璃界面", count });
    expect(reply.count).toBe(expected);
    expect(reply.images).toHaveLength(expected);
    expect(decodeBase64(reply.images[0])).toMatch(/^<svg[\s\S]*图像 1: 安静的玻璃界面[\s\S]*<\/svg>$/);
    expect(reply.files.map((f: any) => f.mime)).toEqual(Array(expected).fill("image/svg+xml"));
    expect(reply.previewUrls[0]).toMatch(/^data:image\/svg\+xml;charset=utf-8,/);
  });

  it("keeps the eight latest generations in the studio history", () => {
    for (let i = 0; i < 10; i++) mockBridgeRequest("/api/image/generate", "POST", { prompt: `p${i}` });
    mockBridgeRequest("/api/video/generate", "POST", { prompt: "v", duration: "8" });
    const state = storedState();
    expect(state.studio.imageHistory.map((h: any) => h.prompt)).toEqual(["p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2"]);
    expect(state.studio.videoHistory[0]).toMatchObject({ prompt: "v", duration: 8, resolution: "720P", source: "mock" });
  });

  it("echoes an unknown path", () => {
    expect(mockBridgeRequest("/api/unknown?x=1", "POST")).toEqual({ ok: true, route: "/api/unknown?x=1", method: "POST", body: {} });
  });
});

describe("phone calls", () => {
  it("finishes a submitted task once 1200 ms have passed", () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 1_800_000_000_000 });
    const { taskId } = phone("/api/kova/agent/tasks", "POST", { prompt: "打开微信" });
    expect(phone(`/api/kova/agent/tasks/${taskId}`)).toMatchObject({ status: "running" });
    vi.setSystemTime(1_800_000_001_199);
    expect(phone(`/api/kova/agent/tasks/${taskId}`)).toMatchObject({ status: "running" });
    vi.setSystemTime(1_800_000_001_200);
    const done = phone(`/api/kova/agent/tasks/${taskId}`);
    expect(done).toMatchObject({ status: "success", finishedAt: 1_800_000_001_200 });
    expect(done.result.events).toHaveLength(3);
    expect(phone(`/api/kova/agent/tasks/${taskId}/events`).events).toHaveLength(3);
  });

  it("cancels a task, and answers without one", () => {
    expect(phone("/api/kova/agent/tasks/x")).toEqual({ taskId: "task-none", status: "cancelled", error: "no_task" });
    expect(phone("/api/kova/agent/tasks/x/cancel", "POST")).toEqual({ status: "cancelled" });
    phone("/api/kova/agent/tasks", "POST", { prompt: "p" });
    expect(phone("/api/kova/agent/tasks/x/cancel", "POST")).toMatchObject({ status: "cancelled", prompt: "p" });
  });

  it("wakes the selected phone", () => {
    setMockPhoneSelection("redmi-note");
    expect(phone("/api/device/status")).toMatchObject({ online: false, keyguardLocked: true });
    expect(phone("/api/device/wake", "POST").after).toEqual({ screenOn: true, interactive: true, keyguardLocked: false, deviceLocked: false });
    expect(phone("/api/device/status")).toMatchObject({ online: false, screenOn: true, keyguardLocked: false });
  });

  it("fills in a profile the phone does not have", () => {
    setMockPhoneSelection("redmi-note");
    const profile = phone("/api/kova/device/profile?includeApps=true&appLimit=80");
    expect(profile).toMatchObject({ profileVersion: 1, battery: { level: 86, charging: true }, privacyNote: "Mock" });
    expect(profile.apps.map((a: any) => a.packageName)).toEqual(["com.tencent.mm", "mark.via"]);
  });

  it("mirrors the device list and falls back to the id phone", () => {
    upsertMockPhoneDevice({ id: "pixel-8", name: "Renamed" });
    upsertMockPhoneDevice({ id: "new-one", name: "New" });
    const devices = storedState().phone.devices;
    expect(devices.map((d: any) => [d.id, d.name])).toEqual([
      ["new-one", "New"],
      ["pixel-8", "Renamed"],
      ["redmi-note", "Redmi Note"],
    ]);
    expect(devices[1].tags).toEqual(["primary", "wechat"]);
    removeMockPhoneDevice("new-one");
    removeMockPhoneDevice("pixel-8");
    expect(storedState().phone.selectedDeviceId).toBe("redmi-note");
    removeMockPhoneDevice("redmi-note");
    expect(storedState().phone.selectedDeviceId).toBeNull();
    expect(decodeURIComponent(phone("/api/tool/screenshot").dataUrl)).toContain("Phone phone");
    expect(phone("/api/device/status")).toEqual({ online: false, taskRunning: false, agentInitialized: false });
  });

  it("echoes an unknown path with the token masked", () => {
    expect(mockPhoneRequest("http://x", "secret-token", "/api/other?y=2")).toEqual({
      ok: true,
      baseUrl: "http://x",
      token: "***",
      route: "/api/other?y=2",
    });
  });
});
