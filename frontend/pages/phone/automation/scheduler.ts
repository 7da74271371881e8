// Schedules, run requests and the bridge's phone-automation scheduler, as the page drives them.
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../../../data/notifications";
import { withTimeLimit } from "../../../data/bridgeTransport";
import { ActionGuard } from "../../../ui/actionGuard";
import type { AutomationModel } from "./automationModel";
import {
  SCHEDULE_LIMIT,
  QUEUE_LIMIT,
  LOG_LIMIT,
  builtinTemplates,
  entryStatusView,
  findShownEntry,
  findTemplate,
  generatedId,
  screenshotPathOf,
  type AutomationDocument,
  type AutomationLogEntry,
  type AutomationMode,
  type AutomationQueueEntry,
  type AutomationSchedule,
  type EntryStatus,
} from "./document";
import { deviceLabel, type AutomationDevice, type AutomationHost } from "./host";
import { idText } from "./tasks";
import { isRecord } from "../../../data/records";

export const SCHEDULER_PATH = "/api/phone-automation/scheduler/";
/** Page-side limits, so a bridge that never answers does not leave the page busy. */
export const SCHEDULER_TIMEOUT_MS = 15000;
export const RUN_ONCE_TIMEOUT_MS = 60000;

export type SchedulerAction = "start" | "stop" | "tick";

export interface SchedulerStatus {
  running: boolean;
  pollSeconds: number;
}

/** The values a new schedule is made from (not stored). */
export type ScheduleForm = Pick<
  AutomationSchedule,
  "label" | "templateId" | "deviceIds" | "cadence" | "timeWindow" | "mode" | "enabled" | "allowUnattended"
>;

export interface SchedulerViewState {
  form: ScheduleForm;
  status: SchedulerStatus | null;
  busy: boolean;
  submitting: boolean;
}

export interface SchedulerDeps {
  model: AutomationModel;
  host: Pick<AutomationHost, "appendLog" | "toast">;
  devices(): AutomationDevice[];
  selectedDevice(): AutomationDevice | null;
  /** One bridge call; answers the reply data or fails with the bridge's error text. */
  bridge(path: string, method: "GET" | "POST", body?: unknown): Promise<unknown>;
}

export function schedulerStatusOf(data: unknown): SchedulerStatus | null {
  if (!isRecord(data) || Object.keys(data).length === 0) return null;
  const seconds = Number(data.pollSeconds);
  return { running: data.running === true, pollSeconds: Number.isFinite(seconds) ? seconds : 0 };
}

function nextRunHint(schedule: Pick<AutomationSchedule, "enabled" | "cadence" | "timeWindow">): string {
  return schedule.enabled ? `${schedule.cadence || "手动"} · ${schedule.timeWindow || "不限"}` : "已停用";
}

function initialForm(deviceId: string | null): ScheduleForm {
  return {
    label: "每天上午擦亮闲鱼商品",
    templateId: "xianyu-polish",
    deviceIds: deviceId ? [deviceId] : [],
    cadence: "每天 09:30",
    timeWindow: "09:00-10:30",
    mode: "dry-run",
    enabled: true,
    allowUnattended: false,
  };
}

/** The run request's reply: the queue id of each enqueued device and the skip reasons. */
export function runOnceOutcome(data: unknown): { queueIds: Map<string, string>; reasons: string } {
  const record = isRecord(data) ? data : {};
  const queueIds = new Map<string, string>();
  for (const entry of Array.isArray(record.enqueued) ? record.enqueued : []) {
    if (!isRecord(entry) || entry.deviceId === undefined || entry.deviceId === null) continue;
    const queueId = idText(entry.queueId);
    queueIds.set(String(entry.deviceId), queueId);
  }
  const reasons = (Array.isArray(record.skipped) ? record.skipped : [])
    .map((entry) => (isRecord(entry) && typeof entry.reason === "string" ? entry.reason.trim() : ""))
    .filter(Boolean)
    .join(", ");
  return { queueIds, reasons };
}

