import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readFixture } from "../support/fixtures";
import { gate, ScriptedAgent } from "../support/scriptedAgent";

const shell = vi.hoisted(() => ({ inside: false, invoke: null as null | ((c: string, a: any) => Promise<unknown>) }));
vi.mock("../../../native/core", () => ({
  isInsideShell: () => shell.inside,
  invoke: (command: string, args: any) => shell.invoke!(command, args),
}));

type Secure = typeof import("../../../data/phoneSecure");
type Client = typeof import("../../../data/phoneClient");
type Transport = typeof import("../../../data/phoneTransport");

const BASE = "http://192.168.1.20:9527";
const PAIRINGS_KEY = "vantorix-kova-secure-pairings-v1";
const IDS_KEY = "vantorix-kova-launcher-ids-v1";
const DAY = 24 * 3600 * 1000;

let secure: Secure;
let client: Client;
let transport: Transport;
let agent: ScriptedAgent;

/** A fresh page: new module state; local storage and IndexedDB survive unless cleared. */
async function loadPage(): Promise<void> {
  vi.resetModules();
  client = await import("../../../data/phoneClient");
  transport = await import("../../../data/phoneTransport");
  secure = await import("../../../data/phoneSecure");
}

function stored(): any[] {
  return JSON.parse(localStorage.getItem(PAIRINGS_KEY) ?? "[]");
}

function signedCall(path = "/api/kova/device/profile?includeApps=false&appLimit=1", method = "GET", body?: unknown) {
  return client.sendPhoneAgentRequest("192.168.1.20", agent.token, path, method, body);
}

