import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../../native/core", async () => (await import("../../support/fakeShell")).fakeCore);

import { AutomationModel, KEPT_LINES, LANDED_BRIDGES, LANDED_CHANGES_KEY, UNSAVED_CHANGES_KEY, bridgeScope } from "../../../../pages/phone/automation/automationModel";
import {
  AUTOMATION_STORAGE_KEY,
  BUILTIN_IDS,
  normalizeAutomation,
  type AutomationDocument,
} from "../../../../pages/phone/automation/document";
import { appStore } from "../../../../data/store";
import { fakeBridge, toastLines, usePageTestFrame } from "../../support/fakeBridge";
import { fakeShell } from "../../support/fakeShell";
import { AutomationFile, deferred, type Deferred, type Line } from "./support";

let storage: Storage;
let file: AutomationFile;
let log: Line[];

/** The views of a test: each hears what the others keep until the test ends. */
let views: AutomationModel[] = [];

function model() {
  const view = new AutomationModel({
    settings: () => appStore.getState().settings,
    appendLog: (tone, title, detail) => log.push({ tone, title, detail }),
    storage,
  });
  views.push(view);
  return view;
}

/** A visit of the page: the document loaded, and what the visit writes at load settled. */
async function visit() {
  const automation = model();
  await automation.load();
  await automation.settled();
  return automation;
}

function titled(document: AutomationDocument, title: string): AutomationDocument {
  return { ...document, templates: document.templates.map((t, i) => (i === 0 ? { ...t, title } : t)) };
}

const polishOff = (document: AutomationDocument): AutomationDocument => ({
  ...document,
  templates: document.templates.map((t) => (t.id === "xianyu-polish" ? { ...t, enabled: false } : t)),
});
const polishEnabled = (document: AutomationDocument) => enabledOf(document, "xianyu-polish");
const enabledOf = (document: AutomationDocument, id: string) => document.templates.find((t) => t.id === id)?.enabled;
/** The user's switch of a template, as the library makes it. */
const switched = (id: string, enabled: boolean) => (document: AutomationDocument): AutomationDocument => ({
  ...document,
  templates: document.templates.map((t) => (t.id === id ? { ...t, enabled } : t)),
});
const stored = () => file.stored as AutomationDocument;

/** A visit that makes `change` while the bridge refuses writes, and is left: the change is kept for the next. */
async function refusedVisit(change: (document: AutomationDocument) => AutomationDocument, watch?: (left: AutomationModel) => void) {
  const left = model();
  watch?.(left);
  await left.load();
  file.writeFails = true;
  left.update(change);
  await left.settled();
  left.dispose();
  file.writeFails = false;
}
const schedule = (id: string) => ({ id, templateId: "xianyu-polish", deviceIds: ["a"] });
const settle = () => vi.advanceTimersByTimeAsync(0);

usePageTestFrame();

afterEach(() => {
  for (const view of views) view.dispose();
  views = [];
});

beforeEach(() => {
  storage = window.localStorage;
  storage.clear();
  file = new AutomationFile();
  log = [];
});

