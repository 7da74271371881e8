import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeBridge, toastLines, usePageTestFrame } from "../support/fakeBridge";
import { deferred, type Deferred } from "../support/deferred";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);

import { bridgeAddress, BridgeDocument, fileLockName, LANE_CALL_LIMIT_MS, saveDocuments } from "../../../data/bridgeDocument";
import { appStore } from "../../../data/store";

/**
 * Files behind the bridge's configuration read and write. While `holding` is set every call waits
 * for the test: reads and writes are answered from the files as they are when the test lets them go.
 */
function fileBridge(files: Record<string, unknown>) {
  const held: { kind: "read" | "write"; path: string; gate: Deferred<void> }[] = [];
  const state = { holding: false, replies: {} as Record<string, unknown> };
  const wait = async (kind: "read" | "write", path: string) => {
    if (!state.holding) return;
    const gate = deferred<void>();
    held.push({ kind, path, gate });
    await gate.promise;
  };
  const calls = fakeBridge({
    "POST /api/config/read": async (body) => {
      await wait("read", body.path);
      if (Object.hasOwn(state.replies, body.path)) return state.replies[body.path];
      return { data: Object.hasOwn(files, body.path) ? files[body.path] : body.default };
    },
    "POST /api/config/write": async (body) => {
      await wait("write", body.path);
      files[body.path] = body.data;
      return { success: true };
    },
  });
  /** Lets the oldest (or newest) held call of that kind go and waits until it has answered. */
  const release = async (kind: "read" | "write", which: "oldest" | "newest" = "oldest") => {
    const matching = held.filter((entry) => entry.kind === kind);
    const index = held.indexOf(matching[which === "oldest" ? 0 : matching.length - 1]);
    if (index < 0) throw new Error(`no ${kind} is waiting`);
    const [entry] = held.splice(index, 1);
    entry.gate.resolve();
    await settle();
  };
  const writes = () => calls.filter((call) => call.path === "/api/config/write").map((call) => call.body.data);
  return { calls, held, state, release, writes };
}

const settle = () => vi.advanceTimersByTimeAsync(0);
const documentOf = (path = "a.json") => {
  const document = new BridgeDocument({ path, settings: () => appStore.getState().settings });
  document.open();
  return document;
};

/** Two views of a.json, each with a change; the first view's save is under way and its calls are held. */
async function twoSavesOfOneFile() {
  const files: Record<string, unknown> = { "a.json": {} };
  const bridge = fileBridge(files);
  const [stuck, next] = [documentOf(), documentOf()];
  await Promise.all([stuck.read(), next.read()]);
  stuck.edit((file) => ({ ...file, stuck: true }));
  next.edit((file) => ({ ...file, next: true }));
  bridge.state.holding = true;
  const stuckSave = stuck.save();
  await settle();
  return { files, bridge, stuck, next, stuckSave };
}

/** a.json holds {v: 1}; a view's save of {v: 2} is under way with its calls held; another view is open. */
async function savingV2() {
  const bridge = fileBridge({ "a.json": { v: 1 } });
  const [writer, viewer] = [documentOf(), documentOf()];
  await writer.read();
  writer.edit((file) => ({ ...file, v: 2 }));
  bridge.state.holding = true;
  const saving = writer.save();
  await settle();
  return { bridge, viewer, saving };
}

usePageTestFrame();

