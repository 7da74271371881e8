// The request bodies of the studio's generations, built from the draft and the resolved defaults.
import type { ImageRequest, StudioDefaults, VideoRequest } from "../../data/bridgeApi";
import type { StudioDraft } from "../../data/store";
import { videoProviderOf, videoProviderPreset } from "../../data/videoProviders";
import { clampImageCount } from "./studioChoices";
import type { VideoJobParams } from "./activeVideoJob";

export interface VideoEndpoint {
  apiBase: string;
  apiKey: string;
  model: string;
  provider: string;
}

/** The video service the defaults name, each member trimmed; an unknown provider is served as DashScope. */
export function videoEndpointOf(defaults: StudioDefaults["videoDefaults"] | undefined): VideoEndpoint {
  const apiBase = (defaults?.apiBase ?? "").trim();
  const apiKey = (defaults?.apiKey ?? "").trim();
  const model = (defaults?.model ?? "").trim();
  return { apiBase, apiKey, model, provider: videoProviderOf(defaults?.providerId, apiBase, model) };
}

/** The model a video request names: the configured one; without one, Agnes's preset model, else none. */
export function videoModelOf(endpoint: VideoEndpoint): string {
  return endpoint.model || (endpoint.provider === "agnes" ? videoProviderPreset("agnes")!.model : "");
}

export function buildVideoPayload(endpoint: VideoEndpoint, draft: StudioDraft): VideoRequest {
  const payload: VideoRequest = {
    providerId: endpoint.provider,
    apiBase: endpoint.apiBase,
    model: videoModelOf(endpoint),
    dashKey: endpoint.apiKey,
    prompt: draft.videoPrompt.trim(),
    mode: draft.videoMode,
    resolution: draft.videoResolution,
    duration: Number(draft.videoDuration),
    ratio: draft.videoRatio,
  };
  if (draft.videoImagePath) payload.imagePath = draft.videoImagePath;
  return payload;
}

/** What of a video request may be kept with the job (no key, no picture). */
export function videoJobParams(payload: VideoRequest): VideoJobParams {
  const { prompt, mode, resolution, ratio, duration } = payload;
  return { prompt, mode, resolution, ratio, duration };
}

/** A request for mapping a resumed job's result: the kept parameters, nothing of the service. */
export function resumeRequestOf(params: VideoJobParams): VideoRequest {
  return { providerId: "", apiBase: "", model: "", dashKey: "", ...params };
}

export function buildImageRequest(
  defaults: { baseUrl: string; apiKey: string; model: string },
  draft: StudioDraft,
): ImageRequest {
  const request: ImageRequest = {
    baseUrl: defaults.baseUrl.trim(),
    apiKey: defaults.apiKey.trim(),
    prompt: draft.imagePrompt.trim(),
    size: draft.imageSize,
    count: clampImageCount(Number(draft.imageCount)),
    model: defaults.model,
  };
  if (draft.imageEditPath) {
    // `editImagePath` goes before `model`, as the bridge's request reads.
    const { model, ...head } = request;
    return { ...head, editImagePath: draft.imageEditPath, model };
  }
  return request;
}
