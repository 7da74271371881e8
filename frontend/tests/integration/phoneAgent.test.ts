// @vitest-environment node
// The page's phone client in Node, over the page road, against the fake phone agent on 127.0.0.1.
import "fake-indexeddb/auto";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { resolve } from "node:path";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { AGENT, agentControl, FIXTURES, fakePhoneAgentForFile, MemoryStorage } from "./fakePhoneAgent";

const TOKEN = "integration-token";

(globalThis as any).localStorage = new MemoryStorage();

const agent = fakePhoneAgentForFile(TOKEN);
let address: string;
let client: typeof import("../../data/phoneClient");
let transport: typeof import("../../data/phoneTransport");
let secure: typeof import("../../data/phoneSecure");
let settings: import("../../data/store").PageSettings;

const control = (path: string, body: unknown = {}) => agentControl(address, path, body);

async function received(): Promise<{ method: string; target: string; headers: [string, string][]; body: string }[]> {
  return control("requests");
}

const pairs = async () => (await received()).filter((r) => r.target === "/api/kova/security/pair");
const target = { get baseUrl() { return address; }, token: ` ${TOKEN} ` };
const call = (path: string, method = "GET", body?: unknown, timeoutMs?: number) =>
  client.phoneRequest(settings, target, path, method, body, { timeoutMs });

beforeAll(async () => {
  address = agent.address;
  client = await import("../../data/phoneClient");
  transport = await import("../../data/phoneTransport");
  secure = await import("../../data/phoneSecure");
  settings = { ...(await import("../../data/store")).defaultSettings, transportMode: "live" };
}, 30000);

beforeEach(async () => {
  await control("reset");
  transport.phoneServerTimeOffset.clear();
  await secure.forgetPhonePairing(address, TOKEN);
});

