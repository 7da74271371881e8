// The phone page's flows against a fake bridge and fake phones: loading the registry, the form
// under a changing list, switching phones while a refresh runs, the snapshot cache and model sync.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import QRCode from "qrcode";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readPrimaryModelProvider, readStoredConfigFile, writeConfigFile } from "../../../data/bridgeApi";
import { phoneRequest } from "../../../data/phoneClient";
import { ensurePhonePairing, forgetPhonePairing } from "../../../data/phoneSecure";
import { appStore, defaultSettings } from "../../../data/store";
import { AUTOMATION_FILE } from "../../../pages/phone/automation/document";
import { PHONE_AGENT_PATH, PHONE_AGENTS_PATH } from "../../../pages/phone/devices";
import { PhoneConsole } from "../../../pages/phone/phoneConsole";
import { PhonePage } from "../../../pages/phone/PhonePage";
import { snapshotCache } from "../../../pages/phone/snapshot";
import { deferred, type Deferred } from "../support/deferred";

vi.mock("../../../data/phoneClient", async (original) => ({ ...(await original<object>()), phoneRequest: vi.fn() }));
vi.mock("../../../data/phoneSecure", async (original) => ({
  ...(await original<object>()),
  ensurePhonePairing: vi.fn(),
  forgetPhonePairing: vi.fn(),
}));
vi.mock("qrcode", () => ({ default: { toDataURL: vi.fn(async (text: string) => `data:image/png;base64,${btoa(text)}`) } }));
vi.mock("../../../data/bridgeApi", async (original) => ({
  ...(await original<object>()),
  readStoredConfigFile: vi.fn(),
  writeConfigFile: vi.fn(),
  readPrimaryModelProvider: vi.fn(),
}));

const A = { id: "phone-a", name: "Phone A", baseUrl: "http://192.168.1.10:9527", token: "token-a" };
const B = { id: "phone-b", name: "Phone B", baseUrl: "http://192.168.1.11:9527", token: "token-b" };
const PNG = "iVBORw0KGgo" + "B".repeat(120);

// ---------------------------------------------------------------- the fake bridge

const files = new Map<string, unknown>();
let failReads: string | null = null;
const writes: { path: string; data: any }[] = [];
/** While set, every file write waits for it. */
let writeGate: Deferred<void> | null = null;

function storeDevices(devices: object[], selectedDeviceId = "") {
  files.set(PHONE_AGENTS_PATH, { schema: "vantorix.launcher.phone-agents.v1", selectedDeviceId, devices });
  files.set(PHONE_AGENT_PATH, devices[0] ?? {});
}

// ---------------------------------------------------------------- the fake phones

type Handler = (body: any) => unknown;
interface Hold {
  release: () => void;
}
/** Per phone address and path (without query): an answer, a failure, or a call held until released. */
let answers: Map<string, Handler>;
const held = new Map<string, Hold[]>();
const calls: { baseUrl: string; token: string; path: string; method: string; body: any }[] = [];
let holdPaths = new Set<string>();

function bare(path: string) {
  return path.split("?")[0];
}

function defaultAnswer(path: string): unknown {
  switch (path) {
    case "/api/device/status":
      return { online: true, version: "6.26" };
    case "/api/tool/screenshot":
      return { mime: "image/png", base64: PNG };
    case "/api/kova/device/profile":
      return { battery: { level: 77 }, apps: [] };
    case "/api/kova/vision/frame":
      return { mode: "frame" };
    default:
      return {};
  }
}

function answerFor(baseUrl: string, path: string, body: unknown): Promise<unknown> {
  const handler = answers.get(`${baseUrl} ${path}`) ?? answers.get(path);
  const run = () => Promise.resolve().then(() => (handler ? handler(body) : defaultAnswer(path)));
  const key = `${baseUrl} ${path}`;
  if (!holdPaths.has(key)) return run();
  return new Promise((resolve) => {
    held.set(key, [...(held.get(key) ?? []), { release: () => resolve(run()) }]);
  });
}

const fail = (text: string) => () => {
  throw new Error(text);
};

