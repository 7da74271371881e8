import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../../native/core", async () => (await import("../../support/fakeShell")).fakeCore);

import { AutomationModel } from "../../../../pages/phone/automation/automationModel";
import type { AutomationDevice } from "../../../../pages/phone/automation/host";
import { SchedulerPanel } from "../../../../pages/phone/automation/scheduler";
import { appStore } from "../../../../data/store";
import { usePageTestFrame } from "../../support/fakeBridge";
import { AutomationFile, deferred, device, RecordingHost } from "./support";

let host: RecordingHost;
let model: AutomationModel;
let devices: AutomationDevice[];
let bridgeCalls: { path: string; method: string; body: unknown }[];
let answer: (path: string, body: unknown) => unknown;
let panel: SchedulerPanel;
let file: AutomationFile;

usePageTestFrame();

beforeEach(() => {
  host = new RecordingHost();
  file = new AutomationFile();
  model = new AutomationModel({ settings: () => appStore.getState().settings, appendLog: () => {}, storage: null });
  devices = [device("a"), device("b/../x", false)];
  bridgeCalls = [];
  answer = () => ({});
  panel = new SchedulerPanel(
    {
      model,
      host,
      devices: () => devices,
      selectedDevice: () => devices[0] ?? null,
      bridge: async (path, method, body) => {
        bridgeCalls.push({ path, method, body });
        return answer(path, body);
      },
    },
    "a",
  );
});

// Saves still under way would write into the next test's file.
afterEach(() => model.settled());

function logsOf(queueId: string) {
  return model.document.logs.filter((entry) => entry.queueId === queueId);
}

