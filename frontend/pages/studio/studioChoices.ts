// What the studio's forms offer, and how typed numbers become the values kept in the draft.

export interface Choice {
  value: string;
  label: string;
}

export const imageSizeChoices: readonly Choice[] = [
  { value: "1024x1024", label: "1:1 · 1024x1024" },
  { value: "1536x1024", label: "3:2 · 1536x1024" },
  { value: "1024x1536", label: "2:3 · 1024x1536" },
  { value: "1792x1024", label: "16:9 · 1792x1024" },
  { value: "1024x1792", label: "9:16 · 1024x1792" },
];

export const videoModeChoices: readonly Choice[] = [
  { value: "t2v", label: "文生视频" },
  { value: "i2v", label: "图生视频" },
];

export const videoResolutionChoices: readonly Choice[] = ["480P", "720P", "1080P"].map((value) => ({ value, label: value }));

export const videoRatioChoices: readonly Choice[] = [
  { value: "16:9", label: "16:9 横屏" },
  { value: "9:16", label: "9:16 竖屏" },
  { value: "1:1", label: "1:1 方图" },
  { value: "4:3", label: "4:3 标准" },
  { value: "3:4", label: "3:4 竖版" },
  { value: "21:9", label: "21:9 宽银幕" },
];

export const IMAGE_COUNT_MIN = 1;
export const IMAGE_COUNT_MAX = 4;

/** A typed number, or the fallback when it reads as 0 or not a number. */
function numberOr(value: unknown, fallback: number): number {
  const number = Number(value);
  return Number.isFinite(number) && number !== 0 ? number : fallback;
}

/** The image count as typed: 1 when it reads as 0 or not a number (the form's bounds do the rest). */
export const coerceImageCount = (value: unknown) => numberOr(value, 1);

/** The video duration in seconds as typed: 5 when it reads as 0 or not a number. */
export const coerceVideoDuration = (value: unknown) => numberOr(value, 5);

/** The count a request carries: whole, within 1 to 4. */
export function clampImageCount(count: number): number {
  const whole = Number.isFinite(count) ? Math.round(count) : IMAGE_COUNT_MIN;
  return Math.min(IMAGE_COUNT_MAX, Math.max(IMAGE_COUNT_MIN, whole));
}