/** Answers normally `passes` times, then fails. */
function failAfter(passes: number, text: string, answer: unknown = {}): Handler {
  let count = 0;
  return () => {
    count += 1;
    if (count > passes) throw new Error(text);
    return answer;
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  snapshotCache.clear();
  files.clear();
  writes.length = 0;
  calls.length = 0;
  failReads = null;
  writeGate = null;
  answers = new Map();
  held.clear();
  holdPaths = new Set();
  appStore.setState({
    selectedPhoneId: null,
    toasts: [],
    settings: { ...defaultSettings, transportMode: "live", bridgeBaseUrl: "http://127.0.0.1:9" },
  });
  vi.mocked(readStoredConfigFile).mockImplementation(async (_settings, path, fallback) => {
    if (failReads) throw new Error(failReads);
    return { data: files.has(path) ? structuredClone(files.get(path)) : fallback, source: "live" };
  });
  vi.mocked(writeConfigFile).mockImplementation(async (_settings, path, data) => {
    await writeGate?.promise;
    writes.push({ path, data });
    files.set(path, structuredClone(data));
    return { data: { success: true }, source: "live" };
  });
  vi.mocked(phoneRequest).mockImplementation(async (_settings, target, path, method = "GET", body, options) => {
    calls.push({ baseUrl: target.baseUrl, token: target.token, path: bare(path), method, body });
    options?.onSent?.();
    return { data: (await answerFor(target.baseUrl, bare(path), body)) as any, source: "live" };
  });
  vi.mocked(ensurePhonePairing).mockImplementation(async (address) => ({
    baseUrl: String(address),
    launcherId: "vantorix-0123456789abcdef",
    pairedAt: new Date().toISOString(),
    expiresAt: new Date(Date.now() + 1000).toISOString(),
  }));
  vi.mocked(forgetPhonePairing).mockResolvedValue(undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

/** Lets every pending promise and the given time run. */
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

const toastTitles = () => appStore.getState().toasts.map((toast) => toast.title);
const callsTo = (device: { baseUrl: string }) => calls.filter((call) => call.baseUrl === device.baseUrl);

async function openPage() {
  const view = render(<PhonePage />);
  await settle();
  return view;
}

/** Answers the held calls to that phone path. */
function release(key: string) {
  for (const hold of held.get(key) ?? []) hold.release();
  held.delete(key);
}

const listedIn = (path: string) => (files.get(path) as any)?.devices ?? [];

describe("loading the device registry", () => {
  it("keeps the shown list when a read fails, writes nothing and blocks saving until a read succeeds", async () => {
    storeDevices([A, B], B.id);
    await openPage();
    expect(screen.getAllByText("Phone B").length).toBeGreaterThan(0);
    expect(appStore.getState().selectedPhoneId).toBe(B.id);
    const written = writes.length;

    failReads = "[500] disk unavailable";
    act(() => appStore.getState().updateSettings({ bridgeToken: "other" }));
    await settle();
    expect(screen.getByText("设备列表读取失败")).toBeTruthy();
    expect(screen.getByText(/\[500\] disk unavailable/)).toBeTruthy();
    expect(document.querySelectorAll(".device-card")).toHaveLength(2);

    // A card click while the list is unknown changes the page only.
    fireEvent.click(screen.getAllByText("Phone A")[0]);
    await settle();
    expect(writes.length).toBe(written);
    fireEvent.click(screen.getByText("设备配置"));
    expect(screen.getByRole("button", { name: "仅保存" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "移除当前" }).hasAttribute("disabled")).toBe(true);

    failReads = null;
    act(() => appStore.getState().updateSettings({ bridgeToken: "again" }));
    await settle();
    expect(screen.queryByText("设备列表读取失败")).toBeNull();
    expect(screen.getByRole("button", { name: "仅保存" }).hasAttribute("disabled")).toBe(false);
  });

  it("reads the automation document in a task after the page's mount, and not at all when the page is left before it", async () => {
    const automationReads = () => vi.mocked(readStoredConfigFile).mock.calls.filter(([, path]) => path === AUTOMATION_FILE).length;
    const left = render(<PhonePage />);
    expect(automationReads()).toBe(0);
    left.unmount();
    await settle();
    expect(automationReads()).toBe(0);

    render(<PhonePage />);
    expect(automationReads()).toBe(0);
    await settle();
    expect(automationReads()).toBe(1);
  });

  it("migrates the older single-phone settings only when both files are absent", async () => {
    appStore.getState().updateSettings({ phoneBaseUrl: "192.168.1.20", phoneToken: "old-token" });
    failReads = "bridge down";
    await openPage();
    expect(writes).toEqual([]);

    failReads = null;
    act(() => appStore.getState().updateSettings({ bridgeToken: "t" }));
    await settle();
    expect(toastTitles()).toContain("手机配置已迁移");
    expect(files.get(PHONE_AGENTS_PATH)).toMatchObject({
      selectedDeviceId: "primary-phone",
      devices: [{ id: "primary-phone", name: "主 Mobrixa 设备", baseUrl: "http://192.168.1.20:9527", token: "old-token" }],
    });
  });

  it("does not migrate over a list that was emptied by removing its last device", async () => {
    storeDevices([]);
    appStore.getState().updateSettings({ phoneBaseUrl: "192.168.1.20", phoneToken: "t" });
    await openPage();
    expect(writes).toEqual([]);
    expect(screen.getAllByText("没有设备").length).toBeGreaterThan(0);
  });

  it("shows the list as being read, not as empty, while a visit's first read waits for a write in flight", async () => {
    storeDevices([A, B], A.id);
    const first = await openPage();
    writeGate = deferred();
    fireEvent.click(screen.getAllByText("Phone B")[0]);
    await settle();
    first.unmount();
    await openPage();
    await settle(30_000);
    expect(screen.queryByText("没有设备")).toBeNull();
    expect(screen.queryByText("还没有设备")).toBeNull();
    expect(screen.getAllByText("正在读取设备列表...")).toHaveLength(3);
    writeGate.resolve();
    await settle();
    expect(screen.queryByText("正在读取设备列表...")).toBeNull();
    expect(document.querySelectorAll(".device-card")).toHaveLength(2);
    expect(appStore.getState().selectedPhoneId).toBe(B.id);
  });

  it("builds no field of the folded device form, and shows the selected phone's in it once unfolded", async () => {
    storeDevices([A], A.id);
    await openPage();
    expect(document.querySelectorAll(".phone-device-form input")).toHaveLength(0);
    fireEvent.click(screen.getByText("设备配置"));
    expect((screen.getByPlaceholderText("Mobrixa 控制台令牌") as HTMLInputElement).value).toBe(A.token);
    expect((screen.getByPlaceholderText("Redmi Note") as HTMLInputElement).value).toBe(A.name);
    fireEvent.click(screen.getByText("设备配置"));
    expect(screen.queryByPlaceholderText("Mobrixa 控制台令牌")).toBeNull();
  });

  it("lists a long registry whole once its slices are in, the selected phone highlighted past the first slice", async () => {
    const many = Array.from({ length: 120 }, (_, index) => ({ ...A, id: `phone-${index}`, name: `Phone ${index}` }));
    storeDevices(many, "phone-119");
    await openPage();
    for (let slice = 0; slice < 3; slice += 1) await settle();
    const cards = [...document.querySelectorAll(".device-card")];
    expect(cards).toHaveLength(many.length);
    expect(cards.filter((card) => card.classList.contains("device-card-active")).map((card) => card.querySelector(".device-card-name")?.textContent)).toEqual(["Phone 119"]);
    fireEvent.click(cards[60]);
    await settle();
    expect(appStore.getState().selectedPhoneId).toBe("phone-60");
    expect(document.querySelector(".device-card-active .device-card-name")?.textContent).toBe("Phone 60");
  });

  it("says in each view of the list that it could not be read when the first read fails, not that there is no device", async () => {
    failReads = "[500] disk unavailable";
    await openPage();
    expect(screen.queryByText("没有设备")).toBeNull();
    expect(screen.queryByText("还没有设备")).toBeNull();
    for (const panel of [".device-list-panel", ".phone-focus-panel", ".phone-fleet-panel"]) {
      expect(document.querySelector(panel)?.textContent).toContain("设备列表读取失败");
    }
    fireEvent.click(screen.getByText("任务计划"));
    await settle();
    // The schedule form's device picker, built once the form is unfolded.
    const fold = screen.getByText("新建定时计划（高级）").closest("details") as HTMLDetailsElement;
    fold.open = true;
    fireEvent(fold, new Event("toggle"));
    await settle();
    const picker = document.querySelector(".phone-automation-panel")?.textContent ?? "";
    expect(picker).toContain("设备列表读取失败");
    expect(picker).not.toContain("暂无设备");
  });

  it.each([
    ["the file names an unlisted device", null, "gone", A],
    ["the store names an unlisted device", "gone", B.id, A],
    ["the store names a listed device", B.id, A.id, B],
    ["only the file names one", null, B.id, B],
  ])("selects by the store, else the file, else the first device when %s; the settings follow", async (_case, stored, named, expected) => {
    storeDevices([A, B], named);
    appStore.setState({ selectedPhoneId: stored });
    await openPage();
    expect(appStore.getState().selectedPhoneId).toBe(expected.id);
    expect(appStore.getState().settings).toMatchObject({ phoneBaseUrl: expected.baseUrl, phoneToken: expected.token });
  });
});

describe("the device files under a selection", () => {
  it("keeps the times a refresh learnt when the reload that a card click starts reads the files before its write lands", async () => {
    storeDevices([A, B], A.id);
    await openPage(); // the refresh of A learns when it was seen, in the page only
    writeGate = deferred();
    fireEvent.click(screen.getAllByText("Phone B")[0]);
    await settle(); // the reload the selection starts answers with the files as they were
    writeGate.resolve();
    writeGate = null;
    await settle();
    fireEvent.click(screen.getAllByText("Phone A")[0]);
    await settle();
    const seen = { lastSeenAt: expect.stringMatching(/^\d{4}-/), lastAuthorizedAt: expect.stringMatching(/^\d{4}-/) };
    expect(listedIn(PHONE_AGENTS_PATH).find((device: any) => device.id === A.id)).toMatchObject(seen);
    expect(files.get(PHONE_AGENT_PATH)).toMatchObject({ id: A.id, ...seen });
    expect(document.querySelector(".device-card")?.textContent).toContain("最近连接");
  });
});

describe("the form writes what the user changed", () => {
  it("lays a token change over the stored device, keeping a rename and tags made elsewhere", async () => {
    storeDevices([A], A.id);
    await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.change(screen.getByPlaceholderText("Mobrixa 控制台令牌"), { target: { value: "token-new" } });
    storeDevices([{ ...A, name: "Renamed elsewhere", tags: ["desk"] }], A.id);
    fireEvent.click(screen.getByRole("button", { name: "仅保存" }));
    await settle();
    expect(files.get(PHONE_AGENT_PATH)).toMatchObject({ id: A.id, name: "Renamed elsewhere", tags: ["desk"], token: "token-new" });
    expect(listedIn(PHONE_AGENTS_PATH)).toEqual([expect.objectContaining({ name: "Renamed elsewhere", token: "token-new" })]);
  });

  it("counts leaving a field without typing as no edit: the form still follows the stored device", async () => {
    storeDevices([A], A.id);
    await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.blur(screen.getAllByPlaceholderText("http://192.168.1.4:9527")[0]);
    storeDevices([{ ...A, name: "Renamed elsewhere" }], A.id);
    act(() => appStore.getState().updateSettings({ bridgeToken: "reload" }));
    await settle();
    expect((screen.getByPlaceholderText("Redmi Note") as HTMLInputElement).value).toBe("Renamed elsewhere");
  });

  it.each([
    ["名称", "Redmi Note", "Typed", A.name, { name: "Renamed elsewhere" }],
    ["Token", "Mobrixa 控制台令牌", "token-typed", A.token, { token: "token-elsewhere" }],
  ])("counts a %s typed and set back to what the form opened with as no edit: 仅保存 keeps what was saved elsewhere", async (_field, placeholder, typed, opening, elsewhere) => {
    storeDevices([A], A.id);
    await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value: typed } });
    fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value: opening } });
    storeDevices([{ ...A, ...elsewhere }], A.id);
    fireEvent.click(screen.getByRole("button", { name: "仅保存" }));
    await settle();
    expect(files.get(PHONE_AGENT_PATH)).toMatchObject(elsewhere);
    expect(listedIn(PHONE_AGENTS_PATH)).toEqual([expect.objectContaining(elsewhere)]);
  });

  it.each([
    ["测试并保存", "设备已验证并保存"],
    ["重新配对", "安全通道已重新配对"],
  ])("finishes the save that %s started when the page is left during the phone check", async (button, title) => {
    storeDevices([A], A.id);
    const view = await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.change(screen.getByPlaceholderText("Redmi Note"), { target: { value: "Named before leaving" } });
    holdPaths.add(`${A.baseUrl} /api/device/status`);
    fireEvent.click(screen.getByRole("button", { name: button }));
    await settle();
    view.unmount();
    release(`${A.baseUrl} /api/device/status`);
    await settle();
    expect(files.get(PHONE_AGENT_PATH)).toMatchObject({ name: "Named before leaving", lastAuthorizedAt: expect.stringMatching(/^\d{4}-/) });
    expect(toastTitles()).toContain(title);
  });
});