function patchQueueEntry(
  document: AutomationDocument,
  queueId: string,
  queue: (entry: AutomationQueueEntry) => AutomationQueueEntry,
  log: (entry: AutomationLogEntry) => AutomationLogEntry,
): AutomationDocument {
  return {
    ...document,
    queue: document.queue.map((entry) => (entry.id === queueId ? queue(entry) : entry)),
    logs: document.logs.map((entry) => (entry.queueId === queueId ? log(entry) : entry)),
  };
}

const SWITCH_ACTIONS: readonly SchedulerAction[] = ["start", "stop", "tick"];

export class SchedulerPanel {
  readonly store: StoreApi<SchedulerViewState>;
  private disposed = false;
  /** The scheduler actions and the run request: each runs once at a time and clears only its own mark. */
  private readonly actions = new ActionGuard();
  /** Status reads, starts and stops are numbered: only the latest one sent sets the status. */
  private statusTicket = 0;

  constructor(private readonly deps: SchedulerDeps, initialDeviceId: string | null) {
    this.store = createStore<SchedulerViewState>(() => ({
      form: initialForm(initialDeviceId),
      status: null,
      busy: false,
      submitting: false,
    }));
    this.actions.open();
    this.actions.subscribe(() => this.showBusy());
  }

  get state(): SchedulerViewState {
    return this.store.getState();
  }

  private showBusy(): void {
    this.set({ busy: SWITCH_ACTIONS.some((action) => this.actions.busy(action)), submitting: this.actions.busy("runOnce") });
  }

  activate(): void {
    this.disposed = false;
    this.actions.open();
    this.showBusy();
  }

  /** Leaving the page: nothing new starts and no status is applied; requests under way still end and notify. */
  dispose(): void {
    this.disposed = true;
    this.statusTicket += 1;
    this.actions.close();
  }

  private set(patch: Partial<SchedulerViewState>): void {
    if (!this.disposed) this.store.setState(patch);
  }

  /** Whenever the form's device list ends up empty it takes the selected device, else the first one. */
  setForm(patch: Partial<ScheduleForm>): void {
    const form = { ...this.state.form, ...patch };
    if (form.deviceIds.length === 0) {
      const device = this.deps.selectedDevice() ?? this.deps.devices()[0];
      if (device) form.deviceIds = [device.id];
    }
    this.set({ form });
  }

  /** Applies the empty-list rule after the selection or the device list changed. */
  fillFormDevice(): void {
    if (this.state.form.deviceIds.length === 0) this.setForm({});
  }

  toggleFormDevice(deviceId: string): void {
    const ids = this.state.form.deviceIds;
    this.setForm({ deviceIds: ids.includes(deviceId) ? ids.filter((id) => id !== deviceId) : [...ids, deviceId] });
  }

  /**
   * One scheduler call within its page-side limit, sent once `after` has settled. A call whose limit
   * ran out while it waited is never sent: it was reported failed.
   */
  private call(action: string, method: "GET" | "POST", body?: unknown, after: Promise<void> = Promise.resolve()): Promise<unknown> {
    const path = SCHEDULER_PATH + action;
    const limit = action === "run_once" ? RUN_ONCE_TIMEOUT_MS : SCHEDULER_TIMEOUT_MS;
    let given = false;
    let expired = false;
    const sent = after.then(() => {
      if (expired) throw new Error(`${path} timeout after ${limit}ms`);
      given = true;
      return this.deps.bridge(path, method, body);
    });
    return withTimeLimit(sent, path, limit).catch((failure) => {
      if (!given) expired = true;
      throw failure;
    });
  }

