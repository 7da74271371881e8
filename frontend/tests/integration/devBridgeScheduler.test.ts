// @vitest-environment node
// The development bridge's phone-automation scheduler on 127.0.0.1: its check loop outlives the
// documents it cannot read.
import { mkdir, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { bridgeRequest } from "../../data/bridgeTransport";
import { defaultSettings, type PageSettings } from "../../data/store";
import { startBridgeInTempBase, type RunningBridge } from "./devBridge";

const TOKEN = "scheduler-bridge-token";
const FAILED_CHECK = "[dev-bridge] scheduler check failed: ";

let bridge: RunningBridge;
let settings: PageSettings;

async function writeDocument(relative: string, text: string): Promise<void> {
  const full = join(bridge.base, relative);
  await mkdir(dirname(full), { recursive: true });
  await writeFile(full, text);
}

const call = async (path: string) => (await bridgeRequest(settings, `/api/phone-automation/scheduler/${path}`, path === "status" ? "GET" : "POST")).data;

async function waitFor(check: () => boolean | Promise<boolean>): Promise<void> {
  for (let attempt = 0; attempt < 100; attempt += 1) {
    if (await check()) return;
    await new Promise((wait) => setTimeout(wait, 50));
  }
  throw new Error("condition not reached in 5 s");
}

const failedChecks = () => bridge.stderr().split(FAILED_CHECK).length - 1;

beforeAll(async () => {
  bridge = await startBridgeInTempBase("vantorix-scheduler-", TOKEN);
  settings = { ...defaultSettings, bridgeBaseUrl: `http://127.0.0.1:${bridge.port}`, bridgeToken: TOKEN };
  await writeDocument(
    "data/.vantorix/launcher/phone-agents.json",
    JSON.stringify({ devices: [{ id: "a", baseUrl: "http://127.0.0.1:9", token: "tk" }] }),
  );
}, 30000);

afterAll(async () => {
  await bridge?.stop();
});

describe("the scheduler's check loop", () => {
  it("skips a document it cannot read and checks the next one", async () => {
    const badDocuments = [
      '{"schedules": ',
      '{"schedules": 5}',
      '{"templates": 3, "schedules": [{"id": "s", "templateId": "t", "deviceIds": ["a"]}]}',
      '{"templates": [{"id": "t"}], "schedules": [{"id": "s", "templateId": "t", "deviceIds": 7}]}',
    ];
    for (const [index, text] of badDocuments.entries()) {
      await writeDocument("data/.vantorix/launcher/phone-automation.json", text);
      // A start wakes the loop for a check at once, whether or not it was running.
      await call("start");
      await waitFor(() => failedChecks() === index + 1);
    }
    await writeDocument(
      "data/.vantorix/launcher/phone-automation.json",
      JSON.stringify({ templates: [{ id: "t" }], schedules: [{ id: "s", templateId: "t", deviceIds: ["a"] }] }),
    );
    await call("stop");
    await call("start");
    await waitFor(async () => (await call("status")).lastTick !== null);
    const status = await call("status");
    expect(status).toMatchObject({ running: true, queued: 1 });
    expect(status.recent[0]).toMatchObject({ deviceId: "a", templateId: "t", scheduleId: "s" });
    await call("stop");
  });
});
