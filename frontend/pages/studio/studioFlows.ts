// The studio's generations: image, video, the take-up of a stored video job and the end of a job.
// They write the studio draft of the store, so that a generation that runs on after the user left
// the page keeps its busy flags, progress and results; what only the shown page keeps (the last
// failure and outcome) goes to whichever studio view is mounted at that moment.
import {
  fetchStudioDefaults,
  generateImages,
  generateVideo,
  resumeVideoJob,
  type StudioDefaults,
  type VideoGenerationResult,
} from "../../data/bridgeApi";
import type { JobRecord } from "../../data/jobs";
import { appStore, type StudioDraft } from "../../data/store";
import { raceWithDefault } from "../../data/bridgeTransport";
import { withoutSecret } from "../../data/format";
import { classifyGenerationError, errorText, type ErrorHint } from "../../data/notifications";
import {
  activeJobOf,
  jobMessageOf,
  loadActiveVideoJob,
  resumeLimitMs,
  saveActiveVideoJob,
  videoJobsInFlight,
  type ActiveVideoJob,
} from "./activeVideoJob";
import { pushImagesToPhone, pushVideoToPhone } from "./phoneAlbum";
import { buildImageRequest, buildVideoPayload, resumeRequestOf, videoEndpointOf, videoJobParams } from "./studioPayloads";

export type GenerationKind = "image" | "video";
export type Outcome = "idle" | "success" | "failed";

export interface StudioView {
  setFailure: (kind: GenerationKind, hint: ErrorHint | null) => void;
  setOutcome: (kind: GenerationKind, outcome: Outcome) => void;
}

const detached: StudioView = { setFailure: () => {}, setOutcome: () => {} };
let mountedView: StudioView = detached;

/** The mounted studio view receives failures and outcomes; it detaches when it goes away. */
export function attachStudioView(view: StudioView): () => void {
  mountedView = view;
  return () => {
    if (mountedView === view) mountedView = detached;
  };
}

export const HISTORY_LIMIT = 6;

const state = () => appStore.getState();
const updateStudio = (patch: Partial<StudioDraft> | ((current: StudioDraft) => Partial<StudioDraft>)) =>
  state().updateStudio(patch);
const pushToast: ReturnType<typeof appStore.getState>["pushToast"] = (toast) => state().pushToast(toast);

function toastHint(hint: ErrorHint): void {
  pushToast({
    tone: "danger",
    title: hint.title,
    detail: hint.hint,
    diagnostic: hint.diagnostic,
    ...(hint.logRoute ? { logRoute: hint.logRoute } : {}),
  });
}

/**
 * The service keys of every studio configuration seen in this page run (it outlives the page
 * view, not a restart). A failure text may echo the request it was sent with, also that of a job
 * started before a key was changed or before a relaunch, so each of them is taken out of every
 * failure the studio shows.
 */
export const serviceKeys = new Set<string>();

/** Learns the image and video keys of the resolved defaults. */
export function noteStudioDefaults(defaults: StudioDefaults | null | undefined): void {
  for (const key of [defaults?.imageDefaults.apiKey, defaults?.videoDefaults.apiKey]) {
    const trimmed = (key ?? "").trim();
    if (trimmed) serviceKeys.add(trimmed);
  }
}

/** How long a failure waits for the defaults when none were seen yet. */
const KEYS_READ_LIMIT_MS = 4000;

function showFailure(kind: GenerationKind, error: unknown): void {
  let text = errorText(error);
  for (const key of serviceKeys) text = withoutSecret(text, key);
  const hint = classifyGenerationError(text, kind);
  mountedView.setFailure(kind, hint);
  mountedView.setOutcome(kind, "failed");
  toastHint(hint);
}

/**
 * A failed generation, shown without any service key. A job taken up after a relaunch may fail
 * before the page has read its defaults: they are read first then.
 */
function recordFailure(kind: GenerationKind, error: unknown): void {
  if (serviceKeys.size > 0) {
    showFailure(kind, error);
    return;
  }
  raceWithDefault(fetchStudioDefaults(state().settings), KEYS_READ_LIMIT_MS, null)
    .then(noteStudioDefaults, () => undefined)
    .then(() => showFailure(kind, error));
}

const KIND_WORDS: Record<GenerationKind, string> = { image: "图像", video: "视频" };

/**
 * A generation starts only with an address and a key for its service; the view's last failure
 * and outcome of that kind are cleared when it does.
 */