  createSchedule(): void {
    const { model, host } = this.deps;
    const form = this.state.form;
    const template = findTemplate(model.document, form.templateId);
    if (!template) {
      host.toast("danger", "请选择有效模板");
      return;
    }
    if (form.deviceIds.length === 0) {
      host.toast("warn", "请选择至少一台设备");
      return;
    }
    const now = new Date().toISOString();
    const cadence = form.cadence.trim() || "手动";
    const timeWindow = form.timeWindow.trim() || "不限";
    const schedule: AutomationSchedule = {
      id: generatedId("auto-schedule"),
      label: form.label.trim() || template.title,
      templateId: template.id,
      deviceIds: [...form.deviceIds],
      cadence,
      timeWindow,
      mode: form.mode,
      enabled: form.enabled,
      allowUnattended: form.allowUnattended,
      createdAt: now,
      updatedAt: now,
      nextRunHint: nextRunHint({ enabled: form.enabled, cadence, timeWindow }),
    };
    model.update((document) => ({ ...document, schedules: [schedule, ...document.schedules].slice(0, SCHEDULE_LIMIT) }));
    host.toast("ok", "任务计划已创建", schedule.label);
  }

  /**
   * The schedule of a row as the document holds it now: its id and what the row showed. Gone (or
   * changed since the row was drawn), the action is refused with a message instead of acting on
   * another schedule of that id.
   */
  private shownSchedule(schedule: AutomationSchedule): AutomationSchedule | null {
    const found = findShownEntry(this.deps.model.document.schedules, schedule);
    if (!found) this.deps.host.toast("warn", "计划已变更或已删除", `「${schedule.label}」（${schedule.id}）已不是列表中显示的样子，请查看后重试。`);
    return found ?? null;
  }

  /** Switches the schedule a row shows. */
  setScheduleEnabled(schedule: AutomationSchedule, enabled: boolean): void {
    const target = this.shownSchedule(schedule);
    if (!target) return;
    const now = new Date().toISOString();
    this.deps.model.update((document) => ({
      ...document,
      schedules: document.schedules.map((entry) =>
        entry === target ? { ...entry, enabled, updatedAt: now, nextRunHint: nextRunHint({ ...entry, enabled }) } : entry,
      ),
    }));
  }

  /** Deletes the schedule a row shows. */
  deleteSchedule(schedule: AutomationSchedule): void {
    const target = this.shownSchedule(schedule);
    if (!target) return;
    // Said once the save that carries it has ended: the file may hold the schedule changed by another writer since.
    this.deps.model.update(
      (document) => ({ ...document, schedules: document.schedules.filter((entry) => entry !== target) }),
      (leftOut) => {
        if (leftOut.length === 0) this.deps.host.toast("warn", "任务计划已删除");
        else this.deps.host.toast("warn", "任务计划未删除", `「${target.label}」（${target.id}）在文件中已被其他修改更新，以文件为准。`);
      },
    );
  }

  clearLogs(): void {
    this.deps.model.update((document) => ({ ...document, logs: [], queue: [] }));
  }

  async refreshStatus(): Promise<void> {
    const ticket = ++this.statusTicket;
    let status: SchedulerStatus | null = null;
    try {
      status = schedulerStatusOf(await this.call("status", "GET"));
    } catch {
      status = null;
    }
    if (ticket === this.statusTicket) this.set({ status });
  }

  /** The switch and "立即检查一次"; the same action pressed again while it runs does nothing. */
  async action(action: SchedulerAction): Promise<void> {
    await this.actions.run(action, () => this.runAction(action));
  }

  private async runAction(action: SchedulerAction): Promise<void> {
    const { host } = this.deps;
    const ticket = action === "tick" ? null : ++this.statusTicket;
    try {
      const data = await this.call(action, "POST", {});
      if (action === "tick") {
        host.toast("ok", "已检查计划");
        await this.refreshStatus();
      } else {
        if (ticket === this.statusTicket) this.set({ status: schedulerStatusOf(data) });
        host.toast("ok", action === "start" ? "调度器已启动" : "调度器已停止");
      }
    } catch (error) {
      host.toast("danger", "调度器操作失败", errorText(error));
    }
  }

