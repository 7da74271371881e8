// One task on several phones, two at a time, with a row per phone and a stop that cancels what runs.
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText, shownText } from "../../../data/notifications";
import { ActionGuard } from "../../../ui/actionGuard";
import { isConfiguredDevice } from "../devices";
import { snapshotTarget } from "../snapshot";
import { deviceLabel, type AutomationDevice, type AutomationHost } from "./host";
import {
  MISSING_TASK_ID,
  POLL_INTERVAL_MS,
  POLL_ROUNDS,
  cancelTask,
  delay,
  fleetOutcomeOf,
  isTerminalStatus,
  readTask,
  submitTask,
  taskIdOf,
  type FleetRow,
  type FleetStatus,
  type TaskMode,
} from "./tasks";
import { isRecord } from "../../../data/records";

export const FLEET_WORKERS = 2;

/**
 * What a fleet choice holds of a device: its id with the address and token it is called at, so that
 * of two devices of one id only the one ticked runs (and twins that are one phone run once).
 */
export const fleetChoice = snapshotTarget;

export interface FleetState {
  /** `fleetChoice` of each device ticked. */
  chosen: string[];
  rows: FleetRow[];
  running: boolean;
  stopping: boolean;
}

export interface FleetRunnerDeps {
  host: AutomationHost;
  devices(): AutomationDevice[];
  /** The task text and mode shared with the single-phone controls. */
  task(): { text: string; mode: TaskMode };
}

type CancelOutcome = { ok: true } | { ok: false; error: string };

interface RunningTask {
  device: AutomationDevice;
  taskId: string;
  cancel: Promise<CancelOutcome> | null;
}

type Outcome = "success" | "error" | "cancelled";

export function threeCounts(succeeded: number, failed: number, cancelled: number): string {
  return `成功 ${succeeded} · 失败 ${failed} · 取消 ${cancelled}`;
}

export class FleetRunner {
  readonly store: StoreApi<FleetState> = createStore<FleetState>(() => ({
    chosen: [],
    rows: [],
    running: false,
    stopping: false,
  }));
  private rowCounter = 0;
  private stopFlag = false;
  private abandoned = false;
  private readonly runningTasks = new Map<number, RunningTask>();
  /** One fleet run at a time; none starts once the page was left. */
  private readonly actions = new ActionGuard();

  constructor(private readonly deps: FleetRunnerDeps) {
    this.actions.open();
  }

  get state(): FleetState {
    return this.store.getState();
  }

  toggle(device: AutomationDevice): void {
    const chosen = this.state.chosen;
    const choice = fleetChoice(device);
    this.store.setState({ chosen: chosen.includes(choice) ? chosen.filter((entry) => entry !== choice) : [...chosen, choice] });
  }

  chooseAllConfigured(): void {
    this.store.setState({ chosen: [...new Set(this.deps.devices().filter(isConfiguredDevice).map(fleetChoice))] });
  }

  activate(): void {
    this.abandoned = false;
    this.actions.open();
  }

  /** Leaving the page: no new task is submitted and the polling ends; phones keep what they run. */
  dispose(): void {
    this.abandoned = true;
    this.actions.close();
  }

  private halted(): boolean {
    return this.stopFlag || this.abandoned;
  }

  private setRow(rowId: number, status: FleetStatus, detail: string): void {
    if (this.abandoned) return;
    const shown = shownText(detail);
    this.store.setState({ rows: this.state.rows.map((row) => (row.id === rowId ? { ...row, status, detail: shown } : row)) });
  }

  async run(): Promise<void> {
    await this.actions.run("fleet", () => this.runFleet());
  }

