// The four configuration documents of the settings page and the pure steps between them and the
// page's forms: reading a form from a document, building a document from a form, raw JSON text.
import { authProfilesPath } from "../../data/bridgeApi";
import { firstText, textOr } from "../../data/format";
import { detectVideoProvider, videoProviderPreset } from "../../data/videoProviders";
import { isRecord } from "../../data/records";
import { hintedBlank, redactedDocument } from "../../data/secrets";

type AnyRecord = Record<string, any>;

export type DocumentKey = "auth" | "image" | "video" | "main";

export const documentKeys: readonly DocumentKey[] = ["auth", "image", "video", "main"];

export const settingsDocuments: Readonly<Record<DocumentKey, { path: string; defaultValue: () => AnyRecord }>> = Object.freeze({
  auth: { path: authProfilesPath, defaultValue: () => ({ models: { providers: {} } }) },
  image: { path: "imgapi_config.json", defaultValue: () => ({}) },
  video: { path: "videoapi_config.json", defaultValue: () => ({}) },
  main: { path: "data/.vantorix/vantorix.json", defaultValue: () => ({}) },
});

export type SettingsDocuments = Record<DocumentKey, AnyRecord>;

export interface ModelGatewayDraft {
  baseUrl: string;
  apiKey: string;
  model: string;
}

export interface ImageApiDraft {
  baseUrl: string;
  apiKey: string;
  model: string;
}

export interface VideoApiDraft {
  providerId: string;
  apiBase: string;
  apiKey: string;
  model: string;
}

export const DEFAULT_GATEWAY_MODEL = "gpt-4o";
export const DEFAULT_IMAGE_MODEL = "gpt-image-2";
const DEFAULT_PROVIDER_ID = "vantorix_gateway";
const DEFAULT_PROVIDER_NAME = "Vantorix Gateway";

export const initialGatewayDraft = (): ModelGatewayDraft => ({ baseUrl: "", apiKey: "", model: DEFAULT_GATEWAY_MODEL });
export const initialImageDraft = (): ImageApiDraft => ({ baseUrl: "", apiKey: "", model: DEFAULT_IMAGE_MODEL });
export function initialVideoDraft(): VideoApiDraft {
  const agnes = videoProviderPreset("agnes")!;
  return { providerId: agnes.id, apiBase: agnes.apiBase, apiKey: "", model: agnes.model };
}

const recordOf = (value: unknown): AnyRecord => (isRecord(value) ? value : {});

function deepCopy<T>(value: T): T {
  return value === undefined ? value : JSON.parse(JSON.stringify(value));
}

/** A model entry's id: a non-empty text, or an object's non-empty `id`. */
function modelIdOf(entry: unknown): string {
  if (typeof entry === "string") return entry.trim();
  return isRecord(entry) && typeof entry.id === "string" ? entry.id.trim() : "";
}

/** The id of the provider the gateway form edits: `models.primary` when it exists, else the first. */
function primaryIdOf(document: unknown): string | undefined {
  const models = recordOf(recordOf(document).models);
  const providers = recordOf(models.providers);
  const primary = models.primary;
  if (typeof primary === "string" && Object.hasOwn(providers, primary)) return primary;
  return Object.keys(providers)[0];
}

export function primaryProviderOf(document: unknown): ModelGatewayDraft {
  const providers = recordOf(recordOf(recordOf(document).models).providers);
  const id = primaryIdOf(document);
  const provider = recordOf(id === undefined ? undefined : providers[id]);
  const listed = (Array.isArray(provider.models) ? provider.models : []).map(modelIdOf).find(Boolean);
  return {
    baseUrl: firstText(provider.baseUrl, provider.url),
    apiKey: textOr(provider.apiKey),
    model: listed || textOr(provider.model) || DEFAULT_GATEWAY_MODEL,
  };
}

function sameGateway(a: ModelGatewayDraft, b: ModelGatewayDraft): boolean {
  return a.baseUrl.trim() === b.baseUrl.trim() && a.apiKey.trim() === b.apiKey.trim() && a.model.trim() === b.model.trim();
}

/**
 * The models list with `model` first. Entries that name other models stay, in their order and
 * form; an entry that already names `model` moves to the front as it is; a new one takes the
 * form (text or object) of the list's first entry. A blank model leaves the list as it is.
 */
function withFirstModel(list: unknown, model: string): unknown[] {
  const entries: unknown[] = Array.isArray(list) ? deepCopy(list) : [];
  if (!model) return entries;
  const existing = entries.find((entry) => modelIdOf(entry) === model);
  const rest = entries.filter((entry) => entry !== existing && modelIdOf(entry) !== model);
  const first = existing ?? (isRecord(entries[0]) ? { id: model } : model);
  return [first, ...rest];
}

/**
 * The auth-profiles document with the gateway form as its primary provider. A form that matches
 * the provider that `models.primary` names leaves the document as it is; otherwise the provider
 * record keeps its other keys and its other models.
 */
