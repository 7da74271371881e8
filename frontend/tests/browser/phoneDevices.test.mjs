// The phone page's device list in Chromium against the development bridge, with device files that
// hold two devices of one id: the card chosen is the device the page shows and removes, and a
// removal the files can no longer tie to that card is refused with the id named; device files that
// cannot be read are said to be so in every view of the list, never taken for an empty list.
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { openPage, startBridge } from "./bridgeSupport.mjs";
import { servedPageInBrowser } from "./frameSupport.mjs";

const LIMIT_MS = 20000;
const LIST_FILE = "data/.vantorix/launcher/phone-agents.json";
const SINGLE_FILE = "data/.vantorix/launcher/phone-agent.json";

// Phones on a loopback port nothing listens on: every call to them fails at once.
const A = { id: "phone-a", name: "Phone A", baseUrl: "http://127.0.0.1:9", token: "token-a" };
const T1 = { id: "twin", name: "Twin one", baseUrl: "http://127.0.0.1:9", token: "token-t1" };
const T2 = { id: "twin", name: "Twin two", baseUrl: "http://127.0.0.1:9", token: "token-t2" };

const fileIn = (bridge, path) => join(bridge.base, ...path.split("/"));

async function writeDevices(bridge, devices) {
  await mkdir(join(bridge.base, "data", ".vantorix", "launcher"), { recursive: true });
  const list = { schema: "vantorix.launcher.phone-agents.v1", updatedAt: "", selectedDeviceId: A.id, devices };
  await writeFile(fileIn(bridge, LIST_FILE), JSON.stringify(list));
  await writeFile(fileIn(bridge, SINGLE_FILE), JSON.stringify(devices[0]));
}

async function listedNames(bridge) {
  const list = JSON.parse(await readFile(fileIn(bridge, LIST_FILE), "utf8"));
  return list.devices.map((device) => device.name);
}

function card(page, name) {
  return page.locator(".device-card", { hasText: name });
}

describe("two devices of one id against the development bridge", () => {
  const served = servedPageInBrowser();
  const bridges = [];

  after(async () => {
    for (const bridge of bridges) await bridge.close();
  });

  /** A bridge of its own holding A and the twins, and the phone page with the second twin chosen and the form open. */
  async function secondTwinChosen() {
    const origin = new URL(served.site.url).origin;
    const bridge = await startBridge(origin);
    bridges.push(bridge);
    await writeDevices(bridge, [A, T1, T2]);
    const page = await openPage(served.browser, served.site.url, bridge.url, "phone");
    await card(page, "Twin two").click({ timeout: LIMIT_MS });
    await page.locator("summary", { hasText: "设备配置" }).click();
    await page.getByPlaceholder("Redmi Note").waitFor({ timeout: LIMIT_MS });
    return { bridge, page };
  }

  it("highlights only the chosen twin, shows it in the form, and 移除当前 removes it alone", async () => {
    const { bridge, page } = await secondTwinChosen();
    assert.equal(await page.locator(".device-card-active").count(), 1);
    assert.match(await page.locator(".device-card-active").innerText(), /Twin two/);
    assert.equal(await page.getByPlaceholder("Redmi Note").inputValue(), "Twin two");

    await page.getByRole("button", { name: "移除当前" }).click();
    await page.locator(".toast-title", { hasText: "设备已移除" }).waitFor({ timeout: LIMIT_MS });
    assert.deepEqual(await listedNames(bridge), ["Phone A", "Twin one"]);
    assert.equal(await card(page, "Twin one").count(), 1);
    assert.equal(await card(page, "Twin two").count(), 0);
    await page.close();
  });

  it("refuses 移除当前, naming the id, when the chosen twin changed in the files meanwhile", async () => {
    const { bridge, page } = await secondTwinChosen();
    await writeDevices(bridge, [A, T1, { ...T2, token: "token-moved" }]);

    await page.getByRole("button", { name: "移除当前" }).click();
    const refusal = page.locator(".toast", { hasText: "手机配置写入失败" });
    await refusal.waitFor({ timeout: LIMIT_MS });
    assert.match(await refusal.innerText(), /「twin」/);
    assert.deepEqual(await listedNames(bridge), ["Phone A", "Twin one", "Twin two"]);
    await page.close();
  });

  it("says in the list, the status panel and the fleet panel that device files it cannot read were not read", async () => {
    const origin = new URL(served.site.url).origin;
    const bridge = await startBridge(origin);
    bridges.push(bridge);
    await mkdir(join(bridge.base, "data", ".vantorix", "launcher"), { recursive: true });
    for (const path of [LIST_FILE, SINGLE_FILE]) await writeFile(fileIn(bridge, path), "{ not json");
    const page = await openPage(served.browser, served.site.url, bridge.url, "phone");
    await page.getByText("设备列表读取失败").first().waitFor({ timeout: LIMIT_MS });
    assert.equal(await page.getByText("设备列表读取失败").count(), 3);
    assert.equal(await page.getByText(/^(还)?没有设备$/).count(), 0);
    await page.close();
  });
});