describe("loading the automation document", () => {
  it("a missing bridge file answered with the local copy is not written back", async () => {
    const automation = model();
    await automation.load();
    expect(automation.store.getState().loaded).toBe(true);
    expect(automation.document.templates.map((t) => t.id)).toEqual(BUILTIN_IDS);
    expect(file.writes).toEqual([]);
    await settle();
    expect(storage.getItem(AUTOMATION_STORAGE_KEY)).not.toBeNull();
  });

  it("the local copy is written again only when the document shown differs from what it holds", async () => {
    storage.setItem(AUTOMATION_STORAGE_KEY, JSON.stringify(titled(normalizeAutomation({}), "Local")));
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    const copies = () => setItem.mock.calls.filter(([key]) => key === AUTOMATION_STORAGE_KEY).map(([, text]) => JSON.parse(text));
    try {
      const automation = model();
      await automation.load();
      await settle();
      expect(automation.document.templates[0].title).toBe("Local");
      expect(copies()).toEqual([]);
      automation.update((document) => titled(document, "Changed"));
      await settle();
      expect(copies().map((copy) => copy.templates[0].title)).toEqual(["Changed"]);
    } finally {
      setItem.mockRestore();
    }
  });

  it("a bridge file that lacks built-ins is written back normalised, with its own entries", async () => {
    file.stored = { templates: [{ id: "mine", prompt: "p" }], schedules: [schedule("s-bridge")] };
    await visit();
    expect(file.writes).toHaveLength(1);
    expect(file.writes[0].templates.map((t: { id: string }) => t.id)).toEqual([...BUILTIN_IDS, "mine"]);
    expect(file.writes[0].schedules.map((s: { id: string }) => s.id)).toEqual(["s-bridge"]);
  });

  it("a bridge file that holds no JSON object is neither read nor written over", async () => {
    storage.setItem(AUTOMATION_STORAGE_KEY, JSON.stringify(titled(normalizeAutomation({}), "Local")));
    file.stored = "garbage";
    const automation = model();
    await automation.load();
    expect(automation.document.templates[0].title).toBe("Local");
    automation.update((document) => titled(document, "Changed"));
    await automation.settled();
    expect(file.writes).toEqual([]);
    expect(file.stored).toBe("garbage");
    expect(toastLines()[0]).toMatch(/^danger 保存失败 没有写入任何文件/);
    expect(automation.document.templates[0].title).toBe("Changed");
  });

  it("a failed read keeps the local copy", async () => {
    storage.setItem(AUTOMATION_STORAGE_KEY, JSON.stringify(titled(normalizeAutomation({}), "Local")));
    file.readFails = true;
    const automation = model();
    await automation.load();
    expect(automation.document.templates[0].title).toBe("Local");
    expect(automation.store.getState().loaded).toBe(true);
    expect(file.writes).toEqual([]);
  });

  it("a change made while the file is read is laid over the bridge's copy, so what only the bridge holds stays", async () => {
    file.stored = normalizeAutomation({ schedules: [schedule("s-bridge")] });
    const automation = model();
    file.holdReads = deferred();
    const loading = automation.load();
    await settle();
    automation.update((document) => titled(document, "Typed meanwhile"));
    file.holdReads.resolve();
    await loading;
    await automation.settled();
    expect(automation.document.templates[0].title).toBe("Typed meanwhile");
    expect(automation.document.schedules.map((s) => s.id)).toEqual(["s-bridge"]);
    expect(file.writes.at(-1).schedules.map((s: { id: string }) => s.id)).toEqual(["s-bridge"]);
    expect(file.writes.at(-1).templates[0].title).toBe("Typed meanwhile");
    expect(automation.store.getState().loaded).toBe(true);
  });

  it("a view that was left writes nothing more, so it cannot undo what a newer view saved", async () => {
    file.stored = normalizeAutomation({});
    const left = model();
    await left.load();
    left.dispose();
    const shown = model();
    await shown.load();
    shown.update((document) => titled(document, "After coming back"));
    await shown.settled();
    const written = file.writes.length;
    left.update((document) => ({ ...document, queue: [] }));
    await left.settled();
    await left.load();
    expect(file.writes).toHaveLength(written);
    expect((file.stored as AutomationDocument).templates[0].title).toBe("After coming back");
  });
});

