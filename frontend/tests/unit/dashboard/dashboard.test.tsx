import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell as fake } from "../support/fakeShell";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);

import { Dashboard } from "../../../pages/dashboard/Dashboard";
import { dashboardStatusLabel } from "../../../pages/dashboard/dashboardContent";
import { dropDashboardSnapshot } from "../../../pages/dashboard/dashboardSnapshot";
import { appStore, defaultSettings } from "../../../data/store";

interface BridgeState {
  running: boolean;
  gateway: boolean;
  startFails?: string;
  silent?: boolean;
}

/** A bridge behind proxy_request that answers after 20 ms and records the actions it received. */
function bridge(state: BridgeState) {
  const actions: string[] = [];
  fake.invoke.mockImplementation((command, args) => {
    if (command !== "proxy_request") return Promise.reject(`command ${command} not found`);
    if (state.silent) return new Promise(() => {});
    const path = String(args?.path);
    const method = String(args?.method);
    return new Promise((resolve, reject) =>
      setTimeout(() => {
        if (method === "POST" && path.startsWith("/api/process/")) {
          actions.push(path);
          if (state.startFails) return reject(state.startFails);
          state.running = path.endsWith("/start");
          return resolve('{"ok":true}');
        }
        if (path === "/api/process/status") return resolve(JSON.stringify({ running: state.running, pid: state.running ? 4321 : null }));
        if (path.startsWith("/api/log/get")) return resolve(JSON.stringify({ log: state.running ? "core up\n" : "" }));
        if (path === "/api/system/info") return resolve("{}");
        if (path === "/api/config/read") {
          const providers = state.gateway ? { gw: { baseUrl: "https://gw.test/v1", apiKey: "sk-0000001234" } } : {};
          return resolve(JSON.stringify({ data: { models: { providers } } }));
        }
        reject("[404] {}");
      }, 20),
    );
  });
  return actions;
}

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
// The hero's button comes first where the next step repeats it.
const button = (name: string) => screen.getAllByRole("button", { name })[0] as HTMLButtonElement;

