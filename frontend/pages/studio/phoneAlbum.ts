// Results go into the album of the bound phone, through the phone agent's signed media paths.
import type { GeneratedFile, ImageGenerationResult, VideoGenerationResult } from "../../data/bridgeApi";
import { phoneRequest, type PhoneTarget } from "../../data/phoneClient";
import { normalizePhoneBaseUrl } from "../../data/phoneAddress";
import type { PageSettings } from "../../data/store";
import { readConfigFile } from "../../data/bridgeApi";
import { PHONE_AGENT_PATH, PHONE_AGENTS_PATH, pickStoredDevices } from "../phone/devices";

export const PHONE_ALBUM = "Vantorix";

const sameAddress = (a: string, b: string) => {
  const [left, right] = [normalizePhoneBaseUrl(a), normalizePhoneBaseUrl(b)];
  return left !== "" ? left === right : a.trim() === b.trim();
};

/**
 * The phone the results go to: the one bound in the settings (its address), with the settings'
 * token, else the token of the registry's entry of that address (after a start the settings hold
 * no token until the phone page is opened). None without a bound address or without a token for
 * it: nothing is pushed then, and nothing is said. A registry that cannot be read fails with its reason.
 */
export async function phoneTargetOf(settings: PageSettings): Promise<PhoneTarget | null> {
  const baseUrl = (settings.phoneBaseUrl ?? "").trim();
  const token = (settings.phoneToken ?? "").trim();
  if (!baseUrl) return null;
  if (token) return { baseUrl, token };
  const [list, single] = await Promise.all([
    readConfigFile(settings, PHONE_AGENTS_PATH, null),
    readConfigFile(settings, PHONE_AGENT_PATH, null),
  ]);
  const device = pickStoredDevices(list.data, single.data).devices.find((entry) => sameAddress(entry.baseUrl, baseUrl));
  const stored = (device?.token ?? "").trim();
  return stored ? { baseUrl, token: stored } : null;
}

/** Imports every picture preview, one after the other; answers how many went in. */
export async function pushImagesToPhone(
  settings: PageSettings,
  result: ImageGenerationResult["data"],
  now = Date.now(),
): Promise<number> {
  const previews = result.previewUrls ?? [];
  if (previews.length === 0) return 0;
  const target = await phoneTargetOf(settings);
  if (!target) return 0;
  let imported = 0;
  for (const [index, dataUrl] of previews.entries()) {
    if (typeof dataUrl !== "string" || !dataUrl.startsWith("data:image/")) continue;
    const filename = fileNameOf(result.files?.[index]) || `vantorix-image-${now}-${index + 1}.png`;
    await phoneRequest(settings, target, "/api/kova/media/import_image", "POST", { dataUrl, album: PHONE_ALBUM, filename });
    imported += 1;
  }
  return imported;
}

/** Imports the video when its preview is a video data URL; answers whether it was sent. */
export async function pushVideoToPhone(
  settings: PageSettings,
  result: VideoGenerationResult["data"],
  now = Date.now(),
): Promise<boolean> {
  const dataUrl = result.previewUrl ?? "";
  if (!dataUrl.startsWith("data:video/")) return false;
  const target = await phoneTargetOf(settings);
  if (!target) return false;
  const filename = fileNameOf(result.file) || `vantorix-video-${now}.mp4`;
  await phoneRequest(settings, target, "/api/kova/media/import_video", "POST", { dataUrl, album: PHONE_ALBUM, filename });
  return true;
}

function fileNameOf(file: GeneratedFile | undefined): string {
  return file?.filename ?? "";
}