describe("writing the automation document", () => {
  it("one write at a time, each over the file as the last one left it", async () => {
    const automation = model();
    await automation.load();
    file.holdWrites = deferred();
    automation.update((document) => titled(document, "one"));
    automation.update((document) => ({ ...document, schedules: [schedule("s1") as never, ...document.schedules] }));
    await settle();
    expect(file.writes).toHaveLength(1);
    file.holdWrites.resolve();
    file.holdWrites = null;
    await automation.settled();
    expect(file.writes).toHaveLength(2);
    expect([file.writes[1].templates[0].title, file.writes[1].schedules[0].id]).toEqual(["one", "s1"]);
  });

  it("a failed write is logged and the change stays shown until a later save writes it", async () => {
    const automation = model();
    await automation.load();
    file.writeFails = true;
    automation.update((document) => titled(document, "kept"));
    await automation.settled();
    expect(log).toEqual([{ tone: "warn", title: "自动化配置暂未写入桥接", detail: "bridge down" }]);
    expect(automation.document.templates[0].title).toBe("kept");
    file.writeFails = false;
    automation.update(switched("xianyu-checkin", false));
    await automation.settled();
    expect((file.stored as AutomationDocument).templates[0].title).toBe("kept");
  });

  it.each([
    ["whose write failed", () => (file.writeFails = true), () => (file.writeFails = false)],
    ["whose file could not be read again", () => (file.readFails = true), () => (file.readFails = false)],
  ])("a change %s is written at the next load, over what the bridge wrote meanwhile", async (_case, breakBridge, mend) => {
    file.stored = normalizeAutomation({ schedules: [schedule("s-old")] });
    const left = model();
    await left.load();
    breakBridge();
    left.update((document) => ({ ...polishOff(document), schedules: [] }));
    await left.settled();
    left.dispose();
    mend();
    // The bridge's scheduler wrote a log entry meanwhile.
    const logEntry = { id: "log-bridge", queueId: "q", templateId: "xianyu-checkin", deviceId: "a", status: "success" };
    file.stored = normalizeAutomation({ ...(file.stored as object), logs: [logEntry] });

    const shown = await visit();
    const stored = file.stored as AutomationDocument;
    expect(polishEnabled(stored)).toBe(false);
    expect(stored.schedules).toEqual([]);
    expect(stored.logs.map((entry) => entry.id)).toEqual(["log-bridge"]);
    expect(polishEnabled(shown.document)).toBe(false);

    // Written once: a later visit does not lay the old change again.
    file.stored = normalizeAutomation({ ...stored, schedules: [schedule("s-new")] });
    await visit();
    expect((file.stored as AutomationDocument).schedules.map((s) => s.id)).toEqual(["s-new"]);
  });

  it("changes kept over visits the bridge could not serve are all written at the first visit it can", async () => {
    file.stored = normalizeAutomation({ schedules: [schedule("s-old")] });
    await refusedVisit(polishOff);

    file.readFails = true; // the next visit cannot even read the file, and changes something else
    const second = model();
    await second.load();
    second.update((document) => ({ ...document, schedules: [] }));
    await second.settled();
    second.dispose();

    file.readFails = false;
    file.writeFails = false;
    await visit();
    const stored = file.stored as AutomationDocument;
    expect(polishEnabled(stored)).toBe(false);
    expect(stored.schedules).toEqual([]);
  });

  it("a kept change gives way to the user's switch of the same template during the next visit's load", async () => {
    file.stored = normalizeAutomation({});
    await refusedVisit(switched("xianyu-polish", false));
    file.holdReads = deferred();
    const shown = model();
    const loading = shown.load();
    await settle();
    expect(polishEnabled(shown.document)).toBe(false);
    shown.update(switched("xianyu-polish", true));
    file.holdReads.resolve();
    file.holdReads = null;
    await loading;
    await shown.settled();
    expect(polishEnabled(shown.document)).toBe(true);
    expect(polishEnabled(stored())).toBe(true);
    await visit();
    expect(polishEnabled(stored())).toBe(true);
  });

  it.each([
    ["another template", "xianyu-checkin", false, [false, false]],
    ["the same template back (the newer change of that member stands)", "xianyu-polish", true, [true, true]],
  ])("a kept change goes with the next save of a visit whose load could not read the file, which switches %s", async (_case, id, enabled, expected) => {
    file.stored = normalizeAutomation({});
    await refusedVisit(switched("xianyu-polish", false));
    file.readFails = true;
    const shown = model();
    await shown.load();
    file.readFails = false;
    shown.update(switched(id as string, enabled as boolean));
    await shown.settled();
    expect([polishEnabled(stored()), enabledOf(stored(), "xianyu-checkin")]).toEqual(expected);
    expect(storage.getItem(UNSAVED_CHANGES_KEY)).toBeNull();
  });

  it("a change one bridge refused is written to that bridge only, and a visit of another says once that it is kept", async () => {
    const bridgeA = "http://127.0.0.1:18081";
    const bridgeB = "http://127.0.0.1:18082";
    const useBridge = (bridgeBaseUrl: string, document: AutomationDocument) => {
      appStore.setState({ settings: { ...appStore.getState().settings, bridgeBaseUrl } });
      file.stored = document;
    };
    useBridge(bridgeA, normalizeAutomation({ schedules: [schedule("s-a")] }));
    await refusedVisit(switched("xianyu-polish", false));
    const fileA = stored();

    useBridge(bridgeB, normalizeAutomation({ schedules: [schedule("s-b")] }));
    log = [];
    const onB = await visit();
    onB.update(switched("xianyu-checkin", false));
    await onB.settled();
    await onB.load();
    expect([polishEnabled(stored()), enabledOf(stored(), "xianyu-checkin")]).toEqual([true, false]);
    const elsewhere = KEPT_LINES.otherBridge(`live ${bridgeA}`, 1);
    expect(log).toEqual([{ tone: elsewhere.tone, title: elsewhere.title, detail: elsewhere.detail }]);
    expect(elsewhere.detail).toContain(bridgeA);
    onB.dispose();

    useBridge(bridgeA, fileA);
    log = [];
    await visit();
    expect([polishEnabled(stored()), enabledOf(stored(), "xianyu-checkin")]).toEqual([false, true]);
    expect(stored().schedules.map((s) => s.id)).toEqual(["s-a"]);
    expect(log).toEqual([]);
  });

  it("changes made on a page whose bridge address changes stay with the bridge they were made for", async () => {
    appStore.setState({ settings: { ...appStore.getState().settings, bridgeBaseUrl: "http://127.0.0.1:18081" } });
    file.stored = normalizeAutomation({});
    const automation = await visit();
    file.writeFails = true;
    automation.update(switched("xianyu-polish", false));
    await automation.settled();
    file.writeFails = false;
    appStore.setState({ settings: { ...appStore.getState().settings, bridgeBaseUrl: "http://127.0.0.1:18082" } });
    await automation.load();
    automation.update(switched("xianyu-checkin", false));
    await automation.settled();
    expect([polishEnabled(stored()), enabledOf(stored(), "xianyu-checkin")]).toEqual([true, false]);
    expect(polishEnabled(automation.document)).toBe(true);
  });

  it("an entry the file holds without times is not taken for a change, so another writer's later edit of it stays", async () => {
    // Time passes while the page shows what it read: every render takes a second.
    file.stored = { ...normalizeAutomation({}), schedules: [{ ...schedule("s-bridge"), label: "as read" }] };
    await refusedVisit(polishOff, (left) => left.store.subscribe(() => vi.setSystemTime(Date.now() + 1000)));
    file.stored = { ...stored(), schedules: [{ ...schedule("s-bridge"), label: "edited by the bridge" }] };

    await visit();
    expect(polishEnabled(stored())).toBe(false);
    expect(stored().schedules.map((s) => s.label)).toEqual(["edited by the bridge"]);
  });

  it.each([
    ["once the task's work is done", () => settle()],
    ["at once when the page is hidden", () => window.dispatchEvent(new Event("pagehide"))],
    ["at once when the view is left", () => views.forEach((view) => view.dispose())],
  ])("every change is normalised and stamped, and the changes of one task are stored locally in one copy %s", async (_case, end) => {
    const copies: string[] = [];
    const real = storage;
    storage = {
      ...real,
      getItem: (key: string) => real.getItem(key),
      removeItem: (key: string) => real.removeItem(key),
      setItem: (key: string, value: string) => {
        if (key === AUTOMATION_STORAGE_KEY) copies.push(value);
        real.setItem(key, value);
      },
    };
    const automation = model();
    const before = automation.document.updatedAt;
    const document = automation.update((current) => ({
      ...current,
      queue: Array.from({ length: 81 }, (_, i) => ({
        id: `q${i}`,
        templateId: "xianyu-polish",
        deviceIds: [],
        status: "pending" as const,
        createdAt: "",
        updatedAt: "",
        mode: "safe" as const,
      })),
    }));
    automation.update(switched("xianyu-checkin", false));
    expect(document.queue).toHaveLength(80);
    expect(document.updatedAt >= before).toBe(true);
    expect(copies).toEqual([]);
    await end();
    const copy = JSON.parse(copies[0]) as AutomationDocument;
    expect([copy.queue.length, enabledOf(copy, "xianyu-checkin"), copies.length]).toEqual([80, false, 1]);
  });

  it("a switch leaves every other entry the object it was, and untouched lists the lists they were, so only its row renders again", async () => {
    file.stored = normalizeAutomation({ templates: [], schedules: [schedule("s1"), schedule("s2")] });
    const automation = await visit();
    const before = automation.document;
    automation.update((current) => ({
      ...current,
      schedules: current.schedules.map((entry) => (entry.id === "s2" ? { ...entry, enabled: false } : entry)),
    }));
    await automation.settled();
    const after = automation.document;
    expect(after.schedules.map((entry) => entry.enabled)).toEqual([true, false]);
    expect(after.schedules[0]).toBe(before.schedules[0]);
    expect(after.templates).toBe(before.templates);
  });
});

