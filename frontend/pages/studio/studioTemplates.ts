// Taking over a generation template into the studio draft.
import type { GenerationTemplate } from "../../data/bridgeApi";
import { isRecord } from "../../data/records";
import type { StudioDraft } from "../../data/store";
import { coerceVideoDuration } from "./studioChoices";

const isSet = (value: unknown) => value !== undefined && value !== null;

/** A text or a number as text; anything else is empty. */
const plainText = (value: unknown) => (typeof value === "string" || typeof value === "number" ? String(value) : "");

/**
 * The templates as the page shows and applies them: the bridge's entries pass unchanged in their
 * kind and id, their texts as text, tags as a list of texts and parameters as a record.
 */
export function shownTemplates(list: readonly GenerationTemplate[] | null | undefined): GenerationTemplate[] {
  return (list ?? []).filter(isRecord).map((template) => ({
    ...template,
    title: plainText(template.title),
    prompt: plainText(template.prompt),
    tags: Array.isArray(template.tags) ? template.tags.map(plainText).filter(Boolean) : [],
    params: isRecord(template.params) ? template.params : {},
  }));
}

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
