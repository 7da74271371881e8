// Results go into the album of the bound phone, through the phone agent's signed media paths.
import type { GeneratedFile, ImageGenerationResult, VideoGenerationResult } from "../../data/bridgeApi";
import { phoneRequest, type PhoneTarget } from "../../data/phoneClient";
import { appStore, type PageSettings } from "../../data/store";
import { pickStoredDevices } from "../phone/devices";
import { readRegistryFiles } from "../phone/registryFiles";

export const PHONE_ALBUM = "Vantorix";

const bound = (target: PhoneTarget) => target.baseUrl !== "" && target.token !== "";

/**
 * The phone the results go to: the settings' address and token while the phone page keeps them,
 * else the selected device of the registry (after a start the settings hold no token until the
 * phone page is opened). None when no phone is bound; a push that cannot reach the phone the
 * settings name fails with the reason.
 */
export async function phoneTargetOf(settings: PageSettings): Promise<PhoneTarget | null> {
  const named: PhoneTarget = { baseUrl: (settings.phoneBaseUrl ?? "").trim(), token: (settings.phoneToken ?? "").trim() };
  if (bound(named)) return named;
  let stored;
  try {
    const files = await readRegistryFiles(settings);
    stored = pickStoredDevices(files.list, files.single);
  } catch (failure) {
    if (named.baseUrl) throw failure;
    return null;
  }
  const selectedPhoneId = appStore.getState().selectedPhoneId;
  const device =
    stored.devices.find((entry) => entry.id === selectedPhoneId) ??
    stored.devices.find((entry) => entry.id === stored.selectedId) ??
    stored.devices[0];
  const target = device ? { baseUrl: device.baseUrl, token: device.token } : named;
  if (bound(target)) return target;
  if (!target.baseUrl) return null;
  throw new Error("missing_token");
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