describe("kept changes", () => {
  const checkinEnabled = (document: AutomationDocument) => enabledOf(document, "xianyu-checkin");
  const keptRecord = () => storage.getItem(UNSAVED_CHANGES_KEY);

  it("a save that landed in one tab removes only the kept changes it carried, also those of a view left mid-save", async () => {
    file.stored = normalizeAutomation({});
    const left = await visit();
    file.holdWrites = deferred();
    file.failingWrites = 1;
    left.update(switched("xianyu-polish", false));
    await settle();
    left.dispose();
    // The next visit, while the left view's write is still out: its change goes with a later save.
    const shown = model();
    const loading = shown.load();
    shown.update(switched("xianyu-checkin", false));
    file.holdWrites.resolve();
    file.holdWrites = null;
    await loading;
    await left.settled();
    await shown.settled();
    await visit();
    expect([polishEnabled(stored()), checkinEnabled(stored())]).toEqual([false, false]);
    expect(keptRecord()).toBeNull();
  });

  /** Two tabs on one bridge; the first switched 闲鱼一键擦亮 off while the bridge refused writes. */
  async function twoTabsOneRefused() {
    file.stored = normalizeAutomation({});
    const [tabA, tabB] = [await visit(), await visit()];
    file.writeFails = true;
    tabA.update(switched("xianyu-polish", false));
    await tabA.settled();
    file.writeFails = false;
    expect(keptRecord()).not.toBeNull();
    return [tabA, tabB];
  }

  it("a change one tab kept goes with another tab's save on that bridge, and only then", async () => {
    const [, tabB] = await twoTabsOneRefused();
    tabB.update(switched("xianyu-checkin", false));
    await tabB.settled();
    expect([polishEnabled(stored()), checkinEnabled(stored())]).toEqual([false, false]);
    expect(keptRecord()).toBeNull();
  });

  it("a change that replaces a kept one is what another tab's save picks up while it is still being written", async () => {
    const [tabA, tabB] = await twoTabsOneRefused();
    file.holdWrites = deferred();
    tabA.update(switched("xianyu-polish", true));
    tabB.update(switched("xianyu-checkin", false));
    file.holdWrites.resolve();
    file.holdWrites = null;
    await Promise.all([tabA.settled(), tabB.settled()]);
    expect([polishEnabled(stored()), checkinEnabled(stored())]).toEqual([true, false]);
    expect(keptRecord()).toBeNull();
  });

  it("a kept change is replayed member by member: another writer's edit stays, a deleted entry is not brought back, and the log says so", async () => {
    file.stored = normalizeAutomation({ schedules: [{ ...schedule("s1"), label: "每日擦亮" }] });
    await refusedVisit((document) => ({
      ...switched("xianyu-polish", false)(document),
      schedules: document.schedules.map((entry) => ({ ...entry, enabled: false })),
    }));
    const other = stored();
    file.stored = {
      ...other,
      templates: other.templates.map((t) => (t.id === "xianyu-polish" ? { ...t, prompt: "another writer's prompt" } : t)),
      schedules: [],
    };
    log = [];
    await visit();
    const polish = stored().templates.find((t) => t.id === "xianyu-polish")!;
    expect([polish.enabled, polish.prompt, stored().schedules]).toEqual([false, "another writer's prompt", []]);
    expect(log.map((line) => line.detail)).toEqual([expect.stringMatching(/^计划「每日擦亮」的 enabled：该条目已被删除/)]);
    expect(keptRecord()).toBeNull();
  });

  it("a member another writer changed since the user saw it keeps the file's value, and the log says so", async () => {
    file.stored = normalizeAutomation({});
    const prompted = (prompt: string) => (document: AutomationDocument): AutomationDocument => ({
      ...document,
      templates: document.templates.map((t) => (t.id === "xianyu-polish" ? { ...t, prompt } : t)),
    });
    await refusedVisit(prompted("mine"));
    file.stored = prompted("another writer's")(stored());
    log = [];
    await visit();
    expect(stored().templates.find((t) => t.id === "xianyu-polish")!.prompt).toBe("another writer's");
    expect(log.map((line) => line.title)).toEqual(["保留的自动化修改未应用"]);
    expect(log[0].detail).toMatch(/^模板「闲鱼一键擦亮」的 prompt：该项已被其他修改更新/);
    expect(keptRecord()).toBeNull();
  });

  describe("changes kept by an earlier version for no named bridge", () => {
    const old = () => {
      const base = normalizeAutomation({});
      storage.setItem(`${AUTOMATION_STORAGE_KEY}.unsaved`, JSON.stringify({ base, mine: polishOff(base) }));
    };

    it("are the launcher's own bridge's inside the launcher, and are written there", async () => {
      file.stored = normalizeAutomation({});
      old();
      await visit();
      expect(polishEnabled(stored())).toBe(false);
      expect(storage.getItem(`${AUTOMATION_STORAGE_KEY}.unsaved`)).toBeNull();
      expect([keptRecord(), log]).toEqual([null, []]);
    });

    it("are put aside elsewhere, said once, and written to no bridge", async () => {
      fakeShell.inside = false;
      appStore.setState({ settings: { ...appStore.getState().settings, transportMode: "live", bridgeBaseUrl: "http://127.0.0.1:18081" } });
      old();
      const text = storage.getItem(`${AUTOMATION_STORAGE_KEY}.unsaved`);
      // A view made for a render that is thrown away takes nothing and says nothing.
      model();
      expect([log, storage.getItem(`${AUTOMATION_STORAGE_KEY}.unsaved`)]).toEqual([[], text]);
      model().activate();
      model().activate();
      const line = KEPT_LINES.putAside();
      expect(log).toEqual([{ tone: line.tone, title: line.title, detail: line.detail }]);
      expect(storage.getItem(`${AUTOMATION_STORAGE_KEY}.unsaved`)).toBeNull();
      expect(storage.getItem(`${AUTOMATION_STORAGE_KEY}.unsaved.aside`)).toBe(text);
      expect(keptRecord()).toBeNull();
    });
  });

  describe("a kept record this version cannot read is put aside, said once, and applied nowhere", () => {
    const scope = () => bridgeScope(appStore.getState().settings);
    const future = { key: "k-future", at: 1, list: "templates", kind: "move", id: "xianyu-polish", to: 3 };
    const readable = () => ({
      key: "k-mine",
      at: 1,
      list: "templates",
      kind: "set",
      id: "xianyu-checkin",
      seen: "",
      alone: true,
      name: "闲鱼签到",
      field: "enabled",
      was: true,
      value: false,
    });
    it.each([
      ["text that is no JSON", () => '{"k-future": [', false],
      ["a bridge's entry of another shape", () => JSON.stringify({ [scope()]: { version: 9, changes: [future] } }), false],
      ["a change of another shape beside one it can read", () => JSON.stringify({ [scope()]: [future, readable()] }), true],
    ])("%s", async (_case, record, appliesReadable) => {
      file.stored = normalizeAutomation({});
      storage.setItem(UNSAVED_CHANGES_KEY, record());
      const automation = await visit();
      automation.update(switched("xianyu-polish", false));
      await automation.settled();
      await visit();
      const line = KEPT_LINES.unreadable();
      expect(log).toEqual([{ tone: line.tone, title: line.title, detail: line.detail }]);
      expect([polishEnabled(stored()), checkinEnabled(stored())]).toEqual([false, !appliesReadable]);
      const everything = Object.keys(storage).map((key) => storage.getItem(key) ?? "");
      expect(everything.some((text) => text.includes("k-future"))).toBe(true);
      expect(keptRecord()).toBeNull();
    });
  });

  it("a bridge's changes kept by an earlier version as whole documents are written member by member", async () => {
    file.stored = normalizeAutomation({});
    const base = normalizeAutomation({});
    storage.setItem(UNSAVED_CHANGES_KEY, JSON.stringify({ "live ": { base, mine: polishOff(base) } }));
    file.stored = { ...base, templates: base.templates.map((t) => (t.id === "xianyu-polish" ? { ...t, prompt: "newer" } : t)) };
    await visit();
    const polish = stored().templates.find((t) => t.id === "xianyu-polish")!;
    expect([polish.enabled, polish.prompt]).toEqual([false, "newer"]);
    expect(keptRecord()).toBeNull();
  });

  it.each([
    [
      "is full",
      () =>
        ({
          getItem: (key: string) => window.localStorage.getItem(key),
          removeItem: (key: string) => window.localStorage.removeItem(key),
          setItem: (key: string, value: string) => {
            if (key === UNSAVED_CHANGES_KEY) throw new Error("QuotaExceededError");
            window.localStorage.setItem(key, value);
          },
        }) as Storage,
      "QuotaExceededError",
    ],
    ["is not there at all (blocked)", () => null as unknown as Storage, "本机存储不可用"],
  ])("a refused change that the storage cannot keep is said to be lost: the storage %s", async (_case, refusing, why) => {
    storage = refusing();
    file.stored = normalizeAutomation({});
    const automation = await visit();
    file.writeFails = true;
    automation.update(switched("xianyu-polish", false));
    await automation.settled();
    expect(log.map((line) => line.title)).toEqual(["自动化修改未能保存在本机", "自动化配置暂未写入桥接"]);
    expect(log[0].detail).toContain(why);
  });
});

