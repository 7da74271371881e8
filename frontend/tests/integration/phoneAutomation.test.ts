// @vitest-environment node
// Phone automation end to end in Node: tasks and fleet runs against two fake phone agents, the
// document and the scheduler against the development bridge, all on 127.0.0.1.
import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { PhoneAutomation as Automation, PhoneAutomationProps } from "../../pages/phone/automation/phoneAutomation";
import type { AutomationDevice } from "../../pages/phone/automation/host";
import type { PageSettings } from "../../data/store";
import { startBridgeInTempBase, type RunningBridge } from "./devBridge";
import { agentControl, fakePhoneAgentForFile, MemoryStorage } from "./fakePhoneAgent";

const TOKEN = "automation-token";
const BRIDGE_TOKEN = "automation-bridge-token";

(globalThis as any).localStorage = new MemoryStorage();

const phones = [fakePhoneAgentForFile(TOKEN), fakePhoneAgentForFile(TOKEN)];
let bridge: RunningBridge;
let settings: PageSettings;
let agents: string[];
let devices: AutomationDevice[];
let toasts: { tone: string; title: string; detail?: string }[];
let log: { tone: string; title: string; detail?: string }[];
let automation: Automation;
let api: typeof import("../../data/bridgeApi");

/** The ids of the tasks that still run on the phone. */
async function running(agent: string): Promise<string[]> {
  return (await agentControl(agent, "tasks")).filter((task: any) => task.status === "running").map((task: any) => task.taskId);
}

async function waitFor(check: () => boolean | Promise<boolean>): Promise<void> {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    if (await check()) return;
    await new Promise((wait) => setTimeout(wait, 50));
  }
  throw new Error("condition not reached in 10 s");
}

beforeAll(async () => {
  bridge = await startBridgeInTempBase("vantorix-phone-automation-", BRIDGE_TOKEN);
  agents = phones.map((phone) => phone.address);
  api = await import("../../data/bridgeApi");
  const store = await import("../../data/store");
  settings = { ...store.defaultSettings, transportMode: "live", bridgeBaseUrl: `http://127.0.0.1:${bridge.port}`, bridgeToken: BRIDGE_TOKEN };
  devices = [
    { id: "a", name: "Phone A", baseUrl: agents[0], token: TOKEN },
    { id: "b", name: "Phone B", baseUrl: agents[1], token: TOKEN },
    { id: "c", name: "Phone C", baseUrl: "", token: "" },
  ];
  await api.writeConfigFile(settings, "data/.vantorix/launcher/phone-agents.json", {
    schema: "vantorix.launcher.phone-agents.v1",
    updatedAt: new Date().toISOString(),
    selectedDeviceId: "a",
    devices,
  });
  toasts = [];
  log = [];
  const agentTasks = new Map<string, unknown>();
  const props: PhoneAutomationProps = {
    settings,
    devices,
    selectedDevice: devices[0],
    agentTaskOf: (device) => agentTasks.get(device.id),
    setAgentTask: (device, task) => agentTasks.set(device.id, task),
    onTaskSubmit: () => {},
    onTaskBusy: () => {},
    appendLog: (tone, title, detail) => log.push({ tone, title, detail }),
    reportFailure: (error, title) => log.push({ tone: "danger", title, detail: String(error) }),
    friendlyMessage: (text) => text,
  };
  const { PhoneAutomation, liveRoads } = await import("../../pages/phone/automation/phoneAutomation");
  const roads = liveRoads(() => props);
  roads.host.toast = (tone, title, detail) => toasts.push({ tone, title, detail });
  automation = new PhoneAutomation(() => props, roads);
  await automation.model.load();
}, 60000);

afterAll(async () => {
  await bridge?.stop();
});

