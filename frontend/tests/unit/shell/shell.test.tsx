import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const native = vi.hoisted(() => ({
  inside: false,
  minimize: vi.fn(async () => null),
  toggleMaximize: vi.fn(async () => null),
  internalToggle: vi.fn(async () => null),
  close: vi.fn(async () => null),
  drag: vi.fn(async () => null),
}));

vi.mock("../../../native/core", () => ({ isInsideShell: () => native.inside, invoke: vi.fn() }));
vi.mock("../../../native/window", () => ({
  minimizeWindow: native.minimize,
  toggleMaximizeWindow: native.toggleMaximize,
  internalToggleMaximizeWindow: native.internalToggle,
  closeWindow: native.close,
  startDragging: native.drag,
}));
// The dashboard's own page talks to the bridge; the frame's tests only need something in its place.
vi.mock("../../../pages/dashboard/Dashboard", () => ({ Dashboard: () => <div data-testid="dashboard-page">dashboard</div> }));
// A page module that fails to load until `loads` is set.
const diagnosticsModule = vi.hoisted(() => ({ loads: false }));
vi.mock("../../../pages/diagnostics/DiagnosticsPage", () => ({
  get DiagnosticsPage() {
    if (!diagnosticsModule.loads) throw new Error("Failed to fetch dynamically imported module: DiagnosticsPage.js");
    return () => <div>diagnostics page</div>;
  },
}));

import { appStore, defaultSettings } from "../../../data/store";
import { AppRoot } from "../../../shell/AppRoot";
import { bridgeConnectionLabel, generationBadgeText } from "../../../shell/AppShell";
import { installDragAreas, isDragAreaPress } from "../../../shell/dragAreas";
import { routeFromHash } from "../../../shell/routes";

function resetStore(patch: Partial<ReturnType<typeof appStore.getState>> = {}) {
  appStore.setState({ ...appStore.getInitialState(), ...patch });
}

function setHash(hash: string) {
  window.history.replaceState(null, "", `/${hash}`);
}

beforeEach(() => {
  native.inside = false;
  resetStore();
  setHash("");
});
afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe("route from the hash", () => {
  it.each([
    ["", "dashboard"],
    ["#", "dashboard"],
    ["#/", "dashboard"],
    ["#/studio", "studio"],
    ["#/studio/extra", "studio"],
    ["#studio", "studio"],
    ["#studio/x/y", "studio"],
    ["#//studio", "dashboard"],
    ["#/nosuchpage", "dashboard"],
    ["#/Studio", "dashboard"],
    ["#/settings?x=1", "dashboard"],
  ])("%j -> %s", (hash, route) => {
    setHash(hash);
    expect(routeFromHash()).toBe(route);
  });
});

