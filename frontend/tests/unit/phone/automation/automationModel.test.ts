import { beforeEach, describe, expect, it } from "vitest";
import { AutomationModel, UNSYNCED_KEY } from "../../../../pages/phone/automation/automationModel";
import {
  AUTOMATION_STORAGE_KEY,
  BUILTIN_IDS,
  normalizeAutomation,
  type AutomationDocument,
} from "../../../../pages/phone/automation/document";
import { deferred, type Deferred, type Line } from "./support";

/** The bridge file: `stored` is what a read answers (undefined: missing, so the default). */
class FakeFile {
  stored: unknown = undefined;
  readFails = false;
  failWrites = false;
  hold: Deferred<void> | null = null;
  readonly writes: AutomationDocument[] = [];

  async read(defaultDocument: AutomationDocument) {
    if (this.readFails) throw new Error("read refused");
    return this.stored === undefined ? defaultDocument : this.stored;
  }

  async write(document: AutomationDocument) {
    this.writes.push(document);
    if (this.hold) await this.hold.promise;
    if (this.failWrites) throw new Error("bridge down");
    this.stored = document;
  }
}

let storage: Storage;
let file: FakeFile;
let log: Line[];

function model() {
  return new AutomationModel({
    files: () => file,
    appendLog: (tone, title, detail) => log.push({ tone, title, detail }),
    storage,
  });
}

function titled(document: AutomationDocument, title: string): AutomationDocument {
  return { ...document, templates: document.templates.map((t, i) => (i === 0 ? { ...t, title } : t)) };
}

beforeEach(() => {
  storage = window.localStorage;
  storage.clear();
  file = new FakeFile();
  log = [];
});

describe("loading the automation document", () => {
  it("a missing bridge file answered with the local copy is not written back", async () => {
    const automation = model();
    await automation.load();
    expect(automation.store.getState().loaded).toBe(true);
    expect(automation.document.templates.map((t) => t.id)).toEqual(BUILTIN_IDS);
    expect(file.writes).toEqual([]);
    expect(storage.getItem(AUTOMATION_STORAGE_KEY)).not.toBeNull();
  });

  it.each([
    ["lacks built-ins", { templates: [{ id: "mine", prompt: "p" }] }],
    ["is not an object", "garbage"],
  ])("a bridge file that %s is written back normalised", async (_name, stored) => {
    file.stored = stored;
    const automation = model();
    await automation.load();
    await automation.settled();
    expect(file.writes).toHaveLength(1);
    expect(file.writes[0].templates.slice(0, 12).map((t) => t.id)).toEqual(BUILTIN_IDS);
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

  it("a local change the bridge never received wins over the older bridge copy and is written back", async () => {
    file.stored = titled(normalizeAutomation({ updatedAt: "2026-01-01T00:00:00.000Z" }), "Bridge");
    file.failWrites = true;
    const first = model();
    await first.load();
    first.update((document) => titled(document, "Changed offline"));
    await first.settled();
    expect(log).toEqual([{ tone: "warn", title: "自动化配置暂未写入桥接", detail: "bridge down" }]);
    expect(storage.getItem(UNSYNCED_KEY)).toBe(first.document.updatedAt);

    file.failWrites = false;
    const second = model();
    await second.load();
    await second.settled();
    expect(second.document.templates[0].title).toBe("Changed offline");
    expect((file.stored as AutomationDocument).templates[0].title).toBe("Changed offline");
    expect(storage.getItem(UNSYNCED_KEY)).toBeNull();

    // Once written, the bridge copy is the one read again.
    file.stored = titled(file.stored as AutomationDocument, "Edited on the bridge");
    const third = model();
    await third.load();
    expect(third.document.templates[0].title).toBe("Edited on the bridge");
  });

  it("a change made while the file is read is not replaced by what was read", async () => {
    file.stored = titled(normalizeAutomation({}), "Bridge");
    const automation = model();
    const loading = automation.load();
    automation.update((document) => titled(document, "Typed meanwhile"));
    await loading;
    expect(automation.document.templates[0].title).toBe("Typed meanwhile");
    expect(automation.store.getState().loaded).toBe(true);
  });
});

describe("writing the automation document", () => {
  it("one write at a time, then only the latest document", async () => {
    const automation = model();
    file.hold = deferred();
    automation.update((document) => titled(document, "one"));
    automation.update((document) => titled(document, "two"));
    automation.update((document) => titled(document, "three"));
    expect(file.writes.map((d) => d.templates[0].title)).toEqual(["one"]);
    file.hold.resolve();
    await automation.settled();
    expect(file.writes.map((d) => d.templates[0].title)).toEqual(["one", "three"]);
    expect(automation.document.templates[0].title).toBe("three");
  });

  it("every change is normalised, stamped and stored locally at once", () => {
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
    expect(document.queue).toHaveLength(80);
    expect(document.updatedAt >= before).toBe(true);
    expect(JSON.parse(storage.getItem(AUTOMATION_STORAGE_KEY)!).queue).toHaveLength(80);
  });
});