describe("a card click", () => {
  it("writes no list of the page's own when the files were emptied elsewhere", async () => {
    storeDevices([A, B], A.id);
    await openPage();
    storeDevices([]);
    fireEvent.click(screen.getAllByText("Phone B")[0]);
    await settle();
    expect(listedIn(PHONE_AGENTS_PATH)).toEqual([]);
    expect(files.get(PHONE_AGENT_PATH)).toEqual({});
  });
});

describe("the form under a changing list", () => {
  it("keeps unsaved edits and a new draft when a refresh marks the phone online", async () => {
    storeDevices([A], A.id);
    holdPaths.add(`${A.baseUrl} /api/tool/screen_tree`);
    await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.change(screen.getByPlaceholderText("Redmi Note"), { target: { value: "Renamed A" } });

    for (const hold of held.get(`${A.baseUrl} /api/tool/screen_tree`) ?? []) hold.release();
    await settle();
    expect(document.querySelector(".device-card .chip-ok")?.textContent).toBe("在线");
    expect((screen.getByPlaceholderText("Redmi Note") as HTMLInputElement).value).toBe("Renamed A");

    fireEvent.click(screen.getByRole("button", { name: "新增" }));
    const newId = (screen.getByDisplayValue(/^phone-/) as HTMLInputElement).value;
    act(() => {
      // What a finished check does to the list.
      (screen.getByText("一键修复连接").closest("button") as HTMLButtonElement).click();
    });
    await settle();
    expect(document.querySelector(".phone-connect-panel")?.textContent).toContain("连接正常");
    expect(screen.getByDisplayValue(newId)).toBeTruthy();
  });

  it("renames a device in place and removes it by the id it was opened with", async () => {
    storeDevices([A, B], A.id);
    await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.change(screen.getByDisplayValue(A.id), { target: { value: "phone-b" } });
    fireEvent.click(screen.getByRole("button", { name: "仅保存" }));
    await settle();
    const saved = files.get(PHONE_AGENTS_PATH) as any;
    expect(saved.devices.map((device: any) => device.id)).toEqual(["phone-b-2", "phone-b"]);
    expect(saved.selectedDeviceId).toBe("phone-b-2");

    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.change(screen.getByDisplayValue("phone-b-2"), { target: { value: "typed-but-unsaved" } });
    fireEvent.click(screen.getByRole("button", { name: "移除当前" }));
    await settle();
    expect((files.get(PHONE_AGENTS_PATH) as any).devices.map((device: any) => device.id)).toEqual(["phone-b"]);
    expect(toastTitles()).toContain("设备已移除");
  });

  it("a double click on 移除当前 removes one device, not also the one shown after it", async () => {
    storeDevices([A, B], A.id);
    await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.click(screen.getByRole("button", { name: "移除当前" }), { detail: 1 });
    await settle();
    // The removal was quick: the form already shows the next device when the second click lands.
    expect(screen.getByDisplayValue(B.id)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "移除当前" }), { detail: 2 });
    await settle();
    expect((files.get(PHONE_AGENTS_PATH) as any).devices.map((device: any) => device.id)).toEqual([B.id]);
  });

  it("saves a device from a pairing code after checking it with the phone", async () => {
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "新增" }));
    fireEvent.change(screen.getByPlaceholderText("粘贴 kova://pair... 或配对码"), {
      target: { value: "kova://pair?b=192.168.1.8&t=paired&n=Pixel" },
    });
    fireEvent.click(screen.getByRole("button", { name: "解析" }));
    expect(screen.getByDisplayValue("http://192.168.1.8:9527")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "测试并保存" }));
    await settle();
    expect(toastTitles()).toContain("设备已验证并保存");
    expect((files.get(PHONE_AGENT_PATH) as any)).toMatchObject({ name: "Pixel", token: "paired", baseUrl: "http://192.168.1.8:9527" });
  });

  it("writes nothing when the files cannot be read again at saving, and no later write brings the refused device in", async () => {
    storeDevices([A, B], A.id);
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "新增" }));
    fireEvent.change(screen.getAllByPlaceholderText("http://192.168.1.4:9527")[0], { target: { value: "192.168.1.9" } });
    fireEvent.change(screen.getByPlaceholderText("Mobrixa 控制台令牌"), { target: { value: "tok" } });
    failReads = "[500] disk unavailable";
    fireEvent.click(screen.getByRole("button", { name: "仅保存" }));
    await settle();
    expect(writes).toEqual([]);
    // One failure, one notice, in the form's words.
    expect(toastTitles()).toEqual(["设备验证失败"]);
    fireEvent.click(screen.getByText("高级诊断（一般无需打开）"));
    expect(document.querySelector(".phone-task-log-row-danger")?.textContent).toContain("设备验证失败");

    failReads = null;
    fireEvent.click(screen.getAllByText("Phone B")[0]);
    await settle();
    expect(listedIn(PHONE_AGENTS_PATH).map((device: any) => device.id)).toEqual([A.id, B.id]);
    expect(files.get(PHONE_AGENTS_PATH)).toMatchObject({ selectedDeviceId: B.id });

    // A card click whose save is refused tells nothing.
    act(() => appStore.getState().clearToasts());
    failReads = "[500] disk unavailable";
    fireEvent.click(screen.getAllByText("Phone A")[0]);
    await settle();
    expect(toastTitles()).toEqual([]);
  });

  it.each([
    [
      "a removal",
      async () => {
        storeDevices([A], A.id);
        await openPage();
        fireEvent.click(screen.getByText("设备配置"));
        failReads = "[500] disk unavailable";
        fireEvent.click(screen.getByRole("button", { name: "移除当前" }));
      },
      ["手机配置写入失败"],
    ],
    [
      "a migration",
      async () => {
        appStore.getState().updateSettings({ phoneBaseUrl: "192.168.1.20", phoneToken: "old-token" });
        // The first reading of each device file answers; the save's reading again fails.
        const reads = new Map<string, number>();
        vi.mocked(readStoredConfigFile).mockImplementation(async (_settings, path, fallback) => {
          reads.set(path, (reads.get(path) ?? 0) + 1);
          if (path.includes("phone-agent") && reads.get(path)! > 1) throw new Error("[500] disk unavailable");
          return { data: fallback, source: "live" };
        });
        await openPage();
      },
      [],
    ],
  ])("tell a refused save of the device files at %s once, in the page's own words", async (_case, act, titles) => {
    await act();
    await settle();
    expect(writes).toEqual([]);
    expect(toastTitles()).toEqual(titles);
  });

  it("saves nothing when the phone cannot be reached", async () => {
    answers.set("/api/device/status", fail("error sending request"));
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "新增" }));
    fireEvent.change(screen.getAllByPlaceholderText("http://192.168.1.4:9527")[0], { target: { value: "192.168.1.9" } });
    fireEvent.change(screen.getByPlaceholderText("Mobrixa 控制台令牌"), { target: { value: " tok " } });
    fireEvent.click(screen.getByRole("button", { name: "测试并保存" }));
    await settle();
    expect(writes).toEqual([]);
    expect(toastTitles()).toContain("设备验证失败");
  });
});