  private async runFleet(): Promise<void> {
    const { host } = this.deps;
    if (this.state.running) return;
    const { text, mode } = this.deps.task();
    if (!text.trim()) {
      host.toast("warn", "任务说明不能为空");
      return;
    }
    // Each choice once: twins that are one phone are given the task once.
    const choices = new Set(this.state.chosen);
    const chosen = this.deps.devices().filter((device) => choices.delete(fleetChoice(device)));
    const runnable = chosen.filter(isConfiguredDevice);
    if (runnable.length === 0) {
      host.toast("warn", chosen.length > 0 ? "所选设备还没配置地址/Token" : "请至少选择一台设备");
      return;
    }
    if (runnable.length < chosen.length) host.appendLog("warn", `已跳过 ${chosen.length - runnable.length} 台未配置的设备`);
    this.stopFlag = false;
    this.runningTasks.clear();
    const rows: FleetRow[] = runnable.map((device) => ({
      id: ++this.rowCounter,
      deviceId: device.id,
      deviceName: deviceLabel(device),
      status: "queued",
      detail: "",
    }));
    this.store.setState({ running: true, stopping: false, rows });
    host.appendLog("info", `群控任务已启动：${runnable.length} 台`, text);
    const counts = { success: 0, error: 0, cancelled: 0 };
    try {
      let next = 0;
      const worker = async () => {
        while (next < runnable.length && !this.halted()) {
          const at = next++;
          counts[await this.runDevice(rows[at].id, runnable[at], text, mode)] += 1;
        }
      };
      await Promise.all(Array.from({ length: Math.min(FLEET_WORKERS, runnable.length) }, worker));
      if (this.abandoned) return;
      // Devices never started count as cancelled.
      counts.cancelled = runnable.length - counts.success - counts.error;
      const detail = threeCounts(counts.success, counts.error, counts.cancelled);
      if (this.stopFlag) {
        host.toast("warn", "群控已停止", detail);
      } else if (counts.error > 0) {
        host.toast(
          counts.error === runnable.length ? "danger" : "warn",
          "群控完成",
          `成功 ${counts.success}/${runnable.length}（失败 ${counts.error}）`,
        );
      } else {
        host.toast("ok", "群控完成", `${counts.success} 台全部成功`);
      }
      host.appendLog(counts.error > 0 || counts.cancelled > 0 ? "warn" : "ok", "群控结束", detail);
    } finally {
      this.stopFlag = false;
      this.runningTasks.clear();
      if (!this.abandoned) this.store.setState({ running: false, stopping: false });
    }
  }

  stop(): void {
    if (!this.state.running) return;
    if (!this.stopFlag) {
      this.stopFlag = true;
      this.store.setState({ stopping: true });
      this.deps.host.appendLog("warn", "正在停止群控批次…");
    }
    this.store.setState({
      rows: this.state.rows.map((row) => (row.status === "queued" ? { ...row, status: "cancelled", detail: "已取消" } : row)),
    });
    // Tasks whose submission is still in flight are cancelled by their worker as soon as the id arrives.
    for (const task of this.runningTasks.values()) {
      if (task.taskId && !task.cancel) task.cancel = this.cancel(task);
    }
  }

  private async cancel(task: RunningTask): Promise<CancelOutcome> {
    try {
      await cancelTask(this.deps.host, task.device, task.taskId);
      return { ok: true };
    } catch (error) {
      return { ok: false, error: errorText(error) };
    }
  }

  /** After a stop: the row reads cancelled only when the phone confirmed the cancel. */
  private async settleStopped(rowId: number, task: RunningTask): Promise<Outcome> {
    if (!task.taskId) {
      this.setRow(rowId, "cancelled", "已取消");
      return "cancelled";
    }
    task.cancel ??= this.cancel(task);
    const outcome = await task.cancel;
    if (outcome.ok) {
      this.setRow(rowId, "cancelled", "已取消");
      return "cancelled";
    }
    this.setRow(rowId, "cancelFailed", this.deps.host.friendlyMessage(outcome.error));
    return "error";
  }

  private async runDevice(rowId: number, device: AutomationDevice, text: string, mode: TaskMode): Promise<Outcome> {
    const { host } = this.deps;
    const task: RunningTask = { device, taskId: "", cancel: null };
    this.setRow(rowId, "running", "");
    this.runningTasks.set(rowId, task);
    try {
      const reply = await submitTask(host, device, text, mode);
      task.taskId = taskIdOf(reply);
      if (!task.taskId) throw new Error(MISSING_TASK_ID);
      for (let round = 0; round < POLL_ROUNDS && !this.halted(); round += 1) {
        await delay(POLL_INTERVAL_MS);
        if (this.halted()) break;
        const polled = await readTask(host, device, task.taskId);
        if (isRecord(polled) && isTerminalStatus(polled.status)) {
          const outcome = fleetOutcomeOf(polled);
          this.setRow(rowId, outcome.status, outcome.detail);
          return outcome.status;
        }
      }
      if (this.stopFlag) return await this.settleStopped(rowId, task);
      if (this.abandoned) return "cancelled";
      this.setRow(rowId, "error", "任务轮询超时");
      return "error";
    } catch (error) {
      if (this.stopFlag) return await this.settleStopped(rowId, task);
      this.setRow(rowId, "error", host.friendlyMessage(errorText(error)));
      return "error";
    } finally {
      this.runningTasks.delete(rowId);
    }
  }
}