  /** "试运行": one run request at a time. */
  async runOnce(templateId: string, deviceIds: string[], mode: AutomationMode, schedule?: AutomationSchedule): Promise<void> {
    await this.actions.run("runOnce", () => this.submitRun(templateId, deviceIds, mode, schedule));
  }

  private async submitRun(templateId: string, deviceIds: string[], mode: AutomationMode, schedule?: AutomationSchedule): Promise<void> {
    const { model, host } = this.deps;
    const template = findTemplate(model.document, templateId);
    if (!template) {
      host.toast("danger", "模板不存在");
      return;
    }
    if (!template.enabled) {
      host.toast("warn", "模板已停用", template.title);
      return;
    }
    const listed = this.deps.devices();
    const devices = deviceIds
      .map((id) => listed.find((device) => device.id === id))
      .filter((device): device is AutomationDevice => device !== undefined);
    if (devices.length === 0) {
      host.toast("warn", "没有可执行设备");
      return;
    }
    const queueId = generatedId("auto-queue");
    const queuedAt = new Date().toISOString();
    const scheduleId = schedule?.id;
    const queueEntry: AutomationQueueEntry = {
      id: queueId,
      ...(scheduleId ? { scheduleId } : {}),
      templateId: template.id,
      deviceIds: devices.map((device) => device.id),
      status: "pending",
      createdAt: queuedAt,
      updatedAt: queuedAt,
      mode,
      result: "提交后台调度器",
    };
    const logEntries: AutomationLogEntry[] = devices.map((device) => ({
      id: generatedId("auto-log"),
      queueId,
      ...(scheduleId ? { scheduleId } : {}),
      templateId: template.id,
      templateTitle: template.title,
      deviceId: device.id,
      deviceName: deviceLabel(device),
      status: "pending",
      mode,
      queuedAt,
      result: "等待后台调度器确认",
      screenshotPath: screenshotPathOf(queueId, device.id),
    }));
    model.update((document) => ({
      ...document,
      queue: [queueEntry, ...document.queue].slice(0, QUEUE_LIMIT),
      logs: [...logEntries, ...document.logs].slice(0, LOG_LIMIT),
    }));
    host.appendLog("info", "提交自动化任务", `${template.title} · ${devices.length} 台设备`);
    try {
      const startedAt = new Date().toISOString();
      model.update((document) =>
        patchQueueEntry(
          document,
          queueId,
          (entry) => ({ ...entry, status: "running", updatedAt: startedAt, result: "后台调度器处理中" }),
          (entry) =>
            entry.status === "pending" ? { ...entry, status: "running", startedAt, result: "正在写入 phone-agent 队列" } : entry,
        ),
      );
      const body = {
        templateId,
        deviceIds: devices.map((device) => device.id),
        mode,
        allowUnattended: schedule ? schedule.allowUnattended : this.state.form.allowUnattended,
      };
      // The scheduler reads templates from the bridge file: the document reaches it first, within the same limit.
      const data = await this.call("run_once", "POST", body, model.settled());
      const { queueIds, reasons } = runOnceOutcome(data);
      const finishedAt = new Date().toISOString();
      // Counted from the reply, not from the entries still there (the logs may have been cleared meanwhile).
      const queued = devices.filter((device) => queueIds.get(device.id)).length;
      const skipped = devices.length - queued;
      model.update((document) => {
        const logs = document.logs.map((entry): AutomationLogEntry => {
          if (entry.queueId !== queueId) return entry;
          const deviceQueueId = queueIds.get(entry.deviceId) ?? "";
          if (deviceQueueId) {
            return { ...entry, status: "queued", finishedAt, result: `已写入后台队列 ${deviceQueueId}` };
          }
          const reason = reasons || "后台调度器未入队";
          return { ...entry, status: "skipped", finishedAt, result: reason, failureReason: reasons || "not_enqueued" };
        });
        const status: EntryStatus = skipped > 0 && queued === 0 ? "skipped" : "queued";
        const queue = document.queue.map((entry) =>
          entry.id === queueId ? { ...entry, status, updatedAt: finishedAt, result: `入队 ${queued} · 跳过 ${skipped}` } : entry,
        );
        return { ...document, logs, queue };
      });
      if (queued > 0) {
        host.toast("ok", "已提交后台队列", reasons || template.title);
        host.appendLog("ok", "已提交后台队列", reasons || `${template.title} · ${queued} 条`);
      } else {
        host.toast("warn", "未入队", reasons || template.title);
        host.appendLog("warn", "自动化未入队", reasons || `${template.title} · ${queued} 条`);
      }
      await this.refreshStatus();
    } catch (error) {
      const text = errorText(error);
      const failedAt = new Date().toISOString();
      model.update((document) =>
        patchQueueEntry(
          document,
          queueId,
          (entry) => ({ ...entry, status: "failed", updatedAt: failedAt, result: text }),
          (entry) => ({ ...entry, status: "failed", finishedAt: failedAt, failureReason: text }),
        ),
      );
      host.toast("danger", "提交失败", text);
      host.appendLog("danger", "自动化提交失败", text);
    }
  }

