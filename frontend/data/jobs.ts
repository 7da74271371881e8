// Polling of the bridge's background jobs (image and video generation, diagnostics run and repair).
import { bridgeRequest, type BridgeReply } from "./bridgeTransport";
import type { PageSettings } from "./store";
import { isRecord } from "./records";

export interface JobRecord {
  status?: unknown;
  result?: unknown;
  error?: unknown;
  progress?: { message?: unknown } | null;
  message?: unknown;
  [key: string]: unknown;
}

export type JobProgress = (job: JobRecord) => void;

const SUCCESS_STATES = new Set(["succeeded", "success", "completed", "complete"]);
const FAILURE_STATES = new Set(["failed", "error", "cancelled", "canceled"]);

/** Consecutive failed polls that are tried again before the wait ends with the failure. */
export const POLL_RETRIES = 2;

function nonBlank(value: unknown): string {
  return typeof value === "string" && value.trim() ? value.trim() : "";
}

/** The job id of a start reply: `jobId`, else the `id` of its `job`; only non-blank texts count. */
export function jobIdOf(reply: BridgeReply | null | undefined): string | null {
  const data = reply?.data;
  if (!isRecord(data)) return null;
  const direct = nonBlank(data.jobId);
  if (direct) return direct;
  return isRecord(data.job) ? nonBlank(data.job.id) || null : null;
}

/** The wait after the n-th unfinished poll (n from 1): 1100, 1300, ... up to 2500 ms. */
export function pollDelay(pollCount: number): number {
  return Math.min(2500, 900 + 200 * pollCount);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Asks for the job's state until it ends or `limitMs` has passed. A failed poll is tried again
 * (up to POLL_RETRIES times in a row, with the normal delay) before its failure ends the wait.
 */
export async function pollJob(
  settings: PageSettings,
  jobId: string,
  limitMs: number,
  onProgress?: JobProgress,
): Promise<BridgeReply> {
  const started = Date.now();
  let polls = 0;
  let failuresInRow = 0;
  let last: JobRecord = {};
  while (Date.now() - started < limitMs) {
    let reply: BridgeReply;
    try {
      reply = await bridgeRequest(settings, `/api/jobs/${encodeURIComponent(jobId)}`);
      failuresInRow = 0;
    } catch (failure) {
      if (failuresInRow >= POLL_RETRIES) throw failure;
      failuresInRow += 1;
      polls += 1;
      await sleep(pollDelay(polls));
      continue;
    }
    const job: JobRecord = isRecord(reply.data) && isRecord(reply.data.job) ? (reply.data.job as JobRecord) : {};
    last = job;
    onProgress?.(job);
    const status = job.status == null ? "" : String(job.status).toLowerCase();
    if (SUCCESS_STATES.has(status)) return { data: job.result, source: reply.source };
    if (FAILURE_STATES.has(status)) throw new Error(nonBlank(job.error) || `job_failed:${jobId}`);
    polls += 1;
    await sleep(pollDelay(polls));
  }
  const step = nonBlank(isRecord(last.progress) ? last.progress.message : undefined) || nonBlank(last.message);
  throw new Error(step ? `job_timeout:${jobId} · ${step}` : `job_timeout:${jobId}`);
}