describe("routing of the root view", () => {
  it.each([
    { hash: "", route: "dashboard", after: "#/dashboard", title: "Vantorix 预览 - 启动器总览" },
    { hash: "#", route: "dashboard", after: "#/dashboard", title: "Vantorix 预览 - 启动器总览" },
    { hash: "#/", route: "dashboard", after: "#/dashboard", title: "Vantorix 预览 - 启动器总览" },
    { hash: "#/studio/extra", route: "studio", after: "#/studio/extra", title: "Vantorix 预览 - 图像 / 视频" },
    { hash: "#studio", route: "studio", after: "#studio", title: "Vantorix 预览 - 图像 / 视频" },
    { hash: "#/nosuchpage", route: "dashboard", after: "#/dashboard", title: "Vantorix 预览 - 启动器总览" },
  ])("opens $hash as $route and leaves the hash $after", async ({ hash, route, after, title }) => {
    setHash(hash);
    const entries = window.history.length;
    render(<AppRoot />);
    expect(appStore.getState().route).toBe(route);
    expect(window.location.hash || "").toBe(after);
    expect(window.history.length).toBe(entries);
    expect(document.title).toBe(title);
    // A page module loads on first use: give its first transform time on a busy machine.
    await screen.findByText(/dashboard|已解析的默认配置/, undefined, { timeout: 15000 });
  });

  it("does not restore the stored route when the hash is empty", () => {
    resetStore({ route: "phone" });
    render(<AppRoot />);
    expect(appStore.getState().route).toBe("dashboard");
    expect(window.location.hash).toBe("#/dashboard");
  });

  it("follows the sidebar and later hash changes", async () => {
    render(<AppRoot />);
    const nav = screen.getByRole("navigation", { name: "Vantorix preview navigation" });
    fireEvent.click(within(nav).getByText("平台对接"));
    expect(window.location.hash).toBe("#/integrations");
    expect(document.title).toBe("Vantorix 预览 - 平台对接");
    expect(within(nav).getByText("平台对接").closest("button")).toHaveProperty("className", "nav-item nav-item-active");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("飞书、微信、钉钉与 Webhook 的统一接入窗口");
    // The page module loads on first use: give its first transform time on a busy machine.
    expect((await screen.findAllByRole("button", { name: "保存配置" }, { timeout: 15000 })).length).toBeGreaterThan(0);

    act(() => {
      setHash("#/skills");
      window.dispatchEvent(new HashChangeEvent("hashchange"));
    });
    expect(appStore.getState().route).toBe("skills");
    expect(document.title).toBe("Vantorix 预览 - Skills 工作区");
    expect(screen.getByText(/当前 Skills 工作区/)).toBeTruthy();
  });

  it("renders the dashboard module for the dashboard route", () => {
    render(<AppRoot />);
    expect(screen.getByTestId("dashboard-page")).toBeTruthy();
  });

  it("shows the failure view with its retry for a page module that does not load", async () => {
    render(<AppRoot />);
    act(() => appStore.getState().navigate("diagnostics"));
    const failure = await screen.findByRole("alert");
    expect(within(failure).getByText("页面加载失败")).toBeTruthy();
    expect(failure.textContent).toContain("DiagnosticsPage.js");
    diagnosticsModule.loads = true;
    fireEvent.click(within(failure).getByRole("button", { name: "重新加载" }));
    expect(await screen.findByText("diagnostics page")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the preview heading and the raw id for a route without an entry", () => {
    render(<AppRoot />);
    act(() => appStore.getState().navigate("elsewhere"));
    expect(screen.getByText("Preview")).toBeTruthy();
    expect(screen.getByText("Vantorix preview")).toBeTruthy();
    expect(screen.getByText(/当前 elsewhere/)).toBeTruthy();
  });
});

describe("sidebar", () => {
  it("collapses and expands with the matching labels", () => {
    render(<AppRoot />);
    fireEvent.click(screen.getByRole("button", { name: "收起侧栏" }));
    expect(appStore.getState().sidebarCollapsed).toBe(true);
    const expand = screen.getByRole("button", { name: "展开侧栏" });
    expect(expand.getAttribute("title")).toBe("展开侧栏");
    expect(expand.textContent).toBe("");
    fireEvent.click(expand);
    expect(screen.getByRole("button", { name: "收起侧栏" }).textContent).toBe("收起侧栏");
  });

  it.each([
    { base: " http://127.0.0.1:9 ", mode: "mock", inside: false, word: "已连接" },
    { base: "  ", mode: "mock", inside: true, word: "预览模式" },
    { base: "", mode: "live", inside: true, word: "已就绪" },
    { base: "", mode: "auto", inside: false, word: "未连接" },
  ])("says 服务 $word for base '$base', mode $mode, shell $inside", ({ base, mode, inside, word }) => {
    native.inside = inside;
    expect(bridgeConnectionLabel({ bridgeBaseUrl: base, transportMode: mode })).toBe(word);
  });

  it("shows the service word and the phone binding in the foot note", () => {
    resetStore({ settings: { ...defaultSettings, phoneBaseUrl: "http://192.168.1.8:9527" } });
    render(<AppRoot />);
    expect(screen.getByText(/服务 未连接 · 手机 已绑定/)).toBeTruthy();
    act(() => appStore.getState().updateSettings({ phoneBaseUrl: "", bridgeBaseUrl: "http://127.0.0.1:1" }));
    expect(screen.getByText(/服务 已连接 · 手机 未绑定/)).toBeTruthy();
  });
});

describe("title bar", () => {
  it.each([
    [false, false, null],
    [true, false, "图像生成中"],
    [false, true, "视频生成中"],
    [true, true, "图像/视频生成中"],
  ])("image %s video %s -> %s", (image, video, text) => {
    expect(generationBadgeText(image, video)).toBe(text);
  });

  it("shows the badge while a generation runs and leads to the studio", () => {
    render(<AppRoot />);
    expect(screen.queryByTitle("正在生成，点此查看进度")).toBeNull();
    act(() => appStore.getState().updateStudio({ imageBusy: true, videoBusy: true }));
    const badge = screen.getByTitle("正在生成，点此查看进度");
    expect(badge.textContent).toBe("图像/视频生成中");
    fireEvent.click(badge);
    expect(appStore.getState().route).toBe("studio");
    act(() => appStore.getState().updateStudio({ imageBusy: false, videoBusy: false }));
    expect(screen.queryByTitle("正在生成，点此查看进度")).toBeNull();
  });

  it("clears every toast, danger ones included", () => {
    resetStore({
      toasts: [
        { id: "toast_1_000000", tone: "danger", title: "坏了" },
        { id: "toast_2_000000", tone: "ok", title: "好了" },
      ],
    });
    render(<AppRoot />);
    expect(screen.getByText("坏了")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "清除提示" }));
    expect(appStore.getState().toasts).toEqual([]);
  });

  const buttons = [
    { name: "最小化", command: () => native.minimize },
    { name: "最大化或还原", command: () => native.toggleMaximize },
    { name: "关闭", command: () => native.close },
  ];

  it.each(buttons)("$name does nothing in a plain browser", ({ name, command }) => {
    render(<AppRoot />);
    const group = screen.getByRole("group", { name: "窗口控制" });
    fireEvent.click(within(group).getByRole("button", { name }));
    expect(command()).not.toHaveBeenCalled();
  });

  it.each(buttons)("$name reaches its window command inside the launcher, failures ignored", async ({ name, command }) => {
    native.inside = true;
    command().mockRejectedValueOnce("window gone");
    render(<AppRoot />);
    const group = screen.getByRole("group", { name: "窗口控制" });
    fireEvent.click(within(group).getByRole("button", { name }));
    expect(command()).toHaveBeenCalledTimes(1);
    await act(async () => {});
  });
});

