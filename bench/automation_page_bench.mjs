// The phone page's automation with a large document, in Chromium against the development bridge: a
// file of 70, 500 and 2,000 entries (half templates, half schedules; one device for every ten entries,
// two on each schedule). Each round, at each size, in a fresh tab: entering the page, opening the
// schedules tab (until its first rows show, and until its list is whole), one schedule switch on the
// page as it then stands until its write has landed, and a replay of 50 changes the bridge refused
// until the next visit's save of them has landed; for each the longest main-thread task. A switch's
// time is also split by the page's own clock into its read and its write and the page's work before each.
// Goals: a switch at 2,000 entries within 2x the same round's switch at 70 entries, and no main-thread
// task longer than 200 ms at 2,000 entries (100 ms at 500). Each is decided on the 95 % range of its
// median over the rounds ("met" when the whole range is within the goal).
//
//   cd frontend && taskset -c 2,3 node ../bench/automation_page_bench.mjs
//
// VANTORIX_BENCH_ROUNDS sets the rounds (6 by default; below six there is no verdict); VANTORIX_BENCH_SIZES
// the sizes ("70,500,2000"); VANTORIX_FRONTEND_DIST a page built beforehand (else it is built first).
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startBridge, TOKEN } from "../frontend/tests/browser/bridgeSupport.mjs";
import { buildPage, launchBrowser, startStaticServer } from "../frontend/tests/browser/frameSupport.mjs";
import { medianRange } from "./rounds.mjs";

const rounds = Math.max(1, Number(process.env.VANTORIX_BENCH_ROUNDS) || 6);
const SIZES = (process.env.VANTORIX_BENCH_SIZES ?? "70,500,2000").split(",").map(Number);
const SWITCH_GOAL = 2;
const TASK_GOALS = { 500: 100, 2000: 200 };
const REPLAYED = 50;
const LIMIT_MS = 120_000;
const AUTOMATION_FILE = "data/.vantorix/launcher/phone-automation.json";
const AGENTS_FILE = "data/.vantorix/launcher/phone-agents.json";
const BUILTINS = 12;

/** Waits until `check` answers something true, polling for at most LIMIT_MS. */
async function until(check, what) {
  const end = Date.now() + LIMIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`still waiting for ${what}`);
    await sleep(20);
  }
}

function filesOf(size) {
  const devices = Array.from({ length: Math.max(2, Math.round(size / 10)) }, (_, index) => ({
    id: `device-${index}`,
    name: `设备 ${index}`,
    baseUrl: `http://127.0.0.1:${20000 + index}`,
    token: `token-${index}`,
  }));
  const templates = Array.from({ length: Math.max(0, Math.floor(size / 2) - BUILTINS) }, (_, index) => ({
    id: `user-template-${index}`,
    packId: index % 2 ? "generic" : "xianyu",
    title: `自定义模板 ${index}`,
    description: "基准用模板",
    appName: "闲鱼",
    mode: "dry-run",
    riskLevel: "low",
    enabled: true,
    tags: ["基准"],
    variables: [{ key: "n", label: "数量", value: String(index) }],
    prompt: `读取第 {{n}} 项，不要点击。${index}`,
    updatedAt: "2026-01-01T00:00:00.000Z",
  }));
  const schedules = Array.from({ length: size - Math.floor(size / 2) }, (_, index) => ({
    id: `schedule-${index}`,
    label: `计划 ${index}`,
    templateId: index % 3 ? "xianyu-polish" : `user-template-${index % Math.max(1, templates.length)}`,
    deviceIds: [devices[index % devices.length].id, devices[(index + 1) % devices.length].id],
    cadence: "每天 09:30",
    timeWindow: "09:00-10:30",
    mode: "dry-run",
    enabled: true,
    allowUnattended: false,
    createdAt: "2026-01-01T00:00:00.000Z",
    updatedAt: "2026-01-01T00:00:00.000Z",
    nextRunHint: "每天 09:30 · 09:00-10:30",
  }));
  const builtins = [
    "xianyu-polish", "xianyu-checkin", "xianyu-listing-inspection", "xianyu-message-snapshot", "xianyu-exposure",
    "xianyu-earn-exposure", "xianyu-publish-dry-run", "xianyu-bargain-dry-run", "xianyu-ad-exposure-dry-run",
    "generic-screen-check", "generic-open-app-snapshot", "generic-ad-watch-reward",
  ].map((id) => ({ id }));
  const automation = {
    schema: "vantorix.launcher.phone-automation.v1",
    updatedAt: "2026-01-01T00:00:00.000Z",
    templates: [...builtins, ...templates],
    schedules,
    queue: [],
    logs: [],
  };
  const agents = { schema: "vantorix.launcher.phone-agents.v1", updatedAt: "", selectedDeviceId: devices[0].id, devices };
  return { automation, agents };
}

