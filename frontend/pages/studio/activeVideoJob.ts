// The video job in flight: kept in the studio draft and in local storage, so that a page opened
// again (also after a restart) takes it up; and the set of jobs this page run is polling now.
import type { JobRecord } from "../../data/jobs";
import { shownText } from "../../data/notifications";
import { isRecord } from "../../data/records";

export const ACTIVE_VIDEO_JOB_KEY = "vantorix.studio.activeVideoJob.v1";

/** A stored job older than this is dropped: its result is no longer worth waiting for. */
export const ACTIVE_JOB_MAX_AGE_MS = 1_500_000;
/** The whole wait a video job is given, and the least a taken-up job still gets. */
export const VIDEO_JOB_LIMIT_MS = 1_200_000;
export const RESUME_MIN_LIMIT_MS = 60_000;

/**
 * What the job was started with, as far as it may be kept: no key and no picture data,
 * only what the result view shows.
 */
export interface VideoJobParams {
  prompt: string;
  mode: string;
  resolution: string;
  ratio: string;
  duration: number;
}

export interface ActiveVideoJob {
  jobId: string;
  payload: VideoJobParams;
  startedAt: number;
  updatedAt: number;
  message: string;
}

/** Job ids this page run is polling now; outlives the page view, not a restart. */
export const videoJobsInFlight = new Set<string>();

export function videoJobParamsOf(value: unknown): VideoJobParams {
  const record = isRecord(value) ? value : {};
  const text = (key: string) => (typeof record[key] === "string" ? (record[key] as string) : "");
  const duration = Number(record.duration);
  return {
    prompt: text("prompt"),
    mode: text("mode"),
    resolution: text("resolution"),
    ratio: text("ratio"),
    duration: Number.isFinite(duration) ? duration : 0,
  };
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The stored job, or null when absent, unreadable, incomplete or too old (then it is removed). */
export function loadActiveVideoJob(now = Date.now()): ActiveVideoJob | null {
  const store = storage();
  let raw: string | null = null;
  try {
    raw = store?.getItem(ACTIVE_VIDEO_JOB_KEY) ?? null;
  } catch {
    return null;
  }
  if (raw == null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isRecord(parsed)) return null;
  const jobId = typeof parsed.jobId === "string" ? parsed.jobId : "";
  const startedAt = Number(parsed.startedAt);
  if (!jobId || !isRecord(parsed.payload) || !Number.isFinite(startedAt) || startedAt === 0) return null;
  if (now - startedAt > ACTIVE_JOB_MAX_AGE_MS) {
    saveActiveVideoJob(null);
    return null;
  }
  const updatedAt = Number(parsed.updatedAt);
  return {
    jobId,
    payload: videoJobParamsOf(parsed.payload),
    startedAt,
    updatedAt: Number.isFinite(updatedAt) ? updatedAt : startedAt,
    message: typeof parsed.message === "string" ? shownText(parsed.message) : "",
  };
}

/** Writes the job (only its id, times, message and plain parameters), or removes the key for null. */
export function saveActiveVideoJob(job: ActiveVideoJob | null): void {
  try {
    const store = storage();
    if (!store) return;
    if (!job) {
      store.removeItem(ACTIVE_VIDEO_JOB_KEY);
      return;
    }
    const record: ActiveVideoJob = {
      jobId: job.jobId,
      payload: videoJobParamsOf(job.payload),
      startedAt: job.startedAt,
      updatedAt: job.updatedAt,
      message: job.message,
    };
    store.setItem(ACTIVE_VIDEO_JOB_KEY, JSON.stringify(record));
  } catch {
    // storage full or refused: the job still runs, it is only not taken up after a restart
  }
}

/** What is left of the whole wait for a job started at `startedAt`, but never under a minute. */
export function resumeLimitMs(startedAt: number, now = Date.now()): number {
  const elapsed = Math.max(0, now - startedAt);
  return Math.max(RESUME_MIN_LIMIT_MS, VIDEO_JOB_LIMIT_MS - elapsed);
}

/** A polled job's message as shown text: its progress's, else its own, trimmed (a provider's failure may echo its key). */
export function jobMessageOf(job: JobRecord | null | undefined): string {
  const fromProgress = job?.progress && typeof job.progress.message === "string" ? job.progress.message.trim() : "";
  if (fromProgress) return shownText(fromProgress);
  return typeof job?.message === "string" ? shownText(job.message.trim()) : "";
}

/** The draft's job record, when it is one. */
export function activeJobOf(value: unknown): ActiveVideoJob | null {
  return isRecord(value) && typeof value.jobId === "string" && value.jobId ? (value as unknown as ActiveVideoJob) : null;
}
