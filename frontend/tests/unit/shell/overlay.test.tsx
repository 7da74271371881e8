import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Handler = (event: { event: string; payload: unknown }) => void;
const native = vi.hoisted(() => ({
  inside: true,
  handlers: new Map<string, Handler>(),
  unlistened: [] as string[],
  gate: null as Promise<void> | null,
}));

vi.mock("../../../native/core", () => ({ isInsideShell: () => native.inside, invoke: vi.fn() }));
vi.mock("../../../native/event", () => ({
  listen: vi.fn(async (name: string, handler: Handler) => {
    if (native.gate) await native.gate;
    native.handlers.set(name, handler);
    return () => {
      native.unlistened.push(name);
      native.handlers.delete(name);
    };
  }),
}));

import { listen } from "../../../native/event";
import { DownloadOverlay } from "../../../shell/DownloadOverlay";
import {
  formatMegabytes,
  formatSpeed,
  progressPercent,
  sizeLine,
  sourceLine,
  type DistProgressPayload,
} from "../../../shell/downloadProgress";

const MB = 1048576;

async function mount() {
  const view = render(<DownloadOverlay />);
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
  return view;
}

function emit(event: string, payload: unknown = {}) {
  const handler = native.handlers.get(event);
  if (!handler) throw new Error(`no listener for ${event}`);
  act(() => handler({ event, payload }));
}

const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
const card = () => document.querySelector(".download-card")?.textContent ?? null;
const line = (className: string) => document.querySelector(`.${className}`)?.textContent ?? null;

function progress(downloaded: number, extra: Partial<DistProgressPayload> = {}) {
  return { id: "node", title: "node", phase: "download", downloaded, total: 50 * MB, index: 1, count: 3, ...extra };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_800_000_000_000);
  native.inside = true;
  native.handlers.clear();
  native.unlistened = [];
  native.gate = null;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.clearAllMocks();
});

describe("formats", () => {
  it.each([
    [12.5 * MB, "12.5MB"],
    [0, "0.0MB"],
    [50 * MB, "50.0MB"],
  ])("formatMegabytes(%d) = %s", (bytes, text) => expect(formatMegabytes(bytes)).toBe(text));

  it.each([
    [0, ""],
    [-1, ""],
    [Number.NaN, ""],
    [Number.POSITIVE_INFINITY, ""],
    [512 * 1024, "512KB/s"],
    [1023.4 * 1024, "1023KB/s"],
    [MB, "1.0MB/s"],
    [2.1 * MB, "2.1MB/s"],
  ])("formatSpeed(%d) = %j", (speed, text) => expect(formatSpeed(speed)).toBe(text));

  it.each([
    [null, 0],
    [progress(25 * MB), 50],
    [progress(60 * MB), 100],
    [progress(5, { total: 0 }), 0],
    [progress(1, { total: 200 }), 1],
    [progress(1, { total: 300 }), 0],
  ])("percent of %j is %d", (payload, percent) => expect(progressPercent(payload)).toBe(percent));

  it.each([
    [progress(12.5 * MB), 2.1 * MB, "12.5MB / 50.0MB（25%） · 2.1MB/s"],
    [progress(12.5 * MB), 0, "12.5MB / 50.0MB（25%）"],
    [progress(0, { phase: "verify", total: 0 }), 2 * MB, "校验中"],
    [progress(50 * MB, { phase: "install" }), 2 * MB, "50.0MB / 50.0MB（100%）"],
    [progress(3, { phase: "other", total: 0 }), 0, "下载中"],
  ])("size line of %j at speed %d", (payload, speed, text) => expect(sizeLine(payload, speed)).toBe(text));

  it.each([
    [null, ""],
    [{ host: "", mirror: 1, mirrors: 3 }, ""],
    [{ host: "dl.example.test", mirror: 1, mirrors: 1 }, "下载源：dl.example.test"],
    [{ host: "dl.example.test", mirror: 1, mirrors: 3 }, "下载源：dl.example.test（源 1/3）"],
    [{ host: "mirror.example.test", mirror: 2, mirrors: 3 }, "下载源：mirror.example.test（源 2/3，已自动切换备用源）"],
  ])("source line of %j", (source, text) => expect(sourceLine(source)).toBe(text));
});

