// Starts the bridge through the relay, reports, then closes the window twice.
import { invoke } from "../../../frontend/native/core";
import { closeWindow } from "../../../frontend/native/window";

const report: Record<string, unknown> = {};
try {
  report.info = JSON.parse(await invoke<string>("proxy_request", { path: "/api/system/info", method: "GET" }));
} catch (error) {
  report.failure = error instanceof Error ? error.message : String(error);
}
await invoke("report", report);
await closeWindow();
await closeWindow();
