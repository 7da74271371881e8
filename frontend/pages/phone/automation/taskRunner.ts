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
  /** The stop action: one cancel at a time, whatever the number of presses. */
  private readonly actions = new ActionGuard();
  private generation = 0;
  private operations = 0;
  /** Generation of the submission whose reply has not arrived yet, else null. */
  private submitting: number | null = null;
  /** A stop pressed while the submission was in flight cancels the task as soon as its id arrives. */
  private readonly cancelOnArrival = new Set<number>();
  private disposed = false;
  /** The phone that runs the task of `taskId`. */
  private taskDevice: AutomationDevice | null = null;

  constructor(private readonly deps: TaskRunnerDeps) {
    this.actions.open();
    this.actions.subscribe(() => {
      const stopping = this.actions.busy("stop");
      if (stopping !== this.state.stopping) this.store.setState({ stopping });
    });
  }

  get state(): TaskState {
    return this.store.getState();
  }

  /** Overlapping operations (a submission and a stop) are counted; busy while any runs. */
  private changeOperations(by: number): void {
    this.operations += by;
    const busy = this.operations > 0;
    if (busy !== this.state.busy) this.store.setState({ busy });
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

  async submit(): Promise<void> {
    const device = this.deps.selectedDevice();
    if (!device || this.state.running) return;
    const { host } = this.deps;
    const text = this.state.text;
    if (!text.trim()) {
      host.toast("warn", "任务说明不能为空");
      return;
    }
    const generation = ++this.generation;
    const seen = new Set<string>();
    this.changeOperations(1);
    this.submitting = generation;
    this.deps.onSubmit();
    this.store.setState({ running: true });
    host.appendLog("info", "提交手机任务", text);
    try {
      const reply = await submitTask(host, device, text, this.state.mode);
      if (this.submitting === generation) this.submitting = null;
      const taskId = taskIdOf(reply);
      if (!taskId) throw new Error(MISSING_TASK_ID);
      if (!this.current(generation)) {
        // A stop asked for is sent even when the page was left meanwhile.
        if (this.cancelOnArrival.delete(generation)) await this.cancelArrived(device, taskId);
        return;
      }
      this.taskDevice = device;
      this.store.setState({ taskId });
      const data = isRecord(reply) ? reply : {};
      this.deps.setAgentTask(device, { ...data, taskId, status: (typeof data.status === "string" && data.status) || "running" });
      host.toast("ok", "任务已提交", deviceLabel(device));
      host.appendLog("ok", "任务已提交", taskId);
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
      if (this.current(generation)) host.reportFailure(error, "任务失败");
    } finally {
      if (this.submitting === generation) this.submitting = null;
      this.cancelOnArrival.delete(generation);
      if (this.current(generation)) this.store.setState({ running: false, taskId: "" });
      this.changeOperations(-1);
    }
  }

  /** "停止任务": a second press while the first one's cancel is under way does nothing. */
  async stop(): Promise<void> {
    await this.actions.run("stop", () => this.stopTask());
  }

  private async stopTask(): Promise<void> {
    const device = this.deps.selectedDevice();
    if (!device) return;
    const { host } = this.deps;
    // A stop is already waiting for the submission's reply.
    if (this.cancelOnArrival.size > 0) return;
    if (this.submitting !== null && this.submitting === this.generation) {
      // The id is not known yet: the submission cancels its task as soon as the reply arrives.
      this.cancelOnArrival.add(this.submitting);
      this.generation += 1;
      this.store.setState({ running: false });
      host.appendLog("warn", "请求停止任务");
      return;
    }
    // The page's own task is cancelled on the phone it runs on, also after another phone was selected.
    const own = this.state.taskId && this.taskDevice ? this.taskDevice : null;
    const target = own ?? device;
    const taskId = own ? this.state.taskId : taskIdOf(this.deps.agentTask(device));
    if (!taskId) return;
    this.generation += 1;
    this.store.setState({ running: false });
    host.appendLog("warn", "请求停止任务", taskId);
    await this.cancel(target, taskId);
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
    await this.actions.run("stop", () => this.cancel(device, taskId));
  }

  private async cancel(device: AutomationDevice, taskId: string): Promise<void> {
    const { host } = this.deps;
    this.changeOperations(1);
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
    } finally {
      this.changeOperations(-1);
    }
  }
}