describe("a run request", () => {
  it("marks enqueued devices queued and the others skipped with every reason", async () => {
    answer = (path) =>
      path.endsWith("run_once")
        ? {
            enqueued: [{ deviceId: "a", queueId: "q-1" }, { deviceId: "b/../x" }],
            skipped: [{ reason: "device_not_configured" }, { reason: " " }, { reason: "busy" }],
          }
        : { running: true, pollSeconds: 30 };
    await panel.runOnce("xianyu-polish", ["b/../x", "gone", "a"], "safe");
    const [queueEntry] = model.document.queue;
    expect(queueEntry).toMatchObject({ status: "queued", deviceIds: ["b/../x", "a"], result: "入队 1 · 跳过 1" });
    expect(bridgeCalls[0]).toEqual({
      path: "/api/phone-automation/scheduler/run_once",
      method: "POST",
      body: { templateId: "xianyu-polish", deviceIds: ["b/../x", "a"], mode: "safe", allowUnattended: false },
    });
    const logs = logsOf(queueEntry.id);
    expect(logs.map((entry) => [entry.deviceId, entry.status, entry.result, entry.failureReason])).toEqual([
      ["b/../x", "skipped", "device_not_configured, busy", "device_not_configured, busy"],
      ["a", "queued", "已写入后台队列 q-1", undefined],
    ]);
    expect(logs[0].screenshotPath).toBe(`data/.vantorix/automation/screenshots/${queueEntry.id}-b-x.png`);
    expect(host.toasts).toEqual([{ tone: "ok", title: "已提交后台队列", detail: "device_not_configured, busy" }]);
    expect(host.log.map((line) => line.title)).toEqual(["提交自动化任务", "已提交后台队列"]);
    expect(panel.state.status).toEqual({ running: true, pollSeconds: 30 });
    expect(panel.state.submitting).toBe(false);
  });

  it("with nothing really enqueued reads as not enqueued", async () => {
    answer = () => ({ enqueued: [{ deviceId: "a", queueId: "" }], skipped: [] });
    await panel.runOnce("xianyu-polish", ["a"], "dry-run");
    expect(model.document.queue[0]).toMatchObject({ status: "skipped", result: "入队 0 · 跳过 1" });
    expect(model.document.logs[0]).toMatchObject({ status: "skipped", result: "后台调度器未入队", failureReason: "not_enqueued" });
    expect(host.toasts).toEqual([{ tone: "warn", title: "未入队", detail: "闲鱼一键擦亮" }]);
    expect(host.log.at(-1)).toEqual({ tone: "warn", title: "自动化未入队", detail: "闲鱼一键擦亮 · 0 条" });
  });

  it.each<[string, unknown, string]>([
    ["a number", 17, "queued"],
    ["null", null, "skipped"],
    ["an object", { id: "q" }, "skipped"],
  ])("a queue id given as %s counts as enqueued only when it names one", async (_case, queueId, status) => {
    answer = () => ({ enqueued: [{ deviceId: "a", queueId }] });
    await panel.runOnce("xianyu-polish", ["a"], "dry-run");
    expect(model.document.logs[0].status).toBe(status);
  });

  it("a failed request marks the queue entry and all its log entries failed", async () => {
    answer = () => {
      throw new Error("scheduler_down");
    };
    panel.setForm({ allowUnattended: true });
    panel.createSchedule();
    panel.setForm({ allowUnattended: false });
    const [schedule] = model.document.schedules;
    await panel.runOnce("xianyu-polish", ["a"], "safe", schedule);
    expect(model.document.queue[0]).toMatchObject({ status: "failed", result: "scheduler_down", scheduleId: schedule.id });
    expect(model.document.logs[0]).toMatchObject({ status: "failed", failureReason: "scheduler_down", scheduleId: schedule.id });
    expect(bridgeCalls[0].body).toMatchObject({ allowUnattended: true });
    expect(host.toasts.at(-1)).toEqual({ tone: "danger", title: "提交失败", detail: "scheduler_down" });
    expect(host.log.at(-1)).toEqual({ tone: "danger", title: "自动化提交失败", detail: "scheduler_down" });
  });

  it("a bridge that never answers fails the request after 60 s", async () => {
    answer = () => new Promise(() => {});
    const done = panel.runOnce("xianyu-polish", ["a"], "safe");
    await vi.advanceTimersByTimeAsync(60000);
    await done;
    expect(model.document.queue[0].status).toBe("failed");
    expect(model.document.queue[0].result).toBe("/api/phone-automation/scheduler/run_once timeout after 60000ms");
    expect(panel.state.submitting).toBe(false);
  });

  it("waits for the document to reach the bridge, within the same limit", async () => {
    const slowWrite = deferred<void>();
    file.holdWrites = slowWrite;
    const done = panel.runOnce("xianyu-polish", ["a"], "safe");
    await vi.advanceTimersByTimeAsync(60000);
    await done;
    expect(bridgeCalls).toEqual([]);
    expect(model.document.queue[0].status).toBe("failed");
    expect(host.toasts.at(-1)).toMatchObject({ tone: "danger", title: "提交失败" });
    expect(panel.state.submitting).toBe(false);
    // A request reported failed is never sent, also once the write ends; a retry sends one.
    file.holdWrites = null;
    slowWrite.resolve();
    await vi.advanceTimersByTimeAsync(0);
    await panel.runOnce("xianyu-polish", ["a"], "safe");
    expect(bridgeCalls.filter((call) => call.path.endsWith("run_once"))).toHaveLength(1);
  });

  it("clearing the logs while the request runs still reports what the bridge enqueued", async () => {
    const reply = deferred<unknown>();
    answer = (path) => (path.endsWith("run_once") ? reply.promise : { running: false });
    const done = panel.runOnce("xianyu-polish", ["a"], "safe");
    await vi.advanceTimersByTimeAsync(0);
    panel.clearLogs();
    reply.resolve({ enqueued: [{ deviceId: "a", queueId: "q-7" }] });
    await done;
    expect(host.toasts.at(-1)).toEqual({ tone: "ok", title: "已提交后台队列", detail: "闲鱼一键擦亮" });
    expect(host.log.at(-1)).toEqual({ tone: "ok", title: "已提交后台队列", detail: "闲鱼一键擦亮 · 1 条" });
  });

  it("a request that ends after the page was left writes nothing, but still tells its end", async () => {
    const reply = deferred<unknown>();
    answer = (path) => (path.endsWith("run_once") ? reply.promise : {});
    const done = panel.runOnce("xianyu-polish", ["a"], "safe");
    await model.settled();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridgeCalls.map((call) => call.path.split("/").at(-1))).toEqual(["run_once"]);
    const written = file.writes.length;
    model.dispose();
    panel.dispose();
    reply.resolve({ enqueued: [{ deviceId: "a", queueId: "q-1" }] });
    await done;
    await model.settled();
    expect(file.writes).toHaveLength(written);
    expect(host.toasts.at(-1)).toEqual({ tone: "ok", title: "已提交后台队列", detail: "闲鱼一键擦亮" });
  });

  it("a second request while one is submitting sends nothing", async () => {
    const reply = deferred<unknown>();
    answer = (path) => (path.endsWith("run_once") ? reply.promise : {});
    const first = panel.runOnce("xianyu-polish", ["a"], "safe");
    await panel.runOnce("xianyu-polish", ["a"], "safe");
    reply.resolve({ enqueued: [] });
    await first;
    expect(bridgeCalls.filter((call) => call.path.endsWith("run_once"))).toHaveLength(1);
    expect(model.document.queue).toHaveLength(1);
  });

  it.each([
    ["an unknown template", "nope", ["a"], { tone: "danger", title: "模板不存在" }],
    ["devices no longer listed", "xianyu-polish", ["gone"], { tone: "warn", title: "没有可执行设备" }],
  ])("refuses %s without a call", async (_name, templateId, ids, toast) => {
    await panel.runOnce(templateId, ids, "safe");
    expect(host.toasts).toEqual([toast]);
    expect(bridgeCalls).toEqual([]);
    expect(model.document.queue).toEqual([]);
  });

  it("refuses a disabled template", async () => {
    model.update((document) => ({
      ...document,
      templates: document.templates.map((t) => (t.id === "xianyu-polish" ? { ...t, enabled: false } : t)),
    }));
    await panel.runOnce("xianyu-polish", ["a"], "safe");
    expect(host.toasts).toEqual([{ tone: "warn", title: "模板已停用", detail: "闲鱼一键擦亮" }]);
  });
});

