// State of the download overlay, driven by the launcher's distribution events, and the texts drawn from it.

import { shownText } from "../data/notifications";

export const DIST_EVENTS = ["dist://start", "dist://source", "dist://progress", "dist://done", "dist://error"] as const;
export type DistEventName = (typeof DIST_EVENTS)[number];

export interface DistLayer {
  id: string;
  title?: string;
  size?: number | null;
}

export interface DistProgressPayload {
  id?: string;
  title?: string;
  phase?: string;
  downloaded?: number;
  total?: number;
  index?: number;
  count?: number;
}

export interface DistSource {
  host: string;
  mirror: number;
  mirrors: number;
}

export interface OverlayState {
  visible: boolean;
  layers: DistLayer[];
  progress: DistProgressPayload | null;
  error: string | null;
  done: boolean;
  speed: number;
  source: DistSource | null;
  speedReference: { downloaded: number; time: number } | null;
}

export const initialOverlayState: OverlayState = {
  visible: false,
  layers: [],
  progress: null,
  error: null,
  done: false,
  speed: 0,
  source: null,
  speedReference: null,
};

/** How long the card stays on "组件已就绪" before it hides. */
export const HIDE_DELAY_MS = 900;

function record(payload: unknown): Record<string, unknown> {
  return typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>) : {};
}

function nonZeroOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) && value !== 0 ? value : fallback;
}

/** The next state after one event received at `now` (milliseconds). Every event shows the overlay. */
export function applyDistEvent(state: OverlayState, event: string, payload: unknown, now: number): OverlayState {
  const data = record(payload);
  switch (event) {
    case "dist://start":
      return {
        ...initialOverlayState,
        visible: true,
        layers: Array.isArray(data.layers) ? (data.layers as DistLayer[]) : [],
      };
    case "dist://source":
      return {
        ...state,
        visible: true,
        source: {
          host: typeof data.host === "string" ? data.host : "",
          mirror: nonZeroOr(data.mirror, 1),
          mirrors: nonZeroOr(data.mirrors, 1),
        },
      };
    case "dist://progress": {
      const progress = data as DistProgressPayload;
      return { ...state, visible: true, progress, ...speedStep(state, Number(progress.downloaded) || 0, now) };
    }
    case "dist://done":
      return { ...state, visible: true, done: true, speed: 0 };
    case "dist://error": {
      const message = typeof data.message === "string" && data.message ? data.message : "download_failed";
      return { ...state, visible: true, speed: 0, error: shownText(message) };
    }
    default:
      return state;
  }
}

function speedStep(state: OverlayState, downloaded: number, now: number): Pick<OverlayState, "speed" | "speedReference"> {
  const reference = state.speedReference;
  if (reference && downloaded >= reference.downloaded) {
    const elapsed = (now - reference.time) / 1000;
    if (elapsed > 0.05) {
      return { speed: (downloaded - reference.downloaded) / elapsed, speedReference: { downloaded, time: now } };
    }
    return { speed: state.speed, speedReference: reference };
  }
  // First sample, or the count fell (next layer or next mirror): measure from here, keep the last speed.
  return { speed: state.speed, speedReference: { downloaded, time: now } };
}

export function formatMegabytes(bytes: number): string {
  return `${(bytes / 1048576).toFixed(1)}MB`;
}

export function formatSpeed(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return "";
  if (bytesPerSecond >= 1048576) return `${(bytesPerSecond / 1048576).toFixed(1)}MB/s`;
  return `${(bytesPerSecond / 1024).toFixed(0)}KB/s`;
}

export function progressPercent(progress: DistProgressPayload | null): number {
  const total = Number(progress?.total) || 0;
  if (!progress || total <= 0) return 0;
  return Math.min(100, Math.floor(((Number(progress.downloaded) || 0) / total) * 100 + 0.5));
}

export function phaseWord(phase: unknown): string {
  if (phase === "wait") return "等待另一个 Vantorix 启动器安装";
  if (phase === "verify") return "校验中";
  if (phase === "install") return "安装中";
  return "下载中";
}

export function announcedSize(layers: DistLayer[]): number {
  return layers.reduce((sum, layer) => sum + (Number(layer?.size) || 0), 0);
}

export function introText(layers: DistLayer[]): string {
  const size = announcedSize(layers);
  const base = "正在下载并校验组件文件，请保持联网；已安装的组件不会重复下载。";
  return size > 0 ? `${base} 共需下载约 ${formatMegabytes(size)}。` : base;
}

export function layerLine(progress: DistProgressPayload): string {
  return `[${progress.index ?? ""}/${progress.count ?? ""}] ${shownText(progress.title ?? "")} · ${phaseWord(progress.phase)}`;
}

export function sizeLine(progress: DistProgressPayload, speed: number): string {
  const total = Number(progress.total) || 0;
  let line =
    total > 0
      ? `${formatMegabytes(Number(progress.downloaded) || 0)} / ${formatMegabytes(total)}（${progressPercent(progress)}%）`
      : phaseWord(progress.phase);
  const speedText = formatSpeed(speed);
  if (speedText && progress.phase === "download") line += ` · ${speedText}`;
  return line;
}

export function sourceLine(source: DistSource | null): string {
  if (!source || !source.host) return "";
  let line = `下载源：${shownText(source.host)}`;
  if (source.mirrors > 1) {
    line += `（源 ${source.mirror}/${source.mirrors}${source.mirror > 1 ? "，已自动切换备用源" : ""}）`;
  }
  return line;
}

export function pendingLine(layers: DistLayer[]): string {
  const size = announcedSize(layers);
  return `准备下载 ${layers.length} 个组件${size > 0 ? `（约 ${formatMegabytes(size)}）` : ""}…`;
}
