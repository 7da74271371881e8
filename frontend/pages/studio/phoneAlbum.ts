// Results go into the album of the bound phone, through the phone agent's signed media paths.
import type { GeneratedFile, ImageGenerationResult, VideoGenerationResult } from "../../data/bridgeApi";
import { phoneRequest, type PhoneTarget } from "../../data/phoneClient";
import type { PageSettings } from "../../data/store";

export const PHONE_ALBUM = "Vantorix";

export function phoneTargetOf(settings: PageSettings): PhoneTarget {
  return { baseUrl: (settings.phoneBaseUrl ?? "").trim(), token: (settings.phoneToken ?? "").trim() };
}

const bound = (target: PhoneTarget) => target.baseUrl !== "" && target.token !== "";

/** Imports every picture preview, one after the other; answers how many went in. */
export async function pushImagesToPhone(
  settings: PageSettings,
  result: ImageGenerationResult["data"],
  now = Date.now(),
): Promise<number> {
  const target = phoneTargetOf(settings);
  const previews = result.previewUrls ?? [];
  if (!bound(target) || previews.length === 0) return 0;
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
  const target = phoneTargetOf(settings);
  const dataUrl = result.previewUrl ?? "";
  if (!bound(target) || !dataUrl.startsWith("data:video/")) return false;
  const filename = fileNameOf(result.file) || `vantorix-video-${now}.mp4`;
  await phoneRequest(settings, target, "/api/kova/media/import_video", "POST", { dataUrl, album: PHONE_ALBUM, filename });
  return true;
}

function fileNameOf(file: GeneratedFile | undefined): string {
  return file?.filename ?? "";
}
