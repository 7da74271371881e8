import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FleetRunner, fleetChoice } from "../../../../pages/phone/automation/fleetRunner";
import type { AutomationDevice } from "../../../../pages/phone/automation/host";
import type { TaskMode } from "../../../../pages/phone/automation/tasks";
import { deferred, device, FakePhones, RecordingHost } from "./support";

let phones: FakePhones;
let host: RecordingHost;
let devices: AutomationDevice[];
let mode: TaskMode;
let fleet: FleetRunner;

beforeEach(() => {
  vi.useFakeTimers();
  phones = new FakePhones();
  host = new RecordingHost(phones);
  devices = [device("a"), device("b"), device("c")];
  mode = "confirm";
  fleet = new FleetRunner({ host, devices: () => devices, task: () => ({ text: " do it ", mode }) });
});

afterEach(() => {
  vi.useRealTimers();
});

function rows() {
  return fleet.state.rows.map((row) => [row.deviceId, row.status, row.detail]);
}

function finish(deviceId: string, status: string, answer?: string) {
  const task = phones.taskOf(deviceId)!;
  task.status = status;
  task.answer = answer;
}

describe("a fleet run", () => {
  it("pressed after the page was left starts nothing and reports nothing", async () => {
    fleet.chooseAllConfigured();
    fleet.dispose();
    await fleet.run();
    expect(phones.calls).toEqual([]);
    expect([host.toasts, host.log, fleet.state.rows]).toEqual([[], [], []]);
  });

  it("runs two at a time and starts the third when the first ends", async () => {
    mode = "auto";
    fleet.chooseAllConfigured();
    const done = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    expect(phones.submissions().map((call) => call.device)).toEqual(["a", "b"]);
    expect(phones.submissions()[0].body).toMatchObject({ prompt: "do it", force_agent: true });
    expect(rows()).toEqual([
      ["a", "running", ""],
      ["b", "running", ""],
      ["c", "queued", ""],
    ]);
    finish("a", "SUCCESS", "polished");
    await vi.advanceTimersByTimeAsync(1000);
    expect(phones.submissions().map((call) => call.device)).toEqual(["a", "b", "c"]);
    finish("b", "error");
    finish("c", "canceled");
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(rows()).toEqual([
      ["a", "success", "polished"],
      ["b", "error", ""],
      ["c", "cancelled", ""],
    ]);
    expect(host.toasts).toEqual([{ tone: "warn", title: "群控完成", detail: "成功 1/3（失败 1）" }]);
    expect(host.log.at(-1)).toEqual({ tone: "warn", title: "群控结束", detail: "成功 1 · 失败 1 · 取消 1" });
    expect(fleet.state).toMatchObject({ running: false, stopping: false });
  });

  it.each([
    [["success", "success"], "ok", "群控完成", "2 台全部成功", "ok"],
    [["error", "error"], "danger", "群控完成", "成功 0/2（失败 2）", "warn"],
  ])("summary of %j", async (statuses, tone, title, detail, logTone) => {
    devices = devices.slice(0, 2);
    fleet.chooseAllConfigured();
    const done = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    finish("a", statuses[0]);
    finish("b", statuses[1]);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(host.toasts).toEqual([{ tone, title, detail }]);
    expect(host.log.at(-1)?.tone).toBe(logTone);
  });

  it("of two devices of one id, runs on the one ticked, and once on twins that are one phone", async () => {
    mode = "auto";
    const [first, second] = [device("a"), { ...device("a"), name: "Phone A2", baseUrl: "http://127.0.0.1:9102" }];
    devices = [first, second, { ...first, name: "Phone A again" }];
    fleet.toggle(second);
    expect(devices.map((entry) => fleet.state.chosen.includes(fleetChoice(entry)))).toEqual([false, true, false]);
    const one = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    expect(phones.submissions()).toHaveLength(1);
    expect(fleet.state.rows.map((row) => row.deviceName)).toEqual(["Phone A2"]);
    finish("a", "success");
    await vi.advanceTimersByTimeAsync(1000);
    await one;

    fleet.chooseAllConfigured();
    const both = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    expect(fleet.state.rows.map((row) => row.deviceName)).toEqual(["Phone a", "Phone A2"]);
    for (const task of phones.tasks.values()) task.status = "success";
    await vi.advanceTimersByTimeAsync(1000);
    await both;
  });

  it("skips unconfigured devices, and refuses when none is runnable", async () => {
    devices = [device("a"), device("x", false)];
    const [a, x] = devices;
    fleet.toggle(x);
    await fleet.run();
    expect(host.toasts).toEqual([{ tone: "warn", title: "所选设备还没配置地址/Token" }]);
    fleet.toggle(x);
    await fleet.run();
    expect(host.toasts.at(-1)).toEqual({ tone: "warn", title: "请至少选择一台设备" });

    fleet.toggle(a);
    fleet.toggle(x);
    const done = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    expect(host.log.slice(0, 2)).toEqual([
      { tone: "warn", title: "已跳过 1 台未配置的设备" },
      { tone: "info", title: "群控任务已启动：1 台", detail: " do it " },
    ]);
    expect(phones.submissions().map((call) => call.device)).toEqual(["a"]);
    finish("a", "success");
    await vi.advanceTimersByTimeAsync(1000);
    await done;
  });

  it("a stop before the third device starts cancels the running two and counts all three", async () => {
    fleet.chooseAllConfigured();
    const done = fleet.run();
    await vi.advanceTimersByTimeAsync(1500);
    fleet.stop();
    expect(fleet.state.stopping).toBe(true);
    expect(rows()[2]).toEqual(["c", "cancelled", "已取消"]);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(phones.cancels().map((call) => [call.device, call.timeoutMs])).toEqual([
      ["a", 30000],
      ["b", 30000],
    ]);
    expect(phones.submissions()).toHaveLength(2);
    expect(phones.running()).toEqual([]);
    expect(rows()).toEqual([
      ["a", "cancelled", "已取消"],
      ["b", "cancelled", "已取消"],
      ["c", "cancelled", "已取消"],
    ]);
    expect(host.toasts).toEqual([{ tone: "warn", title: "群控已停止", detail: "成功 0 · 失败 0 · 取消 3" }]);
    expect(host.titles()).toContain("正在停止群控批次…");
  });

  it("a stop while submissions are in flight cancels each task as soon as its id arrives", async () => {
    devices = devices.slice(0, 2);
    phones.holdSubmit = deferred();
    fleet.chooseAllConfigured();
    const done = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    fleet.stop();
    expect(phones.cancels()).toEqual([]);
    phones.holdSubmit.resolve();
    await vi.advanceTimersByTimeAsync(0);
    await done;
    expect(phones.cancels()).toHaveLength(2);
    expect(phones.running()).toEqual([]);
    expect(phones.polls()).toEqual([]);
    expect(rows()).toEqual([
      ["a", "cancelled", "已取消"],
      ["b", "cancelled", "已取消"],
    ]);
  });

  it("a cancel that fails shows on the row and is not counted as cancelled", async () => {
    devices = devices.slice(0, 1);
    fleet.chooseAllConfigured();
    const done = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    phones.cancelFails = true;
    fleet.stop();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(rows()).toEqual([["a", "cancelFailed", "friendly: cancel refused"]]);
    expect(host.toasts).toEqual([{ tone: "warn", title: "群控已停止", detail: "成功 0 · 失败 1 · 取消 0" }]);
  });

  it("a failed submission affects only its own row", async () => {
    devices = devices.slice(0, 2);
    phones.submitReply = (id) => (id === "task-1" ? {} : { taskId: id });
    fleet.chooseAllConfigured();
    const done = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    finish("b", "success");
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(rows()).toEqual([
      ["a", "error", "friendly: Mobrixa did not return a task id."],
      ["b", "success", ""],
    ]);
  });

  it("a row keeps a short part of an answer of megabytes", async () => {
    devices = devices.slice(0, 1);
    fleet.chooseAllConfigured();
    const done = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    finish("a", "success", "y".repeat(3_000_000));
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(fleet.state.rows[0].detail.length).toBeLessThan(10_000);
  });

  it("leaving the page starts no further device and cancels nothing", async () => {
    fleet.chooseAllConfigured();
    const done = fleet.run();
    await vi.advanceTimersByTimeAsync(0);
    fleet.dispose();
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(phones.submissions()).toHaveLength(2);
    expect(phones.cancels()).toEqual([]);
    expect(phones.polls()).toEqual([]);
    expect(host.toasts).toEqual([]);
  });
});