/** A view of another tab: its own copy of the page's modules (its own write lanes), the same storage and bridge. */
/** The user switches 闲鱼一键擦亮 off and on again in `tab`, each switch landing. */
async function offAndOnAgain(tab: AutomationModel) {
  for (const enabled of [false, true]) {
    tab.update(switched("xianyu-polish", enabled));
    await tab.settled();
  }
}

async function otherTab() {
  vi.resetModules();
  const { AutomationModel: OtherModel } = await import("../../../../pages/phone/automation/automationModel");
  const view = new OtherModel({
    settings: () => appStore.getState().settings,
    appendLog: (tone, title, detail) => log.push({ tone, title, detail }),
    storage,
  });
  views.push(view as unknown as AutomationModel);
  await view.load();
  await view.settled();
  return view;
}

describe("writes whose outcome is unknown, and late answers", () => {
  const keptRecord = () => storage.getItem(UNSAVED_CHANGES_KEY);
  const added = (id: string) => (document: AutomationDocument): AutomationDocument => ({
    ...document,
    schedules: [normalizeAutomation({ schedules: [schedule(id)] }).schedules[0], ...document.schedules],
  });
  const scheduleIds = (document: unknown) => (document as AutomationDocument).schedules.map((entry) => entry.id);

  it.each([
    ["", null],
    [", having first edited its prompt", "another tab's prompt"],
  ])("a refusal that answers after another tab switched the template off and on again undoes nothing%s", async (_case, prompt) => {
    file.stored = normalizeAutomation({});
    const tabA = await visit();
    const tabB = await otherTab();
    file.holdWrites = deferred();
    const held = file.holdWrites;
    file.failingWrites = 1;
    tabA.update(switched("xianyu-polish", false));
    await settle();
    file.holdWrites = null;
    if (prompt !== null) {
      tabB.update((document) => ({ ...document, templates: document.templates.map((t) => (t.id === "xianyu-polish" ? { ...t, prompt } : t)) }));
      await tabB.settled();
    }
    await offAndOnAgain(tabB);
    held.resolve();
    await tabA.settled();
    expect([polishEnabled(tabA.document), polishEnabled(stored()), keptRecord()]).toEqual([true, true, null]);
    expect(log.map((line) => line.detail)).toEqual([expect.stringMatching(/^模板「闲鱼一键擦亮」的 enabled：之后已有较新的同项修改写入桥接/)]);
    tabB.update(switched("xianyu-checkin", false));
    await tabB.settled();
    expect([polishEnabled(tabB.document), polishEnabled(stored()), enabledOf(stored(), "xianyu-checkin")]).toEqual([true, true, false]);
  });

  it("a change whose save reads the file only after another tab's newer change of its member landed is not laid", async () => {
    file.stored = normalizeAutomation({});
    const tabA = await visit();
    const tabB = await otherTab();
    const held = (file.holdReads = deferred());
    tabA.update(switched("xianyu-polish", false));
    await settle();
    file.holdReads = null;
    await offAndOnAgain(tabB);
    held.resolve();
    await tabA.settled();
    expect([polishEnabled(stored()), polishEnabled(tabA.document), storage.getItem(UNSAVED_CHANGES_KEY)]).toEqual([true, true, null]);
    expect(log.map((line) => line.detail)).toEqual([expect.stringMatching(/^模板「闲鱼一键擦亮」的 enabled：之后已有较新的同项修改写入桥接/)]);
  });

  it.each([
    ["an error", { error: "internal_error" }],
    ["a page of something in between", "<html><body>proxy</body></html>"],
  ])("a write that landed but was answered with %s is found in the file and not laid again", async (_case, answer) => {
    file.stored = normalizeAutomation({});
    const automation = await visit();
    file.landedAnswers.push(answer, answer);
    automation.update(switched("xianyu-polish", false));
    automation.update(added("s-new"));
    await automation.settled();
    expect([polishEnabled(stored()), scheduleIds(stored()), keptRecord(), log]).toEqual([false, ["s-new"], null, []]);
    // Another writer switches it back and deletes the schedule: the next change undoes neither.
    file.stored = { ...switched("xianyu-polish", true)(stored()), schedules: [] };
    await automation.load();
    automation.update(switched("xianyu-checkin", false));
    await automation.settled();
    expect([polishEnabled(stored()), scheduleIds(stored()), enabledOf(stored(), "xianyu-checkin")]).toEqual([true, [], false]);
  });

  it("a read after a failed write that finds the file missing or empty (another writer mid-write) settles nothing", async () => {
    file.stored = normalizeAutomation({});
    // The left view's switch is in the page's local copy, which a missing file reads as.
    await refusedVisit(switched("xianyu-polish", false));
    const real = file.stored;
    file.writeFails = true;
    const held = (file.holdWrites = deferred());
    const next = model();
    await next.load();
    await settle();
    file.stored = undefined;
    file.holdWrites = null;
    held.resolve();
    await next.settled();
    file.stored = real;
    file.writeFails = false;
    next.update(switched("xianyu-checkin", false));
    await next.settled();
    expect([polishEnabled(stored()), enabledOf(stored(), "xianyu-checkin"), keptRecord()]).toEqual([false, false, null]);
  });

  it("a save whose own read finds the file missing writes the kept change, which the local copy already shows", async () => {
    file.stored = normalizeAutomation({});
    await refusedVisit(switched("xianyu-polish", false));
    // The file is gone: the load's read answers the local copy, which holds the switch; the save's
    // read, sent an empty default (the local copy is not sent twice), answers that.
    file.stored = undefined;
    file.readDefaults.length = 0;
    await visit();
    expect([file.stored && polishEnabled(stored()), keptRecord()]).toEqual([false, null]);
    expect(file.readDefaults.map((sent) => Object.keys(sent as object).length > 0)).toEqual([true, false]);
  });

  it("what landed is remembered for the bridges of the newest landings only", async () => {
    const others = Object.fromEntries(
      Array.from({ length: LANDED_BRIDGES + 4 }, (_, index) => [`live http://127.0.0.1:${20000 + index}`, { member: 1000 + index }]),
    );
    storage.setItem(LANDED_CHANGES_KEY, JSON.stringify(others));
    file.stored = normalizeAutomation({});
    const automation = await visit();
    automation.update(switched("xianyu-polish", false));
    await automation.settled();
    const record = JSON.parse(storage.getItem(LANDED_CHANGES_KEY)!);
    const newestOthers = Object.keys(others).slice(-(LANDED_BRIDGES - 1));
    expect(Object.keys(record).sort()).toEqual([bridgeScope(appStore.getState().settings), ...newestOthers].sort());
  });

  it("a write answered with something else that did not land stays kept and is said", async () => {
    file.stored = normalizeAutomation({});
    const automation = await visit();
    fakeBridge({
      "POST /api/config/read": () => ({ data: structuredClone(file.stored) }),
      "POST /api/config/write": () => "<html><body>proxy</body></html>",
    });
    automation.update(switched("xianyu-polish", false));
    await automation.settled();
    expect([polishEnabled(stored()), polishEnabled(automation.document)]).toEqual([true, false]);
    expect(keptRecord()).not.toBeNull();
    expect(log.map((line) => line.title)).toEqual(["自动化配置暂未写入桥接"]);
  });

  it("a tab closed before its write was answered: the next visit finds the write in the file and keeps a script's switch back", async () => {
    file.stored = normalizeAutomation({});
    const closed = await visit();
    vi.setSystemTime(Date.now() + 1000);
    const held = (file.holdWrites = deferred());
    file.landedAnswers.push({ success: true });
    // The library's switch: the template's time is the switch's.
    const stamp = new Date().toISOString();
    closed.update((document) => ({
      ...document,
      templates: document.templates.map((t) => (t.id === "xianyu-polish" ? { ...t, enabled: false, updatedAt: stamp } : t)),
    }));
    await settle();
    closed.dispose();
    file.holdWrites = null;
    try {
      // A script switches it back, and touches nothing else.
      file.stored = switched("xianyu-polish", true)(stored());
      const reopened = await otherTab();
      reopened.update(switched("xianyu-checkin", false));
      await reopened.settled();
      expect([polishEnabled(stored()), enabledOf(stored(), "xianyu-checkin"), keptRecord()]).toEqual([true, false, null]);
    } finally {
      held.resolve();
    }
  });
});

