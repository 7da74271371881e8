// Taking over a generation template into the studio draft.
import type { GenerationTemplate } from "../../data/bridgeApi";
import type { StudioDraft } from "../../data/store";
import { coerceVideoDuration } from "./studioChoices";

const isSet = (value: unknown) => value !== undefined && value !== null;

/** The draft members a template sets: its prompt, and each of its parameters that it has. */
export function templatePatch(template: GenerationTemplate): Partial<StudioDraft> {
  const params: Record<string, unknown> = template.params ?? {};
  if (template.kind === "video") {
    const patch: Partial<StudioDraft> = { videoPrompt: template.prompt };
    if (isSet(params.mode)) patch.videoMode = String(params.mode);
    if (isSet(params.resolution)) patch.videoResolution = String(params.resolution);
    if (isSet(params.ratio)) patch.videoRatio = String(params.ratio);
    if (isSet(params.duration)) patch.videoDuration = coerceVideoDuration(params.duration);
    return patch;
  }
  const patch: Partial<StudioDraft> = { imagePrompt: template.prompt };
  if (isSet(params.size)) patch.imageSize = String(params.size);
  return patch;
}
