// Agent task replies as the page reads them: modes and their body flags, task ids, events and
// status words. Status words are compared in lower case; "cancelled" and "canceled" are one word.
import type { ToneWord } from "./document";
import { lowerText, readText } from "./document";
import { isRecord } from "../../../data/records";
import type { AutomationDevice, AutomationHost } from "./host";

export type TaskMode = "dryRun" | "confirm" | "auto";
export type LogTone = "info" | "ok" | "warn" | "danger";

export const TASK_PATH = "/api/kova/agent/tasks";
export const INITIAL_TASK_TEXT = "读取当前屏幕，判断下一步可以安全执行的动作。";
export const MISSING_TASK_ID = "Mobrixa did not return a task id.";
export const POLL_ROUNDS = 620;
export const POLL_INTERVAL_MS = 1000;
export const SUBMIT_TIMEOUT_MS = 60000;
export const POLL_TIMEOUT_MS = 15000;
export const CANCEL_TIMEOUT_MS = 30000;

export const TASK_MODES: readonly { value: TaskMode; label: string; hint: string }[] = [
  { value: "dryRun", label: "只演练", hint: "只读屏、不点击，先看看会怎么做" },
  { value: "confirm", label: "执行但需确认", hint: "正常执行，遇到敏感动作停在确认前" },
  { value: "auto", label: "自动执行", hint: "放手连续执行，适合熟悉后的常规任务" },
];

export interface TaskModeFlags {
  use_template: boolean;
  force_agent: boolean;
  read_only: boolean;
  tool_policy: "safe_action";
}

/** The body flags of a mode; any value other than the three modes is "confirm". */
export function taskModeFlags(mode: unknown): TaskModeFlags {
  return {
    use_template: true,
    force_agent: mode === "auto",
    read_only: mode === "dryRun",
    tool_policy: "safe_action",
  };
}

/** The submission body, keys in the agent's order. */
export function taskSubmission(text: string, mode: unknown) {
  return { prompt: text.trim(), ...taskModeFlags(mode), timeout_sec: 600, max_rounds: 60 };
}

export function taskPath(taskId: string, cancel = false): string {
  return `${TASK_PATH}/${encodeURIComponent(taskId)}${cancel ? "/cancel" : ""}`;
}

// The phone calls of one agent task, each with its own time limit.
export function submitTask(host: AutomationHost, device: AutomationDevice, text: string, mode: unknown): Promise<unknown> {
  return host.callPhone(device, TASK_PATH, "POST", taskSubmission(text, mode), SUBMIT_TIMEOUT_MS);
}

export function readTask(host: AutomationHost, device: AutomationDevice, taskId: string): Promise<unknown> {
  return host.callPhone(device, taskPath(taskId), "GET", undefined, POLL_TIMEOUT_MS);
}

export function cancelTask(host: AutomationHost, device: AutomationDevice, taskId: string): Promise<unknown> {
  return host.callPhone(device, taskPath(taskId, true), "POST", {}, CANCEL_TIMEOUT_MS);
}

/** An id as text: a finite number counts as its text, a text is trimmed, anything else is empty. */
export function idText(value: unknown): string {
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return readText(value);
}

/** The first non-blank of `taskId`, `id`, `data.taskId`, `data.id`; a finite number counts as its text. */
export function taskIdOf(reply: unknown): string {
  if (!isRecord(reply)) return "";
  const data = isRecord(reply.data) ? reply.data : {};
  for (const value of [reply.taskId, reply.id, data.taskId, data.id]) {
    const id = idText(value);
    if (id) return id;
  }
  return "";
}

/** `events`, else `result.events`, else none. */
export function taskEventsOf(reply: unknown): unknown[] {
  if (!isRecord(reply)) return [];
  if (Array.isArray(reply.events)) return reply.events;
  const result = reply.result;
  if (isRecord(result) && Array.isArray(result.events)) return result.events;
  return [];
}

export type StatusClass = "success" | "cancelled" | "error" | "running";

/** Terminal classes of a status word: success, cancelled (either spelling), error; anything else is running. */
export function statusClass(status: unknown): StatusClass {
  const word = lowerText(status);
  if (word === "success") return "success";
  if (word === "cancelled" || word === "canceled") return "cancelled";
  if (word === "error") return "error";
  return "running";
}

export function isTerminalStatus(status: unknown): boolean {
  return statusClass(status) !== "running";
}

function fieldText(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : JSON.stringify(value);
}

function presentText(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

/** The key under which an event is logged once per submission. */
export function taskEventKey(event: unknown, index: number): string {
  const record = isRecord(event) ? event : {};
  const tool = presentText(record.toolId) || presentText(record.tool_id) || presentText(record.toolName);
  // A message that is not a text is keyed by its JSON, so a changed one counts as a new step.
  return [presentText(record.round), presentText(record.type), tool, fieldText(record.message), String(index)].join(":");
}

export interface TaskLogLine {
  tone: LogTone;
  title: string;
  detail: string;
}

/** One event of a task as a line of the activity log. */
export function taskEventEntry(event: unknown, index: number): TaskLogLine {
  const record = isRecord(event) ? event : {};
  const kind = readText(record.type) || readText(record.event) || `step_${index + 1}`;
  const round = record.round;
  const prefix = round !== undefined && round !== null && round !== "" ? `R${presentText(round)} ` : "";
  const tool = readText(record.toolName) || readText(record.tool_id) || readText(record.toolId);
  let detail = "";
  for (const key of ["message", "answer", "error", "parameters"]) {
    const value = record[key];
    if (value !== undefined && value !== null && value !== "") {
      detail = fieldText(value);
      break;
    }
  }
  const tone: LogTone =
    record.success === false || kind.toLowerCase().includes("error") ? "danger" : record.success === true ? "ok" : "info";
  return { tone, title: `${prefix}${tool || kind}`, detail };
}

/** The final log line of a task that reached a terminal status. */
export function taskEndEntry(reply: unknown, taskId: string): TaskLogLine {
  const record = isRecord(reply) ? reply : {};
  const kind = statusClass(record.status);
  const result = isRecord(record.result) ? record.result : {};
  const detail = readText(record.error) || readText(result.answer) || taskId;
  return {
    tone: kind === "success" ? "ok" : kind === "cancelled" ? "warn" : "danger",
    title: kind === "success" ? "任务完成" : "任务结束",
    detail,
  };
}

export type FleetStatus = "queued" | "running" | "success" | "error" | "cancelled" | "cancelFailed";

export interface FleetRow {
  id: number;
  deviceId: string;
  deviceName: string;
  status: FleetStatus;
  detail: string;
}

const FLEET_STATUS: Record<FleetStatus, ToneWord> = {
  queued: { word: "排队中", tone: "neutral" },
  running: { word: "执行中", tone: "neutral" },
  success: { word: "成功", tone: "ok" },
  cancelled: { word: "已取消", tone: "warn" },
  error: { word: "失败", tone: "danger" },
  cancelFailed: { word: "取消失败", tone: "danger" },
};

export function fleetStatusView(status: FleetStatus): ToneWord {
  return FLEET_STATUS[status];
}

/** The outcome of a fleet task from a terminal reply, with its row detail. */
export function fleetOutcomeOf(reply: unknown): { status: "success" | "cancelled" | "error"; detail: string } {
  const record = isRecord(reply) ? reply : {};
  const word = lowerText(record.status);
  const result = isRecord(record.result) ? record.result : {};
  const status = word === "success" ? "success" : word.includes("cancel") ? "cancelled" : "error";
  return { status, detail: readText(result.answer) || readText(record.error) };
}

/** A wait on the page's timers. */
export function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
