// One agent task on the selected phone: submit, poll until it ends, log each step once, stop.
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../../../data/notifications";
import { ActionGuard } from "../../../ui/actionGuard";
import { deviceLabel, type AutomationDevice, type AutomationHost } from "./host";
import {
  INITIAL_TASK_TEXT,
  MISSING_TASK_ID,
  POLL_INTERVAL_MS,
  POLL_ROUNDS,
  cancelTask,
  delay,
  isTerminalStatus,
  readTask,
  submitTask,
  taskEndEntry,
  taskEventEntry,
  taskEventKey,
  taskEventsOf,
  taskIdOf,
  type TaskMode,
} from "./tasks";
import { isRecord } from "../../../data/records";

export interface TaskState {
  text: string;
  mode: TaskMode;
  running: boolean;
  /** The task this page started and has not seen end or stop; empty when none. */
  taskId: string;
  /** A submission is under way until its polling ends, or a stop request is. */
  busy: boolean;
  /** A stop's cancel request is under way: the stop button waits for it. */
  stopping: boolean;
}

export interface TaskRunnerDeps {
  host: AutomationHost;
  selectedDevice(): AutomationDevice | null;
  /** The device's task in its snapshot: set from every task reply, read by a stop without a known id. */
  agentTask(device: AutomationDevice): unknown;
  setAgentTask(device: AutomationDevice, task: unknown): void;
  /** A submission drops the snapshot refresh in flight and clears the snapshot error. */
  onSubmit(): void;
}

export class TaskRunner {
  readonly store: StoreApi<TaskState> = createStore<TaskState>(() => ({
    text: INITIAL_TASK_TEXT,
    mode: "confirm",
    running: false,
    taskId: "",
    busy: false,
    stopping: false,
  }));
  /**
   * Every submission and every stop runs here, each under a busy mark of its own: a submission
   * under its generation, a stop under the task (or submission) it stops. Busy while any runs.
   */
  private readonly actions = new ActionGuard();
  private generation = 0;
  /** Generations of the submissions whose reply has not arrived yet. */
  private readonly submitting = new Set<number>();
  /** Submissions stopped before their reply arrived: each cancels its own task as soon as its id arrives. */
  private readonly cancelOnArrival = new Set<number>();
  private disposed = false;
  /** The phone that runs the task of `taskId`. */
  private taskDevice: AutomationDevice | null = null;

  constructor(private readonly deps: TaskRunnerDeps) {
    this.actions.open();
    this.actions.subscribe(() => this.showBusy());
    this.store.subscribe((state, previous) => {
      if (state.taskId !== previous.taskId) this.showBusy();
    });
  }

  get state(): TaskState {
    return this.store.getState();
  }

  private showBusy(): void {
    const busy = this.actions.anyBusy;
    // The stop button waits for the cancel of the task it shows.
    const stopping = this.state.taskId !== "" && this.actions.busy(stopKey(this.state.taskId));
    if (busy !== this.state.busy || stopping !== this.state.stopping) this.store.setState({ busy, stopping });
  }

  setText(text: string): void {
    this.store.setState({ text });
  }

  setMode(mode: TaskMode): void {
    this.store.setState({ mode });
  }

  activate(): void {
    this.disposed = false;
    this.actions.open();
  }

  /** Leaving the page: polling ends at its next step; the phone keeps its task. */
  dispose(): void {
    this.disposed = true;
    this.generation += 1;
    this.actions.close();
  }

  private current(generation: number): boolean {
    return !this.disposed && this.generation === generation;
  }

  /** "执行任务": one submission while the running flag is clear; its end is told also after leaving. */
  async submit(): Promise<void> {
    const device = this.deps.selectedDevice();
    if (!device || this.state.running) return;
    const text = this.state.text;
    if (!text.trim()) {
      this.deps.host.toast("warn", "任务说明不能为空");
      return;
    }
    const generation = this.generation + 1;
    await this.actions.run(`submit:${generation}`, () => this.runTask(device, text, generation));
  }

