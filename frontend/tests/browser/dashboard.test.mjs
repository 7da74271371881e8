// The dashboard in Chromium against the development bridge, reached over direct HTTP
// (the bridge answers the page's origin for CORS in this mode).
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBridge } from "./bridgeSupport.mjs";
import { servedPageInBrowser } from "./frameSupport.mjs";

// Generous bounds for a loaded machine; the page's own limits are 1.2 to 1.8 s.
const DRAW_LIMIT_MS = 6000;
const ACTION_LIMIT_MS = 15000;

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
  const served = servedPageInBrowser();

  it("draws the defaults with a silent bridge, without an error panel", async () => {
    const bridge = await startBridge(new URL(served.site.url).origin, "stall");
    try {
      const page = await openPage(served.browser, served.site.url, bridge.url);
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
    const bridge = await startBridge(new URL(served.site.url).origin);
    try {
      const page = await openPage(served.browser, served.site.url, bridge.url);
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

  it("shows the log's colour-coded secrets in its summary neither in colour codes nor in the clear", async () => {
    const bridge = await startBridge(new URL(served.site.url).origin);
    try {
      const logs = join(bridge.base, "data", ".vantorix", "logs");
      await mkdir(logs, { recursive: true });
      const ESC = "\u001b";
      const lines = [
        `${ESC}[32mready${ESC}[0m on port 18790`,
        `${ESC}[33mtoken${ESC}[0m: tinted1a2b3c`,
        `login token=${ESC}[1mtinted4d5e6f${ESC}[22m`,
        `${ESC}[1mapi_key${ESC}[0m=tinted7a8b9c`,
      ];
      await writeFile(join(logs, "core-service.log"), `${lines.join("\n")}\n`);
      const page = await openPage(served.browser, served.site.url, bridge.url);
      await page.locator(".dashboard-log-line", { hasText: "ready on port 18790" }).waitFor({ timeout: DRAW_LIMIT_MS });
      const summary = await page.locator(".dashboard-log").textContent();
      assert.doesNotMatch(summary, /tinted|\u001b|\[\d+m/);
      assert.match(summary, /token: \*\*\*/);
      await page.close();
    } finally {
      await bridge.close();
    }
  });
});