// Generous limits: the agent is a separate Python process on a possibly busy machine.
describe("fake phone agent and page client", { timeout: 30000 }, () => {
  it("agrees with the shared signature vectors", async () => {
    const run = await promisify(execFile)("python3", [AGENT, "--check-vectors", resolve(FIXTURES, "phone-signature-vectors.json")], {
      timeout: 20000,
    });
    expect(run.stdout).toMatch(/(\d+)\/\1 vectors pass/);
  });

  it("rejects signed requests with the agent's texts", async () => {
    const port = address.split(":").pop();
    const url = (path: string) => `http://127.0.0.1:${port}${path}`;
    const tokens = { "X-AGENT-PHONE-TOKEN": TOKEN, "X-MOBRIXA-TOKEN": TOKEN };
    const paired = await (
      await fetch(url("/api/kova/security/pair"), {
        method: "POST",
        headers: tokens,
        body: JSON.stringify({ launcherId: "vantorix-raw" }),
      })
    ).json();
    const key = await secure.importPairingSecret(paired.data.launcherSecret);
    const wrongKey = await secure.importPairingSecret("not the secret");
    const path = "/api/kova/media/record/start";
    let nonce = 0;
    const sign = (options: { id?: string; stamp?: number; signedBody?: string; k?: CryptoKey; n?: string } = {}) =>
      secure.kovaSignatureHeaders(
        options.id ?? "vantorix-raw",
        options.k ?? key,
        "POST",
        path,
        String(options.stamp ?? Date.now()),
        options.n ?? String(++nonce).padStart(32, "0"),
        options.signedBody ?? "{}",
      );
    const cases: [string, Record<string, string>, number, string | null][] = [
      ["valid", { ...(await sign({ n: "reused" })) }, 200, null],
      ["no signature headers", {}, 403, "missing kova security headers"],
      ["an unknown launcher", { ...(await sign({ id: "vantorix-nobody" })) }, 403, "unknown kova launcher"],
      ["a stale time stamp", { ...(await sign({ stamp: Date.now() - 3_600_000 })) }, 403, "kova request timestamp expired"],
      ["another body", { ...(await sign({ signedBody: '{"a":1}' })) }, 403, "kova body hash mismatch"],
      ["a wrong secret", { ...(await sign({ k: wrongKey })) }, 403, "invalid kova signature"],
      ["a used nonce", { ...(await sign({ n: "reused" })) }, 403, "kova nonce has already been used"],
    ];
    for (const [label, headers, status, error] of cases) {
      const response = await fetch(url(path), { method: "POST", headers: { ...tokens, ...headers }, body: "{}" });
      const reply = await response.json();
      expect([label, response.status, reply.error ?? null]).toEqual([label, status, error]);
    }
  });

  it("answers unsigned calls with the token and refuses a wrong token", async () => {
    await expect(call("/api/device/status")).resolves.toMatchObject({ data: { online: true }, source: "live" });
    await expect(
      client.phoneRequest(settings, { baseUrl: address, token: "wrong" }, "/api/device/status"),
    ).rejects.toThrow(/^unauthorized$/);
  });

  it("pairs once, then signs every call to the agent's protected paths", async () => {
    const profile = await call("/api/kova/device/profile?includeApps=true&appLimit=80", "GET", undefined, 7000);
    expect(profile.data.apps).toHaveLength(1);
    const submitted = await call("/api/kova/agent/tasks", "POST", { prompt: "打开微信，回复“好的”", timeout_sec: 600 }, 60000);
    const id = submitted.data.taskId;
    await expect(call(`/api/kova/agent/tasks/${encodeURIComponent(id)}`)).resolves.toMatchObject({ data: { status: "running" } });
    await expect(call(`/api/kova/agent/tasks/${encodeURIComponent(id)}/cancel`, "POST", {})).resolves.toMatchObject({
      data: { status: "cancelled" },
    });
    const log = await received();
    expect(log.map((r) => r.target)).toEqual([
      "/api/kova/security/pair",
      "/api/kova/device/profile?includeApps=true&appLimit=80",
      "/api/kova/agent/tasks",
      `/api/kova/agent/tasks/${id}`,
      `/api/kova/agent/tasks/${id}/cancel`,
    ]);
    const names = log[1].headers.map(([name]) => name.toLowerCase());
    expect(names).toEqual(expect.arrayContaining(["x-kova-launcher-id", "x-kova-timestamp", "x-kova-nonce", "x-kova-body-sha256", "x-kova-signature"]));
  });

  it("repairs a secret that the agent no longer accepts", async () => {
    await call("/api/kova/media/videos?_kova=1");
    await control("rekey");
    await expect(call("/api/kova/media/record/status?_kova=1")).resolves.toMatchObject({ data: { recording: false } });
    const ids = (await pairs()).map((r) => JSON.parse(r.body).launcherId);
    expect(ids).toHaveLength(2);
    expect(ids[1]).toBe(ids[0]);
  });

  it("pairs again when the agent has forgotten the launcher", async () => {
    const summary = await secure.ensurePhonePairing(address, TOKEN);
    await control("forget");
    await expect(call("/api/kova/vision/frame?_kova=1")).resolves.toMatchObject({ data: { mode: "frame" } });
    expect((await pairs()).map((r) => JSON.parse(r.body).launcherId)).toEqual([summary.launcherId, summary.launcherId]);
  });

  it("signs on the phone's clock once a reply has shown it", async () => {
    await control("switches", { clockOffsetMs: 10 * 60 * 1000 });
    await call("/api/device/status");
    await expect(call("/api/kova/device/profile?includeApps=false&appLimit=1", "GET", undefined, 12000)).resolves.toMatchObject({
      data: { profileVersion: 2 },
    });
    expect(await pairs()).toHaveLength(1);
  });

  it("gives up after three rejected signatures with the agent's text", async () => {
    await control("switches", { rejectSigned: 3 });
    await expect(call("/api/kova/media/record/start", "POST", {})).rejects.toThrow(
      /^kova_signature_repair_failed: invalid kova signature$/,
    );
    const ids = (await pairs()).map((r) => JSON.parse(r.body).launcherId);
    expect(ids).toHaveLength(3);
    expect(ids[1]).toBe(ids[0]);
    expect(ids[2]).not.toBe(ids[0]);
  });

  it("does not repeat a call that ran out of time", async () => {
    await call("/api/kova/media/videos?_kova=1");
    await control("switches", { delayMs: { "/api/kova/vision/frame": 3000 } });
    await expect(call("/api/kova/vision/frame?_kova=1", "GET", undefined, 1000)).rejects.toMatchObject({ name: "AbortError" });
    const log = await received();
    expect(log.filter((r) => r.target.startsWith("/api/kova/vision/frame")).length).toBeLessThanOrEqual(1);
    expect(await pairs()).toHaveLength(1);
  });
});
