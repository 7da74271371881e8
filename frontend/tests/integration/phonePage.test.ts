// @vitest-environment node
// The phone page's console in Node against the fake phone agent on 127.0.0.1: the snapshot with its
// preflight and seven reads, the screenshot forms, the device actions and the model sync's re-pair.
import "fake-indexeddb/auto";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { agentControl, fakePhoneAgentForFile, MemoryStorage } from "./fakePhoneAgent";

vi.mock("../../data/bridgeApi", async (original) => ({
  ...(await original<object>()),
  readPrimaryModelProvider: vi.fn(async () => ({ baseUrl: "https://gw.example/v1", apiKey: "sk-phone-page", model: "m1" })),
}));

const TOKEN = "page-token";
(globalThis as any).localStorage = new MemoryStorage();

const agent = fakePhoneAgentForFile(TOKEN);
let address: string;
let consoleModule: typeof import("../../pages/phone/phoneConsole");
let store: typeof import("../../data/store");
let snapshots: typeof import("../../pages/phone/snapshot");
let secure: typeof import("../../data/phoneSecure");

const control = (path: string, body: unknown = {}) => agentControl(address, path, body);

/** A console whose one device is the fake agent, selected. */
function phoneConsole() {
  const phone = new consoleModule.PhoneConsole();
  const device = { id: "fake", name: "Fake", baseUrl: `http://${address}`, token: TOKEN };
  phone.store.setState({ devices: [{ ...phone.state.draft, ...device }], selectedId: "fake" });
  return phone;
}

const shown = (phone: InstanceType<typeof consoleModule.PhoneConsole>) => phone.snapshotOf("fake");

beforeAll(async () => {
  address = agent.address;
  consoleModule = await import("../../pages/phone/phoneConsole");
  store = await import("../../data/store");
  snapshots = await import("../../pages/phone/snapshot");
  secure = await import("../../data/phoneSecure");
}, 30000);

beforeEach(async () => {
  await control("reset");
  await secure.forgetPhonePairing(`http://${address}`, TOKEN);
  snapshots.snapshotCache.clear();
  store.appStore.setState({ toasts: [], settings: { ...store.defaultSettings, transportMode: "live" } });
});

describe("the phone page against a phone agent", { timeout: 30000 }, () => {
  it("refreshes the snapshot: preflight, then the seven reads, merged into one view", async () => {
    const phone = phoneConsole();
    await phone.refreshSnapshot();
    const snapshot = shown(phone);
    expect(snapshot.screenshotUrl.startsWith("data:image/png;base64,iVBOR")).toBe(true);
    expect(snapshot.status).toMatchObject({ online: true, version: "6.26" });
    expect(snapshot.profile?.apps).toHaveLength(1);
    expect(snapshot.vision).toMatchObject({ mode: "frame" });
    expect(snapshot.tree?.nodes.length).toBeGreaterThan(0);
    expect(snapshot.recordings[0]).toMatchObject({ filename: "demo.mp4" });
    expect(snapshot.recordStatus).toMatchObject({ recording: false });
    expect(phone.state.auth).toMatchObject({ tone: "ok", title: "授权正常" });
    expect(phone.state.devices[0].online).toBe(true);
    const targets = (await control("requests")).map((entry: { target: string }) => entry.target);
    expect(targets.slice(0, 4)).toEqual([
      "/api/device/status",
      "/api/kova/security/pair",
      "/api/kova/device/profile?includeApps=false&appLimit=1",
      expect.any(String),
    ]);
  });

  it("keeps the earlier members when the additional reads are slow", async () => {
    const phone = phoneConsole();
    await phone.refreshSnapshot();
    await control("switches", { delayMs: { "/api/tool/screen_tree": 4000 } });
    snapshots.snapshotCache.clear();
    await phone.refreshSnapshot();
    expect(phone.state.log.at(-1)).toMatchObject({
      tone: "warn",
      title: "设备附加快照部分失败",
      detail: "/api/tool/screen_tree timeout after 2200ms",
    });
    expect(shown(phone).tree?.nodes.length).toBeGreaterThan(0);
  });

  it.each([
    ["fields", "data:image/png;base64,"],
    ["bare", "data:image/png;base64,"],
    ["nested", "data:image/jpeg;base64,"],
  ])("shows a screenshot answered in the %s form", async (form, prefix) => {
    await control("switches", { screenshotForm: form });
    const phone = phoneConsole();
    await phone.takeScreenshot();
    expect(shown(phone).screenshotUrl.startsWith(prefix)).toBe(true);
    expect(store.appStore.getState().toasts.map((toast) => toast.title)).toEqual(["截图已获取"]);
  });

  it("reports a screenshot reply without an image", async () => {
    await control("switches", { screenshotForm: "none" });
    const phone = phoneConsole();
    await phone.takeScreenshot();
    expect(store.appStore.getState().toasts.map((toast) => toast.title)).toEqual(["截图已返回但没有图片数据"]);
  });

  it("starts and stops a recording over the signed channel", async () => {
    const phone = phoneConsole();
    await phone.toggleRecording();
    expect(shown(phone).recordStatus).toMatchObject({ recording: true });
    await phone.toggleRecording();
    expect(shown(phone).recordStatus).toMatchObject({ recording: false });
  });

  it("syncs the model after re-pairing under a new launcher id when the phone keeps refusing the old one", async () => {
    const phone = phoneConsole();
    await phone.refreshSnapshot();
    // The client's own repair (three attempts) is refused too: the page pairs under a fresh id.
    await control("switches", { rejectSigned: 4, rejectSignedWith: "unknown kova launcher" });
    await phone.syncModelToPhone();
    const titles = store.appStore.getState().toasts.map((toast) => toast.title);
    expect(titles).toEqual(["模型已同步到手机"]);
    expect(phone.state.log.map((entry) => entry.title)).toContain("安全通道失效，正在重建");
    const imports = (await control("requests")).filter(
      (entry: { target: string; status: number }) => entry.target === "/api/kova/config/llm/import" && entry.status === 200,
    );
    expect(JSON.parse(imports[0].body)).toEqual({ baseUrl: "https://gw.example/v1", apiKey: "sk-phone-page", model: "m1" });
    expect(JSON.stringify(phone.state.log)).not.toContain("sk-phone-page");
  });
});
