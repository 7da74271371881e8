// The studio in Chromium against the development bridge: a reference picture through the real
// file chooser, a template prompt through the real clipboard, and an image made by the bridge.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, startBridge } from "./bridgeSupport.mjs";
import { servedPageInBrowser } from "./frameSupport.mjs";

const LIMIT_MS = 15000;
// A 1x1 PNG.
const PIXEL = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

async function writeJson(base, relative, data) {
  const file = join(base, relative);
  await mkdir(join(file, ".."), { recursive: true });
  await writeFile(file, JSON.stringify(data));
}

describe("studio against the development bridge", () => {
  const served = servedPageInBrowser();
  let bridge;
  let files;

  before(async () => {
    bridge = await startBridge(new URL(served.site.url).origin);
    await writeJson(bridge.base, "imgapi_config.json", { baseUrl: "http://127.0.0.1:9/v1", apiKey: "sk-studio-test" });
    files = await mkdtemp(join(tmpdir(), "vantorix-studio-files-"));
  });

  after(async () => {
    await bridge?.close();
    if (files) await rm(files, { recursive: true, force: true });
  });

  it("takes a reference picture from the file chooser, in both forms, and again the same file", async () => {
    const picture = join(files, "ref-cat.png");
    await writeFile(picture, PIXEL);
    const page = await openPage(served.browser, served.site.url, bridge.url, "studio");
    const choose = async () => {
      const chooser = page.waitForEvent("filechooser", { timeout: LIMIT_MS });
      await page.getByRole("button", { name: "选择图片" }).click();
      await (await chooser).setFiles(picture);
      await page.locator(".reference-row .chip", { hasText: "ref-cat.png" }).waitFor({ timeout: LIMIT_MS });
    };
    await choose();
    await page.getByRole("button", { name: "清除", exact: true }).click();
    await page.getByText("未选择参考图").waitFor({ timeout: LIMIT_MS });
    // The input was emptied: the same file counts as a new choice.
    await choose();

    await page.getByRole("tab", { name: "视频" }).click();
    const mode = page.locator(".studio-choices select").first();
    assert.equal(await mode.inputValue(), "t2v");
    await choose();
    assert.equal(await mode.inputValue(), "i2v");
    await page.getByRole("button", { name: "清除", exact: true }).click();
    assert.equal(await mode.inputValue(), "i2v");
    await page.close();
  });

  it("copies a template's prompt to the clipboard", async () => {
    await served.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(served.site.url).origin });
    const page = await openPage(served.browser, served.site.url, bridge.url, "studio");
    const card = page.locator(".template-card", { hasText: "产品白底图" });
    await card.getByRole("button", { name: "复制" }).click();
    await page.getByText("已复制提示词").waitFor({ timeout: LIMIT_MS });
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, await card.locator(".template-card-prompt").textContent());
    await page.close();
  });

  it("makes images with the bridge and shows them with their file names", async () => {
    const page = await openPage(served.browser, served.site.url, bridge.url, "studio");
    await page.getByText("图像密钥").waitFor({ timeout: LIMIT_MS });
    await page.locator('input[type="number"]').fill("2");
    await page.getByRole("button", { name: "生成图像" }).click();
    await page.getByText("图像已生成").waitFor({ timeout: LIMIT_MS });
    const figures = page.locator(".image-result .result-figure");
    assert.equal(await figures.count(), 2);
    assert.match(await figures.first().locator("img").getAttribute("src"), /^data:image\/png;base64,/);
    assert.match(await figures.first().textContent(), /vantorix-image-\d+-1\.png/);
    assert.equal(await page.locator(".history-strip .history-card").count(), 1);
    if (process.env.VANTORIX_SCREENSHOT_DIR) {
      await page.screenshot({ path: join(process.env.VANTORIX_SCREENSHOT_DIR, "studio-browser.png"), fullPage: true });
    }
    await page.close();
  });

  it("a video job outlives a page change and a reload of the page", async () => {
    const slow = await startBridge(new URL(served.site.url).origin, "video-slow=12");
    try {
      await writeJson(slow.base, "videoapi_config.json", { providerId: "agnes", apiBase: "http://127.0.0.1:9/v1", apiKey: "sk-video" });
      const page = await openPage(served.browser, served.site.url, slow.url, "studio");
      await page.getByRole("tab", { name: "视频" }).click();
      await page.getByText("视频密钥").waitFor({ timeout: LIMIT_MS });
      await page.getByRole("button", { name: "生成视频" }).click();
      await page.getByText("正在生成视频").waitFor({ timeout: LIMIT_MS });

      await page.locator("nav .nav-item", { hasText: "桌面自动化" }).click();
      await page.getByText("视频生成中").waitFor({ timeout: LIMIT_MS });
      await page.locator("nav .nav-item", { hasText: "图像 / 视频" }).click();
      await page.getByText("正在生成视频").waitFor({ timeout: LIMIT_MS });

      // A reload ends the page's poll; the stored job is taken up by the new page.
      await page.reload();
      await page.getByText("正在生成视频").waitFor({ timeout: LIMIT_MS });
      await page.getByText("视频已生成").waitFor({ timeout: 30000 });
      assert.match(await page.locator(".video-result").textContent(), /vantorix-video-\d+\.mp4/);
      assert.equal(await page.evaluate(() => localStorage.getItem("vantorix.studio.activeVideoJob.v1")), null);
      await page.close();
    } finally {
      await slow.close();
    }
  });

  it("a failed video job shows its failure panel", async () => {
    const failing = await startBridge(new URL(served.site.url).origin, "video-fail");
    try {
      await writeJson(failing.base, "videoapi_config.json", { apiBase: "http://127.0.0.1:9/v1", apiKey: "sk-video" });
      const page = await openPage(served.browser, served.site.url, failing.url, "studio");
      await page.getByRole("tab", { name: "视频" }).click();
      await page.getByText("视频密钥").waitFor({ timeout: LIMIT_MS });
      await page.getByRole("button", { name: "生成视频" }).click();
      await page.locator(".generation-failure").waitFor({ timeout: 30000 });
      assert.match(await page.locator(".generation-failure").textContent(), /没有返回视频/);
      assert.equal(await page.getByRole("button", { name: "重试" }).count(), 1);
      await page.close();
    } finally {
      await failing.close();
    }
  });
});