  generateDemoData(): void {
    const { model, host } = this.deps;
    const document = model.document;
    const template =
      findTemplate(document, this.state.form.templateId) ?? document.templates[0] ?? builtinTemplates()[0];
    const device = this.deps.selectedDevice() ?? this.deps.devices()[0] ?? { id: "primary-phone", name: "主 Mobrixa 设备" };
    const now = new Date().toISOString();
    // Demo schedules are stored disabled, so the scheduler never runs them on a real phone.
    const schedule: AutomationSchedule = {
      id: generatedId("auto-fixture-schedule"),
      label: "【演示】样例计划：闲鱼一键擦亮",
      templateId: template.id,
      deviceIds: [device.id],
      cadence: "每天 09:30",
      timeWindow: "09:00-10:30",
      mode: "dry-run",
      enabled: false,
      allowUnattended: false,
      createdAt: now,
      updatedAt: now,
      nextRunHint: "fixture · dry-run",
    };
    const queueId = generatedId("auto-fixture");
    const queueEntry: AutomationQueueEntry = {
      id: queueId,
      scheduleId: schedule.id,
      templateId: template.id,
      deviceIds: [device.id],
      status: "skipped",
      createdAt: now,
      updatedAt: now,
      mode: "dry-run",
      result: "UI 状态流样例",
    };
    const statuses: EntryStatus[] = ["pending", "running", "success", "failed", "skipped"];
    const logs: AutomationLogEntry[] = statuses.map((status) => ({
      id: generatedId(`auto-log-${status}`),
      queueId,
      scheduleId: schedule.id,
      templateId: template.id,
      templateTitle: template.title,
      deviceId: device.id,
      deviceName: deviceLabel(device),
      status,
      mode: "dry-run",
      queuedAt: now,
      ...(status !== "pending" ? { startedAt: now } : {}),
      ...(status !== "pending" && status !== "running" ? { finishedAt: now } : {}),
      ...(status === "failed"
        ? { failureReason: "fixture_failure_for_ui_check" }
        : { result: `状态样例：${entryStatusView(status).word}` }),
      screenshotPath: screenshotPathOf(queueId, status),
    }));
    model.update((current) => ({
      ...current,
      schedules: [schedule, ...current.schedules].slice(0, SCHEDULE_LIMIT),
      queue: [queueEntry, ...current.queue].slice(0, QUEUE_LIMIT),
      logs: [...logs, ...current.logs].slice(0, LOG_LIMIT),
    }));
    host.toast("ok", "状态样例已生成", "pending/running/success/failed/skipped");
  }
}
