// The service page's pure rules: the Chinese label of a status word, when a start-up counts as
// in progress, and what the start-up progress panel shows.
import type { ServiceStatus } from "../../data/bridgeApi";
import { classifyGeneralError } from "../../data/notifications";

const stateLabels: Record<string, string> = {
  idle: "待命",
  running: "运行中",
  starting: "正在启动",
  stopping: "正在停止",
  stopped: "已停止",
  ready: "就绪",
  waiting: "等待中",
  "bridge ready": "桥接已就绪",
  "bridge starting": "桥接启动中",
  none: "无",
  manual: "手动",
  mock: "预览",
  live: "真实接口",
  mixed: "混合",
};

/** The label of a status word (case ignored); a word not in the table is shown as it is. */
export function serviceStateLabel(word: string | null | undefined): string {
  const text = word ?? "";
  return Object.prototype.hasOwnProperty.call(stateLabels, text.toLowerCase()) ? stateLabels[text.toLowerCase()] : text;
}

export type PendingAction = "start" | "stop" | null;

export interface ServiceActionFailure {
  kind: "start" | "stop";
  hint: string;
  diagnostic: string;
}

const settledStates = new Set(["idle", "stopped", "ready"]);

/**
 * A start-up is in progress while an action is pending, or while the record names a start-up
 * state that is not settled and reports no error. A service that says "running" and is
 * running with its port ready has finished starting.
 */
export function startupInProgress(
  record: Pick<ServiceStatus, "startupState" | "startupError" | "running" | "portReady"> | null,
  pending: PendingAction,
): boolean {
  if (pending) return true;
  if (!record) return false;
  const state = (record.startupState ?? "").toLowerCase();
  if (!state || settledStates.has(state) || record.startupError) return false;
  if (state === "running" && record.running && record.portReady) return false;
  return true;
}

export interface StartupProgressView {
  stageLabel: string;
  waitedSec: number;
  limitSec: number;
  failed: boolean;
  failureTitle: string;
  failureText: string;
  lastLogLine: string;
}

export function startupProgressView(
  record: ServiceStatus | null,
  pending: PendingAction,
  failure: ServiceActionFailure | null,
): StartupProgressView {
  const stageLabel = record ? serviceStateLabel(record.startupStage) : pending === "stop" ? "正在停止" : "正在启动";
  const startupError = record?.startupError ?? "";
  let failureText = "请重试，或查看日志排查。";
  if (failure?.hint) failureText = failure.hint;
  else if (startupError) failureText = classifyGeneralError(startupError).hint;
  return {
    stageLabel,
    waitedSec: record?.startupElapsedSec ?? 0,
    limitSec: record?.startupTimeoutSec ?? 420,
    failed: Boolean(failure) || Boolean(startupError),
    failureTitle: pending === "stop" || failure?.kind === "stop" ? "停止未完成" : "启动未完成",
    failureText,
    lastLogLine: record && record.logTail.length > 0 ? record.logTail[record.logTail.length - 1] : "",
  };
}