describe("the scheduler switch", () => {
  it("start and stop show the reply's status; a failure keeps the last one", async () => {
    answer = () => ({ running: true, pollSeconds: 15 });
    await panel.action("start");
    expect(panel.state.status).toEqual({ running: true, pollSeconds: 15 });
    answer = () => {
      throw new Error("no bridge");
    };
    await panel.action("stop");
    expect(panel.state.status).toEqual({ running: true, pollSeconds: 15 });
    expect(host.toasts).toEqual([
      { tone: "ok", title: "调度器已启动" },
      { tone: "danger", title: "调度器操作失败", detail: "no bridge" },
    ]);
    expect(panel.state.busy).toBe(false);
    await panel.refreshStatus();
    expect(panel.state.status).toBeNull();
  });

  it("a status read that lands after a start does not put the switch back off", async () => {
    const read = deferred<unknown>();
    answer = (path) => (path.endsWith("status") ? read.promise : { running: true, pollSeconds: 30 });
    const reading = panel.refreshStatus();
    await panel.action("start");
    read.resolve({ running: false, pollSeconds: 30 });
    await reading;
    expect(panel.state.status).toEqual({ running: true, pollSeconds: 30 });
  });

  it("each action holds its own busy mark, and pressing a running one again sends nothing", async () => {
    const starting = deferred<unknown>();
    answer = (path) => (path.endsWith("start") ? starting.promise : { running: false, pollSeconds: 30 });
    const start = panel.action("start");
    await panel.action("start");
    await panel.action("stop");
    expect(panel.state.busy).toBe(true);
    starting.resolve({ running: true, pollSeconds: 30 });
    await start;
    expect(panel.state.busy).toBe(false);
    expect(bridgeCalls.map((call) => call.path.split("/").at(-1))).toEqual(["start", "stop"]);
  });

  it("a hung status read ends after 15 s as off", async () => {
    answer = () => ({ running: true, pollSeconds: 15 });
    await panel.refreshStatus();
    answer = () => new Promise(() => {});
    const done = panel.refreshStatus();
    await vi.advanceTimersByTimeAsync(15000);
    await done;
    expect(panel.state.status).toBeNull();
  });
});