describe("reading a document", () => {
  it("keeps the newest read when an older one answers last", async () => {
    const files: Record<string, unknown> = { "a.json": { v: 1 } };
    const bridge = fileBridge(files);
    const document = documentOf();
    bridge.state.holding = true;
    const first = document.read();
    await settle();
    files["a.json"] = { v: 2 };
    const second = document.read();
    await settle();
    await bridge.release("read", "newest");
    files["a.json"] = { v: 1 };
    await bridge.release("read");
    expect(await second).toMatchObject({ status: "applied" });
    expect(await first).toEqual({ status: "dropped" });
    expect(document.snapshot().value).toEqual({ v: 2 });
  });

  it("drops a read sent before a save that answers after it", async () => {
    const files: Record<string, unknown> = { "a.json": { v: 1, other: "old" } };
    const bridge = fileBridge(files);
    const document = documentOf();
    await document.read();
    bridge.state.holding = true;
    const late = document.read();
    await settle();
    document.edit((file) => ({ ...file, v: 2 }));
    const saving = document.save();
    await settle();
    await bridge.release("read", "newest"); // the save's read, then its write
    await bridge.release("write");
    expect(await saving).toMatchObject({ status: "written" });
    await bridge.release("read"); // the old read answers with the file from before the write
    expect(await late).toEqual({ status: "dropped" });
    expect(document.snapshot()).toMatchObject({ value: { v: 2, other: "old" }, edited: false });
  });

  it.each([
    ["answers before the write lands", ["read", "write"]],
    ["answers after the write landed", ["write", "read"]],
  ] as const)("sends a read that a write of the file may have overtaken again once the write has ended: it %s", async (_case, order) => {
    const { bridge, viewer, saving } = await savingV2();
    await bridge.release("read"); // the save's read; its write is now out
    const reading = viewer.read(); // a view opened while the write is in flight
    await settle();
    for (const kind of order) await bridge.release(kind);
    expect(viewer.snapshot()).toMatchObject({ loaded: false, reading: true });
    await bridge.release("read"); // the read sent again once the write had ended
    expect(await saving).toMatchObject({ status: "written" });
    expect(await reading).toEqual({ status: "applied", file: { v: 2 } });
    expect(viewer.snapshot()).toMatchObject({ loaded: true, reading: false, value: { v: 2 } });
  });

  it("reads again once a write that never settles has run past the limit, and shows the file as found then", async () => {
    const { bridge, viewer, saving } = await savingV2();
    await bridge.release("read"); // the save's read; its write is now out and never answers
    const reading = viewer.read();
    await settle();
    await bridge.release("read");
    await vi.advanceTimersByTimeAsync(LANE_CALL_LIMIT_MS);
    expect(await saving).toMatchObject({ status: "failed" });
    await bridge.release("read"); // the read sent again once the wait ran out
    expect(await reading).toEqual({ status: "applied", file: { v: 1 } });
    expect(viewer.snapshot()).toMatchObject({ loaded: true, reading: false, value: { v: 1 } });
    await bridge.release("write"); // the file's lane is free again for the tests after this one
  });

  it.each([
    ["JSON null", { data: null }],
    ["a list", { data: [1, 2] }],
    ["a text", { data: "plain" }],
    ["a reply without data", { success: true }],
  ])("fails on a file holding %s and keeps no copy of it", async (_case, reply) => {
    const bridge = fileBridge({});
    bridge.state.replies["a.json"] = reply;
    const document = documentOf();
    expect(await document.read()).toMatchObject({ status: "failed" });
    expect(document.snapshot()).toMatchObject({ loaded: false, file: null });
    expect(document.snapshot().error).toContain("a.json");
  });
});

