import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell as fake } from "../support/fakeShell";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);

import { ServicePage } from "../../../pages/service/ServicePage";
import { queryCache } from "../../../ui/cachedQuery";
import { appStore, defaultSettings } from "../../../data/store";

type Answer = unknown | Error | (() => unknown);

/**
 * A bridge behind proxy_request. Status replies come from `statuses` in turn (the last one
 * repeats) after `statusDelay` ms; actions answer from `actions` (an Error rejects with its
 * text) after 20 ms. It counts the status reads that are in flight at the same time.
 */
function bridge(options: {
  statuses: Record<string, unknown>[];
  statusDelay?: number;
  log?: string;
  actions?: Record<string, Answer[]>;
}) {
  const posted: string[] = [];
  const flight = { now: 0, most: 0, reads: 0 };
  const statuses = [...options.statuses];
  const answers = Object.fromEntries(Object.entries(options.actions ?? {}).map(([k, v]) => [k, [...v]]));
  fake.invoke.mockImplementation((command, args) => {
    if (command !== "proxy_request") return Promise.reject(`command ${command} not found`);
    const path = String(args?.path);
    const method = String(args?.method);
    const later = (ms: number, answer: () => unknown) =>
      new Promise((resolve, reject) =>
        setTimeout(() => {
          try {
            resolve(JSON.stringify(answer()));
          } catch (error) {
            reject(error instanceof Error ? error.message : error);
          }
        }, ms),
      );
    if (path === "/api/process/status") {
      flight.reads += 1;
      flight.now += 1;
      flight.most = Math.max(flight.most, flight.now);
      const status = statuses.length > 1 ? statuses.shift()! : statuses[0];
      return later(options.statusDelay ?? 20, () => status).finally(() => (flight.now -= 1));
    }
    if (path.startsWith("/api/log/get")) return later(20, () => ({ log: options.log ?? "" }));
    if (path === "/api/system/info") return later(20, () => ({ base_path: "/opt/pkg/VantorixFiles", vantorix_version: "2.1.19" }));
    posted.push(`${method} ${path}`);
    const list = answers[`${method} ${path}`] ?? [{ success: true }];
    const next = list.length > 1 ? list.shift() : list[0];
    return later(20, () => {
      if (next instanceof Error) throw next;
      return typeof next === "function" ? (next as () => unknown)() : next;
    });
  });
  return { posted, flight };
}

// In steps, so that React renders (and the page plans its next read) as the clock moves on.
async function advance(ms: number) {
  for (let left = ms; left > 0; left -= 50) {
    await act(async () => void (await vi.advanceTimersByTimeAsync(Math.min(50, left))));
  }
}
const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const toasts = () => appStore.getState().toasts.map(({ tone, title, detail }) => ({ tone, title, detail }));

const idle = { running: false, startupState: "idle", startupStage: "idle" };
const starting = (stage: string, elapsed: number) => ({ running: false, startupState: "starting", startupStage: stage, startupElapsedSec: elapsed });
const up = { running: true, pid: 4321, startupState: "running", startupStage: "ready", portReady: true };