export function withPrimaryProvider(document: unknown, draft: ModelGatewayDraft): AnyRecord {
  const result = deepCopy(recordOf(document));
  const existingId = primaryIdOf(result);
  const named = existingId !== undefined && result.models.primary === existingId;
  if (named && sameGateway(primaryProviderOf(result), draft)) return result;
  if (!isRecord(result.models)) result.models = {};
  if (!isRecord(result.models.providers)) result.models.providers = {};
  const providers = result.models.providers;
  const id = existingId ?? DEFAULT_PROVIDER_ID;
  result.models.primary = id;
  const old = recordOf(providers[id]);
  providers[id] = Object.assign(old, {
    id,
    name: textOr(old.name) || DEFAULT_PROVIDER_NAME,
    baseUrl: draft.baseUrl.trim(),
    apiKey: draft.apiKey.trim(),
    models: withFirstModel(old.models, draft.model.trim()),
  });
  return result;
}

export function stripLauncherPreview(document: unknown): AnyRecord {
  const { launcherPreview: _dropped, ...rest } = deepCopy(recordOf(document));
  return rest;
}

// --- Forms filled from documents --------------------------------------------------------------

/** The image form at the first read: the gateway's address stands in for a missing one. */
export function imageDraftOnEntry(image: AnyRecord, gateway: ModelGatewayDraft): ImageApiDraft {
  return {
    baseUrl: textOr(image.baseUrl) || gateway.baseUrl,
    apiKey: textOr(image.apiKey),
    model: textOr(image.model) || DEFAULT_IMAGE_MODEL,
  };
}

/** The video form at the first read, with the gateway's address and the image key as fallbacks. */
export function videoDraftOnEntry(video: AnyRecord, image: AnyRecord, gateway: ModelGatewayDraft): VideoApiDraft {
  const address = firstText(video.apiBase, video.baseUrl) || gateway.baseUrl;
  const model = textOr(video.model);
  const providerId = detectVideoProvider(video.providerId, address, model);
  const preset = videoProviderPreset(providerId);
  return {
    providerId,
    apiBase: address || preset?.apiBase || "",
    apiKey: firstText(video.apiKey, video.dashKey, image.apiKey),
    model: model || preset?.model || "",
  };
}

/** The image form following its raw document (no gateway fallback). */
export function imageDraftOf(image: AnyRecord): ImageApiDraft {
  return { baseUrl: textOr(image.baseUrl), apiKey: textOr(image.apiKey), model: textOr(image.model) || DEFAULT_IMAGE_MODEL };
}

/** The video form following its raw document. */
export function videoDraftOf(video: AnyRecord): VideoApiDraft {
  const address = firstText(video.apiBase, video.baseUrl);
  return {
    providerId: detectVideoProvider(video.providerId, address, video.model),
    apiBase: address,
    apiKey: firstText(video.apiKey, video.dashKey),
    model: textOr(video.model) || videoProviderPreset(textOr(video.providerId).toLowerCase())?.model || "",
  };
}

/**
 * Choosing a provider in the video form: the preset's address replaces the form's, unless the same
 * provider is chosen again over a non-blank address; a preset with a model sets the model.
 */
export function withVideoProvider(draft: VideoApiDraft, providerId: string): VideoApiDraft {
  const preset = videoProviderPreset(providerId);
  const keepAddress = providerId === draft.providerId && draft.apiBase.trim() !== "";
  return {
    ...draft,
    providerId,
    apiBase: keepAddress ? draft.apiBase : preset?.apiBase ?? "",
    model: preset?.model ? preset.model : draft.model,
  };
}

// --- Documents built from forms ---------------------------------------------------------------

export function imageDocumentOf(kept: AnyRecord, draft: ImageApiDraft): AnyRecord {
  const model = draft.model.trim();
  return {
    ...deepCopy(kept),
    gatewayMode: kept.gatewayMode || "manual",
    baseUrl: draft.baseUrl.trim(),
    apiKey: draft.apiKey.trim(),
    model: model === DEFAULT_IMAGE_MODEL ? "" : model,
  };
}

export function videoDocumentOf(kept: AnyRecord, draft: VideoApiDraft): AnyRecord {
  return {
    ...deepCopy(kept),
    gatewayMode: kept.gatewayMode || "manual",
    providerId: detectVideoProvider(draft.providerId, draft.apiBase, draft.model),
    apiBase: draft.apiBase.trim(),
    apiKey: draft.apiKey.trim(),
    model: draft.model.trim(),
  };
}

// --- Raw JSON ---------------------------------------------------------------------------------

export const rawTextOf = (document: unknown): string => JSON.stringify(document, null, 2);

export type RawParse = { ok: true; value: AnyRecord } | { ok: false; error: string };

/** A raw text as a document: only a JSON object is one. */
export function parseRawDocument(text: string): RawParse {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: "不是有效的 JSON，仍使用上次的内容。" };
  }
  if (!isRecord(value)) return { ok: false, error: "配置必须是 JSON 对象，仍使用上次的内容。" };
  return { ok: true, value };
}

/** The document as its raw view shows it: every secret (by name or by shape, see data/secrets) masked. */
export function maskedDocument(value: unknown): unknown {
  return redactedDocument(value, hintedBlank);
}