describe("two devices of one id in the files", () => {
  const T1 = { id: "twin", name: "Twin one", baseUrl: "http://192.168.1.12:9527", token: "token-t1" };
  const T2 = { id: "twin", name: "Twin two", baseUrl: "http://192.168.1.13:9527", token: "token-t2" };
  const listedNames = () => listedIn(PHONE_AGENTS_PATH).map((device: any) => device.name);

  /** The page on A, twin one and twin two, with twin two chosen and the form open on it. */
  async function chooseSecondTwin() {
    storeDevices([A, T1, T2], A.id);
    await openPage();
    const card = [...document.querySelectorAll(".device-card")].find((element) => element.textContent?.includes("Twin two"));
    fireEvent.click(card!);
    await settle();
    fireEvent.click(screen.getByText("设备配置"));
  }

  it("highlights only the chosen twin, shows it in the form and the status panel, and keeps it through the reload it starts", async () => {
    await chooseSecondTwin();
    const active = document.querySelectorAll(".device-card-active");
    expect(active).toHaveLength(1);
    expect(active[0].textContent).toContain("Twin two");
    expect((screen.getByPlaceholderText("Redmi Note") as HTMLInputElement).value).toBe("Twin two");
    expect(document.querySelector(".phone-focus-panel h2")?.textContent).toBe("Twin two");
    expect(appStore.getState().settings).toMatchObject({ phoneBaseUrl: T2.baseUrl, phoneToken: T2.token });
    // The files can name only the first device of an id as selected: they keep their selection.
    expect(files.get(PHONE_AGENTS_PATH)).toMatchObject({ selectedDeviceId: A.id });
    expect(appStore.getState().toasts.some((toast) => `${toast.title} ${toast.detail}`.includes("twin"))).toBe(true);
    // What the page learnt by reaching the chosen twin is that twin's alone.
    expect(callsTo(T2).length).toBeGreaterThan(0);
    const chips = [...document.querySelectorAll(".device-card")].map((card) => card.querySelector(".chip")?.textContent);
    expect(chips.slice(1)).toEqual(["已保存", "在线"]);
  });

  it("a task run on the chosen twin is that twin's: its reply shows under it, not under the other", async () => {
    await chooseSecondTwin();
    answers.set(`${T2.baseUrl} /api/kova/agent/tasks`, () => ({ taskId: "task-on-two", status: "accepted-by-two" }));
    fireEvent.change(document.querySelector(".phone-task-controls textarea")!, { target: { value: "check in" } });
    fireEvent.click(screen.getByText("执行任务"));
    await settle();
    expect(callsTo(T2).some((call) => call.path === "/api/kova/agent/tasks")).toBe(true);
    expect(document.querySelector(".phone-diagnostics")?.textContent).toContain("accepted-by-two");
  });

  it.each([
    ["removes only the chosen twin", () => {}, ["Phone A", "Twin one"], "设备已移除"],
    ["refuses while the chosen twin was changed in the file", () => storeDevices([A, T1, { ...T2, token: "token-moved" }], A.id), ["Phone A", "Twin one", "Twin two"], "手机配置写入失败"],
    ["refuses while the chosen twin is gone from the file, leaving the other", () => storeDevices([A, T1], A.id), ["Phone A", "Twin one"], "手机配置写入失败"],
  ])("移除当前 on the second twin %s", async (_case, elsewhere, names, title) => {
    await chooseSecondTwin();
    elsewhere();
    fireEvent.click(screen.getByRole("button", { name: "移除当前" }));
    await settle();
    expect(listedNames()).toEqual(names);
    const told = appStore.getState().toasts.find((toast) => toast.title === title);
    expect(told).toBeTruthy();
    if (title === "手机配置写入失败") expect(told!.detail).toContain("「twin」");
  });

  it.each([
    ["a rename", "Redmi Note", "Twin renamed", { ...T2, name: "Twin renamed" }, A.id],
    ["a new id", "设备 ID", "twin-b", { ...T2, id: "twin-b" }, "twin-b"],
  ])("saves %s of the second twin in its own entry", async (_case, label, typed, saved, selected) => {
    await chooseSecondTwin();
    const field =
      label === "设备 ID" ? (screen.getAllByDisplayValue("twin")[0] as HTMLInputElement) : (screen.getByPlaceholderText(label) as HTMLInputElement);
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "仅保存" }));
    await settle();
    expect(listedIn(PHONE_AGENTS_PATH)).toEqual([
      expect.objectContaining(A),
      expect.objectContaining(T1),
      expect.objectContaining(saved),
    ]);
    expect(files.get(PHONE_AGENTS_PATH)).toMatchObject({ selectedDeviceId: selected });
    expect(files.get(PHONE_AGENT_PATH)).toMatchObject({ id: selected });
    // The form folds once saved: unfolded again, it shows the saved twin.
    fireEvent.click(screen.getByText("设备配置"));
    expect((screen.getByPlaceholderText("Redmi Note") as HTMLInputElement).value).toBe(saved.name);
  });
});

