import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createAppStore,
  defaultSettings,
  mergeReplySource,
  resolveBridgeBaseUrl,
  resolveTransportMode,
  STORE_KEY,
  toastCreatedAt,
} from "../../../data/store";

function stored() {
  return JSON.parse(localStorage.getItem(STORE_KEY) ?? "null");
}

function markShell(inside: boolean) {
  const w = window as unknown as { webkit?: unknown };
  if (inside) w.webkit = { messageHandlers: { vantorix: { postMessage() {} } } };
  else delete w.webkit;
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  markShell(false);
  vi.useRealTimers();
});

describe("restoring the store", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  const defaults = {
    route: "dashboard",
    sidebarCollapsed: false,
    selectedPhoneId: null as string | null,
    settings: { ...defaultSettings },
  };
  const cases: Array<{ name: string; entry: string | null; expected: typeof defaults }> = [
    { name: "empty storage", entry: null, expected: defaults },
    { name: "unparsable text", entry: "{not json", expected: defaults },
    { name: "JSON that is not an entry", entry: "[1,2]", expected: defaults },
    {
      name: "another version",
      entry: JSON.stringify({ state: { route: "phone", sidebarCollapsed: true }, version: 1 }),
      expected: defaults,
    },
    {
      name: "a full entry",
      entry: JSON.stringify({
        state: {
          route: "phone",
          sidebarCollapsed: true,
          selectedPhoneId: "p1",
          settings: { ...defaultSettings, transportMode: "mock", phoneBaseUrl: "http://10.0.0.2:9527" },
        },
        version: 0,
      }),
      expected: {
        route: "phone",
        sidebarCollapsed: true,
        selectedPhoneId: "p1",
        settings: { ...defaultSettings, transportMode: "mock", phoneBaseUrl: "http://10.0.0.2:9527" },
      },
    },
    {
      name: "partial settings keep the other defaults",
      entry: JSON.stringify({ state: { settings: { proxyTarget: "t" } }, version: 0 }),
      expected: { ...defaults, settings: { ...defaultSettings, proxyTarget: "t" } },
    },
    {
      name: "mistyped members are dropped",
      entry: JSON.stringify({
        state: {
          route: 7,
          sidebarCollapsed: "yes",
          selectedPhoneId: { id: 1 },
          settings: { transportMode: null, phoneBaseUrl: 5, openaiProxy: "http://127.0.0.1:7890", extra: "x" },
        },
        version: 0,
      }),
      expected: { ...defaults, settings: { ...defaultSettings, openaiProxy: "http://127.0.0.1:7890" } },
    },
    {
      name: "settings that are not a record",
      entry: JSON.stringify({ state: { route: "skills", settings: "live" }, version: 0 }),
      expected: { ...defaults, route: "skills" },
    },
    {
      name: "stored bridge and phone tokens are not restored",
      entry: JSON.stringify({ state: { settings: { bridgeToken: "secret", phoneToken: "phone-secret" } }, version: 0 }),
      expected: defaults,
    },
  ];

  it.each(cases)("$name", ({ entry, expected }) => {
    if (entry !== null) localStorage.setItem(STORE_KEY, entry);
    const state = createAppStore().getState();
    expect({
      route: state.route,
      sidebarCollapsed: state.sidebarCollapsed,
      selectedPhoneId: state.selectedPhoneId,
      settings: state.settings,
    }).toEqual(expected);
    expect(state.studio.tab).toBe("image");
    expect(state.toasts).toEqual([]);
  });

  it("leaves an ignored entry in place until the next change, which writes version 0", () => {
    const old = JSON.stringify({ state: { route: "phone" }, version: 1 });
    localStorage.setItem(STORE_KEY, old);
    const store = createAppStore();
    expect(localStorage.getItem(STORE_KEY)).toBe(old);
    store.getState().toggleSidebar();
    expect(stored()).toEqual({
      state: { route: "dashboard", sidebarCollapsed: true, selectedPhoneId: null, settings: expect.any(Object) },
      version: 0,
    });
  });
});

