// The dashboard in Chromium against the development bridge, reached over direct HTTP
// (the bridge answers the page's origin for CORS in this mode).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { buildPage, launchBrowser, startStaticServer } from "./frameSupport.mjs";

const BRIDGE_SCRIPT = resolve(fileURLToPath(new URL("../../../tools/dev-bridge/bridge.py", import.meta.url)));
const TOKEN = "dashboard-browser-token";
// Generous bounds for a loaded machine; the page's own limits are 1.2 to 1.8 s.
const DRAW_LIMIT_MS = 6000;
const ACTION_LIMIT_MS = 15000;

async function freePort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

/** Starts the development bridge in its own package folder and waits for its port line. */
async function startBridge(origin, mode = "") {
  const base = await mkdtemp(join(tmpdir(), "vantorix-dashboard-bridge-"));
  const args = [BRIDGE_SCRIPT, "--base-path", base, "--port", "0", "--token", TOKEN, "--cors-origin", origin];
  args.push("--gateway-port", String(await freePort()));
  if (mode) args.push("--mode", mode);
  const child = spawn("python3", args, { stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.resume();
  const port = await new Promise((found, failed) => {
    const timer = setTimeout(() => failed(new Error("the development bridge printed no port")), 10000);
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
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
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
 * Opens the dashboard with the bridge's address in the stored settings. The page keeps the bridge
 * token in memory only and offers no field for it, so the browser adds it to the bridge's requests.
 */
async function openDashboard(browser, pageUrl, bridgeUrl) {
  const page = await browser.context.newPage();
  await page.addInitScript((address) => {
    const settings = {
      transportMode: "live",
      bridgeBaseUrl: address,
      proxyTarget: "",
      openaiProxy: "",
      phoneBaseUrl: "",
      phoneToken: "",
    };
    const state = { route: "dashboard", sidebarCollapsed: false, selectedPhoneId: null, settings };
    window.localStorage.setItem("vantorix-redesign-live", JSON.stringify({ state, version: 0 }));
  }, bridgeUrl);
  await page.route(`${bridgeUrl}/**`, (route) =>
    route.continue({ headers: { ...route.request().headers(), "x-bridge-token": TOKEN } }),
  );
  await page.goto(`${pageUrl}#/dashboard`);
  return page;
}

const heroValue = (page) => page.locator(".launcher-action-value");

/** The core service needs a moment to come up: press "刷新" until the hero shows the wanted state. */
async function refreshUntil(page, value) {
  const deadline = Date.now() + ACTION_LIMIT_MS;
  while ((await heroValue(page).textContent()) !== value) {
    if (Date.now() > deadline) throw new Error(`the dashboard never showed ${value}`);
    await page.getByRole("button", { name: "刷新" }).click();
    await page.waitForTimeout(400);
  }
}

describe("dashboard against the development bridge", () => {
  let build;
  let site;
  let browser;

  before(async () => {
    build = await buildPage();
    site = await startStaticServer(build.dir);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await site?.close();
    await build?.remove();
  });

  it("draws the defaults with a silent bridge, without an error panel", async () => {
    const bridge = await startBridge(new URL(site.url).origin, "stall");
    try {
      const page = await openDashboard(browser, site.url, bridge.url);
      await page.getByText("先启动核心服务").waitFor({ timeout: DRAW_LIMIT_MS });
      assert.equal(await heroValue(page).textContent(), "待启动");
      assert.equal(await page.getByText("启动器状态读取失败").count(), 0);
      assert.equal(await page.getByText("暂无日志").count(), 1);
      const connection = page.locator(".dashboard-signal", { hasText: "连接方式" }).locator("dd");
      assert.equal(await connection.textContent(), "已连接");
      assert.equal(await page.getByRole("button", { name: "打开网页" }).isDisabled(), true);
      await page.close();
    } finally {
      await bridge.close();
    }
  });

  it("starts and stops the core service and shows each new state", async () => {
    const bridge = await startBridge(new URL(site.url).origin);
    try {
      const page = await openDashboard(browser, site.url, bridge.url);
      await page.getByText("先启动核心服务").waitFor({ timeout: DRAW_LIMIT_MS });
      const system = page.locator(".dashboard-signal", { hasText: "连接方式" }).locator("dd");
      assert.equal(await system.textContent(), "已连接");

      await page.locator(".launcher-action-card").getByRole("button", { name: "启动核心" }).click();
      await page.locator(".toast", { hasText: "核心服务已启动" }).waitFor({ timeout: ACTION_LIMIT_MS });
      await refreshUntil(page, "运行中");
      await page.getByText("核心运行中").waitFor({ timeout: ACTION_LIMIT_MS });
      assert.match(await page.locator(".launcher-action-note").textContent(), /^PID \d+$/);
      assert.equal(await page.getByRole("button", { name: "打开网页" }).isDisabled(), false);

      await page.getByRole("button", { name: "停止核心" }).click();
      await page.locator(".toast", { hasText: "核心服务已停止" }).waitFor({ timeout: ACTION_LIMIT_MS });
      await refreshUntil(page, "待启动");
      await page.getByText("核心待启动").waitFor({ timeout: ACTION_LIMIT_MS });
      await page.close();
    } finally {
      await bridge.close();
    }
  });
});