describe("the form's fields and the connection check", () => {
  it.each([
    ["192.168.1.100", "http://192.168.1.100:9527"],
    ["192.168.1.100:8080", "http://192.168.1.100:8080"],
    ["192.168.1.4", "http://192.168.1.4:9527"],
    ["My-Phone.local/", "http://my-phone.local"],
  ])("keeps %s as typed key by key and completes it when the field is left", async (typed, completed) => {
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "新增" }));
    const address = screen.getAllByPlaceholderText("http://192.168.1.4:9527")[0] as HTMLInputElement;
    for (let end = 1; end <= typed.length; end++) fireEvent.change(address, { target: { value: address.value + typed[end - 1] } });
    expect(address.value).toBe(typed);
    fireEvent.blur(address);
    expect(address.value).toBe(completed);
  });

  it("keeps a trailing comma while tags are typed", async () => {
    storeDevices([A], A.id);
    await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    const tags = screen.getByText("标签").closest("label")!.querySelector("input") as HTMLInputElement;
    fireEvent.change(tags, { target: { value: "desk, " } });
    expect(tags.value).toBe("desk, ");
    fireEvent.blur(tags);
    expect(tags.value).toBe("desk");
  });

  it("offers removal only while the form shows a listed device", async () => {
    storeDevices([A], A.id);
    await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    expect(screen.queryByRole("button", { name: "移除当前" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "新增" }));
    expect(screen.queryByRole("button", { name: "移除当前" })).toBeNull();
  });

  it("stops the connection check at a blank token without calling the phone", async () => {
    storeDevices([{ ...A, token: "" }], A.id);
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "一键修复连接" }));
    await settle();
    expect(calls).toEqual([]);
    expect(document.querySelector(".phone-connect-panel")?.textContent).toContain("手机地址或 Token 未填写");
  });

  it("makes the download QR code anew each time the dialog opens", async () => {
    await openPage();
    for (let round = 0; round < 2; round++) {
      fireEvent.click(screen.getByRole("button", { name: "下载手机端App" }));
      await settle();
      expect(screen.getByAltText("手机端 App 下载二维码")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    }
    expect(vi.mocked(QRCode.toDataURL)).toHaveBeenCalledTimes(2);
    expect(vi.mocked(QRCode.toDataURL).mock.calls[0][0]).toMatch(/\.invalid\//);
  });

  it("says so when the download QR code cannot be drawn", async () => {
    vi.mocked(QRCode.toDataURL).mockRejectedValueOnce(new Error("too long"));
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "下载手机端App" }));
    await settle();
    expect(screen.queryByText("二维码生成中...")).toBeNull();
    expect(screen.getByText("二维码生成失败")).toBeTruthy();
    expect(screen.queryByAltText("手机端 App 下载二维码")).toBeNull();
  });
});