describe("download overlay", () => {
  it("registers nothing and never shows in a plain browser", async () => {
    native.inside = false;
    await mount();
    expect(listen).not.toHaveBeenCalled();
    expect(card()).toBeNull();
  });

  it("shows the pending line for a start without layers", async () => {
    await mount();
    expect(card()).toBeNull();
    emit("dist://start", { count: 0 });
    expect(line("download-title")).toBe("正在安装 Vantorix 组件");
    expect(line("download-intro")).toBe("正在下载并校验组件文件，请保持联网；已安装的组件不会重复下载。");
    expect(line("download-pending")).toBe("准备下载 0 个组件…");
    expect(line("download-footer")).toBe("不会删除 VantorixFiles 和你已有的配置。");
  });

  it.each([
    { layers: [{ id: "a", size: 30 * MB }, { id: "b", size: 20 * MB }, { id: "c" }], intro: " 共需下载约 50.0MB。", pending: "准备下载 3 个组件（约 50.0MB）…" },
    { layers: [{ id: "a" }, { id: "b", size: null }], intro: "", pending: "准备下载 2 个组件…" },
  ])("announces the size of the layers: $pending", async ({ layers, intro, pending }) => {
    await mount();
    emit("dist://start", { count: layers.length, layers });
    expect(line("download-intro")).toBe(`正在下载并校验组件文件，请保持联网；已安装的组件不会重复下载。${intro}`);
    expect(line("download-pending")).toBe(pending);
  });

  it("estimates the speed from scripted progress", async () => {
    await mount();
    emit("dist://start", { count: 3, layers: [{ id: "node", size: 50 * MB }] });
    emit("dist://source", { host: "mirror.example.test", mirror: 2, mirrors: 3 });
    emit("dist://progress", progress(0));
    expect(line("download-layer")).toBe("[1/3] node · 下载中");
    expect(line("download-size")).toBe("0.0MB / 50.0MB（0%）");
    expect(line("download-source")).toBe("下载源：mirror.example.test（源 2/3，已自动切换备用源）");

    // [ms later, bytes so far, the size line]
    const samples: [number, number, string][] = [
      [1000, 2 * MB, "2.0MB / 50.0MB（4%） · 2.0MB/s"],
      // 50 ms or less: neither the speed nor the reference moves.
      [50, 12 * MB, "12.0MB / 50.0MB（24%） · 2.0MB/s"],
      // Measured against the sample at 2 MB, since the one 50 ms later was not taken.
      [450, 13 * MB, "13.0MB / 50.0MB（26%） · 22.0MB/s"],
      [500, 13.5 * MB, "13.5MB / 50.0MB（27%） · 1.0MB/s"],
    ];
    for (const [ms, bytes, size] of samples) {
      advance(ms);
      emit("dist://progress", progress(bytes));
      expect(line("download-size")).toBe(size);
    }

    // The next layer starts at 0: the reference resets and the last speed stays.
    advance(200);
    emit("dist://progress", progress(0, { id: "py", title: "python", index: 2 }));
    expect(line("download-layer")).toBe("[2/3] python · 下载中");
    expect(line("download-size")).toBe("0.0MB / 50.0MB（0%） · 1.0MB/s");
    advance(500);
    emit("dist://progress", progress(256 * 1024, { title: "python", index: 2 }));
    expect(line("download-size")).toBe("0.3MB / 50.0MB（1%） · 512KB/s");

    emit("dist://progress", progress(0, { title: "python", index: 2, phase: "verify", total: 0 }));
    expect(line("download-layer")).toBe("[2/3] python · 校验中");
    expect(line("download-size")).toBe("校验中");
    expect(document.querySelector<HTMLElement>(".download-bar-fill")?.style.width).toBe("0%");
  });

  it("becomes visible on an event that comes before dist://start", async () => {
    await mount();
    emit("dist://progress", progress(5 * MB, { phase: "install", total: 0 }));
    expect(line("download-layer")).toBe("[1/3] node · 安装中");
    expect(line("download-size")).toBe("安装中");
  });

  it("says that another launcher installs a layer, and shows the failure of that wait", async () => {
    await mount();
    emit("dist://start", { count: 3, layers: [{ id: "node" }, { id: "py" }, { id: "desktop" }] });
    emit("dist://progress", progress(0));
    advance(1000);
    emit("dist://progress", progress(2 * MB));
    emit("dist://progress", progress(0, { id: "py", title: "python", index: 2, phase: "wait", total: 0 }));
    expect(line("download-pending")).toBeNull();
    expect(line("download-layer")).toBe("[2/3] python · 等待另一个 Vantorix 启动器安装");
    // No speed: the one measured for the layer before is not this wait's.
    expect(line("download-size")).toBe("等待另一个 Vantorix 启动器安装");

    const failure = "组件 py 正由另一个 Vantorix 启动器安装，等待 30 分钟仍未完成；请关闭其他 Vantorix 启动器后重新打开";
    emit("dist://error", { message: failure });
    expect(line("download-error")).toBe(
      `下载失败：${failure}请检查网络连接后重试；如果反复失败，可改用全量离线包安装。关闭`,
    );
  });

  it("says the components are ready and hides 900 ms after dist://done", async () => {
    await mount();
    emit("dist://start", { layers: [] });
    emit("dist://done", {});
    expect(line("download-done")).toBe("组件已就绪，正在启动…");
    advance(899);
    expect(card()).not.toBeNull();
    advance(1);
    expect(card()).toBeNull();
  });

  it("keeps a second run that starts inside the hide delay", async () => {
    await mount();
    emit("dist://start", { layers: [] });
    emit("dist://done", {});
    advance(500);
    emit("dist://start", { layers: [{ id: "desktop", size: MB }] });
    advance(2000);
    expect(line("download-pending")).toBe("准备下载 1 个组件（约 1.0MB）…");
  });

  it("shows a failure until its close button hides it, and a later run shows again", async () => {
    await mount();
    emit("dist://start", { layers: [] });
    emit("dist://progress", progress(MB));
    emit("dist://error", { message: "sha256 mismatch for node" });
    expect(line("download-error")).toBe(
      "下载失败：sha256 mismatch for node请检查网络连接后重试；如果反复失败，可改用全量离线包安装。关闭",
    );
    advance(60_000);
    expect(card()).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(card()).toBeNull();
    emit("dist://start", { layers: [] });
    expect(line("download-pending")).toBe("准备下载 0 个组件…");
  });

  it("names an error without message download_failed and keeps it through a following done", async () => {
    await mount();
    emit("dist://start", {});
    emit("dist://error", { message: "" });
    expect(line("download-error")).toContain("下载失败：download_failed");
    emit("dist://done", {});
    expect(line("download-error")).toContain("download_failed");
    advance(900);
    expect(card()).toBeNull();
  });

  it("removes its listeners on unmount, also when unmounted during registration", async () => {
    const view = await mount();
    expect(native.handlers.size).toBe(5);
    view.unmount();
    expect(native.unlistened.sort()).toEqual(["dist://done", "dist://error", "dist://progress", "dist://source", "dist://start"]);

    native.unlistened = [];
    let open!: () => void;
    native.gate = new Promise<void>((resolve) => (open = resolve));
    const early = render(<DownloadOverlay />);
    early.unmount();
    await act(async () => {
      open();
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    });
    expect(native.unlistened).toHaveLength(5);
    expect(native.handlers.size).toBe(0);
  });

  it.each([2, 3, 5])("takes back every listener when registration %i of five fails", async (failing) => {
    let calls = 0;
    const registration = async (name: string, handler: unknown) => {
      calls += 1;
      if (calls === failing) throw new Error("no events");
      native.handlers.set(name, handler as Handler);
      return () => {
        native.unlistened.push(name);
        native.handlers.delete(name);
      };
    };
    for (let i = 0; i < 5; i += 1) vi.mocked(listen).mockImplementationOnce(registration);
    const view = await mount();
    await act(async () => {
      for (let i = 0; i < 10; i += 1) await Promise.resolve();
    });
    expect(calls).toBe(5);
    expect(native.handlers.size).toBe(0);
    expect(native.unlistened).toHaveLength(4);
    // Whatever the native side still delivers to reaches no overlay.
    for (const [event, handler] of native.handlers) act(() => handler({ event, payload: { count: 1, layers: [] } }));
    expect(card()).toBeNull();
    view.unmount();
  });

  it("stays hidden when registration fails", async () => {
    vi.mocked(listen).mockRejectedValueOnce(new Error("no events"));
    await mount();
    expect(card()).toBeNull();
  });
});
