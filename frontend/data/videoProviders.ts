// The video generation services the console knows: how a configuration is recognised as one of
// them, and each one's preset address and model. The studio and the settings page both use these.
import { textOr } from "./format";

// Hosts by which the video provider of an address is recognised.
const AGNES_DOMAIN = "agnes-ai.com";
const SEEDANCE_DOMAIN = "volces.com";

export type KnownVideoProvider = "agnes" | "dashscope" | "seedance" | "custom";

export interface VideoProviderPreset {
  id: KnownVideoProvider;
  label: string;
  apiBase: string;
  model: string;
}

export const videoProviderPresets: readonly VideoProviderPreset[] = Object.freeze([
  { id: "agnes", label: "Agnes Video V2.0", apiBase: `https://api.${AGNES_DOMAIN}/v1`, model: "agnes-video-v2.0" },
  { id: "dashscope", label: "DashScope / 快乐马", apiBase: "https://dashscope.aliyuncs.com/api/v1", model: "happyhorse-1.0-t2v" },
  { id: "seedance", label: "火山引擎 Seedance", apiBase: `https://ark.cn-beijing.${SEEDANCE_DOMAIN}/api/v3`, model: "doubao-seedance-2-0-pro-260215" },
  { id: "custom", label: "自定义兼容服务", apiBase: "", model: "" },
]);

export function videoProviderPreset(provider: string): VideoProviderPreset | undefined {
  return videoProviderPresets.find((preset) => preset.id === provider);
}

/** The provider of a video configuration: its id, else what its address or model gives away. */
export function detectVideoProvider(providerId: unknown, apiBase: unknown, model: unknown): string {
  const id = textOr(providerId).toLowerCase();
  const base = textOr(apiBase).toLowerCase();
  const name = textOr(model).toLowerCase();
  if (id === "agnes" || base.includes(AGNES_DOMAIN) || name.startsWith("agnes-video")) return "agnes";
  if (id === "seedance" || base.includes(SEEDANCE_DOMAIN) || name.includes("seedance")) return "seedance";
  if (id === "custom") return "custom";
  return id || "dashscope";
}

/**
 * The service a studio request goes to: the provider `detectVideoProvider` finds, where an id the
 * console does not know is served as DashScope.
 */
export function videoProviderOf(providerId: unknown, apiBase: unknown, model: unknown): KnownVideoProvider {
  const provider = detectVideoProvider(providerId, apiBase, model);
  return provider === "agnes" || provider === "seedance" || provider === "custom" ? provider : "dashscope";
}

/**
 * The model a provider's configuration gets when it names none: the provider's preset model;
 * a provider the console does not know is served like DashScope, so it gets that one's.
 */
export function defaultVideoModel(provider: string): string {
  return (videoProviderPreset(provider) ?? videoProviderPreset("dashscope")!).model;
}
