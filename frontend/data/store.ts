// The page's one state store: route, sidebar, selected phone and connection settings survive a restart
// under "vantorix-redesign-live"; the studio draft and the toasts live in memory only.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { isInsideShell } from "../native/core";
import { shownText } from "./notifications";
import { isRecord } from "./records";

export type TransportMode = "live" | "mock" | "auto";
export type ReplySource = "live" | "mock" | "mixed";

export interface PageSettings {
  transportMode: TransportMode | string;
  bridgeBaseUrl: string;
  bridgeToken: string;
  proxyTarget: string;
  openaiProxy: string;
  phoneBaseUrl: string;
  phoneToken: string;
}

export type ToastTone = "ok" | "warn" | "danger";

export interface Toast {
  id: string;
  tone: ToastTone | string;
  title: string;
  detail?: string;
  diagnostic?: string;
  logRoute?: string;
  sticky?: boolean;
}

export type ToastInput = Omit<Toast, "id"> & { id?: string };

export interface StudioDraft {
  tab: string;
  imagePrompt: string;
  imageSize: string;
  imageCount: number;
  imageEditPath: string;
  imageReferenceName: string;
  imageStartedAt: number;
  videoPrompt: string;
  videoMode: string;
  videoResolution: string;
  videoDuration: number;
  videoRatio: string;
  videoImagePath: string;
  videoReferenceName: string;
  videoProgress: string;
  videoStartedAt: number;
  imageBusy: boolean;
  videoBusy: boolean;
  // The studio page gives these their shape.
  activeVideoJob: unknown;
  selectedImage: unknown;
  selectedVideo: unknown;
  imageHistory: unknown[];
  videoHistory: unknown[];
}

export interface PersistedState {
  route: string;
  sidebarCollapsed: boolean;
  selectedPhoneId: string | null;
  settings: PageSettings;
}

export interface AppState extends PersistedState {
  studio: StudioDraft;
  toasts: Toast[];
  navigate: (route: string) => void;
  toggleSidebar: () => void;
  setSelectedPhoneId: (id: string | null) => void;
  updateSettings: (patch: Partial<PageSettings>) => void;
  updateStudio: (patch: Partial<StudioDraft> | ((current: StudioDraft) => Partial<StudioDraft>)) => void;
  pushToast: (toast: ToastInput) => void;
  dismissToast: (id: string) => void;
  clearToasts: () => void;
}

export const STORE_KEY = "vantorix-redesign-live";
export const TOAST_REPEAT_MS = 3000;
export const TOAST_LIMIT = 5;

export const defaultSettings: Readonly<PageSettings> = Object.freeze({
  transportMode: "live",
  bridgeBaseUrl: "",
  bridgeToken: "",
  proxyTarget: "",
  openaiProxy: "",
  phoneBaseUrl: "",
  phoneToken: "",
});

export function defaultStudioDraft(): StudioDraft {
  return {
    tab: "image",
    imagePrompt: "一个安静、克制、有玻璃质感的 Vantorix 启动器界面，冷光、清晰排版、舒适的背景",
    imageSize: "1024x1024",
    imageCount: 1,
    imageEditPath: "",
    imageReferenceName: "",
    imageStartedAt: 0,
    videoPrompt: "Vantorix 启动器的轻微镜头运动，玻璃面板缓慢浮现，动效克制",
    videoMode: "t2v",
    videoResolution: "720P",
    videoDuration: 5,
    videoRatio: "16:9",
    videoImagePath: "",
    videoReferenceName: "",
    videoProgress: "",
    videoStartedAt: 0,
    imageBusy: false,
    videoBusy: false,
    activeVideoJob: null,
    selectedImage: null,
    selectedVideo: null,
    imageHistory: [],
    videoHistory: [],
  };
}

/** Creation time of a toast, read back from its id ("toast_<ms>_<hex>"); 0 when the id holds no number. */
export function toastCreatedAt(id: string): number {
  const parts = String(id).split("_");
  if (parts.length < 3 || parts[1] === "") return 0;
  const ms = Number(parts[1]);
  return Number.isFinite(ms) ? ms : 0;
}

function newToastId(now: number): string {
  const hex = Math.floor(Math.random() * 0x1000000).toString(16).padStart(6, "0");
  return `toast_${now}_${hex}`;
}

function sameToast(a: Pick<Toast, "tone" | "title" | "detail">, b: Pick<Toast, "tone" | "title" | "detail">): boolean {
  return a.tone === b.tone && a.title === b.title && (a.detail ?? "") === (b.detail ?? "");
}

/**
 * The toast list after a push: unchanged when an equal toast is younger than 3000 ms, else appended, last 5 kept.
 * Every text of a toast is shown text: whoever pushes it, it may hold what a peer or a failure said.
 */