describe("saving the store", () => {
  it("writes state then version, the four members in order, without studio, toasts or the tokens", () => {
    const store = createAppStore();
    store.getState().updateSettings({ bridgeToken: "secret", phoneBaseUrl: "http://192.168.1.9:9527", phoneToken: "phone-secret" });
    const text = localStorage.getItem(STORE_KEY) ?? "";
    expect(text).toBe(
      JSON.stringify({
        state: {
          route: "dashboard",
          sidebarCollapsed: false,
          selectedPhoneId: null,
          settings: {
            transportMode: "live",
            bridgeBaseUrl: "",
            proxyTarget: "",
            openaiProxy: "",
            phoneBaseUrl: "http://192.168.1.9:9527",
          },
        },
        version: 0,
      }),
    );
    expect(store.getState().settings.bridgeToken).toBe("secret");
    expect(store.getState().settings.phoneToken).toBe("phone-secret");
    expect(text).not.toContain("secret");
  });

  it("keeps the other settings on a partial update and rewrites the entry on volatile changes", () => {
    const store = createAppStore();
    store.getState().updateSettings({ openaiProxy: "p" });
    localStorage.removeItem(STORE_KEY);
    store.getState().updateStudio({ tab: "video" });
    expect(stored().state.settings).toMatchObject({ openaiProxy: "p", transportMode: "live" });
    localStorage.removeItem(STORE_KEY);
    store.getState().pushToast({ tone: "ok", title: "saved" });
    expect(stored().state).not.toHaveProperty("toasts");
    expect(stored().state).not.toHaveProperty("studio");
  });

  it("updateStudio accepts a function of the current draft", () => {
    const store = createAppStore();
    store.getState().updateStudio((draft) => ({ imageCount: draft.imageCount + 2 }));
    expect(store.getState().studio.imageCount).toBe(3);
    expect(store.getState().studio.videoRatio).toBe("16:9");
  });

  it("works in memory with a warning per change when local storage is unavailable", () => {
    const getter = vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new Error("denied");
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createAppStore();
    getter.mockRestore();
    store.getState().navigate("skills");
    store.getState().toggleSidebar();
    expect(store.getState()).toMatchObject({ route: "skills", sidebarCollapsed: true });
    expect(warn).toHaveBeenCalledTimes(2);
    expect(localStorage.getItem(STORE_KEY)).toBeNull();
  });
});

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
  });

  it("drops a repeat younger than 3000 ms and accepts it from 3000 ms on", () => {
    const store = createAppStore();
    const warn = { tone: "warn", title: "慢", detail: "d" };
    store.getState().pushToast(warn);
    const first = store.getState().toasts;
    vi.advanceTimersByTime(2999);
    store.getState().pushToast({ ...warn });
    expect(store.getState().toasts).toBe(first);
    store.getState().pushToast({ ...warn, detail: "other" });
    expect(store.getState().toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    store.getState().pushToast({ ...warn });
    expect(store.getState().toasts).toHaveLength(3);
  });

  it("reads a missing detail as empty when comparing", () => {
    const store = createAppStore();
    store.getState().pushToast({ tone: "ok", title: "t" });
    store.getState().pushToast({ tone: "ok", title: "t", detail: "" });
    expect(store.getState().toasts).toHaveLength(1);
  });

  it("keeps the last five, danger toasts included", () => {
    const store = createAppStore();
    store.getState().pushToast({ tone: "danger", title: "first" });
    for (let i = 2; i <= 6; i += 1) store.getState().pushToast({ tone: "ok", title: `t${i}` });
    expect(store.getState().toasts.map((toast) => toast.title)).toEqual(["t2", "t3", "t4", "t5", "t6"]);
  });

  it("makes its own ids and ignores one the caller passes", () => {
    const store = createAppStore();
    store.getState().pushToast({ id: "toast_9999999999999_000000", tone: "ok", title: "a" });
    store.getState().pushToast({ id: "mine", tone: "ok", title: "b" });
    const ids = store.getState().toasts.map((toast) => toast.id);
    for (const id of ids) expect(id).toMatch(/^toast_1700000000000_[0-9a-f]{6}$/);
    store.getState().dismissToast(ids[0]);
    expect(store.getState().toasts.map((toast) => toast.title)).toEqual(["b"]);
    store.getState().clearToasts();
    expect(store.getState().toasts).toEqual([]);
  });

  it.each([
    ["toast_1700000000000_abcdef", 1700000000000],
    ["toast_x_abcdef", 0],
    ["toast_", 0],
    ["plain", 0],
  ])("reads the creation time of %s as %d", (id, expected) => {
    expect(toastCreatedAt(id)).toBe(expected);
  });
});

describe("transport choice", () => {
  it.each([
    { mode: "live", base: "", shell: false, expected: "live" },
    { mode: "mock", base: "http://127.0.0.1:8790", shell: true, expected: "mock" },
    { mode: "auto", base: "", shell: false, expected: "mock" },
    { mode: "auto", base: "   ", shell: false, expected: "mock" },
    { mode: "auto", base: " http://127.0.0.1:8790 ", shell: false, expected: "live" },
    { mode: "auto", base: "", shell: true, expected: "live" },
    { mode: "weird", base: "", shell: false, expected: "weird" },
  ])("$mode with base '$base' (shell $shell) is $expected", ({ mode, base, shell, expected }) => {
    markShell(shell);
    expect(resolveTransportMode({ transportMode: mode, bridgeBaseUrl: base })).toBe(expected);
  });

  it.each([
    [" http://127.0.0.1:1/ ", "http://127.0.0.1:1/"],
    ["  ", ""],
    [undefined, ""],
    [42, ""],
  ])("resolveBridgeBaseUrl(%j) is %j", (value, expected) => {
    expect(resolveBridgeBaseUrl(value)).toBe(expected);
  });

  it("merges reply sources", () => {
    expect(mergeReplySource("live", "live")).toBe("live");
    expect(mergeReplySource("mock", "live")).toBe("mixed");
    expect(mergeReplySource("mixed", "mixed")).toBe("mixed");
  });
});