beforeEach(() => {
  vi.useFakeTimers();
  fake.invoke.mockReset();
  fake.inside = true;
  queryCache.clear();
  appStore.setState({ settings: { ...defaultSettings }, toasts: [], route: "service" });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("service page start-up", () => {
  it("follows a start-up whose reads are slower than the refresh interval, one read at a time", async () => {
    const { flight } = bridge({
      statuses: [starting("starting", 1), starting("waiting", 3), starting("bridge starting", 6), up],
      statusDelay: 2000,
      log: "[core] stage: starting\n[core] checking skills\n",
    });
    render(<ServicePage />);
    expect(screen.getByText("正在读取服务详情...")).toBeTruthy();
    await advance(2000);
    expect(screen.getByText("正在启动…")).toBeTruthy();
    expect(screen.getByText("已等待 1s · 最多约 420s")).toBeTruthy();
    expect(screen.getByText("[core] checking skills")).toBeTruthy();

    // Each next read starts 1.5 s after the previous one settled and takes 2 s.
    await advance(1500 + 2000 + 10);
    expect(screen.getByText("等待中…")).toBeTruthy();
    await advance(1500 + 2000 + 10);
    expect(screen.getByText("桥接启动中…")).toBeTruthy();
    await advance(1500 + 2000 + 10);
    expect(screen.queryByText(/…$/)).toBeNull();
    expect(screen.getByText("已就绪，PID 4321")).toBeTruthy();
    expect(flight.most).toBe(1);

    // Finished: no more reads.
    const reads = flight.reads;
    await advance(10000);
    expect(flight.reads).toBe(reads);
  });

  it("a failed start shows why and its retry posts the start again", async () => {
    // A start-up the bridge still reports while the new start is refused.
    const { posted } = bridge({
      statuses: [starting("starting", 30)],
      actions: { "POST /api/process/start": [new Error("[500] core refused"), { success: true }] },
    });
    render(<ServicePage />);
    await advance(20);
    click("启动");
    expect(screen.getByRole("button", { name: "启动中..." }).hasAttribute("disabled")).toBe(true);
    await advance(20);
    expect(toasts()).toEqual([{ tone: "danger", title: "启动失败", detail: "请重试，或展开详情复制诊断信息。" }]);
    expect(appStore.getState().toasts[0].logRoute).toBe("service");
    expect(screen.getByText("启动未完成")).toBeTruthy();

    click("重试");
    await advance(20);
    expect(posted).toEqual(["POST /api/process/start", "POST /api/process/start"]);
    expect(toasts()[1]).toEqual({ tone: "ok", title: "核心服务已启动", detail: "进程接口已接收启动指令。" });
  });

  it("a failed stop's retry posts the stop again", async () => {
    // Running, but its port is not answering yet: still starting.
    const { posted } = bridge({
      statuses: [{ ...up, portReady: false }],
      actions: { "POST /api/process/stop": [new Error("timeout")] },
    });
    render(<ServicePage />);
    await advance(20);
    click("停止");
    await advance(20);
    expect(toasts()).toEqual([expect.objectContaining({ tone: "danger", title: "停止失败" })]);
    expect(screen.getByText("停止未完成")).toBeTruthy();
    click("重试");
    await advance(20);
    expect(posted).toEqual(["POST /api/process/stop", "POST /api/process/stop"]);
  });

  it("a start-up error stops the refresh and offers a retry that starts", async () => {
    const { posted, flight } = bridge({
      statuses: [{ running: false, startupState: "failed", startupStage: "failed", startupError: "core service exited with code 1" }],
    });
    render(<ServicePage />);
    await advance(20);
    expect(screen.getByText("异常原因")).toBeTruthy();
    expect(screen.getByText("core service exited with code 1")).toBeTruthy();
    const reads = flight.reads;
    await advance(5000);
    expect(flight.reads).toBe(reads);
    click("重试启动");
    await advance(20);
    expect(posted).toEqual(["POST /api/process/start"]);
  });
});

describe("service page actions pressed twice", () => {
  it("a double click on 启动 starts the service and does not stop it again", async () => {
    const { posted } = bridge({ statuses: [idle, up] });
    render(<ServicePage />);
    await advance(20);
    fireEvent.click(screen.getByRole("button", { name: "启动" }), { detail: 1 });
    await advance(100);
    // Started and read again before the second click lands: the main button now stops.
    fireEvent.click(screen.getByRole("button", { name: "停止" }), { detail: 2 });
    await advance(100);
    expect(posted).toEqual(["POST /api/process/start"]);
  });

  it("a second press on 清空 while the log is cleared sends nothing", async () => {
    const { posted } = bridge({ statuses: [up] });
    render(<ServicePage />);
    await advance(20);
    click("清空");
    click("清空");
    await advance(20);
    expect(posted).toEqual(["POST /api/log/clear"]);
    expect(toasts()).toEqual([{ tone: "warn", title: "日志已清空", detail: "当前日志缓冲区已经清空。" }]);
  });
});

describe("service page update and log", () => {
  it.each([
    ["no hasUpdate member", { current: "2.1.19" }, null, { tone: "ok", title: "暂无更新", detail: "2.1.19 已是最新。" }],
    ["no version either", {}, null, { tone: "ok", title: "暂无更新", detail: "当前版本 已是最新。" }],
    [
      "an update that is not reported as done",
      { hasUpdate: true, current: "2.1.19", latest: "2.1.20" },
      { success: false },
      { tone: "danger", title: "更新失败", detail: "未知版本" },
    ],
    [
      "an applied update",
      { hasUpdate: true, current: "2.1.19", latest: "2.1.20" },
      { success: true, current_version: "2.1.20" },
      { tone: "ok", title: "更新完成", detail: "2.1.20" },
    ],
  ])("%s", async (_name, check, applied, toast) => {
    const { posted } = bridge({
      statuses: [idle],
      actions: { "GET /api/update/check": [check], "POST /api/update/do": [applied] },
    });
    render(<ServicePage />);
    await advance(20);
    click("检查核心更新");
    expect(screen.getByRole("button", { name: "检查中..." }).hasAttribute("disabled")).toBe(true);
    await advance(100);
    expect(toasts()).toEqual([toast]);
    expect(posted.includes("POST /api/update/do")).toBe(applied !== null);
    expect(screen.getByRole("button", { name: "检查核心更新" }).hasAttribute("disabled")).toBe(false);
  });

  it("the version panel keeps the last check's result", async () => {
    bridge({ statuses: [idle], actions: { "GET /api/update/check": [{ hasUpdate: true, latest: "2.1.20" }], "POST /api/update/do": [{ success: false }] } });
    render(<ServicePage />);
    await advance(20);
    click("检查核心更新");
    await advance(100);
    const row = (label: string) => screen.getByText(label).parentElement!.querySelector("dd")!.textContent;
    expect(row("最新版本")).toBe("2.1.20");
    expect(row("是否可更新")).toBe("是");
    expect(row("当前版本")).toBe("2.1.19");
  });

  it("an empty log tail shows 0 lines and the empty state; clearing toasts and reloads", async () => {
    const { posted } = bridge({ statuses: [idle] });
    render(<ServicePage />);
    await advance(20);
    expect(screen.getByText("最近输出行数").previousElementSibling!.textContent).toBe("0");
    expect(screen.getByText("暂无日志")).toBeTruthy();
    click("清空");
    await advance(100);
    expect(posted).toEqual(["POST /api/log/clear"]);
    expect(toasts()).toEqual([{ tone: "warn", title: "日志已清空", detail: "当前日志缓冲区已经清空。" }]);
  });

  it("a failed load shows the error in place of the panels and keeps the actions", async () => {
    fake.invoke.mockImplementation(() => Promise.reject("Bridge 未启动"));
    render(<ServicePage />);
    await advance(20);
    expect(screen.getByText("服务状态读取失败")).toBeTruthy();
    expect(screen.getByText("Bridge 未启动")).toBeTruthy();
    expect(screen.getByRole("button", { name: "启动" })).toBeTruthy();
  });
});
