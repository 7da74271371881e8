// The two device registry files as one registry: changes laid over both files as a save finds them.
import { describe, expect, it, vi } from "vitest";

import { fakeBridge, usePageTestFrame } from "../support/fakeBridge";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);

import { appStore } from "../../../data/store";
import { PHONE_AGENT_PATH, PHONE_AGENTS_PATH } from "../../../pages/phone/devices";
import { DeviceRegistry } from "../../../pages/phone/registryFiles";

/** The registry files behind the bridge; what a test puts in `files` is what the next read finds. */
function registryBridge(files: Record<string, unknown>) {
  const calls = fakeBridge({
    "POST /api/config/read": (body) => ({ data: Object.hasOwn(files, body.path) ? structuredClone(files[body.path]) : body.default }),
    "POST /api/config/write": (body) => {
      files[body.path] = body.data;
      return { success: true };
    },
  });
  return { written: () => calls.filter((call) => call.path === "/api/config/write").map((call) => call.body.path) };
}

const stored = (id: string, extra: object = {}) => ({ id, name: id, baseUrl: `http://10.0.0.${id.length}:9527`, token: `t-${id}`, ...extra });

async function openRegistry() {
  const registry = new DeviceRegistry(() => appStore.getState().settings);
  registry.open();
  expect(await registry.read()).toMatchObject({ status: "applied" });
  return registry;
}

usePageTestFrame();

describe("the device registry", () => {
  it("lays a change over both files as the save finds them: a device and a member added meanwhile stay", async () => {
    const files: Record<string, unknown> = {
      [PHONE_AGENTS_PATH]: { schema: "vantorix.launcher.phone-agents.v1", updatedAt: "", selectedDeviceId: "a", devices: [stored("a")] },
      [PHONE_AGENT_PATH]: stored("a"),
    };
    registryBridge(files);
    const registry = await openRegistry();
    files[PHONE_AGENTS_PATH] = { ...(files[PHONE_AGENTS_PATH] as object), devices: [stored("a"), stored("bb")], note: "kept" };
    registry.change((found) => ({ ...found, selectedId: "bb" }));
    expect(await registry.save()).toMatchObject({ status: "written" });

    const list = files[PHONE_AGENTS_PATH] as Record<string, any>;
    expect(Object.keys(list)).toEqual(["schema", "updatedAt", "selectedDeviceId", "devices", "note"]);
    expect(list).toMatchObject({ selectedDeviceId: "bb", note: "kept" });
    expect(list.devices.map((device: any) => device.id)).toEqual(["a", "bb"]);
    expect(list.updatedAt).not.toBe("");
    expect(files[PHONE_AGENT_PATH]).toEqual(list.devices[1]);
  });

  it("takes the single file's device while the list file has none, and writes it to both", async () => {
    const files: Record<string, unknown> = { [PHONE_AGENT_PATH]: stored("solo", { lastSeenAt: "" }) };
    const bridge = registryBridge(files);
    const registry = await openRegistry();
    expect(registry.view()).toMatchObject({ devices: [{ id: "solo" }], selectedId: "solo" });
    registry.change((found) => ({ ...found, devices: found.devices.map((device) => ({ ...device, lastSeenAt: "2026-01-01T00:00:00.000Z" })) }));
    await registry.save();
    expect(bridge.written().sort()).toEqual([PHONE_AGENT_PATH, PHONE_AGENTS_PATH].sort());
    expect(files[PHONE_AGENTS_PATH]).toMatchObject({ selectedDeviceId: "solo", devices: [{ id: "solo", lastSeenAt: "2026-01-01T00:00:00.000Z" }] });
    expect(files[PHONE_AGENT_PATH]).toMatchObject({ id: "solo", lastSeenAt: "2026-01-01T00:00:00.000Z" });
  });
});