describe("phone automation against the fake phones and the development bridge", { timeout: 60000 }, () => {
  it("runs a task on one phone to its end, and a stop leaves nothing running", async () => {
    automation.task.setText("读取屏幕");
    automation.task.setMode("dryRun");
    await automation.task.submit();
    expect(log.map((line) => line.title)).toEqual(["提交手机任务", "任务已提交", "R1 read_screen", "R2 read_screen", "R3 read_screen", "任务完成"]);
    const [submitted] = (await agentControl(agents[0], "requests")).filter((r: any) => r.target === "/api/kova/agent/tasks");
    expect(JSON.parse(submitted.body)).toMatchObject({ prompt: "读取屏幕", read_only: true, tool_policy: "safe_action" });

    await agentControl(agents[0], "switches", { taskSteps: 0 });
    const pending = automation.task.submit();
    await waitFor(() => automation.task.state.taskId !== "");
    expect(await running(agents[0])).toEqual([automation.task.state.taskId]);
    await automation.task.stop();
    await pending;
    expect(await running(agents[0])).toEqual([]);
    expect(automation.task.state).toMatchObject({ running: false, taskId: "" });
  });

  it("runs a fleet of two, and a stop cancels both tasks", async () => {
    await agentControl(agents[0], "switches", { taskSteps: 2 });
    automation.fleet.chooseAllConfigured();
    expect(automation.fleet.state.chosen).toHaveLength(2);
    await automation.fleet.run();
    expect(automation.fleet.state.rows.map((row) => [row.deviceId, row.status])).toEqual([
      ["a", "success"],
      ["b", "success"],
    ]);
    expect(toasts.at(-1)).toEqual({ tone: "ok", title: "群控完成", detail: "2 台全部成功" });

    await Promise.all(agents.map((agent) => agentControl(agent, "switches", { taskSteps: 0 })));
    const run = automation.fleet.run();
    // Stop once both tasks run on their phones and are being polled.
    await waitFor(async () => (await Promise.all(agents.map(running))).every((ids) => ids.length === 1));
    await new Promise((wait) => setTimeout(wait, 1200));
    automation.fleet.stop();
    await run;
    expect(automation.fleet.state.rows.map((row) => row.status)).toEqual(["cancelled", "cancelled"]);
    for (const agent of agents) expect(await running(agent)).toEqual([]);
    expect(toasts.at(-1)).toEqual({ tone: "warn", title: "群控已停止", detail: "成功 0 · 失败 0 · 取消 2" });
  });

  it("a phone that runs one task at a time refuses the fleet's task while the single task runs", async () => {
    await agentControl(agents[0], "switches", { taskSteps: 0, singleTask: true });
    const pending = automation.task.submit();
    await waitFor(() => automation.task.state.taskId !== "");
    automation.fleet.store.setState({ chosen: [] });
    automation.fleet.toggle(devices[0]);
    await automation.fleet.run();
    expect(automation.fleet.state.rows.map((row) => [row.status, row.detail])).toEqual([["error", "task_already_running"]]);
    await automation.task.stop();
    await pending;
    expect(await running(agents[0])).toEqual([]);
  });

  it("queues a run request through the scheduler and keeps the document in the bridge file", async () => {
    await automation.scheduler.runOnce("xianyu-polish", ["a", "c"], "dry-run");
    const [entry] = automation.model.document.queue;
    expect(entry).toMatchObject({ status: "queued", result: "入队 1 · 跳过 1" });
    const logs = automation.model.document.logs.filter((line) => line.queueId === entry.id);
    expect(logs.map((line) => [line.deviceId, line.status])).toEqual([
      ["a", "queued"],
      ["c", "skipped"],
    ]);
    expect(logs[1].failureReason).toBe("device_not_configured");
    expect(automation.scheduler.state.status).toEqual({ running: false, pollSeconds: 30 });

    await automation.scheduler.action("start");
    expect(automation.scheduler.state.status?.running).toBe(true);
    automation.scheduler.setForm({ timeWindow: "不限", deviceIds: ["a"] });
    automation.scheduler.createSchedule();
    await automation.model.settled();
    await automation.scheduler.action("tick");
    const status = (await (await import("../../data/bridgeTransport")).bridgeRequest(settings, "/api/phone-automation/scheduler/status")).data;
    expect(status.recent.map((queued: any) => [queued.deviceId, queued.scheduleId])).toEqual([
      ["a", null],
      ["a", automation.model.document.schedules[0].id],
    ]);
    await automation.scheduler.action("stop");
    expect(automation.scheduler.state.status?.running).toBe(false);

    const stored = (await api.readConfigFile(settings, "data/.vantorix/launcher/phone-automation.json", null)).data;
    expect(stored).toMatchObject({ schema: "vantorix.launcher.phone-automation.v1", updatedAt: automation.model.document.updatedAt });
    expect(stored.queue[0].id).toBe(entry.id);
  });
});