describe("the snapshot of the selected phone", () => {
  it("drops a result that arrives after another phone was selected and refreshes the selected one", async () => {
    storeDevices([A, B], A.id);
    holdPaths.add(`${A.baseUrl} /api/tool/screenshot`);
    answers.set(`${A.baseUrl} /api/device/status`, () => ({ online: true, version: "A-version" }));
    await openPage();
    expect(callsTo(B)).toEqual([]);

    fireEvent.click(screen.getAllByText("Phone B")[0]);
    await settle();
    expect(screen.queryByText("A-version")).toBeNull();

    for (const hold of held.get(`${A.baseUrl} /api/tool/screenshot`) ?? []) hold.release();
    await settle();
    expect(screen.queryByText("A-version")).toBeNull();
    expect(callsTo(B).map((call) => call.path)).toContain("/api/tool/screenshot");
    expect(screen.getByText("6.26")).toBeTruthy();
    expect(snapshotCache.has(A.id)).toBe(false);
  });

  it("serves a phone refreshed within 15 s from the cache and reads it again after", async () => {
    storeDevices([A, B], A.id);
    await openPage();
    const readsOfA = () => callsTo(A).length;
    const first = readsOfA();
    expect(first).toBeGreaterThan(0);

    fireEvent.click(screen.getAllByText("Phone B")[0]);
    await settle(10000);
    fireEvent.click(screen.getAllByText("Phone A")[0]);
    await settle();
    expect(readsOfA()).toBe(first);
    expect((document.querySelector(".phone-screen img") as HTMLImageElement).src).toBe(`data:image/png;base64,${PNG}`);

    fireEvent.click(screen.getAllByText("Phone B")[0]);
    await settle(6000);
    fireEvent.click(screen.getAllByText("Phone A")[0]);
    await settle();
    expect(readsOfA()).toBeGreaterThan(first);
  });

  it.each([
    ["address", { baseUrl: "http://192.168.1.12:9527" }],
    ["token", { token: "token-new" }],
  ])("shows nothing read at the old %s of a phone saved within 15 s, and reads it anew", async (_case, change) => {
    storeDevices([A], A.id);
    await openPage();
    expect(screen.getByText("已连接")).toBeTruthy();
    const moved = { ...A, ...change };
    holdPaths.add(`${moved.baseUrl} /api/tool/screenshot`);
    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.change(screen.getAllByPlaceholderText("http://192.168.1.4:9527")[0], { target: { value: moved.baseUrl } });
    fireEvent.change(screen.getByPlaceholderText("Mobrixa 控制台令牌"), { target: { value: moved.token } });
    fireEvent.click(screen.getByRole("button", { name: "仅保存" }));
    await settle();
    expect(document.querySelector(".phone-screen img")).toBeNull();
    expect(screen.queryByText("已连接")).toBeNull();
    expect(calls.some((call) => call.baseUrl === moved.baseUrl && call.token === moved.token && call.path === "/api/tool/screenshot")).toBe(true);
  });

  it("marks a phone offline when its refresh fails", async () => {
    storeDevices([A], A.id);
    await openPage();
    expect(screen.getByText("已连接")).toBeTruthy();
    // The preflight passes (status and the light profile), the reads fail.
    answers.set("/api/device/status", failAfter(1, "error sending request", { online: true }));
    answers.set("/api/kova/device/profile", failAfter(1, "error sending request"));
    answers.set("/api/tool/screenshot", fail("error sending request"));
    answers.set("/api/kova/vision/frame", fail("error sending request"));
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await settle();
    expect(document.querySelector(".phone-focus-panel .inline-state-danger")?.textContent).toContain("设备快照读取失败");
    expect(screen.queryByText("已连接")).toBeNull();
    expect(document.querySelector(".device-card .chip-ok")).toBeNull();
  });

  it("tells a phone that answers only its unsigned status from one whose secure channel works", async () => {
    storeDevices([A], A.id);
    answers.set("/api/kova/device/profile", failAfter(1, "[403] unknown kova launcher"));
    answers.set("/api/kova/vision/frame", fail("[403] unknown kova launcher"));
    answers.set("/api/tool/screenshot", fail("error sending request"));
    await openPage();
    expect(document.querySelector(".phone-summary")?.textContent).toContain("基础连接正常，安全接口未完成");
    fireEvent.click(screen.getByText("高级诊断（一般无需打开）"));
    expect(document.querySelector(".phone-task-log-row-warn")?.textContent).toContain("设备附加快照部分失败");
    expect(document.querySelector(".device-card .chip-ok")?.textContent).toBe("在线");
  });

  it("marks a phone offline when the preflight of its refresh fails, without a message", async () => {
    storeDevices([A], A.id);
    await openPage();
    answers.set("/api/device/status", fail("error sending request"));
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await settle();
    expect(screen.queryByText("已连接")).toBeNull();
    expect(document.querySelector(".device-card .chip-ok")).toBeNull();
    expect(appStore.getState().toasts).toEqual([]);
  });

  it("lists every screen-tree node and recording of the diagnostics, also when the phone repeats their ids", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    storeDevices([A], A.id);
    answers.set("/api/tool/screen_tree", () => ({
      nodes: [
        { id: "n", text: "第一节点" },
        { id: "n", text: "第二节点" },
      ],
    }));
    answers.set("/api/kova/media/videos", () => ({
      recordings: [
        { id: "r", filename: "one.mp4" },
        { id: "r", filename: "two.mp4" },
      ],
    }));
    await openPage();
    fireEvent.click(screen.getByText("高级诊断（一般无需打开）"));
    expect([...document.querySelectorAll(".tree-row")].map((row) => row.textContent)).toEqual([
      expect.stringContaining("第一节点"),
      expect.stringContaining("第二节点"),
    ]);
    expect(document.querySelectorAll(".recording-row")).toHaveLength(2);
    expect(errors.mock.calls.filter((call) => String(call[0]).includes("same key"))).toEqual([]);
    errors.mockRestore();
  });

  it("shows only the phone's own images and data images", async () => {
    storeDevices([A], A.id);
    answers.set("/api/tool/screenshot", () => ({ dataUrl: "https://tracker.example/pixel.png" }));
    await openPage();
    expect(document.querySelector(".phone-screen img")).toBeNull();
    expect(screen.getByText("暂无截图")).toBeTruthy();
  });

  it("takes a picture from another origin for none: the vision frame stands in and 截图 reports no image", async () => {
    storeDevices([A], A.id);
    answers.set("/api/tool/screenshot", () => ({ dataUrl: "https://tracker.example/pixel.png" }));
    answers.set("/api/kova/vision/frame", () => ({ mode: "frame", image: { base64: PNG } }));
    await openPage();
    expect((document.querySelector(".phone-screen img") as HTMLImageElement).src).toBe(`data:image/png;base64,${PNG}`);

    fireEvent.click(screen.getAllByRole("button", { name: "截图" })[0]);
    await settle();
    expect(toastTitles()).toEqual(["截图已返回但没有图片数据"]);
    expect((document.querySelector(".phone-screen img") as HTMLImageElement).src).toBe(`data:image/png;base64,${PNG}`);
  });
});

