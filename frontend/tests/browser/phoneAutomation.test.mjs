// The phone page's automation in Chromium against the development bridge: a template switch the
// bridge refused is kept and written at a later visit, without undoing what the user switched at
// that visit, without being lost when that visit could not read the file, and without being wiped
// by a save of another view or tab that did not carry it; a kept change is laid over the file
// member by member; two tabs save one at a time, so a switch of one made while the other's write
// is in transit is not overwritten by it; a schedule row acts on the schedule it shows; a double click during a slow
// save ends as the second click set it, and a tab closed mid-save leaves its change to the next visit.
// A late refusal gives way to a newer switch another tab landed; a write answered with anything but
// the bridge's own success is settled by reading the file (and a tab closed before the answer leaves
// nothing to undo); a kept change acts only on the entry the user saw.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, rename, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { openPage, startBridge, TOKEN } from "./bridgeSupport.mjs";
import { servedPageInBrowser } from "./frameSupport.mjs";

const LIMIT_MS = 20000;
const AUTOMATION_FILE = "data/.vantorix/launcher/phone-automation.json";
const POLISH = "闲鱼一键擦亮";
const CHECKIN = "闲鱼签到";

/** Waits until `check` answers something true, polling for at most `limitMs`. */
async function until(check, what, limitMs = LIMIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`still waiting for ${what}`);
    await sleep(100);
  }
}

async function automationFile(bridge) {
  try {
    return JSON.parse(await readFile(join(bridge.base, ...AUTOMATION_FILE.split("/")), "utf8"));
  } catch {
    return null;
  }
}

const enabledIn = (document, title) => document?.templates?.find((template) => template.title === title)?.enabled;

/**
 * Faults of the bridge for the automation file only, switched by the test: a refused write and a
 * failed read are answered by the bridge's own "not found" (so the page sees a real bridge failure),
 * a refused write after `writeDelayMs` (`answered` counts the refusals sent back), a slow read is
 * held before it goes out, and so is a slow write (`slowWriteMs`, counted in `slowed`) that is then taken.
 */
async function automationFaults(page, bridgeUrl, origin) {
  const faults = {
    refuseWrites: false,
    failReads: false,
    readDelayMs: 0,
    writeDelayMs: 0,
    slowWriteMs: 0,
    slowed: 0,
    refused: 0,
    answered: 0,
    // A write answered with this instead of the bridge's reply: { status, body, lands } (lands: the bridge
    // took it first; status 0: never answered). `otherAnswered` counts them once sent on.
    otherAnswer: null,
    otherAnswered: 0,
  };
  const failed = async (route) => {
    const headers = { ...route.request().headers(), origin, "x-bridge-token": TOKEN };
    await route.fulfill({ response: await route.fetch({ url: `${bridgeUrl}/api/no-such-route`, headers }) });
  };
  await page.route(`${bridgeUrl}/api/config/**`, async (route) => {
    const request = route.request();
    let path = "";
    try {
      path = request.postDataJSON()?.path ?? "";
    } catch {
      // No JSON body: not a call this test breaks.
    }
    if (request.method() !== "POST" || path !== AUTOMATION_FILE) return route.fallback();
    if (request.url().endsWith("/write")) {
      if (faults.otherAnswer) {
        const { status, body, lands } = faults.otherAnswer;
        const headers = { ...request.headers(), origin, "x-bridge-token": TOKEN };
        if (lands) await route.fetch({ headers });
        faults.otherAnswered += 1;
        if (status === 0) return; // Never answered: the tab is closed meanwhile.
        await route.fulfill({
          status,
          body,
          headers: { "access-control-allow-origin": origin, "content-type": body.startsWith("<") ? "text/html" : "application/json" },
        });
        return;
      }
      if (!faults.refuseWrites) {
        if (faults.slowWriteMs > 0) {
          faults.slowed += 1;
          await sleep(faults.slowWriteMs);
        }
        return route.fallback();
      }
      faults.refused += 1;
      if (faults.writeDelayMs > 0) await sleep(faults.writeDelayMs);
      await failed(route);
      faults.answered += 1;
      return;
    }
    if (faults.failReads) return failed(route);
    if (faults.readDelayMs > 0) await sleep(faults.readDelayMs);
    return route.fallback();
  });
  return faults;
}