async function writeFiles(bridge, size) {
  const { automation, agents } = filesOf(size);
  await mkdir(join(bridge.base, "data", ".vantorix", "launcher"), { recursive: true });
  await writeFile(join(bridge.base, ...AUTOMATION_FILE.split("/")), JSON.stringify(automation));
  await writeFile(join(bridge.base, ...AGENTS_FILE.split("/")), JSON.stringify(agents));
}

/** Records the longest main-thread task since the last `longest()` call. */
const WATCH_TASKS = () => {
  window.__longest = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
  }).observe({ type: "longtask", buffered: true });
};

/** Clears the page's call timings and notes when the next click reaches the page. */
const WATCH_CLICK = () => {
  performance.clearResourceTimings();
  window.__clicked = undefined;
  document.addEventListener("click", (event) => (window.__clicked = event.timeStamp), { capture: true, once: true });
};

/**
 * Where a switch's time went, by the page's own clock: from the click to the save's read, the read,
 * from its answer to the write, and the write until its answer had arrived.
 */
const SWITCH_PHASES = () => {
  const calls = performance.getEntriesByType("resource").filter((entry) => entry.startTime >= window.__clicked);
  const write = calls.find((entry) => entry.name.endsWith("/api/config/write"));
  const read = calls.filter((entry) => entry.name.endsWith("/api/config/read") && write && entry.responseEnd <= write.startTime).at(-1);
  if (!read || !write) return null;
  const round = (value) => Math.round(value);
  return {
    toRead: round(read.startTime - window.__clicked),
    read: round(read.responseEnd - read.startTime),
    toWrite: round(write.startTime - read.responseEnd),
    write: round(write.responseEnd - write.startTime),
  };
};

async function longest(page) {
  // Long tasks are reported after they end: a moment for the last one.
  await sleep(300);
  return page.evaluate(() => {
    const value = window.__longest;
    window.__longest = 0;
    return value;
  });
}

const isAutomationWrite = (request) => {
  if (!request.url().endsWith("/api/config/write")) return false;
  try {
    return request.postDataJSON()?.path === AUTOMATION_FILE;
  } catch {
    return false;
  }
};

/**
 * A landed write of the automation file, told by the bridge's reply, which names the path it wrote: a
 * large request body goes as a Blob, which the browser shows a test only through a route.
 */
const isAutomationLanding = async (response) => {
  if (!response.url().endsWith("/api/config/write") || response.status() !== 200) return false;
  try {
    const reply = await response.json();
    return reply?.success === true && String(reply.path).replaceAll("\\", "/").endsWith(AUTOMATION_FILE);
  } catch {
    return false;
  }
};

const keptCount = (page) =>
  page.evaluate(() => {
    const text = localStorage.getItem("vantorix.phone-automation.v1.unsaved.bridges");
    if (!text) return 0;
    return Object.values(JSON.parse(text)).reduce((sum, list) => sum + (Array.isArray(list) ? list.length : 0), 0);
  });

const scheduleToggles = (page) => page.locator(".automation-schedule-row button.toggle");

/**
 * The page on its phone route with the bridge's address in the stored settings. The browser adds the
 * bridge token to every request (no request is routed through the test, which would cost the page's
 * main thread time of its own).
 */
async function openPhone(browser, pageUrl, bridgeUrl) {
  const page = await browser.context.newPage();
  await page.addInitScript((address) => {
    const settings = { transportMode: "live", bridgeBaseUrl: address, proxyTarget: "", openaiProxy: "", phoneBaseUrl: "", phoneToken: "" };
    const state = { route: "phone", sidebarCollapsed: false, selectedPhoneId: null, settings };
    window.localStorage.setItem("vantorix-redesign-live", JSON.stringify({ state, version: 0 }));
  }, bridgeUrl);
  await page.goto(`${pageUrl}#/phone`);
  return page;
}