describe("saving a document", () => {
  it("lays only the changes over the file as it is now and keeps what another component wrote", async () => {
    const files: Record<string, unknown> = { "a.json": { name: "x", key: "k1", list: [1] } };
    const bridge = fileBridge(files);
    const document = documentOf();
    await document.read();
    files["a.json"] = { name: "x", key: "k2", list: [1], added: true };
    document.edit((file) => ({ ...file, name: "y" }));
    expect(await document.save()).toEqual({ status: "written", file: { name: "y", key: "k2", list: [1], added: true } });
    expect(bridge.writes()).toEqual([{ name: "y", key: "k2", list: [1], added: true }]);
  });

  it.each([
    ["the read fails", { error: "disk_unreadable" }, "disk_unreadable"],
    ["the file holds JSON null", { data: null }, "不是 JSON 对象"],
    ["the reply has no data", { success: true }, "a.json"],
  ])("refuses with a danger toast and writes nothing when %s", async (_case, reply, text) => {
    const bridge = fileBridge({ "a.json": { v: 1 } });
    const document = documentOf();
    await document.read();
    document.edit((file) => ({ ...file, v: 2 }));
    bridge.state.replies["a.json"] = reply;
    const outcome = await document.save();
    expect(outcome.status).toBe("refused");
    expect(bridge.writes()).toEqual([]);
    expect(toastLines()).toEqual([expect.stringMatching(/^danger 保存失败 没有写入任何文件/)]);
    expect(toastLines()[0]).toContain(text);
    expect(document.snapshot()).toMatchObject({ edited: true, value: { v: 2 } });
  });

  it("writes nothing and says so when the changes leave the file as found", async () => {
    const bridge = fileBridge({ "a.json": { on: false } });
    const document = documentOf();
    await document.read();
    document.edit((file) => ({ ...file, on: true }));
    document.edit((file) => ({ ...file, on: false }));
    expect(await document.save((file) => ({ ...file, stamp: 1 }))).toEqual({ status: "unchanged" });
    expect(bridge.writes()).toEqual([]);
    expect(document.snapshot().edited).toBe(false);
  });

  it("lets a change of a slot take the place of the earlier one of that slot", async () => {
    const bridge = fileBridge({ "a.json": { models: ["m1"] } });
    const document = documentOf();
    await document.read();
    for (const typed of ["m", "m2"]) document.edit((file) => ({ ...file, models: [typed, ...file.models] }), "form");
    await document.save();
    expect(bridge.writes()).toEqual([{ models: ["m2", "m1"] }]);
  });

  it("keeps a change made while the save runs as an unsaved change", async () => {
    const bridge = fileBridge({ "a.json": { a: 0, b: 0 } });
    const document = documentOf();
    await document.read();
    document.edit((file) => ({ ...file, a: 1 }));
    bridge.state.holding = true;
    const saving = document.save();
    await settle();
    document.edit((file) => ({ ...file, b: 1 }));
    await bridge.release("read");
    await bridge.release("write");
    await saving;
    expect(bridge.writes()).toEqual([{ a: 1, b: 0 }]);
    expect(document.snapshot()).toMatchObject({ value: { a: 1, b: 1 }, edited: true, file: { a: 1, b: 0 } });
    bridge.state.holding = false;
    await document.save();
    expect(bridge.writes()[1]).toEqual({ a: 1, b: 1 });
  });

  it("writes exactly the changes pending when it began, also when a change of the same slot comes during its read", async () => {
    const bridge = fileBridge({ "a.json": { key: "old" } });
    const document = documentOf();
    await document.read();
    document.edit((file) => ({ ...file, key: "k1" }), "form");
    bridge.state.holding = true;
    const saving = document.save();
    await settle();
    document.edit((file) => ({ ...file, key: "k12" }), "form"); // one more character during the re-read
    await bridge.release("read");
    await bridge.release("write");
    expect(await saving).toEqual({ status: "written", file: { key: "k1" } });
    expect(document.snapshot()).toMatchObject({ value: { key: "k12" }, edited: true });
    bridge.state.holding = false;
    expect(await document.save()).toEqual({ status: "written", file: { key: "k12" } });
    expect(bridge.writes()).toEqual([{ key: "k1" }, { key: "k12" }]);
    expect(toastLines()).toEqual([]);
  });

  it.each([
    ["the first is written", { error: null }, [{ list: ["a"] }, { list: ["a", "b"] }]],
    ["the first is refused", { error: "locked" }, [{ list: ["a", "b"] }]],
  ] as const)("lays a change once over saves begun one after the other when %s", async (_case, firstRead, writes) => {
    const bridge = fileBridge({ "a.json": { list: [] } });
    const document = documentOf();
    await document.read();
    bridge.state.holding = true;
    document.edit((file) => ({ ...file, list: [...file.list, "a"] }));
    const first = document.save();
    document.edit((file) => ({ ...file, list: [...file.list, "b"] }));
    const second = document.save(); // begins while the first runs, with both changes pending
    await settle();
    if (firstRead.error) bridge.state.replies["a.json"] = firstRead;
    await bridge.release("read");
    delete bridge.state.replies["a.json"];
    if (!firstRead.error) await bridge.release("write");
    await bridge.release("read");
    await bridge.release("write");
    await Promise.all([first, second]);
    expect(bridge.writes()).toEqual(writes);
    expect(document.snapshot()).toMatchObject({ edited: false, value: writes[writes.length - 1] });
  });

  it.each([
    ["a change", (document: BridgeDocument) => document.save(), "bad change"],
    ["a stamp", (document: BridgeDocument) => document.save(() => { throw new Error("bad stamp"); }), "bad stamp"],
  ])("refuses a save when %s throws, and the document stays usable", async (_case, save, text) => {
    const bridge = fileBridge({ "a.json": { v: 1, list: [] } });
    const document = documentOf();
    await document.read();
    const withdraw = document.edit((file) => {
      if (text === "bad change") throw new Error(text);
      return { ...file, v: 2 };
    });
    expect(await save(document)).toMatchObject({ status: "refused", error: expect.stringContaining(text) });
    expect(toastLines()).toEqual([expect.stringMatching(/^danger 保存失败 没有写入任何文件：a\.json：.*bad/)]);
    expect(bridge.writes()).toEqual([]);
    expect(document.snapshot()).toMatchObject({ saving: false, edited: true });
    withdraw();
    document.edit((file) => ({ ...file, v: 3 }));
    expect(await document.save()).toMatchObject({ status: "written", file: { v: 3, list: [] } });
  });

  it("writes one file one save at a time, each over what the last one wrote", async () => {
    const { files, bridge, next, stuckSave } = await twoSavesOfOneFile();
    const saves = [stuckSave, next.save()];
    await settle();
    expect(bridge.held.map((entry) => entry.kind)).toEqual(["read"]);
    await bridge.release("read");
    await bridge.release("write");
    expect(bridge.held.map((entry) => entry.kind)).toEqual(["read"]);
    await bridge.release("read");
    await bridge.release("write");
    await Promise.all(saves);
    expect(files["a.json"]).toEqual({ stuck: true, next: true });
  });

  it("refuses a save whose read never answers once the lane's limit ran out, and lets the next save of the file go", async () => {
    const { bridge, stuck, next, stuckSave } = await twoSavesOfOneFile();
    const nextSave = next.save();
    await vi.advanceTimersByTimeAsync(LANE_CALL_LIMIT_MS);
    const outcome = await stuckSave;
    expect(outcome.status).toBe("refused");
    expect(JSON.stringify(outcome)).toContain(`a.json read timeout after ${LANE_CALL_LIMIT_MS}ms`);
    // The next save reads the file and writes it; the stuck read is still held by the bridge.
    await bridge.release("read", "newest");
    await bridge.release("write", "newest");
    expect(await nextSave).toMatchObject({ status: "written", file: { next: true } });
    expect(stuck.snapshot()).toMatchObject({ edited: true, saving: false });
    await bridge.release("read");
  });

  // A write given up past the limit may still land: the next save's write never goes out before it.
  it.each([
    ["lands while the next save waits: that save writes over it", LANE_CALL_LIMIT_MS / 2, { stuck: true, next: true }],
    ["outlives the next save's wait too: that save is refused", LANE_CALL_LIMIT_MS, { stuck: true }],
  ] as const)("a write held past the limit that %s", async (_case, heldFor, final) => {
    const { files, bridge, next, stuckSave } = await twoSavesOfOneFile();
    await bridge.release("read");
    const nextSave = next.save();
    await vi.advanceTimersByTimeAsync(LANE_CALL_LIMIT_MS);
    expect(await stuckSave).toMatchObject({ status: "failed", error: `a.json write timeout after ${LANE_CALL_LIMIT_MS}ms` });
    expect(bridge.held.map((entry) => entry.kind)).toEqual(["write"]); // the next save sent nothing
    await vi.advanceTimersByTimeAsync(heldFor - 1);
    expect(bridge.held.map((entry) => entry.kind)).toEqual(["write"]);
    if (heldFor < LANE_CALL_LIMIT_MS) {
      await bridge.release("write"); // the old write lands
      await bridge.release("read");
      await bridge.release("write");
      expect(await nextSave).toMatchObject({ status: "written" });
    } else {
      await vi.advanceTimersByTimeAsync(1);
      expect(await nextSave).toMatchObject({ status: "refused" });
      expect(toastLines()).toEqual([`danger 保存失败 没有写入任何文件：a.json write timeout after ${LANE_CALL_LIMIT_MS}ms`]);
      expect(next.snapshot()).toMatchObject({ edited: true, saving: false });
      await bridge.release("write"); // the old write lands at last
    }
    expect(files["a.json"]).toEqual(final);
  });

  it("lets a change of one file of a group read what the same save makes of a file before it", async () => {
    const files: Record<string, unknown> = { "list.json": { items: ["a"], chosen: "a" }, "chosen.json": { name: "a" } };
    const bridge = fileBridge(files);
    const [list, chosen] = [documentOf("list.json"), documentOf("chosen.json")];
    await Promise.all([list.read(), chosen.read()]);
    files["list.json"] = { items: ["a", "b"], chosen: "a" }; // written by another component meanwhile
    list.edit((file) => ({ ...file, chosen: file.items[file.items.length - 1] }));
    chosen.edit((file, group) => ({ ...file, name: group.fileOf("list.json")?.chosen ?? "outside a save" }));
    expect(chosen.snapshot().value).toEqual({ name: "outside a save" });
    expect(await saveDocuments([list, chosen])).toMatchObject({ status: "written" });
    expect(bridge.writes()).toEqual([
      { items: ["a", "b"], chosen: "b" },
      { name: "b" },
    ]);
  });

  it("withdraws a change that was not saved, and keeps the others", async () => {
    const bridge = fileBridge({ "a.json": { a: 0, b: 0 } });
    const document = documentOf();
    await document.read();
    const withdraw = document.edit((file) => ({ ...file, a: 1 }));
    document.edit((file) => ({ ...file, b: 1 }));
    withdraw();
    expect(document.snapshot().value).toEqual({ a: 0, b: 1 });
    await document.save();
    withdraw();
    expect(bridge.writes()).toEqual([{ a: 0, b: 1 }]);
    expect(document.snapshot()).toMatchObject({ value: { a: 0, b: 1 }, edited: false });
  });

  it("refuses a group of files as a whole when one of their reads fails", async () => {
    const bridge = fileBridge({ "a.json": {}, "b.json": {} });
    const [a, b] = [documentOf("a.json"), documentOf("b.json")];
    await Promise.all([a.read(), b.read()]);
    a.edit(() => ({ a: 1 }));
    b.edit(() => ({ b: 1 }));
    bridge.state.replies["b.json"] = { error: "locked" };
    expect(await saveDocuments([a, b])).toMatchObject({ status: "refused" });
    expect(bridge.writes()).toEqual([]);
  });
});

