// The development bridge for the browser tests: started in its own package folder, reached by the
// page over direct HTTP (the bridge answers the page's origin for CORS in this mode).
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const BRIDGE_SCRIPT = resolve(fileURLToPath(new URL("../../../tools/dev-bridge/bridge.py", import.meta.url)));
export const TOKEN = "browser-test-token";

export async function freePort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

/** Starts the development bridge in its own package folder and waits for its port line. */
export async function startBridge(origin, mode = "") {
  const base = await mkdtemp(join(tmpdir(), "vantorix-browser-bridge-"));
  const args = [BRIDGE_SCRIPT, "--base-path", base, "--port", "0", "--token", TOKEN, "--cors-origin", origin];
  args.push("--gateway-port", String(await freePort()));
  if (mode) args.push("--mode", mode);
  const child = spawn("python3", args, { stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.resume();
  const started = new Promise((found, failed) => {
    const timer = setTimeout(() => failed(new Error("the development bridge printed no port")), 90000);
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const match = /^BRIDGE_PORT=(\d+)$/.exec(line.trim());
      if (match) {
        clearTimeout(timer);
        found(Number(match[1]));
      }
    });
    child.once("exit", (code) => failed(new Error(`the development bridge ended with ${code}`)));
  });
  let port;
  try {
    port = await started;
  } catch (failure) {
    // A bridge that did not start in time would keep the test process alive: it goes with its folder.
    child.kill("SIGKILL");
    await rm(base, { recursive: true, force: true });
    throw failure;
  }
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    base,
    async close() {
      // The core service is the bridge's child: stop it before the bridge goes.
      if (!mode.includes("stall")) {
        await fetch(`${url}/api/process/stop`, { method: "POST", headers: { "X-Bridge-Token": TOKEN } }).catch(() => {});
      }
      const exited = new Promise((done) => child.once("exit", done));
      child.kill("SIGTERM");
      await Promise.race([exited, new Promise((done) => setTimeout(done, 3000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      await rm(base, { recursive: true, force: true });
    },
  };
}

/**
 * Opens a route of the page with the bridge's address in the stored settings. The page keeps the bridge
 * token in memory only and offers no field for it, so the browser adds it to the bridge's requests.
 */
export async function openPage(browser, pageUrl, bridgeUrl, route = "dashboard") {
  const page = await browser.context.newPage();
  await page.addInitScript(([address, view]) => {
    const settings = {
      transportMode: "live",
      bridgeBaseUrl: address,
      proxyTarget: "",
      openaiProxy: "",
      phoneBaseUrl: "",
      phoneToken: "",
    };
    const state = { route: view, sidebarCollapsed: false, selectedPhoneId: null, settings };
    window.localStorage.setItem("vantorix-redesign-live", JSON.stringify({ state, version: 0 }));
  }, [bridgeUrl, route]);
  await page.route(`${bridgeUrl}/**`, (route) =>
    route.continue({ headers: { ...route.request().headers(), "x-bridge-token": TOKEN } }),
  );
  await page.goto(`${pageUrl}#/${route}`);
  return page;
}