describe("a save to a bridge the settings no longer name", () => {
  const files: Record<string, unknown> = {};
  const holds: Record<string, { read: Deferred<void> | null; write: Deferred<void> | null }> = {};
  const address = () => appStore.getState().settings.bridgeBaseUrl;
  const useBridge = (url: string) => appStore.setState({ settings: { ...appStore.getState().settings, bridgeBaseUrl: url } });
  const A = "http://127.0.0.1:18081";

  beforeEach(() => {
    for (const url of [A, "http://127.0.0.1:18082", "http://127.0.0.1:18083"]) {
      files[url] = normalizeAutomation({ schedules: [schedule(`s-${url.slice(-1)}`)] });
      holds[url] = { read: null, write: null };
    }
    // One file per bridge, chosen by the address the call was sent with.
    fakeBridge({
      "POST /api/config/read": async () => {
        const url = address();
        if (holds[url].read) await holds[url].read!.promise;
        return { data: structuredClone(files[url]) };
      },
      "POST /api/config/write": async (body) => {
        const url = address();
        if (holds[url].write) await holds[url].write!.promise;
        files[url] = body.data;
        return { success: true };
      },
    });
  });

  it.each([
    ["to B", ["http://127.0.0.1:18082"]],
    ["to B, then to C", ["http://127.0.0.1:18082", "http://127.0.0.1:18083"]],
  ])("landing after the address changed %s touches neither the shown bridge's read nor its record", async (_case, moves) => {
    useBridge(A);
    const automation = await visit();
    holds[A].write = deferred();
    automation.update(switched("xianyu-polish", false));
    await settle();
    const loads = moves.map((url) => {
      useBridge(url);
      holds[url].read = deferred();
      return automation.load();
    });
    holds[A].write!.resolve();
    await automation.settled();
    for (const url of moves) holds[url].read!.resolve();
    await Promise.all(loads);
    const last = moves.at(-1)!;
    expect(automation.document.schedules.map((s) => s.id)).toEqual([`s-${last.slice(-1)}`]);
    expect(polishEnabled(automation.document)).toBe(true);
    expect(polishEnabled(files[A] as AutomationDocument)).toBe(false);
    expect(keptRecord()).toBeNull();

    // Another writer switches it back at A: no kept change of A undoes that at the next visit.
    files[A] = switched("xianyu-polish", true)(files[A] as AutomationDocument);
    useBridge(A);
    await visit();
    expect(polishEnabled(files[A] as AutomationDocument)).toBe(true);
  });

  function keptRecord() {
    return storage.getItem(UNSAVED_CHANGES_KEY);
  }
});