describe("documents of more than one bridge", () => {
  const useBridge = (bridgeBaseUrl: string) => appStore.setState({ settings: { ...appStore.getState().settings, bridgeBaseUrl } });

  it("a save that lands after the settings named another bridge leaves that bridge's read and file alone", async () => {
    const files: Record<string, unknown> = { "a.json": { at: "A" } };
    const bridge = fileBridge(files);
    useBridge("http://127.0.0.1:18081");
    const document = documentOf();
    await document.read();
    document.edit((file) => ({ ...file, changed: true }));
    bridge.state.holding = true;
    const saving = document.save();
    await settle();
    await bridge.release("read");
    useBridge("http://127.0.0.1:18082");
    const reading = document.read();
    await settle();
    expect(document.snapshot()).toMatchObject({ file: null, loaded: false });
    await bridge.release("write");
    expect(await saving).toMatchObject({ status: "written" });
    files["a.json"] = { at: "B" };
    await bridge.release("read");
    expect(await reading).toMatchObject({ status: "applied" });
    expect(document.snapshot()).toMatchObject({ file: { at: "B" }, value: { at: "B" }, loaded: true });
  });

  it("what a change notes of the file a save found comes with that save's outcome, and nothing of what is shown", async () => {
    fileBridge({ "a.json": { v: 1 } });
    const document = documentOf();
    await document.read();
    document.edit((file, group) => {
      group.note?.(`left out over v${file.v}`);
      return { ...file, w: 2 };
    });
    expect(await document.save()).toEqual({ status: "written", file: { v: 1, w: 2 }, notes: ["left out over v1"] });
  });
});

