// The dashboard's one view of the bridge: four short-limited reads in parallel, kept for 2500 ms
// and shared by every caller while a load runs, so the page draws quickly also with a slow bridge.
import {
  gatewayView,
  logTailPath,
  readPrimaryModelProvider,
  serviceStatusFrom,
  type GatewayView,
  type ServiceStatus,
} from "../../data/bridgeApi";
import { bridgeRequestOrDefault, raceWithDefault } from "../../data/bridgeTransport";
import { resolveBridgeBaseUrl, resolveTransportMode, type PageSettings } from "../../data/store";

export interface DashboardSnapshot {
  service: ServiceStatus;
  gateway: GatewayView;
  recentLogs: string[];
  themeName: string;
}

export const SNAPSHOT_TTL_MS = 2500;

export const dashboardReadLimits = Object.freeze({
  status: 1800,
  gateway: 1800,
  system: 1200,
  log: 1200,
});

/** Settings that choose where the reads go: mode, bridge address and whether a token is set. */
export function transportKey(settings: PageSettings): string {
  return [
    resolveTransportMode(settings),
    resolveBridgeBaseUrl(settings.bridgeBaseUrl),
    settings.bridgeToken ? "token" : "none",
  ].join("|");
}

async function readSnapshot(settings: PageSettings): Promise<DashboardSnapshot> {
  const [status, gateway, system, log] = await Promise.all([
    bridgeRequestOrDefault(settings, "/api/process/status", { running: false }, dashboardReadLimits.status),
    // A failed gateway read counts as no gateway, like a late one.
    raceWithDefault(readPrimaryModelProvider(settings).catch(() => null), dashboardReadLimits.gateway, null),
    bridgeRequestOrDefault(settings, "/api/system/info", {}, dashboardReadLimits.system),
    bridgeRequestOrDefault(settings, logTailPath, { log: "" }, dashboardReadLimits.log),
  ]);
  const service = serviceStatusFrom(status, log, system);
  return {
    service,
    gateway: gatewayView(gateway, service.source),
    recentLogs: service.logTail,
    themeName: "Vantorix",
  };
}

let cached: { key: string; expires: number; snapshot: DashboardSnapshot } | null = null;
let inFlight: { key: string; pending: Promise<DashboardSnapshot> } | null = null;
// Raised when the cached state is dropped: loads begun before that do not fill the cache.
let generation = 0;

function startLoad(settings: PageSettings, key: string): Promise<DashboardSnapshot> {
  const startedIn = generation;
  const pending = readSnapshot(settings).then((snapshot) => {
    if (startedIn === generation) cached = { key, expires: Date.now() + SNAPSHOT_TTL_MS, snapshot };
    if (inFlight?.pending === pending) inFlight = null;
    return snapshot;
  });
  inFlight = { key, pending };
  return pending;
}

/**
 * A fresh cached snapshot is answered at once while one background load refreshes the cache;
 * otherwise all callers share the one load in flight for the same transport.
 */
export function loadDashboardSnapshot(settings: PageSettings): Promise<DashboardSnapshot> {
  const key = transportKey(settings);
  const running = inFlight?.key === key ? inFlight.pending : null;
  if (cached && cached.key === key && cached.expires > Date.now()) {
    if (!running) void startLoad(settings, key);
    return Promise.resolve(cached.snapshot);
  }
  return running ?? startLoad(settings, key);
}

/** Forgets the cached snapshot and the load in flight, so the next load reads the bridge anew. */
export function dropDashboardSnapshot(): void {
  generation += 1;
  cached = null;
  inFlight = null;
}