beforeEach(async () => {
  localStorage.clear();
  globalThis.indexedDB = new IDBFactory();
  agent = new ScriptedAgent();
  shell.inside = false;
  shell.invoke = agent.invoke;
  vi.stubGlobal("fetch", agent.fetch);
  await loadPage();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("signature", () => {
  const vectors = readFixture("phone-signature-vectors.json");

  it.each<[string, any]>(vectors.map((v: any) => [v.name, v]))("%s", async (_name, v) => {
    const key = await secure.importPairingSecret(v.launcherSecret);
    const headers = await secure.kovaSignatureHeaders(v.launcherId, key, v.method, v.path, v.timestamp, v.nonce, v.body);
    expect(headers).toEqual(v.headers);
    expect(Object.keys(headers)).toEqual(Object.keys(v.headers));
  });

  it("stamps with the phone's clock as a whole number and a fresh nonce each time", async () => {
    vi.useFakeTimers({ toFake: ["Date"], now: 1_800_000_000_000 });
    try {
      transport.phoneServerTimeOffset.set(BASE, 1234.6);
      const pairing = { baseUrl: BASE, launcherId: "vantorix-1", key: await secure.importPairingSecret("k") } as any;
      const first = await secure.signPhoneRequest(pairing, "get", "/api/kova/x", "");
      const second = await secure.signPhoneRequest(pairing, "get", "/api/kova/x", "");
      expect(first["X-KOVA-TIMESTAMP"]).toBe("1800000001235");
      expect(first["X-KOVA-NONCE"]).toMatch(/^[0-9a-f]{32}$/);
      expect(second["X-KOVA-NONCE"]).not.toBe(first["X-KOVA-NONCE"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["/api/kova/device/profile?includeApps=true", true],
    ["/api/kova/agent/tasks", true],
    ["/api/kova/security/pair", false],
    ["/api/kova/security/pair?x=1", false],
    ["/api/device/status", false],
    ["/api/kovax/thing", false],
  ])("isSignedPhonePath(%s) is %s", (path, expected) => {
    expect(secure.isSignedPhonePath(path)).toBe(expected);
  });
});

describe("pairing and reuse", () => {
  it("pairs once with a stable id, signs, and reuses the stored pairing", async () => {
    const first = await signedCall("/api/kova/agent/tasks", "POST", { prompt: "打开微信", timeout_sec: 600 });
    const second = await signedCall();
    expect(first).toMatchObject({ success: true });
    expect(second).toMatchObject({ success: true });
    expect(agent.pairRequests()).toHaveLength(1);
    const pair = agent.pairRequests()[0];
    expect(JSON.parse(pair.body)).toEqual({
      launcherId: expect.stringMatching(/^vantorix-[0-9a-f]{16}$/),
      launcherName: "Vantorix Brightmoor Launcher",
      clientVersion: "vantorix-ui-integration",
    });
    expect(Object.keys(JSON.parse(pair.body))).toEqual(["launcherId", "launcherName", "clientVersion"]);
    expect(agent.signedRequests()).toHaveLength(2);
    const list = stored();
    expect(list).toHaveLength(1);
    expect(Object.keys(list[0])).toEqual(["baseUrl", "tokenHash", "launcherId", "pairedAt", "lastUsedAt"]);
    expect(list[0].baseUrl).toBe(BASE);
    expect(JSON.parse(localStorage.getItem(IDS_KEY)!)).toEqual({ [`${BASE}\n${list[0].tokenHash}`]: list[0].launcherId });
  });

  it("keeps the secret out of local storage and finds it again after a restart", async () => {
    await signedCall();
    const secret = agent.launchers.get(agent.pairedIds()[0])!;
    for (let i = 0; i < localStorage.length; i++) {
      expect(localStorage.getItem(localStorage.key(i)!)).not.toContain(secret);
    }
    await loadPage();
    await signedCall();
    expect(agent.pairRequests()).toHaveLength(1);
    expect(agent.signedRequests()).toHaveLength(2);
  });

  it("answers a summary that expires 30 days after pairing", async () => {
    const summary = await secure.ensurePhonePairing(" 192.168.1.20 ", " tok ");
    expect(summary.baseUrl).toBe(BASE);
    expect(Date.parse(summary.expiresAt) - Date.parse(summary.pairedAt)).toBe(30 * DAY);
    await expect(secure.ensurePhonePairing("999.1.1.1", "tok")).rejects.toThrow("invalid_phone_base_url");
    await expect(secure.ensurePhonePairing("192.168.1.20", "  ")).rejects.toThrow("missing_token");
  });

  it.each([
    ["far beyond the date range", 1e20],
    ["zero", 0],
    ["not a number", "yesterday"],
  ])("counts a pairedAt %s as now", async (_label, pairedAt) => {
    agent.pairOverrides = { pairedAt };
    const before = Date.now();
    const summary = await secure.ensurePhonePairing(BASE, "tok");
    expect(Date.parse(summary.pairedAt)).toBeGreaterThanOrEqual(before);
    expect(Date.parse(summary.pairedAt)).toBeLessThanOrEqual(Date.now());
  });

  it("fails with kova_pair_failed without a secret and does not try again", async () => {
    agent.pairOverrides = { launcherSecret: undefined };
    await expect(signedCall()).rejects.toThrow(/^kova_pair_failed$/);
    expect(agent.pairRequests()).toHaveLength(1);
    expect(agent.signedRequests()).toHaveLength(0);
  });

  it("shares one pairing request between callers that ask at the same time", async () => {
    const [a, b] = await Promise.all([secure.ensurePhonePairing(BASE, "tok"), secure.ensurePhonePairing(BASE, "tok")]);
    expect(a.launcherId).toBe(b.launcherId);
    expect(agent.pairRequests()).toHaveLength(1);
  });

  it("forgets a pairing but keeps the launcher id for the next one", async () => {
    const first = await secure.ensurePhonePairing(BASE, "tok");
    await secure.forgetPhonePairing("192.168.1.20", "tok");
    expect(stored()).toEqual([]);
    const second = await secure.ensurePhonePairing(BASE, "tok");
    expect(second.launcherId).toBe(first.launcherId);
    expect(agent.pairRequests()).toHaveLength(2);
    await secure.forgetPhonePairing("", "tok");
    expect(stored()).toHaveLength(1);
  });

  it("drops a pairing stored 31 days ago and pairs again under the same id", async () => {
    await signedCall();
    const list = stored();
    list[0].pairedAt = new Date(Date.now() - 31 * DAY).toISOString();
    localStorage.setItem(PAIRINGS_KEY, JSON.stringify(list));
    await signedCall();
    expect(agent.pairedIds()).toHaveLength(2);
    expect(agent.pairedIds()[1]).toBe(agent.pairedIds()[0]);
    expect(Date.now() - Date.parse(stored()[0].pairedAt)).toBeLessThan(DAY);
  });

  it.each([
    ["no list", null],
    ["unreadable JSON", "{oops"],
    ["an object", '{"a":1}'],
    ["entries of the wrong shape", '[1, {"baseUrl": 3}]'],
  ])("reads %s as no pairings", async (_label, text) => {
    if (text !== null) localStorage.setItem(PAIRINGS_KEY, text);
    localStorage.setItem(IDS_KEY, "[1,2]");
    await signedCall();
    expect(agent.pairRequests()).toHaveLength(1);
    expect(stored()).toHaveLength(1);
  });

  it("keeps twelve pairings, dropping the least recently used", async () => {
    const phone = (n: number) => `http://10.0.0.${n}:9527`;
    for (let n = 1; n <= 12; n++) await secure.ensurePhonePairing(phone(n), "tok");
    await secure.ensurePhonePairing(phone(1), "tok"); // used again: now the most recent
    await secure.ensurePhonePairing(phone(13), "tok");
    const list = stored();
    expect(list).toHaveLength(12);
    expect(list.map((e) => e.baseUrl)).toEqual([13, 1, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3].map(phone));
    expect(agent.pairRequests()).toHaveLength(13);
    await secure.ensurePhonePairing(phone(2), "tok");
    expect(agent.pairRequests()).toHaveLength(14);
  });
});

describe("repair", () => {
  const rejection = { status: 403, body: { success: false, error: "invalid kova signature" } };

  it.each([
    [1, ["A", "A"]],
    [2, ["A", "A", "B"]],
  ])("after %i rejections pairs with %j and succeeds", async (rejections, ids) => {
    for (let i = 0; i < rejections; i++) agent.forcedSigned.push(rejection);
    await expect(signedCall()).resolves.toMatchObject({ success: true });
    const paired = agent.pairedIds();
    const names = new Map([[paired[0], "A"]]);
    expect(paired.map((id) => (names.has(id) ? names.get(id) : "B"))).toEqual(ids);
    expect(agent.signedRequests()).toHaveLength(rejections + 1);
    expect(stored()[0].launcherId).toBe(paired[paired.length - 1]);
    const map = JSON.parse(localStorage.getItem(IDS_KEY)!);
    expect(Object.values(map)).toEqual([paired[paired.length - 1]]);
  });

  it("gives up after three rejections with the agent's error text and no stored pairing", async () => {
    agent.forcedSigned.push(rejection, rejection, rejection);
    await expect(signedCall()).rejects.toThrow(/^kova_signature_repair_failed: invalid kova signature$/);
    expect(agent.pairRequests()).toHaveLength(3);
    const [a, b, c] = agent.pairedIds();
    expect(b).toBe(a);
    expect(c).not.toBe(a);
    expect(stored()).toEqual([]);
  });

  it("repairs a secret that the phone no longer knows", async () => {
    await signedCall();
    agent.launchers.set(agent.pairedIds()[0], "a different secret");
    await expect(signedCall()).resolves.toMatchObject({ success: true });
    expect(agent.pairedIds()).toEqual([agent.pairedIds()[0], agent.pairedIds()[0]]);
  });

  it("repairs the same way on the launcher's relay road", async () => {
    shell.inside = true;
    await signedCall();
    agent.launchers.clear();
    await expect(signedCall()).resolves.toMatchObject({ success: true });
    expect(agent.pairRequests()).toHaveLength(2);
    expect(agent.signedRequests()[1].headers["x-kova-launcher-id"]).toBe(agent.pairedIds()[0]);
  });

  it("does not retry a time-out and keeps the pairing", async () => {
    await signedCall();
    agent.hold = () => new Promise(() => {});
    const failure = await transport
      .sendPhoneTransport(BASE, "tok", "/api/kova/x", "GET", "", null, 1)
      .then(() => null, (e) => e);
    expect(failure?.name).toBe("AbortError");
    await expect(
      secure.sendSignedPhoneRequest(BASE, "tok", "/api/kova/device/profile", "GET", "", 20),
    ).rejects.toMatchObject({ name: "AbortError" });
    expect(agent.pairRequests()).toHaveLength(1);
    expect(stored()).toHaveLength(1);
  });

  it("ends at once on a failure that is not about pairing", async () => {
    agent.forcedSigned.push({ status: 500, body: { error: "agent_busy" } });
    await expect(signedCall()).rejects.toThrow(/^agent_busy$/);
    expect(agent.pairRequests()).toHaveLength(1);
    expect(stored()).toHaveLength(1);
  });

  it.each([
    ['[403] {"error":"unauthorized"}', true],
    ["Missing KOVA security headers", true],
    ["missing_kova_pairing", true],
    ["unknown kova launcher", true],
    ["unknown_kova_launcher", true],
    ["invalid kova launcher", true],
    ["invalid_kova_launcher", true],
    ["launcher_not_found", true],
    ["invalid kova signature", true],
    ["[401] unauthorized", false],
    ["This operation was aborted", false],
    ["kova_pair_failed", false],
  ])("isPairingFailure(%s) is %s", (text, expected) => {
    expect(secure.isPairingFailure(new Error(text))).toBe(expected);
    expect(secure.isPairingFailure(text)).toBe(expected);
  });

  it.each([
    ['[403] {"success":false,"error":" invalid kova signature "}', "kova_signature_repair_failed: invalid kova signature"],
    ['[403] {"message":"no such launcher"}', "kova_signature_repair_failed: no such launcher"],
    ['[403] {"error":""}', 'kova_signature_repair_failed: [403] {"error":""}'],
    ["[403] not json {", "kova_signature_repair_failed: [403] not json {"],
    ["   ", "kova_signature_repair_failed"],
    ["KOVA_SIGNATURE_REPAIR_FAILED: earlier", "KOVA_SIGNATURE_REPAIR_FAILED: earlier"],
  ])("repairFailedError(%s)", (text, expected) => {
    expect(secure.repairFailedError(new Error(text)).message).toBe(expected);
  });
});

describe("per-phone queue", () => {
  it("sends signed calls to one phone one after the other, and others at once", async () => {
    await secure.ensurePhonePairing(BASE, "tok");
    await secure.ensurePhonePairing("http://192.168.1.21:9527", "tok");
    const held = gate();
    const arrivals: string[] = [];
    agent.hold = async (request) => {
      arrivals.push(request.url);
      if (request.url.includes("first")) {
        await held.promise;
        throw new Error("first failed");
      }
    };
    const first = signedCall("/api/kova/first");
    const second = signedCall("/api/kova/second");
    const other = client.sendPhoneAgentRequest("192.168.1.21", "tok", "/api/kova/other");
    await other;
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect([...arrivals].sort()).toEqual([`${BASE}/api/kova/first`, "http://192.168.1.21:9527/api/kova/other"]);
    held.open();
    await expect(first).rejects.toThrow("first failed");
    await expect(second).resolves.toMatchObject({ success: true });
    expect(arrivals[2]).toBe(`${BASE}/api/kova/second`);
  });
});