describe("a view that was left", () => {
  it("applies no read that answers later and starts no save, while a save it started still writes", async () => {
    const files: Record<string, unknown> = { "a.json": { v: 1 } };
    const bridge = fileBridge(files);
    const document = documentOf();
    await document.read();
    const listener = vi.fn();
    document.subscribe(listener);
    document.edit((file) => ({ ...file, v: 2 }));
    bridge.state.holding = true;
    const reading = document.read();
    const saving = document.save();
    await settle();
    document.close();
    listener.mockClear();
    await bridge.release("read");
    await bridge.release("read");
    await bridge.release("write");
    expect(await reading).toEqual({ status: "dropped" });
    expect(await saving).toMatchObject({ status: "written" });
    expect(files["a.json"]).toEqual({ v: 2 });
    expect(listener).not.toHaveBeenCalled();

    document.edit((file) => ({ ...file, v: 3 }));
    expect(await document.save()).toEqual({ status: "left" });
    expect(bridge.writes()).toHaveLength(1);
  });
});

/** The page's locks as every tab of the origin shares them: exclusive, granted in the order asked. */
function sharedLocks() {
  const tails = new Map<string, Promise<unknown>>();
  return {
    request<T>(name: string, callback: () => Promise<T>): Promise<T> {
      const granted = (tails.get(name) ?? Promise.resolve()).then(() => callback());
      tails.set(name, granted.catch(() => undefined));
      return granted;
    },
  };
}

