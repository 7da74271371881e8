// The page frame in Chromium: the built page served from 127.0.0.1.
import { beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { servedPageInBrowser } from "./frameSupport.mjs";

const served = servedPageInBrowser();
let page;
let pageErrors;

beforeEach(async () => {
  await page?.close();
  page = await served.browser.context.newPage();
  pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  await page.goto(`${served.site.url}`);
  await page.evaluate(() => localStorage.clear());
  // Each test then loads the page afresh, not by a hash change within the same document.
  await page.goto("about:blank");
});

async function open(hash = "") {
  await page.goto(`${served.site.url}${hash}`);
  await page.getByRole("navigation", { name: "Vantorix preview navigation" }).waitFor();
}

const hash = () => page.evaluate(() => window.location.hash);

describe("page frame", { timeout: 120_000 }, () => {
  it("renders the sidebar, the title bar and the dashboard", async () => {
    await open();
    const nav = page.getByRole("navigation", { name: "Vantorix preview navigation" });
    assert.deepEqual(
      await nav.locator(".nav-label").allTextContents(),
      ["启动器", "服务 / CLI", "平台对接", "图像 / 视频", "手机控制台", "桌面自动化", "Skills 工作区", "环境检测", "统一设置"],
    );
    assert.equal(await page.locator(".titlebar h1").textContent(), "Vantorix 启动器总览");
    assert.equal(await page.getByRole("group", { name: "窗口控制" }).getByRole("button").count(), 3);
    assert.match(await page.locator(".sidebar-foot").innerText(), /当前 启动器\s+服务 未连接 · 手机 未绑定/);
    assert.equal(await page.title(), "Vantorix 预览 - 启动器总览");
    assert.equal(await hash(), "#/dashboard");
    // The theme script ran before the page and the style sheet is in force.
    assert.equal(await page.evaluate(() => document.documentElement.dataset.themeMode), "dark");
    assert.equal(await page.locator(".sidebar").evaluate((node) => getComputedStyle(node).width), "278px");
    // In a plain browser the window buttons do nothing and the download overlay never shows.
    await page.getByRole("button", { name: "关闭", exact: true }).click();
    assert.equal(await page.locator(".download-overlay").count(), 0);
    assert.deepEqual(pageErrors, []);
  });

  it("navigates from the sidebar and the address, and keeps the sidebar state", async () => {
    await open("#/nosuchpage");
    assert.equal(await hash(), "#/dashboard");
    const entries = await page.evaluate(() => history.length);

    await page.getByRole("button", { name: /平台对接/ }).click();
    assert.equal(await hash(), "#/integrations");
    assert.equal(await page.title(), "Vantorix 预览 - 平台对接");
    assert.equal(await page.locator(".nav-item-active .nav-label").textContent(), "平台对接");
    assert.equal(await page.evaluate(() => history.length), entries);

    await page.evaluate(() => {
      window.location.hash = "#/studio/extra";
    });
    await page.waitForFunction(() => document.title === "Vantorix 预览 - 图像 / 视频");
    assert.equal(await hash(), "#/studio/extra");
    await page.locator(".page-area .panel").first().waitFor();

    await page.getByRole("button", { name: "收起侧栏" }).click();
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".sidebar")).width === "80px");
    await page.reload();
    await page.getByRole("button", { name: "展开侧栏" }).waitFor();
    assert.equal(await hash(), "#/studio/extra");
    assert.deepEqual(pageErrors, []);
  });

  it("shows a failure view for a page module that cannot load, and loads it on retry", async () => {
    // Only the start's scripts (the entry and the shell it loads) may load: every page module fails.
    const blockModules = (route) => {
      const name = new URL(route.request().url()).pathname.split("/").pop() ?? "";
      return /^(index|AppRoot)-/.test(name) ? route.continue() : route.abort();
    };
    await page.route("**/assets/*.js", blockModules);
    await open("#/settings");
    const failure = page.getByRole("alert");
    await failure.waitFor();
    assert.match(await failure.innerText(), /页面加载失败/);
    assert.equal(await page.locator(".titlebar h1").textContent(), "统一配置密钥、桥接和控制端");

    await page.unroute("**/assets/*.js", blockModules);
    await page.getByRole("button", { name: "重新加载" }).click();
    await page.locator(".page-area .panel").first().waitFor();
    assert.equal(await page.getByRole("alert").count(), 0);
  });
});