  private async runTask(device: AutomationDevice, text: string, generation: number): Promise<void> {
    const { host } = this.deps;
    this.generation = generation;
    const seen = new Set<string>();
    let submitted = false;
    this.submitting.add(generation);
    this.deps.onSubmit();
    this.store.setState({ running: true });
    host.appendLog("info", "提交手机任务", text);
    try {
      let taskId: string;
      let reply: unknown;
      try {
        reply = await submitTask(host, device, text, this.state.mode);
        taskId = taskIdOf(reply);
        if (!taskId) throw new Error(MISSING_TASK_ID);
      } finally {
        this.submitting.delete(generation);
      }
      // A stop asked for is sent even when the page was left meanwhile.
      if (this.cancelOnArrival.has(generation)) {
        await this.cancelArrived(device, taskId);
        return;
      }
      submitted = true;
      // The phone runs the task now: that is told also after the page was left.
      host.toast("ok", "任务已提交", deviceLabel(device));
      host.appendLog("ok", "任务已提交", taskId);
      if (!this.current(generation)) return;
      this.taskDevice = device;
      this.store.setState({ taskId });
      const data = isRecord(reply) ? reply : {};
      this.deps.setAgentTask(device, { ...data, taskId, status: (typeof data.status === "string" && data.status) || "running" });
      for (let round = 0; round < POLL_ROUNDS; round += 1) {
        if (!this.current(generation)) return;
        await delay(POLL_INTERVAL_MS);
        if (!this.current(generation)) return;
        const polled = await readTask(host, device, taskId);
        // A stop while the read was under way wins over what the read says.
        if (!this.current(generation)) return;
        this.deps.setAgentTask(device, polled);
        taskEventsOf(polled).forEach((event, index) => {
          const key = taskEventKey(event, index);
          if (seen.has(key)) return;
          seen.add(key);
          const line = taskEventEntry(event, index);
          host.appendLog(line.tone, line.title, line.detail);
        });
        if (isRecord(polled) && isTerminalStatus(polled.status)) {
          const end = taskEndEntry(polled, taskId);
          host.appendLog(end.tone, end.title, end.detail);
          return;
        }
      }
      host.appendLog("warn", "任务轮询超时", taskId);
    } catch (error) {
      // A failed submission is told also after leaving; one that was stopped, or a poll after the
      // task was stopped or the page left, is not.
      if (this.current(generation) || (!submitted && !this.cancelOnArrival.has(generation))) {
        host.reportFailure(error, "任务失败");
      }
    } finally {
      this.cancelOnArrival.delete(generation);
      if (this.current(generation)) this.store.setState({ running: false, taskId: "" });
    }
  }

  /**
   * "停止任务": stops the newest submission, else the page's task, else the task in the selected
   * phone's snapshot. Each stop has its own busy mark, so a second press while it runs does nothing.
   */
  async stop(): Promise<void> {
    const device = this.deps.selectedDevice();
    if (!device || this.disposed) return;
    const { host } = this.deps;
    const generation = this.generation;
    if (this.submitting.has(generation)) {
      // The id is not known yet: this submission cancels its task as soon as its reply arrives.
      this.cancelOnArrival.add(generation);
      this.generation += 1;
      this.store.setState({ running: false });
      host.appendLog("warn", "请求停止任务");
      return;
    }
    // The newest submission was stopped and its reply is still awaited: that stop is under way.
    if (this.submitting.has(generation - 1) && this.cancelOnArrival.has(generation - 1)) return;
    // The page's own task is cancelled on the phone it runs on, also after another phone was selected.
    const own = this.state.taskId && this.taskDevice ? this.taskDevice : null;
    const target = own ?? device;
    const taskId = own ? this.state.taskId : taskIdOf(this.deps.agentTask(device));
    if (!taskId) return;
    await this.actions.run(stopKey(taskId), async () => {
      this.generation += 1;
      this.store.setState({ running: false });
      host.appendLog("warn", "请求停止任务", taskId);
      await this.cancel(target, taskId);
    });
  }

  /**
   * The id of a task stopped while its submission was in flight: it is cancelled now. Until the
   * phone confirms the cancel the task may run, so its id is kept for the stop button (unless a
   * newer task took the controls meanwhile).
   */
  private async cancelArrived(device: AutomationDevice, taskId: string): Promise<void> {
    if (this.disposed) {
      await this.cancel(device, taskId);
      return;
    }
    if (!this.state.running && !this.state.taskId) {
      this.taskDevice = device;
      this.store.setState({ taskId });
    }
    await this.actions.run(stopKey(taskId), () => this.cancel(device, taskId));
  }

  private async cancel(device: AutomationDevice, taskId: string): Promise<void> {
    const { host } = this.deps;
    try {
      const reply = await cancelTask(host, device, taskId);
      if (!this.disposed) {
        this.deps.setAgentTask(device, isRecord(reply) && Object.keys(reply).length ? reply : { taskId, status: "cancelled" });
        // The id stays until the phone confirmed the cancel, so the stop button stays while the task may run.
        if (this.state.taskId === taskId) this.store.setState({ taskId: "" });
      }
      // The end of a stop is told also when the page was left meanwhile.
      host.toast("warn", "任务已停止", taskId.slice(0, 12));
      host.appendLog("warn", "任务已停止", taskId);
    } catch (error) {
      host.reportFailure(errorText(error), "停止任务失败");
    }
  }
}

/** The busy mark of the stop of a task. */
function stopKey(taskId: string): string {
  return `stop:${taskId}`;
}
