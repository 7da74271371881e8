// The dashboard's data layer inside the real shell: every bridge call goes through the
// launcher's proxy_request to the development bridge; the outcome is reported to the test.
import { invoke, isInsideShell } from "../../../frontend/native/core";
import { startCoreService, stopCoreService } from "../../../frontend/data/bridgeApi";
import { bridgeRequest } from "../../../frontend/data/bridgeTransport";
import { defaultSettings } from "../../../frontend/data/store";
import { dropDashboardSnapshot, loadDashboardSnapshot } from "../../../frontend/pages/dashboard/dashboardSnapshot";

const settings = { ...defaultSettings };

function view(snapshot: Awaited<ReturnType<typeof loadDashboardSnapshot>>) {
  return {
    running: snapshot.service.running,
    pid: snapshot.service.pid,
    source: snapshot.service.source,
    basePath: snapshot.service.system.basePath,
    logs: snapshot.recentLogs.length,
    hasGateway: snapshot.gateway.hasGateway,
  };
}

/** Reads fresh snapshots until the core service shows the wanted state (at most 15 s). */
async function until(running: boolean) {
  for (let attempt = 0; attempt < 60; attempt += 1) {
    dropDashboardSnapshot();
    const snapshot = await loadDashboardSnapshot(settings);
    if (snapshot.service.running === running) return view(snapshot);
    await new Promise((wait) => setTimeout(wait, 250));
  }
  return null;
}

const report: Record<string, unknown> = { inside: isInsideShell() };
try {
  // The first call starts the bridge, which may take longer than the dashboard's read limits.
  report.info = (await bridgeRequest(settings, "/api/system/info")).source;
  report.before = view(await loadDashboardSnapshot(settings));
  report.start = (await startCoreService(settings)).data;
  report.started = await until(true);
  report.stop = (await stopCoreService(settings)).data;
  report.stopped = await until(false);
} catch (error) {
  report.failure = error instanceof Error ? error.message : String(error);
}
await invoke("report", report);