describe("schedules", () => {
  it("a 61st schedule drops the oldest", () => {
    for (let i = 0; i < 61; i += 1) {
      panel.setForm({ label: `plan ${i}` });
      panel.createSchedule();
    }
    const labels = model.document.schedules.map((schedule) => schedule.label);
    expect(labels).toHaveLength(60);
    expect(labels[0]).toBe("plan 60");
    expect(labels).not.toContain("plan 0");
  });

  it("a new schedule takes the form's values and defaults", () => {
    panel.setForm({ label: " ", cadence: "", timeWindow: " ", enabled: false });
    panel.createSchedule();
    expect(model.document.schedules[0]).toMatchObject({
      label: "闲鱼一键擦亮",
      deviceIds: ["a"],
      cadence: "手动",
      timeWindow: "不限",
      enabled: false,
      nextRunHint: "已停用",
    });
    panel.setScheduleEnabled(model.document.schedules[0], true);
    expect(model.document.schedules[0]).toMatchObject({ enabled: true, nextRunHint: "手动 · 不限" });
    expect(host.toasts).toEqual([{ tone: "ok", title: "任务计划已创建", detail: "闲鱼一键擦亮" }]);
  });

  it("the form's device list that ends up empty takes the selected device again", () => {
    devices.push(device("c"));
    panel.toggleFormDevice("c");
    panel.toggleFormDevice("a");
    expect(panel.state.form.deviceIds).toEqual(["c"]);
    panel.toggleFormDevice("c");
    expect(panel.state.form.deviceIds).toEqual(["a"]);
  });

  it.each([
    [{ templateId: "nope" }, { tone: "danger", title: "请选择有效模板" }],
    [{ deviceIds: [] }, { tone: "warn", title: "请选择至少一台设备" }],
  ])("refuses a form with %j", (form, toast) => {
    // Without any device the list stays empty.
    devices = [];
    panel.setForm(form);
    panel.createSchedule();
    expect(host.toasts).toEqual([toast]);
    expect(model.document.schedules).toEqual([]);
  });

  it("clearing the logs empties logs and queue and keeps the schedules", async () => {
    panel.createSchedule();
    answer = () => ({ enqueued: [{ deviceId: "a", queueId: "q" }] });
    await panel.runOnce("xianyu-polish", ["a"], "safe");
    panel.clearLogs();
    expect([model.document.logs, model.document.queue]).toEqual([[], []]);
    expect(model.document.schedules).toHaveLength(1);
  });

  it("demo data is stored disabled and its sample queue entry is not left running", () => {
    panel.generateDemoData();
    const [schedule] = model.document.schedules;
    expect(schedule).toMatchObject({ enabled: false, deviceIds: ["a"], templateId: "xianyu-polish" });
    expect(schedule.label).toContain("演示");
    expect(model.document.queue[0].status).not.toBe("running");
    expect(model.document.logs.map((entry) => [entry.status, entry.result, entry.failureReason])).toEqual([
      ["pending", "状态样例：待执行", undefined],
      ["running", "状态样例：执行中", undefined],
      ["success", "状态样例：成功", undefined],
      ["failed", undefined, "fixture_failure_for_ui_check"],
      ["skipped", "状态样例：已跳过", undefined],
    ]);
    expect(host.toasts).toEqual([{ tone: "ok", title: "状态样例已生成", detail: "pending/running/success/failed/skipped" }]);
  });
});

describe("a schedule row acts on the schedule it shows", () => {
  const dup = (label: string, enabled = true) => ({ id: "dup", label, enabled, templateId: "xianyu-polish", deviceIds: ["a"] });
  const storedSchedules = () => (file.stored as { schedules: { label: string; enabled: boolean }[] }).schedules.map((s) => [s.label, s.enabled]);
  const shown = (label: string) => model.document.schedules.find((s) => s.label === label)!;

  beforeEach(async () => {
    file.stored = { schedules: [dup("first"), dup("second", false), { ...dup("other"), id: "other" }] };
    await model.load();
    await model.settled();
  });

  it("another writer's new schedule of the same id in front is left alone", async () => {
    panel.deleteSchedule(shown("first"));
    await model.settled();
    const stored = file.stored as { schedules: unknown[] };
    file.stored = { ...stored, schedules: [dup("third", false), ...stored.schedules] };
    panel.setScheduleEnabled(shown("second"), true);
    await model.settled();
    expect(storedSchedules()).toEqual([["third", false], ["second", true], ["other", true]]);
  });

  it.each([
    ["the schedule as shown", (stored: { schedules: object[] }) => stored, "任务计划已删除", ["second", "other"]],
    [
      "a twin another writer changed since",
      (stored: { schedules: object[] }) => ({ ...stored, schedules: [{ ...dup("first"), cadence: "每 6 小时" }, ...stored.schedules.slice(1)] }),
      "任务计划未删除",
      ["first", "second", "other"],
    ],
  ])("deleting %s says what the file holds once the save ended", async (_case, otherWriter, title, labels) => {
    file.stored = otherWriter(file.stored as { schedules: object[] });
    panel.deleteSchedule(shown("first"));
    expect(host.toasts).toEqual([]);
    await model.settled();
    expect(host.toasts.map((toast) => toast.title)).toEqual([title]);
    expect(storedSchedules().map(([label]) => label)).toEqual(labels);
  });

  it("a row whose schedule is no longer shown is refused with a message, and nothing is written", async () => {
    const first = shown("first");
    panel.deleteSchedule(first);
    await model.settled();
    const writes = file.writes.length;
    host.toasts.length = 0;
    panel.setScheduleEnabled(first, false);
    panel.deleteSchedule(first);
    await model.settled();
    expect(file.writes).toHaveLength(writes);
    expect(host.toasts.map((toast) => toast.title)).toEqual(["计划已变更或已删除", "计划已变更或已删除"]);
    expect(host.toasts[0].detail).toContain("dup");
  });
});