export function withPushedToast(toasts: Toast[], input: ToastInput, now: number): Toast[] {
  // The id is always the store's own, whatever the caller passed.
  const { id: _ignored, ...rest } = input;
  const shown: Omit<Toast, "id"> = { ...rest, title: shownText(rest.title) };
  if (rest.detail !== undefined) shown.detail = shownText(rest.detail);
  if (rest.diagnostic !== undefined) shown.diagnostic = shownText(rest.diagnostic);
  const repeated = toasts.some((toast) => sameToast(toast, shown) && now - toastCreatedAt(toast.id) < TOAST_REPEAT_MS);
  if (repeated) return toasts;
  return [...toasts, { ...shown, id: newToastId(now) }].slice(-TOAST_LIMIT);
}

/**
 * Lays a stored entry over the defaults member by member. Members of the wrong type are dropped and the
 * stored settings are merged key by key, so an old or damaged entry never leaves a setting undefined.
 * The bridge and phone tokens are never taken from storage: the phone page takes the phone's token
 * from its device registry.
 */
export function restorePersisted(stored: unknown, current: PersistedState): PersistedState {
  const result: PersistedState = { ...current, settings: { ...current.settings } };
  if (!isRecord(stored)) return result;
  if (typeof stored.route === "string") result.route = stored.route;
  if (typeof stored.sidebarCollapsed === "boolean") result.sidebarCollapsed = stored.sidebarCollapsed;
  if (typeof stored.selectedPhoneId === "string" || stored.selectedPhoneId === null) {
    result.selectedPhoneId = stored.selectedPhoneId;
  }
  if (isRecord(stored.settings)) {
    for (const key of Object.keys(defaultSettings) as (keyof PageSettings)[]) {
      if (key === "bridgeToken" || key === "phoneToken") continue;
      const value = stored.settings[key];
      if (typeof value === "string") result.settings[key] = value;
    }
  }
  return result;
}

/** The persisted part, in its stored order; the bridge and phone tokens stay in memory. */
export function persistedPart(state: PersistedState): Omit<PersistedState, "settings"> & {
  settings: Omit<PageSettings, "bridgeToken" | "phoneToken">;
} {
  const { bridgeToken: _memoryOnly, phoneToken: _fromRegistry, ...settings } = state.settings;
  return {
    route: state.route,
    sidebarCollapsed: state.sidebarCollapsed,
    selectedPhoneId: state.selectedPhoneId,
    settings,
  };
}

export function createAppStore() {
  return create<AppState>()(
    persist(
      (set) => ({
        route: "dashboard",
        sidebarCollapsed: false,
        selectedPhoneId: null,
        settings: { ...defaultSettings },
        studio: defaultStudioDraft(),
        toasts: [],
        navigate: (route) => set({ route }),
        toggleSidebar: () => set((state) => ({ sidebarCollapsed: !state.sidebarCollapsed })),
        setSelectedPhoneId: (selectedPhoneId) => set({ selectedPhoneId }),
        updateSettings: (patch) => set((state) => ({ settings: { ...state.settings, ...patch } })),
        updateStudio: (patch) =>
          set((state) => ({
            studio: { ...state.studio, ...(typeof patch === "function" ? patch(state.studio) : patch) },
          })),
        pushToast: (toast) => set((state) => ({ toasts: withPushedToast(state.toasts, toast, Date.now()) })),
        dismissToast: (id) => set((state) => ({ toasts: state.toasts.filter((toast) => toast.id !== id) })),
        clearToasts: () => set({ toasts: [] }),
      }),
      {
        name: STORE_KEY,
        version: 0,
        storage: createJSONStorage(() => window.localStorage),
        partialize: (state) => persistedPart(state),
        merge: (stored, current) => ({ ...current, ...restorePersisted(stored, current) }),
      },
    ),
  );
}

export const appStore = createAppStore();

/** True when the page runs inside the launcher's window; false in a plain browser and without a window. */
export function isDesktopShell(): boolean {
  if (typeof window === "undefined") return false;
  try {
    return isInsideShell();
  } catch {
    return false;
  }
}

export function resolveBridgeBaseUrl(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

/** "live" or "mock" for this call; "auto" decides by a configured bridge address or the shell. */
export function resolveTransportMode(settings: Pick<PageSettings, "transportMode" | "bridgeBaseUrl">): string {
  if (settings.transportMode === "auto") {
    return resolveBridgeBaseUrl(settings.bridgeBaseUrl) || isDesktopShell() ? "live" : "mock";
  }
  return settings.transportMode;
}

export function mergeReplySource(a: ReplySource, b: ReplySource): ReplySource {
  return a === b ? a : "mixed";
}