describe("saves of another tab of the page", () => {
  let locks: ReturnType<typeof sharedLocks>;
  beforeEach(() => {
    locks = sharedLocks();
    Object.defineProperty(navigator, "locks", { value: locks, configurable: true });
  });
  afterEach(() => {
    delete (navigator as { locks?: unknown }).locks;
  });

  const lockOf = (path: string) => fileLockName(bridgeAddress(appStore.getState().settings), path);
  /** Another tab holding the file's lock until `gate` opens, then writing `written` (when given). */
  const otherTab = (path: string, gate: Promise<void>, write?: () => void) =>
    locks.request(lockOf(path), async () => {
      await gate;
      write?.();
    });

  /** A save of {mine: true} whose write is out and held; then another tab asks for the file's lock (`granted` with the file then). */
  async function writeOutWhileAnotherTabAsks() {
    const files: Record<string, unknown> = { "a.json": {} };
    const bridge = fileBridge(files);
    const document = documentOf();
    await document.read();
    document.edit((file) => ({ ...file, mine: true }));
    bridge.state.holding = true;
    const saving = document.save();
    await settle();
    await bridge.release("read");
    const granted = vi.fn();
    const other = locks.request(lockOf("a.json"), async () => granted(structuredClone(files["a.json"])));
    return { files, bridge, saving, granted, other };
  }

  it("waits for a save another tab holds, then lays its change on the file that tab wrote", async () => {
    const files: Record<string, unknown> = { "a.json": { v: 1 } };
    const bridge = fileBridge(files);
    const document = documentOf();
    await document.read();
    const gate = deferred<void>();
    const other = otherTab("a.json", gate.promise, () => (files["a.json"] = { v: 1, other: true }));
    document.edit((file) => ({ ...file, mine: true }));
    const saving = document.save();
    await settle();
    expect(bridge.calls).toHaveLength(1); // the view's read only: the save sent nothing yet
    gate.resolve();
    await other;
    expect(await saving).toMatchObject({ status: "written" });
    expect(files["a.json"]).toEqual({ v: 1, other: true, mine: true });
  });

  it.each([
    ["lands in time", 0, "written"],
    ["lands after the save gave up on it", LANE_CALL_LIMIT_MS, "failed"],
  ] as const)("keeps another tab's save waiting until its own write %s", async (_case, heldFor, status) => {
    const { files, bridge, saving, granted, other } = await writeOutWhileAnotherTabAsks();
    await vi.advanceTimersByTimeAsync(heldFor);
    expect(granted).not.toHaveBeenCalled();
    await bridge.release("write");
    expect(await saving).toMatchObject({ status });
    await other;
    expect(granted).toHaveBeenCalledWith({ mine: true });
    expect(files["a.json"]).toEqual({ mine: true });
  });

  it("lets the other tab go once a write that never settles has run past the limit twice", async () => {
    const { bridge, saving, granted, other } = await writeOutWhileAnotherTabAsks();
    await vi.advanceTimersByTimeAsync(2 * LANE_CALL_LIMIT_MS - 1);
    expect(await saving).toMatchObject({ status: "failed" });
    expect(granted).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await other;
    expect(granted).toHaveBeenCalled();
    await bridge.release("write");
  });

  it("takes the locks of a group in the order every tab takes them, so two tabs saving both files never wait for each other", async () => {
    const files: Record<string, unknown> = { "a.json": {}, "b.json": {} };
    fileBridge(files);
    const [b, a] = [documentOf("b.json"), documentOf("a.json")];
    await Promise.all([a.read(), b.read()]);
    const gate = deferred<void>();
    // The other tab holds a.json and asks for b.json once this tab's save has begun.
    const other = otherTab("a.json", gate.promise.then(() => otherTab("b.json", Promise.resolve(), () => (files["b.json"] = { other: true }))));
    b.edit((file) => ({ ...file, mine: true }));
    a.edit((file) => ({ ...file, mine: true }));
    const saving = saveDocuments([b, a]);
    await settle();
    gate.resolve();
    await other;
    expect(await saving).toMatchObject({ status: "written" });
    expect(files).toEqual({ "a.json": { mine: true }, "b.json": { other: true, mine: true } });
  });
});