describe("the page's actions", () => {
  beforeEach(() => {
    vi.mocked(readPrimaryModelProvider).mockResolvedValue({ baseUrl: "https://gw.example/v1", apiKey: "sk-secret-1", model: "m1" });
  });

  it.each([
    ["仅保存", "设备已保存", () => (writeGate = deferred()), () => writeGate!.resolve()],
    ["重新配对", "安全通道已重新配对", () => holdPaths.add(`${A.baseUrl} /api/device/status`), () => release(`${A.baseUrl} /api/device/status`)],
    ["同步模型到手机", "模型已同步到手机", () => holdPaths.add(`${A.baseUrl} /api/kova/config/llm/import`), () => release(`${A.baseUrl} /api/kova/config/llm/import`)],
  ])("still notify the end of %s after the page was left", async (button, title, hold, letGo) => {
    storeDevices([A], A.id);
    const view = await openPage();
    fireEvent.click(screen.getByText("设备配置"));
    hold();
    fireEvent.click(screen.getByRole("button", { name: button }));
    await settle();
    view.unmount();
    letGo();
    await settle();
    expect(toastTitles()).toContain(title);
  });

  it("show a model sync's verification on the synced phone's panel only", async () => {
    storeDevices([A, B], A.id);
    holdPaths.add(`${A.baseUrl} /api/kova/config/llm/import`);
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "同步模型到手机" }));
    await settle();
    fireEvent.click(screen.getAllByText("Phone B")[0]);
    await settle();
    release(`${A.baseUrl} /api/kova/config/llm/import`);
    await settle();
    expect(toastTitles()).toContain("模型已同步到手机");
    expect(document.querySelector(".phone-summary")?.textContent).toContain("授权正常");
    expect(document.querySelector(".phone-summary")?.textContent).not.toContain("Token 与 Kova 安全通道已验证");
  });

  it.each([
    ["一键修复连接", "/api/device/status"],
    ["同步模型到手机", "/api/kova/config/llm/import"],
  ])("mark a phone reached by %s only while it is still saved at the address it answered at", async (button, held) => {
    const moved = "http://192.168.1.12:9527";
    answers.set(`${A.baseUrl} /api/device/status`, fail("error sending request"));
    answers.set(`${moved} /api/device/status`, fail("error sending request"));
    storeDevices([A], A.id);
    await openPage();
    answers.delete(`${A.baseUrl} /api/device/status`);
    holdPaths.add(`${A.baseUrl} ${held}`);
    fireEvent.click(screen.getByRole("button", { name: button }));
    await settle();
    fireEvent.click(screen.getByText("设备配置"));
    fireEvent.change(screen.getAllByPlaceholderText("http://192.168.1.4:9527")[0], { target: { value: moved } });
    fireEvent.click(screen.getByRole("button", { name: "仅保存" }));
    await settle();
    release(`${A.baseUrl} ${held}`);
    await settle();
    expect(document.querySelector(".device-card .chip-ok")).toBeNull();
    fireEvent.click(screen.getAllByText("Phone A")[0]);
    await settle();
    expect(files.get(PHONE_AGENT_PATH)).toMatchObject({ baseUrl: moved, lastSeenAt: "", lastAuthorizedAt: "" });
  });

  it("make a double click on 录屏 one start call", async () => {
    storeDevices([A], A.id);
    holdPaths.add(`${A.baseUrl} /api/kova/media/record/start`);
    await openPage();
    const record = screen.getByRole("button", { name: "录屏" });
    fireEvent.click(record);
    fireEvent.click(record);
    await settle();
    release(`${A.baseUrl} /api/kova/media/record/start`);
    await settle();
    expect(calls.filter((call) => call.path === "/api/kova/media/record/start")).toHaveLength(1);
    expect(toastTitles()).toEqual(["录屏已开始"]);
  });
});