/** Another writer of the file, which replaces it whole (a reader never finds it half written). */
async function writeAutomationFile(bridge, document) {
  await mkdir(join(bridge.base, "data", ".vantorix", "launcher"), { recursive: true });
  const path = join(bridge.base, ...AUTOMATION_FILE.split("/"));
  await writeFile(`${path}.next`, JSON.stringify(document));
  await rename(`${path}.next`, path);
}

const scheduleOf = (id, label, enabled = true) => ({ id, label, enabled, templateId: "xianyu-polish", deviceIds: ["a"] });

function scheduleRow(page, label) {
  return page.locator(".automation-schedule-row", { has: page.locator(".automation-template-title", { hasText: new RegExp(`^${label}$`) }) });
}

async function showSchedules(page) {
  await page.getByRole("tab", { name: "任务计划" }).click();
}

function templateToggle(page, title) {
  return page.locator(".automation-template-row", { hasText: title }).locator("button.toggle");
}

async function pressed(page, title) {
  return (await templateToggle(page, title).getAttribute("aria-pressed")) === "true";
}

/**
 * The changes the page keeps for a later visit for the bridge it is on (the tests' pages share one
 * storage, and a change a closed tab of an earlier test left for its own bridge is no concern here).
 */
function keptChanges(page) {
  return page.evaluate(() => {
    const { settings } = JSON.parse(localStorage.getItem("vantorix-redesign-live")).state;
    const kept = JSON.parse(localStorage.getItem("vantorix.phone-automation.v1.unsaved.bridges") ?? "{}");
    return (kept[`live ${settings.bridgeBaseUrl}`] ?? []).map((change) => change.key);
  });
}

async function revisit(page) {
  await page.locator("nav .nav-item", { hasText: "启动器" }).click();
  await page.locator("nav .nav-item", { hasText: "手机控制台" }).click();
  await templateToggle(page, POLISH).waitFor({ timeout: LIMIT_MS });
}

