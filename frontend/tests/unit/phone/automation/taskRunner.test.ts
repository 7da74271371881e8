import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TaskRunner } from "../../../../pages/phone/automation/taskRunner";
import { deferred, device, FakePhones, RecordingHost } from "./support";

let phones: FakePhones;
let host: RecordingHost;
let agentTask: unknown;
let submits: number;
let runner: TaskRunner;
const phone = device("p1");
let selected = phone;

beforeEach(() => {
  vi.useFakeTimers();
  phones = new FakePhones();
  host = new RecordingHost(phones);
  agentTask = null;
  submits = 0;
  selected = phone;
  runner = new TaskRunner({
    host,
    selectedDevice: () => selected,
    agentTask: () => agentTask,
    setAgentTask: (_device, task) => {
      agentTask = task;
    },
    onSubmit: () => {
      submits += 1;
    },
  });
});

afterEach(() => {
  vi.useRealTimers();
});

/** Starts a submission and lets its reply arrive; answers the submission's end. */
async function started(): Promise<{ done: Promise<void> }> {
  const done = runner.submit();
  await vi.advanceTimersByTimeAsync(0);
  return { done };
}

describe("a single task", () => {
  it("refuses a blank text without a call", async () => {
    runner.setText("   ");
    await runner.submit();
    expect(host.toasts).toEqual([{ tone: "warn", title: "任务说明不能为空" }]);
    expect(phones.calls).toEqual([]);
  });

  it("submits with the mode's flags, logs each event once and ends on a terminal status in any case", async () => {
    runner.setMode("dryRun");
    const { done } = await started();
    expect(phones.calls[0]).toMatchObject({ method: "POST", timeoutMs: 60000, body: { read_only: true, force_agent: false } });
    expect(runner.state).toMatchObject({ running: true, taskId: "task-1" });
    expect(runner.state.busy).toBe(true);
    expect(submits).toBe(1);
    expect(agentTask).toEqual({ taskId: "task-1", status: "running" });

    const task = phones.tasks.get("task-1")!;
    task.events.push({ round: 1, type: "tool", toolName: "tap", message: "a" });
    await vi.advanceTimersByTimeAsync(1000);
    task.events.push({ round: 2, type: "tool", toolName: "swipe", message: "b" });
    await vi.advanceTimersByTimeAsync(1000);
    // Same position, new message: a new step.
    task.events[1] = { round: 2, type: "tool", toolName: "swipe", message: "c" };
    task.status = "SUCCESS";
    task.answer = "done";
    await vi.advanceTimersByTimeAsync(1000);
    await done;

    expect(host.log).toEqual([
      { tone: "info", title: "提交手机任务", detail: runner.state.text },
      { tone: "ok", title: "任务已提交", detail: "task-1" },
      { tone: "info", title: "R1 tap", detail: "a" },
      { tone: "info", title: "R2 swipe", detail: "b" },
      { tone: "info", title: "R2 swipe", detail: "c" },
      { tone: "ok", title: "任务完成", detail: "done" },
    ]);
    expect(phones.polls().map((call) => call.timeoutMs)).toEqual([15000, 15000, 15000]);
    expect(runner.state).toMatchObject({ running: false, taskId: "" });
    expect(runner.state.busy).toBe(false);
  });

  it("gives up after 620 rounds and leaves the task on the phone", async () => {
    const { done } = await started();
    await vi.advanceTimersByTimeAsync(620 * 1000);
    await done;
    expect(phones.polls()).toHaveLength(620);
    expect(host.log.at(-1)).toEqual({ tone: "warn", title: "任务轮询超时", detail: "task-1" });
    expect(runner.state.running).toBe(false);
  });

  it("reports a reply without a task id", async () => {
    phones.submitReply = () => ({ status: "running" });
    await runner.submit();
    expect(host.failures).toEqual([{ title: "任务失败", error: "Mobrixa did not return a task id." }]);
    expect(runner.state.running).toBe(false);
  });

  it("a stop during polling cancels, polls no more and keeps what the cancel said", async () => {
    const { done } = await started();
    await vi.advanceTimersByTimeAsync(1500);
    await runner.stop();
    await vi.advanceTimersByTimeAsync(5000);
    await done;
    expect(phones.polls()).toHaveLength(1);
    expect(phones.cancels().map((call) => [call.path, call.body, call.timeoutMs])).toEqual([
      ["/api/kova/agent/tasks/task-1/cancel", {}, 30000],
    ]);
    expect(phones.running()).toEqual([]);
    expect(agentTask).toMatchObject({ taskId: "task-1", status: "cancelled" });
    expect(host.toasts.at(-1)).toEqual({ tone: "warn", title: "任务已停止", detail: "task-1" });
    expect(host.titles().slice(-2)).toEqual(["请求停止任务", "任务已停止"]);
    expect(runner.state).toMatchObject({ running: false, taskId: "" });
    expect(runner.state.busy).toBe(false);
  });

  it("a failed cancel keeps the task id, so the stop can be tried again", async () => {
    const { done } = await started();
    phones.cancelFails = true;
    await runner.stop();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(host.failures).toEqual([{ title: "停止任务失败", error: "cancel refused" }]);
    expect(runner.state).toMatchObject({ running: false, taskId: "task-1" });
    phones.cancelFails = false;
    await runner.stop();
    expect(phones.running()).toEqual([]);
    expect(runner.state.taskId).toBe("");
  });

  it("a stop while the submission is in flight cancels the task when its id arrives", async () => {
    phones.holdSubmit = deferred();
    const done = runner.submit();
    await vi.advanceTimersByTimeAsync(0);
    await runner.stop();
    expect(runner.state.running).toBe(false);
    expect(runner.state.busy).toBe(true);
    phones.holdSubmit.resolve();
    await vi.advanceTimersByTimeAsync(3000);
    await done;
    expect(phones.cancels()).toHaveLength(1);
    expect(phones.polls()).toEqual([]);
    expect(phones.running()).toEqual([]);
    expect(runner.state.busy).toBe(false);
  });

  it("each stop pressed during a submission cancels the task of that submission", async () => {
    phones.holdSubmit = deferred();
    const first = runner.submit();
    await vi.advanceTimersByTimeAsync(0);
    await runner.stop();
    const second = runner.submit();
    await vi.advanceTimersByTimeAsync(0);
    expect(runner.state.running).toBe(true);
    await runner.stop();
    phones.holdSubmit.resolve();
    await vi.advanceTimersByTimeAsync(3000);
    expect(phones.submissions()).toHaveLength(2);
    expect(phones.cancels().map((call) => call.path).sort()).toEqual([
      "/api/kova/agent/tasks/task-1/cancel",
      "/api/kova/agent/tasks/task-2/cancel",
    ]);
    expect(phones.running()).toEqual([]);
    expect(phones.polls()).toEqual([]);
    await Promise.all([first, second]);
    expect(runner.state).toMatchObject({ running: false, busy: false });
  });

  it("a stop pressed during the submission whose cancel fails keeps the task's id for another stop", async () => {
    phones.holdSubmit = deferred();
    phones.cancelFails = true;
    const done = runner.submit();
    await vi.advanceTimersByTimeAsync(0);
    await runner.stop();
    phones.holdSubmit.resolve();
    await vi.advanceTimersByTimeAsync(0);
    await done;
    expect(host.failures).toEqual([{ title: "停止任务失败", error: "cancel refused" }]);
    expect(runner.state).toMatchObject({ running: false, taskId: "task-1" });
    phones.cancelFails = false;
    await runner.stop();
    expect(phones.cancels()).toHaveLength(2);
    expect(phones.running()).toEqual([]);
    expect(runner.state).toMatchObject({ taskId: "", busy: false, stopping: false });
  });

  it("a double press of the stop sends one cancel, logs and notifies once", async () => {
    const { done } = await started();
    const presses = [runner.stop(), runner.stop()];
    expect(runner.state.stopping).toBe(true);
    await Promise.all(presses);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(phones.cancels()).toHaveLength(1);
    expect(host.titles().filter((title) => title === "请求停止任务" || title === "任务已停止")).toEqual(["请求停止任务", "任务已停止"]);
    expect(host.toasts.filter((toast) => toast.title === "任务已停止")).toHaveLength(1);
    expect(runner.state.stopping).toBe(false);
  });

  it("a stop pressed while the submission is in flight still cancels the task after the page was left", async () => {
    phones.holdSubmit = deferred();
    const done = runner.submit();
    await vi.advanceTimersByTimeAsync(0);
    await runner.stop();
    runner.dispose();
    phones.holdSubmit.resolve();
    await vi.advanceTimersByTimeAsync(3000);
    await done;
    expect(phones.cancels()).toHaveLength(1);
    expect(phones.running()).toEqual([]);
    // The end of the stop is still told.
    expect(host.toasts).toContainEqual({ tone: "warn", title: "任务已停止", detail: "task-1" });
  });

  it("a stop after another phone was selected cancels the task on its own phone", async () => {
    const { done } = await started();
    selected = device("other");
    await runner.stop();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(phones.cancels().map((call) => call.device)).toEqual(["p1"]);
    expect(phones.running()).toEqual([]);
  });

  it("a stop without a known task uses the snapshot's task, and does nothing without one", async () => {
    await runner.stop();
    expect(phones.calls).toEqual([]);
    phones.tasks.set("old", { id: "old", device: "p1", status: "running", events: [] });
    agentTask = { data: { taskId: "old" } };
    await runner.stop();
    expect(phones.cancels().map((call) => call.path)).toEqual(["/api/kova/agent/tasks/old/cancel"]);
  });

  it.each([
    ["the task was taken", null, { tone: "ok", title: "任务已提交", detail: "Phone p1" }, []],
    ["the submission failed", "no_task", null, [{ title: "任务失败", error: "Mobrixa did not return a task id." }]],
  ])("leaving the page during the submission still tells that %s, and polls nothing", async (_case, broken, toast, failures) => {
    phones.holdSubmit = deferred();
    if (broken) phones.submitReply = () => ({ status: "queued" });
    const done = runner.submit();
    await vi.advanceTimersByTimeAsync(0);
    runner.dispose();
    phones.holdSubmit.resolve();
    await vi.advanceTimersByTimeAsync(3000);
    await done;
    expect(host.toasts).toEqual(toast ? [toast] : []);
    expect(host.failures).toEqual(failures);
    expect(phones.polls()).toEqual([]);
  });

  it("leaving the page ends the polling without cancelling", async () => {
    const { done } = await started();
    await vi.advanceTimersByTimeAsync(1000);
    runner.dispose();
    await vi.advanceTimersByTimeAsync(5000);
    await done;
    expect(phones.polls()).toHaveLength(1);
    expect(phones.cancels()).toEqual([]);
    expect(host.failures).toEqual([]);
  });
});