beforeEach(() => {
  vi.useFakeTimers();
  fake.invoke.mockReset();
  dropDashboardSnapshot();
  appStore.setState({ settings: { ...defaultSettings }, toasts: [], route: "dashboard" });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("dashboard", () => {
  it.each([
    ["idle", "待命"],
    ["RUNNING", "运行中"],
    ["mock", "预览"],
    ["live", "已连接"],
    ["Warn", "警告"],
    ["booting", "booting"],
    ["待命", "待命"],
  ])("labels %j as %j", (value, label) => {
    expect(dashboardStatusLabel(value)).toBe(label);
  });

  // The seven entry tiles: title, description, chip word and tone, and where a click leads; the first two
  // chips follow the core service and the gateway.
  it.each([
    [false, false, ["待启动", "待配置"], ["warn", "warn"]],
    [true, true, ["运行中", "已配置"], ["ok", "ok"]],
  ])("entry tiles with running=%s and gateway=%s", async (running, gateway, firstChips, firstTones) => {
    bridge({ running, gateway });
    render(<Dashboard />);
    await advance(20);
    const tiles = [...document.querySelectorAll<HTMLButtonElement>("button.launcher-tile")];
    const seen = tiles.map((tile) => ({
      title: tile.querySelector(".launcher-tile-title")?.textContent,
      description: tile.querySelector(".launcher-tile-desc")?.textContent,
      chip: tile.querySelector(".chip")?.textContent,
      tone: [...(tile.querySelector(".chip")?.classList ?? [])].find((name) => name.startsWith("chip-"))?.slice(5),
      featured: tile.classList.contains("launcher-tile-featured"),
    }));
    expect(seen).toEqual([
      { title: "启动核心服务", description: "运行时、日志与 CLI 先就绪。", chip: firstChips[0], tone: firstTones[0], featured: true },
      { title: "统一设置", description: "模型、图像、视频与桥接参数统一收纳。", chip: firstChips[1], tone: firstTones[1], featured: true },
      { title: "桌面自动化", description: "托管 Dravex 桌面代理，统一处理截图、未读检测和受控回复。", chip: "Dravex", tone: "neutral", featured: true },
      { title: "手机控制台", description: "仅作 Mobrixa 轻量桥接，不承担启动职责。", chip: "辅助桥接", tone: "neutral", featured: true },
      { title: "Skills 工作区", description: "安装、启用和查看本地能力模块。", chip: "按需加载", tone: "ok", featured: false },
      { title: "环境检测", description: "检查启动前的运行环境与可修复项。", chip: "警告", tone: "warn", featured: false },
      { title: "图像 / 视频", description: "图像与视频生成的密钥统一从设置读取。", chip: "统一密钥", tone: "neutral", featured: false },
    ]);
    const routes = tiles.map((tile) => {
      fireEvent.click(tile);
      return appStore.getState().route;
    });
    expect(routes).toEqual(["service", "settings", "desktop", "phone", "skills", "diagnostics", "studio"]);
  });

  it("with the bridge silent draws the defaults after 1.8 s and no error panel", async () => {
    bridge({ running: false, gateway: false, silent: true });
    render(<Dashboard />);
    expect(screen.getByText("正在读取启动器状态...")).toBeTruthy();
    expect(screen.getByText("核心待启动")).toBeTruthy();
    await advance(1800);
    expect(screen.queryByText("正在读取启动器状态...")).toBeNull();
    expect(screen.queryByText("启动器状态读取失败")).toBeNull();
    expect(screen.getByText("先启动核心服务")).toBeTruthy();
    expect(screen.getAllByText("待命").length).toBeGreaterThan(0);
    expect(screen.getByText("暂无日志")).toBeTruthy();
    expect(screen.getByText("已连接")).toBeTruthy();
    const open = button("打开网页");
    expect(open.disabled).toBe(true);
    expect(open.title).toBe("启动核心后可打开");
  });

  it("in preview mode draws the preview backend's state and names the connection 预览", async () => {
    localStorage.clear();
    appStore.setState({ settings: { ...defaultSettings, transportMode: "mock" } });
    render(<Dashboard />);
    await vi.waitFor(() => expect(screen.queryByText("正在读取启动器状态...")).toBeNull());
    expect(screen.getByText("先启动核心服务")).toBeTruthy();
    expect(screen.getByText("预览")).toBeTruthy();
    expect(screen.getByText("接口已配置")).toBeTruthy();
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  it("with a running core and a gateway recommends the workspace", async () => {
    bridge({ running: true, gateway: true });
    render(<Dashboard />);
    await advance(20);
    expect(screen.getByText("一切就绪，去图像/视频或手机工作区")).toBeTruthy();
    expect(screen.getByText("接口已配置")).toBeTruthy();
    expect(screen.getByText("https://gw.test/v1")).toBeTruthy();
    expect(screen.getAllByText("PID 4321").length).toBe(2);
    expect(screen.getByText("core up")).toBeTruthy();
    expect(screen.getAllByText("***").length).toBe(2);
    expect(button("打开网页").disabled).toBe(false);
    expect(button("打开网页").title).toBe("在浏览器打开 127.0.0.1:18790");
    fireEvent.click(button("进入工作区"));
    expect(appStore.getState().route).toBe("studio");
  });

  it("a bound phone marks the third chip done without changing the next step", async () => {
    bridge({ running: true, gateway: false });
    appStore.setState({ settings: { ...defaultSettings, phoneBaseUrl: "http://192.0.2.5:9527" } });
    render(<Dashboard />);
    await advance(20);
    expect(screen.getByText("配置模型接口")).toBeTruthy();
    expect(screen.getByText("1. 启动核心")).toBeTruthy();
    expect(screen.getByText("2. 配置模型接口（未完成）")).toBeTruthy();
    expect(screen.getByText("3. 连接手机（可选）")).toBeTruthy();
  });

  it.each([
    ["through the shell's opener", null, false],
    ["in a new window when the opener fails", "command plugin:shell|open not found", true],
  ])("opens the core's web page %s", async (_case, openFailure, newWindow) => {
    bridge({ running: true, gateway: false });
    const proxy = fake.invoke.getMockImplementation()!;
    fake.invoke.mockImplementation((command, args) => {
      if (command !== "plugin:shell|open") return proxy(command, args);
      return openFailure ? Promise.reject(openFailure) : Promise.resolve(null);
    });
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    render(<Dashboard />);
    await advance(20);
    fireEvent.click(button("打开网页"));
    await vi.waitFor(() => expect(fake.invoke).toHaveBeenCalledWith("plugin:shell|open", { path: "http://127.0.0.1:18790" }));
    await advance(0);
    if (newWindow) expect(open).toHaveBeenCalledWith("http://127.0.0.1:18790", "_blank", "noopener,noreferrer");
    else expect(open).not.toHaveBeenCalled();
  });

  it("start and stop change the view at once and report a toast", async () => {
    const actions = bridge({ running: false, gateway: true });
    render(<Dashboard />);
    await advance(20);
    fireEvent.click(button("启动核心"));
    await advance(20); // the start call
    await advance(20); // the refresh, which does not reuse the dropped snapshot
    expect(actions).toEqual(["/api/process/start"]);
    expect(screen.getByText("核心运行中")).toBeTruthy();
    expect(appStore.getState().toasts.map((toast) => [toast.tone, toast.title, toast.detail])).toEqual([
      ["ok", "核心服务已启动", "桥接端已接收启动指令。"],
    ]);

    fireEvent.click(button("停止核心"));
    await advance(20);
    await advance(20);
    expect(actions).toEqual(["/api/process/start", "/api/process/stop"]);
    expect(screen.getByText("核心待启动")).toBeTruthy();
    expect(appStore.getState().toasts.at(-1)).toMatchObject({ tone: "warn", title: "核心服务已停止" });
  });

  it("a double click on 启动核心 starts the core and does not stop it again", async () => {
    const actions = bridge({ running: false, gateway: true });
    render(<Dashboard />);
    await advance(20);
    fireEvent.click(button("启动核心"), { detail: 1 });
    await advance(20); // the start call
    await advance(20); // the refresh
    // Started and read again before the second click lands: the hero's button now stops.
    fireEvent.click(button("停止核心"), { detail: 2 });
    await advance(20);
    await advance(20);
    expect(actions).toEqual(["/api/process/start"]);
  });

  it("a failed start shows a danger toast and leaves the view as it was", async () => {
    const actions = bridge({ running: false, gateway: false, startFails: "[500] core refused" });
    render(<Dashboard />);
    await advance(20);
    fireEvent.click(button("启动核心"));
    await advance(20);
    expect(actions).toEqual(["/api/process/start"]);
    expect(appStore.getState().toasts).toEqual([
      expect.objectContaining({ tone: "danger", title: "启动失败", diagnostic: "[500] core refused" }),
    ]);
    expect(screen.getByText("核心待启动")).toBeTruthy();
  });

  it("refresh within 2500 ms shows the same snapshot and loads once in the background", async () => {
    bridge({ running: false, gateway: false });
    render(<Dashboard />);
    await advance(20);
    const reads = () => fake.invoke.mock.calls.filter(([, args]) => args?.path === "/api/process/status").length;
    fireEvent.click(button("刷新"));
    fireEvent.click(button("刷新"));
    await advance(0);
    expect(screen.getByText("先启动核心服务")).toBeTruthy();
    expect(reads()).toBe(2);
  });
});
