import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell as fake } from "../support/fakeShell";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);

import {
  dropDashboardSnapshot,
  loadDashboardSnapshot,
  transportKey,
  type DashboardSnapshot,
} from "../../../pages/dashboard/dashboardSnapshot";
import { defaultSettings, type PageSettings } from "../../../data/store";

const settings = (patch: Partial<PageSettings> = {}): PageSettings => ({ ...defaultSettings, ...patch });

const authProfiles = {
  models: { providers: { gw: { baseUrl: "https://gw.test/v1", apiKey: "sk-abcdef123456" } } },
};

/** A bridge that answers every read after `delayMs` (never when null), with a running flag that the test can flip. */
function bridge(delayMs: number | null, state = { running: true, configFails: false }) {
  fake.invoke.mockImplementation((_command, args) => {
    const path = String(args?.path);
    const reply = (): unknown => {
      if (path === "/api/process/status") return { running: state.running, pid: state.running ? 77 : null, startupStage: "ready" };
      if (path === "/api/system/info") return { base_path: "/base" };
      if (path.startsWith("/api/log/get")) return { log: "boot\n\nready\n" };
      if (path === "/api/config/read") {
        if (state.configFails) throw "[500] config unreadable";
        return { data: authProfiles };
      }
      throw "[404] {}";
    };
    if (delayMs === null) return new Promise(() => {});
    return new Promise((resolve, reject) =>
      setTimeout(() => {
        try {
          resolve(JSON.stringify(reply()));
        } catch (failure) {
          reject(failure);
        }
      }, delayMs),
    );
  });
  return state;
}

const loads = () => fake.invoke.mock.calls.filter(([, args]) => args?.path === "/api/process/status").length;

/** The snapshot once it has settled, or "pending". */
function track(pending: Promise<DashboardSnapshot>) {
  const box: { value: DashboardSnapshot | "pending" } = { value: "pending" };
  void pending.then((value) => (box.value = value));
  return box;
}

beforeEach(() => {
  vi.useFakeTimers();
  fake.invoke.mockReset();
  dropDashboardSnapshot();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("loadDashboardSnapshot", () => {
  it("with a silent bridge answers the defaults within 1800 ms", async () => {
    bridge(null);
    const snapshot = track(loadDashboardSnapshot(settings()));
    await vi.advanceTimersByTimeAsync(1799);
    expect(snapshot.value).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(snapshot.value).toMatchObject({
      service: { running: false, pid: null, startupStage: "idle", source: "live" },
      gateway: { hasGateway: false, imageApiKeyMasked: "未配置", videoApiKeyMasked: "未配置" },
      recentLogs: [],
      themeName: "Vantorix",
    });
  });

  it("with an answering bridge builds the snapshot from the four reads", async () => {
    bridge(50);
    const snapshot = track(loadDashboardSnapshot(settings()));
    await vi.advanceTimersByTimeAsync(50);
    expect(snapshot.value).toMatchObject({
      service: { running: true, pid: 77, startupStage: "ready", system: { basePath: "/base" }, source: "live" },
      gateway: { hasGateway: true, baseUrl: "https://gw.test/v1", imageApiKeyMasked: "***" },
      recentLogs: ["boot", "ready"],
    });
  });

  it("a rejected gateway read gives no gateway; the snapshot does not fail", async () => {
    bridge(10, { running: true, configFails: true });
    const snapshot = track(loadDashboardSnapshot(settings()));
    await vi.advanceTimersByTimeAsync(10);
    expect(snapshot.value).toMatchObject({ service: { running: true }, gateway: { hasGateway: false } });
  });

  it("shares one load between callers that come while it runs", async () => {
    bridge(100);
    const first = loadDashboardSnapshot(settings());
    const second = loadDashboardSnapshot(settings());
    await vi.advanceTimersByTimeAsync(100);
    expect(await first).toBe(await second);
    expect(loads()).toBe(1);
  });

  it("answers a fresh snapshot at once and refreshes the cache with one background load", async () => {
    const state = bridge(100);
    const first = loadDashboardSnapshot(settings());
    await vi.advanceTimersByTimeAsync(100);
    const snapshot = await first;

    state.running = false;
    vi.advanceTimersByTime(1000);
    expect(await loadDashboardSnapshot(settings())).toBe(snapshot);
    expect(await loadDashboardSnapshot(settings())).toBe(snapshot);
    expect(loads()).toBe(2);

    // The background load's result reaches the next caller once the cached one has expired.
    await vi.advanceTimersByTimeAsync(100);
    expect(loads()).toBe(2);
    const later = await loadDashboardSnapshot(settings());
    expect(later.service.running).toBe(false);
  });

  it("after 2500 ms waits for a new load", async () => {
    bridge(100);
    const first = loadDashboardSnapshot(settings());
    await vi.advanceTimersByTimeAsync(100);
    const snapshot = await first;
    await vi.advanceTimersByTimeAsync(2500);
    const next = track(loadDashboardSnapshot(settings()));
    await vi.advanceTimersByTimeAsync(0);
    expect(next.value).toBe("pending");
    await vi.advanceTimersByTimeAsync(100);
    expect(next.value).not.toBe(snapshot);
    expect(loads()).toBe(2);
  });

  it.each<[string, Partial<PageSettings>, boolean]>([
    ["a new bridge address", { bridgeBaseUrl: "http://127.0.0.1:5001" }, false],
    ["another transport mode", { transportMode: "auto" }, true],
    ["a token where there was none", { bridgeToken: "t" }, false],
    ["the same address with blanks", { bridgeBaseUrl: " http://127.0.0.1:5000 " }, true],
  ])("transport key with %s: unchanged %s", async (_case, patch, sameKey) => {
    const before = settings({ bridgeBaseUrl: "http://127.0.0.1:5000" });
    expect(transportKey({ ...before, ...patch }) === transportKey(before)).toBe(sameKey);
  });

  it("keeps the key when only the token's value changes, and reloads for another key", async () => {
    expect(transportKey(settings({ bridgeToken: "a" }))).toBe(transportKey(settings({ bridgeToken: "b" })));
    expect(transportKey(settings({ bridgeToken: "a" }))).toBe("live||token");
    bridge(100);
    const first = loadDashboardSnapshot(settings());
    await vi.advanceTimersByTimeAsync(100);
    await first;
    const other = track(loadDashboardSnapshot(settings({ bridgeBaseUrl: "http://127.0.0.1:5001" })));
    await vi.advanceTimersByTimeAsync(0);
    expect(other.value).toBe("pending");
    await vi.advanceTimersByTimeAsync(100);
    expect(other.value).not.toBe("pending");
  });

  it("after a drop reads the bridge anew, and a load begun before the drop does not fill the cache", async () => {
    const state = bridge(100);
    const first = loadDashboardSnapshot(settings());
    await vi.advanceTimersByTimeAsync(100);
    await first;
    // A refresh within the window starts a background load with the old state ...
    void loadDashboardSnapshot(settings());
    // ... then the core service is stopped and the snapshot dropped.
    state.running = false;
    dropDashboardSnapshot();
    const after = track(loadDashboardSnapshot(settings()));
    await vi.advanceTimersByTimeAsync(100);
    expect(after.value).toMatchObject({ service: { running: false } });
    expect(loads()).toBe(3);
  });
});