describe("model sync", () => {
  beforeEach(() => {
    vi.mocked(readPrimaryModelProvider).mockResolvedValue({ baseUrl: "https://gw.example/v1", apiKey: "sk-secret-1", model: "m1" });
  });

  it("forgets a refused pairing, pairs under a new launcher id and retries once", async () => {
    storeDevices([A], A.id);
    let imports = 0;
    answers.set("/api/kova/config/llm/import", () => {
      imports += 1;
      if (imports === 1) throw new Error("kova_signature_repair_failed: unknown kova launcher");
      return { imported: true };
    });
    await openPage();
    vi.mocked(ensurePhonePairing).mockClear();
    fireEvent.click(screen.getByRole("button", { name: "同步模型到手机" }));
    await settle();
    expect(imports).toBe(2);
    expect(forgetPhonePairing).toHaveBeenCalledWith(A.baseUrl, A.token);
    expect(vi.mocked(ensurePhonePairing).mock.calls.map((call) => call.slice(2))).toEqual([
      [false, false],
      [true, true],
    ]);
    expect(toastTitles()).toContain("模型已同步到手机");
    expect(calls.filter((call) => call.path === "/api/kova/config/llm/import")[1].body).toEqual({
      baseUrl: "https://gw.example/v1",
      apiKey: "sk-secret-1",
      model: "m1",
    });
  });

  it("never shows the key that a failing phone echoes back", async () => {
    storeDevices([A], A.id);
    answers.set("/api/kova/config/llm/import", fail('bad body {"apiKey":"sk-secret-1"}'));
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "同步模型到手机" }));
    await settle();
    const toast = appStore.getState().toasts.find((entry) => entry.title === "同步模型失败");
    expect(toast).toBeTruthy();
    expect(JSON.stringify(appStore.getState().toasts)).not.toContain("sk-secret-1");
    expect(document.body.textContent).not.toContain("sk-secret-1");
  });
});

describe("preview seeds", () => {
  it("are read only in preview mode, so a live page never calls a sample phone", () => {
    localStorage.setItem(
      "ui-redesign-preview.mock-state",
      JSON.stringify({ phone: { selectedDeviceId: "s1", devices: [{ id: "s1", baseUrl: "10.9.9.9", token: "x" }] } }),
    );
    expect(new PhoneConsole().state.devices).toEqual([]);
    appStore.getState().updateSettings({ transportMode: "mock" });
    expect(new PhoneConsole().state.devices.map((device) => device.id)).toEqual(["s1"]);
  });

  it("stay listed in the preview while it has no device files of its own", async () => {
    localStorage.setItem(
      "ui-redesign-preview.mock-state",
      JSON.stringify({ phone: { selectedDeviceId: "s1", devices: [{ id: "s1", name: "Sample", baseUrl: "10.9.9.9", token: "x" }] } }),
    );
    appStore.getState().updateSettings({ transportMode: "mock" });
    const phone = new PhoneConsole();
    await phone.loadDevices();
    expect(phone.state.devices.map((device) => device.id)).toEqual(["s1"]);
    expect(writes).toEqual([]);
  });
});

describe("a phone that answers megabytes of text", () => {
  const HUGE = "x".repeat(3_000_000);

  it("does not put them on the page from a failed snapshot", async () => {
    storeDevices([A], A.id);
    // The preflight passes; every main read of the snapshot then fails with the whole text.
    answers.set("/api/device/status", failAfter(1, HUGE));
    answers.set("/api/kova/device/profile", failAfter(1, HUGE));
    answers.set("/api/tool/screenshot", fail(HUGE));
    answers.set("/api/kova/vision/frame", fail(HUGE));
    await openPage();
    expect(screen.getAllByText("设备快照读取失败").length).toBeGreaterThan(0);
    expect(document.body.textContent!.length).toBeLessThan(100_000);
  });

  it("does not put them on the page from a task's steps", async () => {
    storeDevices([A], A.id);
    answers.set("/api/kova/agent/tasks", () => ({ taskId: "t1", status: "running" }));
    answers.set("/api/kova/agent/tasks/t1", () => ({ status: "success", events: [{ type: "tool", message: HUGE }] }));
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "执行任务" }));
    await settle(2000);
    expect(screen.getAllByText("任务完成").length).toBeGreaterThan(0);
    expect(document.body.textContent!.length).toBeLessThan(100_000);
  });
});

describe("tasks on the page", () => {
  it("holds the snapshot refresh while a task runs, records its replies and logs its end", async () => {
    storeDevices([A], A.id);
    let polls = 0;
    answers.set("/api/kova/agent/tasks", () => ({ taskId: "t1", status: "running" }));
    answers.set("/api/kova/agent/tasks/t1", () => (++polls < 2 ? { status: "running" } : { status: "SUCCESS", result: { answer: "done" } }));
    await openPage();
    const statusReads = () => calls.filter((call) => call.path === "/api/device/status").length;

    fireEvent.click(screen.getByRole("button", { name: "执行任务" }));
    await settle();
    expect(screen.getByRole("button", { name: "停止任务" })).toBeTruthy();
    const before = statusReads();
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await settle();
    expect(statusReads()).toBe(before);

    await settle(2000);
    const log = [...document.querySelectorAll(".phone-task-log-row")].map((row) => row.textContent ?? "");
    expect(log.some((row) => row.includes("任务完成") && row.includes("done"))).toBe(true);
    expect(document.body.textContent).toContain("SUCCESS");
    expect(screen.queryByRole("button", { name: "停止任务" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await settle();
    expect(statusReads()).toBeGreaterThan(before);
  });
});

describe("the status panel's task row", () => {
  it("holds 截图, 执行任务, 停止任务 and 录屏 in this order, and the header none of them", async () => {
    storeDevices([A], A.id);
    answers.set("/api/kova/agent/tasks", () => ({ taskId: "t1", status: "running" }));
    await openPage();
    const panel = document.querySelector(".phone-focus-panel")!;
    const names = (selector: string) => [...panel.querySelectorAll(`${selector} button`)].map((button) => button.textContent);
    expect(names(".phone-panel-actions")).toEqual([]);
    expect(names(".phone-task-actions")).toEqual(["截图", "执行任务", "录屏"]);
    fireEvent.click(screen.getByRole("button", { name: "执行任务" }));
    await settle();
    expect(names(".phone-task-actions")).toEqual(["截图", "执行中...", "停止任务", "录屏"]);
    fireEvent.click(panel.querySelector<HTMLButtonElement>(".phone-task-actions button")!);
    await settle();
    expect(toastTitles()).toContain("截图已获取");
  });
});