/** One round at one size: the times in ms and the longest task of each step. */
async function roundAt(browser, site, bridge, size) {
  await writeFiles(bridge, size);
  const result = {};
  const started = Date.now();
  const tab = await openPhone(browser, site.url, bridge.url);
  await until(() => tab.locator(".automation-template-row").first().isVisible(), "the library shown");
  // A query of a few elements: a search of the whole page's text would itself hold its main thread.
  await until(
    () => tab.evaluate(() => ![...document.querySelectorAll(".phone-automation-panel .inline-state-title")].some((title) => title.textContent === "正在加载任务库配置")),
    "the load's end",
  );
  result.enter = Date.now() - started;
  result.enterTask = await longest(tab);

  let start = Date.now();
  await tab.getByRole("tab", { name: "任务计划" }).click();
  await scheduleToggles(tab).first().waitFor({ timeout: LIMIT_MS });
  result.open = Date.now() - start;
  // The rest of the list renders in slices after its first rows; the switch is timed on the page as it
  // stands then, so that it is not the tail of this step.
  const schedules = filesOf(size).automation.schedules.length;
  await until(() => tab.evaluate((count) => document.querySelectorAll(".automation-schedule-row").length >= count, schedules), "the whole list");
  result.whole = Date.now() - start;
  result.openTask = await longest(tab);

  await tab.evaluate(WATCH_CLICK);
  start = Date.now();
  const landed = tab.waitForResponse(isAutomationLanding, { timeout: LIMIT_MS });
  await scheduleToggles(tab).first().click();
  await landed;
  result.switch = Date.now() - start;
  result.phases = await tab.evaluate(SWITCH_PHASES);
  await until(async () => (await keptCount(tab)) === 0, "the switch's change forgotten once landed");
  result.switchTask = await longest(tab);

  // 50 switches the bridge refuses, kept for the next visit.
  const refuse = (route) => (isAutomationWrite(route.request()) ? route.fulfill({ status: 500, body: '{"error":"held for the bench"}' }) : route.fallback());
  await tab.route(`${bridge.url}/api/config/write`, refuse);
  // Schedules but the one switched above, then templates when the schedules run out.
  const switched = Math.min(REPLAYED, (await scheduleToggles(tab).count()) - 1);
  for (let index = 1; index <= switched; index += 1) await scheduleToggles(tab).nth(index).click();
  if (switched < REPLAYED) await tab.getByRole("tab", { name: "模板库" }).click();
  for (let index = 0; index < REPLAYED - switched; index += 1) await tab.locator(".automation-template-row button.toggle").nth(index).click();
  await until(async () => (await keptCount(tab)) >= REPLAYED, "the refused changes kept");
  await tab.unroute(`${bridge.url}/api/config/write`, refuse);
  await tab.locator("nav .nav-item", { hasText: "启动器" }).click();
  await longest(tab);
  start = Date.now();
  await tab.locator("nav .nav-item", { hasText: "手机控制台" }).click();
  await until(async () => (await keptCount(tab)) === 0, "the replayed changes landed");
  result.replay = Date.now() - start;
  result.replayTask = await longest(tab);
  await tab.close();
  return result;
}

function verdict(values, goal, digits) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  const range = medianRange(sorted);
  const decided = !range ? "(too few rounds)" : range[1] <= goal ? "met" : range[0] > goal ? "NOT met" : "undecided";
  const shown = (value) => value.toFixed(digits);
  return `min ${shown(sorted[0])} median ${shown(median)} max ${shown(sorted[sorted.length - 1])}${range ? ` median at 95 % ${shown(range[0])}-${shown(range[1])}` : ""}; goal ${goal}: ${decided}`;
}

const medianOf = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const build = await buildPage();
const site = await startStaticServer(build.dir);
const browser = await launchBrowser();
await browser.context.addInitScript(WATCH_TASKS);
await browser.context.setExtraHTTPHeaders({ "x-bridge-token": TOKEN });
const origin = new URL(site.url).origin;
const bridge = await startBridge(origin);
try {
  const results = Object.fromEntries(SIZES.map((size) => [size, []]));
  console.log(`rounds ${rounds}`);
  for (let round = 0; round < rounds; round += 1) {
    for (const size of SIZES) {
      results[size].push(await roundAt(browser, site, bridge, size));
      // Each round as it ends, so that runs side by side can be taken together.
      console.log(`round ${round + 1} at ${size}: ${JSON.stringify(results[size].at(-1))}`);
    }
  }
  for (const size of SIZES) {
    const of = (key) => results[size].map((result) => result[key]);
    console.log(
      `${String(size).padStart(5)} entries: enter ${medianOf(of("enter"))} ms, schedules tab ${medianOf(of("open"))} ms ` +
        `(whole ${medianOf(of("whole"))} ms), ` +
        `switch ${medianOf(of("switch"))} ms, replay of ${REPLAYED} ${medianOf(of("replay"))} ms (medians)`,
    );
    const phases = results[size].map((result) => result.phases).filter(Boolean);
    if (phases.length > 0) {
      const phase = (key) => medianOf(phases.map((entry) => entry[key]));
      console.log(
        `      switch by the page's clock: click to read ${phase("toRead")} ms, read ${phase("read")} ms, ` +
          `to write ${phase("toWrite")} ms, write ${phase("write")} ms (medians)`,
      );
    }
    const tasks = results[size].map((result) => Math.max(result.enterTask, result.openTask, result.switchTask, result.replayTask));
    for (const key of ["enterTask", "openTask", "switchTask", "replayTask"]) {
      console.log(`      longest task, ${key.replace("Task", "").padEnd(7)} ms: ${verdict(of(key), TASK_GOALS[size] ?? Infinity, 0)}`);
    }
    if (TASK_GOALS[size]) console.log(`      longest task of any step ms: ${verdict(tasks, TASK_GOALS[size], 0)}`);
  }
  const [small, large] = [Math.min(...SIZES), Math.max(...SIZES)];
  if (small !== large) {
    for (const key of ["switch", "replay"]) {
      const ratios = results[large].map((result, round) => result[key] / results[small][round][key]);
      const goal = key === "switch" ? SWITCH_GOAL : Infinity;
      console.log(`${key} at ${large} / at ${small} entries: ${verdict(ratios, goal, 2)}`);
    }
  }
} finally {
  await bridge.close();
  await browser.close();
  await site.close();
  await build.remove();
}