describe("a careless user", () => {
  it("a double click on a switch during a slow save leaves the template as the second click set it", async () => {
    file.stored = normalizeAutomation({});
    const automation = await visit();
    file.holdWrites = deferred();
    automation.update(switched("xianyu-polish", false));
    await settle();
    automation.update(switched("xianyu-polish", true));
    file.holdWrites.resolve();
    file.holdWrites = null;
    await automation.settled();
    expect(polishEnabled(stored())).toBe(true);
    expect(polishEnabled(automation.document)).toBe(true);
    expect(log).toEqual([]);
  });

  it("a tab closed while its save was still out carries the change into the next visit", async () => {
    file.stored = normalizeAutomation({});
    const closed = await visit();
    // The save's read has not answered when the tab is gone: nothing reached the bridge yet.
    const held = (file.holdReads = deferred());
    closed.update(switched("xianyu-polish", false));
    await settle();
    closed.dispose();
    file.holdReads = null;
    const reopened = model();
    await reopened.load();
    expect(polishEnabled(reopened.document)).toBe(false);
    // (The closed tab's lane is this page's too: it is let go so that the new visit's save can run.)
    held.resolve();
    await reopened.settled();
    expect(polishEnabled(stored())).toBe(false);
    expect(storage.getItem(UNSAVED_CHANGES_KEY)).toBeNull();
  });
});