function readyToGenerate(kind: GenerationKind, configured: boolean): boolean {
  if (!configured) {
    const word = KIND_WORDS[kind];
    pushToast({
      tone: "danger",
      title: `还没有配置${word}接口`,
      detail: `请先在设置里填写${word}生成 API 地址和密钥。`,
      logRoute: "settings",
    });
    return false;
  }
  mountedView.setFailure(kind, null);
  mountedView.setOutcome(kind, "idle");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Images

export async function runImageGeneration(defaults: StudioDefaults | null | undefined): Promise<void> {
  noteStudioDefaults(defaults);
  const baseUrl = (defaults?.imageDefaults.baseUrl ?? "").trim();
  const apiKey = (defaults?.imageDefaults.apiKey ?? "").trim();
  if (!readyToGenerate("image", baseUrl !== "" && apiKey !== "")) return;
  updateStudio({ imageBusy: true, imageStartedAt: Date.now(), tab: "image" });
  const settings = state().settings;
  try {
    const request = buildImageRequest({ baseUrl, apiKey, model: defaults?.imageDefaults.model ?? "" }, state().studio);
    const result = await generateImages(settings, request);
    updateStudio((current) => ({
      selectedImage: result.data,
      imageHistory: [result.data, ...current.imageHistory].slice(0, HISTORY_LIMIT),
    }));
    mountedView.setOutcome("image", "success");
    pushToast({ tone: "ok", title: "图像已生成", detail: `${result.data.count} 个结果` });
    try {
      const imported = await pushImagesToPhone(settings, result.data);
      if (imported > 0) pushToast({ tone: "ok", title: "已导入手机相册", detail: `Pictures/Vantorix · ${imported} 张` });
    } catch (error) {
      pushToast({ tone: "warn", title: "手机相册导入失败", detail: errorText(error) });
    }
  } catch (error) {
    recordFailure("image", error);
  } finally {
    updateStudio({ imageBusy: false, imageStartedAt: 0 });
  }
}

// ---------------------------------------------------------------------------------------------
// Videos

function forgetJob(jobId: string | undefined): void {
  if (jobId) videoJobsInFlight.delete(jobId);
}

/** A generated or taken-up job ended with its video. */
export function finishVideoJob(jobId: string | undefined, result: VideoGenerationResult): void {
  const video = result.data;
  forgetJob(jobId);
  saveActiveVideoJob(null);
  updateStudio((current) => ({
    selectedVideo: video,
    videoHistory: [video, ...current.videoHistory].slice(0, HISTORY_LIMIT),
    activeVideoJob: null,
    videoStartedAt: 0,
  }));
  mountedView.setFailure("video", null);
  mountedView.setOutcome("video", "success");
  const filename = video.file?.filename ?? "";
  const settings = state().settings;
  pushToast({ tone: "ok", title: "视频已生成", detail: filename || "预览已就绪" });
  void pushVideoToPhone(settings, video).then(
    (sent) => {
      if (sent) pushToast({ tone: "ok", title: "视频已导入手机", detail: `Movies/Vantorix · ${filename || "vantorix-video.mp4"}` });
    },
    (error) => pushToast({ tone: "warn", title: "手机视频导入失败", detail: errorText(error) }),
  );
}

function failVideoJob(jobId: string | undefined, error: unknown): void {
  forgetJob(jobId);
  saveActiveVideoJob(null);
  updateStudio({ activeVideoJob: null, videoStartedAt: 0 });
  recordFailure("video", error);
}

function endVideoWait(jobId: string | undefined): void {
  forgetJob(jobId);
  updateStudio({ videoBusy: false, videoProgress: "", videoStartedAt: 0 });
}

/** Keeps a progress message in the job record, the draft and storage. */
function followProgress(job: ActiveVideoJob | null, polled: JobRecord): ActiveVideoJob | null {
  const message = jobMessageOf(polled);
  if (!message) return job;
  if (!job) {
    updateStudio({ videoProgress: message });
    return null;
  }
  const next = { ...job, message, updatedAt: Date.now() };
  updateStudio({ videoProgress: message, activeVideoJob: next });
  saveActiveVideoJob(next);
  return next;
}

export async function runVideoGeneration(defaults: StudioDefaults | null | undefined): Promise<void> {
  noteStudioDefaults(defaults);
  const endpoint = videoEndpointOf(defaults?.videoDefaults);
  if (!readyToGenerate("video", Boolean(endpoint.apiBase && endpoint.apiKey))) return;
  const payload = buildVideoPayload(endpoint, state().studio);
  const submittedAt = Date.now();
  updateStudio({ videoBusy: true, videoStartedAt: submittedAt, videoProgress: "正在提交视频任务", tab: "video" });
  const settings = state().settings;
  let job: ActiveVideoJob | null = null;
  try {
    const result = await generateVideo(
      settings,
      payload,
      (polled) => {
        job = followProgress(job, polled);
      },
      ({ jobId, job: started }) => {
        job = {
          jobId,
          payload: videoJobParams(payload),
          startedAt: submittedAt,
          updatedAt: Date.now(),
          message: jobMessageOf(started as JobRecord) || "任务已提交，等待网关排队",
        };
        videoJobsInFlight.add(jobId);
        updateStudio({ activeVideoJob: job, videoProgress: job.message });
        saveActiveVideoJob(job);
      },
    );
    finishVideoJob((job as ActiveVideoJob | null)?.jobId, result);
  } catch (error) {
    failVideoJob((job as ActiveVideoJob | null)?.jobId, error);
  } finally {
    endVideoWait((job as ActiveVideoJob | null)?.jobId);
  }
}

/**
 * Takes up the draft's job, else the stored one: only shows it when this page run polls it
 * already, else polls it for what is left of its wait. The draft's tab is set only when a poll
 * starts here, never by a job that is just shown.
 */
export function takeUpVideoJob(now = Date.now()): Promise<void> {
  const job = activeJobOf(state().studio.activeVideoJob) ?? loadActiveVideoJob(now);
  if (!job) return Promise.resolve();
  if (videoJobsInFlight.has(job.jobId)) {
    updateStudio({ activeVideoJob: job, videoBusy: true, videoProgress: job.message || "正在生成视频" });
    return Promise.resolve();
  }
  videoJobsInFlight.add(job.jobId);
  updateStudio({ tab: "video", activeVideoJob: job, videoBusy: true, videoProgress: job.message || "正在恢复视频任务" });
  return resumeJob(job, resumeLimitMs(job.startedAt, now));
}

async function resumeJob(taken: ActiveVideoJob, limitMs: number): Promise<void> {
  let job: ActiveVideoJob | null = taken;
  try {
    const result = await resumeVideoJob(
      state().settings,
      taken.jobId,
      resumeRequestOf(taken.payload),
      (polled) => {
        job = followProgress(job, polled);
      },
      limitMs,
    );
    finishVideoJob(taken.jobId, result);
  } catch (error) {
    failVideoJob(taken.jobId, error);
  } finally {
    endVideoWait(taken.jobId);
  }
}