describe("kept automation changes against the development bridge", () => {
  const served = servedPageInBrowser();
  let origin;
  const bridges = [];

  before(() => {
    origin = new URL(served.site.url).origin;
  });

  after(async () => {
    for (const bridge of bridges) await bridge.close();
  });

  /** A bridge of its own whose automation file holds `schedules` (and no built-in), and a page on its phone route. */
  async function onOwnBridge(schedules = []) {
    const bridge = await startBridge(origin);
    bridges.push(bridge);
    // A file without the built-ins: the first visit writes it back whole.
    await writeAutomationFile(bridge, { templates: [], schedules });
    const { page, faults } = await phonePage(bridge);
    await until(async () => (await automationFile(bridge))?.templates?.length === 12, "the file written back whole");
    return { bridge, page, faults };
  }

  async function phonePage(bridge) {
    const page = await openPage(served.browser, served.site.url, bridge.url, "phone");
    const faults = await automationFaults(page, bridge.url, origin);
    await until(() => pressed(page, POLISH), "the library shown");
    return { page, faults };
  }

  /** A first visit whose switch of 闲鱼一键擦亮 the bridge refuses. */
  async function refusedSwitch() {
    const { bridge, page, faults } = await onOwnBridge();

    faults.refuseWrites = true;
    await templateToggle(page, POLISH).click();
    await until(() => faults.refused > 0, "the refused write");
    await until(async () => (await keptChanges(page)).length > 0, "the change kept for a later visit");
    faults.refuseWrites = false;
    assert.equal(enabledIn(await automationFile(bridge), POLISH), true);
    return { bridge, page, faults };
  }

  it("a switch made during a slow load of the next visit is not undone by the kept change", async () => {
    const { bridge, page, faults } = await refusedSwitch();
    faults.readDelayMs = 3000;
    await revisit(page);
    assert.equal(await pressed(page, POLISH), false);
    await templateToggle(page, POLISH).click();
    await page.getByText("模板已启用").waitFor({ timeout: LIMIT_MS });
    await until(async () => (await page.getByText("正在加载任务库配置").count()) === 0, "the load's end");
    await until(async () => (await keptChanges(page)).length === 0, "the kept change written");
    assert.equal(await pressed(page, POLISH), true);
    assert.equal(enabledIn(await automationFile(bridge), POLISH), true);
    await page.close();
  });

  it("a kept change goes with the first save of a visit that could not read the file at its load", async () => {
    const { bridge, page, faults } = await refusedSwitch();
    faults.failReads = true;
    await revisit(page);
    await until(async () => (await page.getByText("正在加载任务库配置").count()) === 0, "the failed load's end");
    faults.failReads = false;
    await templateToggle(page, CHECKIN).click();
    await until(async () => enabledIn(await automationFile(bridge), CHECKIN) === false, "the new switch written");
    await until(async () => (await keptChanges(page)).length === 0, "the kept change written");
    assert.equal(enabledIn(await automationFile(bridge), POLISH), false);
    await page.close();
  });

  it("a landed save of the next visit does not wipe a change refused after that visit began", async () => {
    const { bridge, page, faults } = await onOwnBridge();
    faults.refuseWrites = true;
    faults.writeDelayMs = 6000;
    await templateToggle(page, POLISH).click();
    await until(() => faults.refused > 0, "the slow write");
    await revisit(page);
    await until(async () => (await page.getByText("正在加载任务库配置").count()) === 0, "the next visit's load");
    await until(() => faults.answered > 0, "the refusal", LIMIT_MS);
    // The change the left view kept is the shown view's pending change at once.
    await until(async () => !(await pressed(page, POLISH)), "the refused switch shown as pending");
    faults.refuseWrites = false;
    await templateToggle(page, CHECKIN).click();
    await until(async () => enabledIn(await automationFile(bridge), CHECKIN) === false, "the new switch written");
    await page.reload();
    await until(() => pressed(page, CHECKIN).then((on) => !on), "the library shown again");
    await until(async () => enabledIn(await automationFile(bridge), POLISH) === false, "the refused switch written");
    await until(async () => (await keptChanges(page)).length === 0, "the kept change gone once written");
    assert.equal(await pressed(page, POLISH), false);
    await page.close();
  });

  it("a change one tab kept goes with the other tab's save on the same bridge", async () => {
    const { bridge, page: tabA, faults } = await onOwnBridge();
    const { page: tabB } = await phonePage(bridge);
    faults.refuseWrites = true;
    await templateToggle(tabA, POLISH).click();
    await until(async () => (await keptChanges(tabA)).length > 0, "the change kept for a later visit");
    faults.refuseWrites = false;
    await templateToggle(tabB, CHECKIN).click();
    await until(async () => enabledIn(await automationFile(bridge), CHECKIN) === false, "the other tab's switch written");
    await tabB.reload();
    await until(() => pressed(tabB, CHECKIN).then((on) => !on), "the library shown again");
    await until(async () => (await keptChanges(tabB)).length === 0, "the kept change gone once written");
    assert.equal(enabledIn(await automationFile(bridge), POLISH), false);
    await tabA.close();
    await tabB.close();
  });

  it("two tabs' switches both land when the other tab switches while one tab's write is in transit", async () => {
    const { bridge, page: tabA, faults } = await onOwnBridge();
    const { page: tabB } = await phonePage(bridge);
    faults.slowWriteMs = 5000;
    await templateToggle(tabA, POLISH).click();
    await until(() => faults.slowed > 0, "the first tab's write in transit");
    await templateToggle(tabB, CHECKIN).click();
    await until(async () => enabledIn(await automationFile(bridge), POLISH) === false, "the first tab's switch written");
    await until(async () => enabledIn(await automationFile(bridge), CHECKIN) === false, "the second tab's switch written");
    assert.equal(enabledIn(await automationFile(bridge), POLISH), false);
    for (const tab of [tabA, tabB]) {
      await until(async () => (await keptChanges(tab)).length === 0, "no change kept once both landed");
      await tab.close();
    }
  });

  it("a kept change is laid member by member: another writer's prompt stays, a schedule it deleted stays deleted, and the log says so", async () => {
    const { bridge, page, faults } = await onOwnBridge([scheduleOf("s1", "每日擦亮")]);
    await showSchedules(page);
    faults.refuseWrites = true;
    await scheduleRow(page, "每日擦亮").locator("button.toggle").click();
    await until(() => faults.refused > 0, "the refused write");
    await page.getByRole("tab", { name: "模板库" }).click();
    await templateToggle(page, POLISH).click();
    await until(() => faults.refused > 1, "the second refused write");
    await until(async () => (await keptChanges(page)).length > 0, "the changes kept");
    faults.refuseWrites = false;

    const file = await automationFile(bridge);
    file.templates = file.templates.map((template) => (template.title === POLISH ? { ...template, prompt: "另一处修改的提示词" } : template));
    file.schedules = [];
    await writeAutomationFile(bridge, file);
    await revisit(page);
    await until(async () => enabledIn(await automationFile(bridge), POLISH) === false, "the kept switch written");
    const written = await automationFile(bridge);
    assert.equal(written.templates.find((template) => template.title === POLISH).prompt, "另一处修改的提示词");
    assert.deepEqual(written.schedules, []);
    await until(async () => (await page.getByText("计划「每日擦亮」的 enabled").count()) > 0, "the log line of the change left out");
    await page.close();
  });

  it("a schedule row switches the schedule it shows, not another of its id that another writer put in front", async () => {
    const { bridge, page } = await onOwnBridge([
      scheduleOf("dup", "first"),
      scheduleOf("dup", "second", false),
      scheduleOf("other", "other"),
    ]);
    await showSchedules(page);
    await scheduleRow(page, "first").getByRole("button", { name: "删除" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();
    await until(async () => (await automationFile(bridge)).schedules.length === 2, "the deletion written");

    const file = await automationFile(bridge);
    file.schedules = [scheduleOf("dup", "third", false), ...file.schedules];
    await writeAutomationFile(bridge, file);
    await scheduleRow(page, "second").locator("button.toggle").click();
    await until(async () => (await automationFile(bridge)).schedules.some((entry) => entry.label === "second" && entry.enabled), "the switch written");
    const schedules = (await automationFile(bridge)).schedules.map((entry) => [entry.label, entry.enabled]);
    assert.deepEqual(schedules, [["third", false], ["second", true], ["other", true]]);
    await page.close();
  });

  it("a double click on a switch during a slow save leaves the template as the second click set it", async () => {
    const { bridge, page, faults } = await onOwnBridge();
    faults.slowWriteMs = 3000;
    await templateToggle(page, POLISH).click();
    await until(() => faults.slowed > 0, "the first click's write under way");
    await templateToggle(page, POLISH).click();
    const leftOut = () => page.getByText("保留的自动化修改未应用").count();
    await until(async () => faults.slowed > 1 || (await leftOut()) > 0, "the second click's save");
    await until(async () => (await leftOut()) > 0 || enabledIn(await automationFile(bridge), POLISH), "the second click's write");
    await until(async () => (await keptChanges(page)).length === 0, "both saves landed");
    assert.equal(await leftOut(), 0);
    assert.equal(await pressed(page, POLISH), true);
    assert.equal(enabledIn(await automationFile(bridge), POLISH), true);
    await page.close();
  });

  it("a tab closed before its save reached the bridge leaves the change to the next visit", async () => {
    const { bridge, page, faults } = await onOwnBridge();
    faults.readDelayMs = 3000;
    await templateToggle(page, POLISH).click();
    await until(async () => (await keptChanges(page)).length > 0, "the change kept while its save is out");
    await page.close();
    assert.equal(enabledIn(await automationFile(bridge), POLISH), true);
    const reopened = await openPage(served.browser, served.site.url, bridge.url, "phone");
    await templateToggle(reopened, POLISH).waitFor({ timeout: LIMIT_MS });
    await until(async () => enabledIn(await automationFile(bridge), POLISH) === false, "the change written at the next visit");
    await until(async () => (await keptChanges(reopened)).length === 0, "the kept change gone once written");
    assert.equal(await pressed(reopened, POLISH), false);
    await reopened.close();
  });

  it("a refusal that answers after another tab switched the template off and on again undoes nothing", async () => {
    const { bridge, page: tabA, faults } = await onOwnBridge();
    const { page: tabB } = await phonePage(bridge);
    faults.refuseWrites = true;
    faults.writeDelayMs = 10000;
    await templateToggle(tabA, POLISH).click();
    await until(() => faults.refused > 0, "the held write");
    await templateToggle(tabB, POLISH).click();
    await until(async () => enabledIn(await automationFile(bridge), POLISH) === false, "the other tab's switch off written");
    await until(async () => !(await pressed(tabB, POLISH)), "the switch off shown");
    await templateToggle(tabB, POLISH).click();
    await until(async () => enabledIn(await automationFile(bridge), POLISH) === true, "the other tab's switch on written");
    await until(() => faults.answered > 0, "the late refusal", LIMIT_MS);
    const leftOut = () => tabA.getByText("之后已有较新的同项修改写入桥接").count();
    const notWritten = () => tabA.getByText("自动化配置暂未写入桥接").count();
    // The refused tab reads the file to settle its write: it says why its change is not applied, or,
    // when the read already finds the other tab's switch off (the same value), takes it as landed.
    await until(
      async () => (await leftOut()) + (await notWritten()) > 0 || (await keptChanges(tabA)).length === 0,
      "the refused tab's word on its change, or its change settled",
    );
    faults.refuseWrites = false;
    assert.equal(await pressed(tabB, POLISH), true);
    await templateToggle(tabB, CHECKIN).click();
    await until(async () => enabledIn(await automationFile(bridge), CHECKIN) === false, "the next switch written");
    assert.equal(enabledIn(await automationFile(bridge), POLISH), true);
    // Saves of the two tabs go one at a time: the other tab's switches land once the refusal came.
    await until(async () => (await keptChanges(tabB)).length === 0, "the outranked change no longer kept");
    assert.ok((await leftOut()) <= 1);
    await until(() => pressed(tabA, POLISH), "the newer switch shown in the refused tab");
    await tabA.close();
    await tabB.close();
  });

  for (const [name, otherAnswer] of [
    ["answered 500", { status: 500, body: '{"error":"internal_error"}', lands: true }],
    ["answered 200 with a page of something in between", { status: 200, body: "<html><body>proxy</body></html>", lands: true }],
  ]) {
    it(`a write that landed but was ${name} is settled by reading: another writer's switch back stays`, async () => {
      const { bridge, page, faults } = await onOwnBridge();
      faults.otherAnswer = otherAnswer;
      await templateToggle(page, POLISH).click();
      await until(() => faults.otherAnswered > 0, "the write answered");
      await until(async () => (await keptChanges(page)).length === 0, "the change found in the file");
      faults.otherAnswer = null;
      assert.equal(await page.getByText("自动化配置暂未写入桥接").count(), 0);
      const file = await automationFile(bridge);
      assert.equal(enabledIn(file, POLISH), false);
      file.templates = file.templates.map((template) => (template.title === POLISH ? { ...template, enabled: true } : template));
      await writeAutomationFile(bridge, file);
      await templateToggle(page, CHECKIN).click();
      await until(async () => enabledIn(await automationFile(bridge), CHECKIN) === false, "the next switch written");
      assert.equal(enabledIn(await automationFile(bridge), POLISH), true);
      await page.close();
    });
  }

  it("a tab closed before its landed write was answered leaves nothing to undo another writer's switch back", async () => {
    const { bridge, page, faults } = await onOwnBridge();
    faults.otherAnswer = { status: 0, body: "", lands: true };
    await templateToggle(page, POLISH).click();
    await until(() => faults.otherAnswered > 0, "the write landed");
    await until(async () => enabledIn(await automationFile(bridge), POLISH) === false, "the write in the file");
    await page.close();
    assert.equal(enabledIn(await automationFile(bridge), POLISH), false);
    // A script switches it back and touches nothing else.
    const file = await automationFile(bridge);
    file.templates = file.templates.map((template) => (template.title === POLISH ? { ...template, enabled: true } : template));
    await writeAutomationFile(bridge, file);
    const { page: reopened } = await phonePage(bridge);
    await until(async () => (await reopened.getByText("正在加载任务库配置").count()) === 0, "the load's end");
    await templateToggle(reopened, CHECKIN).click();
    await until(async () => enabledIn(await automationFile(bridge), CHECKIN) === false, "the next switch written");
    await until(async () => (await keptChanges(reopened)).length === 0, "the kept change settled");
    assert.equal(enabledIn(await automationFile(bridge), POLISH), true);
    assert.equal(await pressed(reopened, POLISH), true);
    await reopened.close();
  });

  it("a write answered 200 with a page of something in between that never reached the bridge stays kept, is said, and goes with the next save", async () => {
    const { bridge, page, faults } = await onOwnBridge();
    faults.otherAnswer = { status: 200, body: "<html><body>proxy</body></html>", lands: false };
    await templateToggle(page, POLISH).click();
    await until(async () => (await page.getByText("自动化配置暂未写入桥接").count()) > 0, "the line of the change not written");
    faults.otherAnswer = null;
    assert.equal(enabledIn(await automationFile(bridge), POLISH), true);
    assert.notDeepEqual(await keptChanges(page), []);
    await templateToggle(page, CHECKIN).click();
    await until(async () => enabledIn(await automationFile(bridge), CHECKIN) === false, "the next switch written");
    assert.equal(enabledIn(await automationFile(bridge), POLISH), false);
    await until(async () => (await keptChanges(page)).length === 0, "the kept change gone once written");
    await page.close();
  });

  it("a kept switch does not land on a schedule made anew under its id, nor a kept removal delete one another writer edited", async () => {
    const { bridge, page, faults } = await onOwnBridge([scheduleOf("s2", "每日擦亮"), scheduleOf("s3", "每周巡检")]);
    await showSchedules(page);
    faults.refuseWrites = true;
    await scheduleRow(page, "每日擦亮").locator("button.toggle").click();
    await until(() => faults.refused > 0, "the refused switch");
    await scheduleRow(page, "每周巡检").getByRole("button", { name: "删除" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();
    await until(() => faults.refused > 1, "the refused removal");
    await until(async () => (await keptChanges(page)).length > 0, "the changes kept");
    faults.refuseWrites = false;

    // Another writer makes a new s2 and edits s3.
    const file = await automationFile(bridge);
    const remade = { id: "s2", label: "另一个计划", templateId: "xianyu-checkin", deviceIds: ["b"], cadence: "每隔 5 分钟", enabled: true, createdAt: "2030-01-01T00:00:00.000Z" };
    file.schedules = [remade, { ...file.schedules.find((entry) => entry.id === "s3"), cadence: "每 6 小时" }];
    await writeAutomationFile(bridge, file);
    await revisit(page);
    await until(async () => (await keptChanges(page)).length === 0, "the kept changes settled");
    const schedules = (await automationFile(bridge)).schedules.map((entry) => [entry.id, entry.label, entry.enabled, entry.cadence]);
    assert.deepEqual(schedules, [
      ["s2", "另一个计划", true, "每隔 5 分钟"],
      ["s3", "每周巡检", true, "每 6 小时"],
    ]);
    await until(async () => (await page.getByText("计划「每日擦亮」的 enabled").count()) > 0, "the line of the switch left out");
    await until(async () => (await page.getByText("计划「每周巡检」的 remove").count()) > 0, "the line of the removal left out");
    await page.close();
  });

  it("changes an earlier version kept for no named bridge are put aside with one line, and written nowhere", async () => {
    const { bridge, page } = await onOwnBridge();
    const before = await automationFile(bridge);
    await page.evaluate(() => {
      const templates = [{ id: "xianyu-polish", packId: "xianyu", title: "闲鱼一键擦亮", prompt: "p", enabled: true }];
      const base = { templates };
      const mine = { templates: [{ ...templates[0], enabled: false }] };
      localStorage.setItem("vantorix.phone-automation.v1.unsaved", JSON.stringify({ base, mine }));
    });
    await page.reload();
    await until(() => pressed(page, POLISH), "the library shown again");
    await until(async () => (await page.getByText("早前未写入的自动化修改未应用").count()) > 0, "the line of the changes put aside");
    assert.equal(await page.getByText("早前未写入的自动化修改未应用").count(), 1);
    const [old, aside] = await page.evaluate(() => ["", ".aside"].map((end) => localStorage.getItem(`vantorix.phone-automation.v1.unsaved${end}`)));
    assert.equal(old, null);
    assert.deepEqual(JSON.parse(aside).mine.templates[0].enabled, false);
    assert.deepEqual(await automationFile(bridge), before);
    await page.evaluate(() => localStorage.removeItem("vantorix.phone-automation.v1.unsaved.aside"));
    await page.close();
  });

  it("a refused change that a full storage cannot keep is said to be lost, not only not written", async () => {
    const { page, faults } = await onOwnBridge();
    // Local storage filled to its limit, in chunks of falling size (a bounded loop).
    await page.evaluate(() => {
      let count = 0;
      for (let size = 1 << 20; size >= 16; size >>= 1) {
        for (let tries = 0; tries < 64; tries += 1) {
          try {
            localStorage.setItem(`filler-${count++}`, "x".repeat(size));
          } catch {
            break;
          }
        }
      }
    });
    try {
      faults.refuseWrites = true;
      await templateToggle(page, POLISH).click();
      await until(async () => (await page.getByText("自动化修改未能保存在本机").count()) > 0, "the line of the change not kept");
      assert.equal(await page.getByText("自动化配置暂未写入桥接").count(), 1);
    } finally {
      await page.evaluate(() => Object.keys(localStorage).filter((key) => key.startsWith("filler-")).forEach((key) => localStorage.removeItem(key)));
      await page.close();
    }
  });
});