describe("drag areas", () => {
  function fixture() {
    document.body.innerHTML = `
      <header id="bar" data-drag-area>
        <div id="heading" data-drag-area><span id="plain">x</span></div>
        <button id="button" data-drag-area>b</button>
      </header>`;
    return (id: string) => document.getElementById(id)!;
  }

  it.each([
    ["bar", 0, true],
    ["heading", 0, true],
    ["heading", 2, false],
    ["plain", 0, false],
    ["button", 0, false],
  ])("press on #%s with button %d starts a drag: %s", (id, button, expected) => {
    const byId = fixture();
    expect(isDragAreaPress({ button, target: byId(id) })).toBe(expected);
  });

  it("drags on a press and toggles maximise on a double click inside the launcher only", () => {
    const byId = fixture();
    const removeOutside = installDragAreas();
    fireEvent.mouseDown(byId("bar"), { button: 0, detail: 1 });
    expect(native.drag).not.toHaveBeenCalled();
    removeOutside();

    native.inside = true;
    const remove = installDragAreas();
    fireEvent.mouseDown(byId("bar"), { button: 0, detail: 1 });
    fireEvent.mouseDown(byId("bar"), { button: 0, detail: 2 });
    fireEvent.mouseDown(byId("plain"), { button: 0, detail: 1 });
    expect(native.drag).toHaveBeenCalledTimes(1);
    expect(native.internalToggle).toHaveBeenCalledTimes(1);
    remove();
    fireEvent.mouseDown(byId("bar"), { button: 0, detail: 1 });
    expect(native.drag).toHaveBeenCalledTimes(1);
  });
});
