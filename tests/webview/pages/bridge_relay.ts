// The page's own invoke of proxy_request reaches the development bridge and comes back.
import { invoke } from "../../../frontend/native/core";

const report: Record<string, unknown> = {};
try {
  const text = await invoke<string>("proxy_request", {
    path: "/api/dev/echo?from=page",
    method: "POST",
    body: JSON.stringify({ hello: "页面" }),
  });
  report.echo = JSON.parse(text);
  report.port = await invoke<number>("get_bridge_port");
  try {
    await invoke("proxy_request", { path: "/api/system/info", method: "get" });
    report.lowerCase = "accepted";
  } catch (error) {
    report.lowerCase = error;
  }
} catch (error) {
  report.failure = error instanceof Error ? error.message : String(error);
}
await invoke("report", report);
