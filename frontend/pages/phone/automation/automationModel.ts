// The page's copy of the automation document: the bridge file read and written through one
// BridgeDocument, with the local-storage copy as what the page shows when the file cannot be read.
// A user's action is taken apart into the members it changed of the entries the user saw
// (`changesBetween`), and those changes are laid over the file as each save finds it, so what
// another component, tab or the bridge's scheduler wrote meanwhile stays; a member someone else
// changed since the user saw it, or an entry that is gone, keeps what the file says and the log
// names the change left out. A view that was left applies and writes nothing.
//
// Changes are kept in local storage for their bridge, change by change, from the moment they are
// made (one whose save is still out is marked so, and only a later visit takes it up: the tab that
// made it may be gone). Those a bridge did not take enter the next visit's editor (and any save of
// another view of that bridge) as pending changes,
// a newer change of the same member takes an older one's place, and a kept change goes only when a
// save that carried it has landed, whatever other view or tab saves meanwhile. Only the bridge's own
// success reply means a save landed: after any other answer (and at the next visit, for a tab closed
// before its answer) the file is read, and what it already holds of a change counts as landed. What
// landed last of each member is remembered for every tab, and an older kept change of it is dropped.
import { createStore, type StoreApi } from "zustand/vanilla";
import { BridgeDocument, bridgeAddress, type DocumentGroup, type JsonObject } from "../../../data/bridgeDocument";
import { rememberJsonText } from "../../../data/bridgeApi";
import { whenIdle } from "../../../ui/idle";
import { isDesktopShell, resolveTransportMode, type PageSettings } from "../../../data/store";
import {
  AUTOMATION_FILE,
  AUTOMATION_STORAGE_KEY,
  ENTRY_LISTS,
  changeHeld,
  changeMember,
  changeSlot,
  changesBetween,
  defaultAutomation,
  generatedId,
  hasEveryBuiltin,
  keepingUnchanged,
  layChanges,
  uniqueSuffix,
  normalizeAutomation,
  sameAfterLaying,
  type AutomationDocument,
  type AutomationTemplate,
  type ChangeNote,
  type EntryChange,
} from "./document";
import type { LogTone } from "./tasks";
import { isRecord, sameJson } from "../../../data/records";
import { Listeners } from "../../../data/listeners";

/** Told when a view of this page kept changes; other tabs hear of it through the storage event. */
const keptElsewhere = new Listeners();
/** The time of the latest change made on this page (changes made within one millisecond still follow each other). */
let lastChangeAt = 0;

/** An entry of earlier versions (a local document the bridge had not received); no longer read. */
const OLD_UNSYNCED_KEY = `${AUTOMATION_STORAGE_KEY}.unsynced`;
/**
 * Changes kept by earlier versions for no named bridge, as the document they were made on (`base`)
 * and with them (`mine`). Inside the launcher every bridge call goes to the launcher's own bridge,
 * so they are that bridge's; elsewhere their bridge cannot be told and they are put aside.
 */
const OLD_UNSAVED_KEY = `${AUTOMATION_STORAGE_KEY}.unsaved`;
const ASIDE_KEY = `${OLD_UNSAVED_KEY}.aside`;
/**
 * Changes a bridge has not taken, per bridge (`bridgeScope`): a list of `EntryChange`. Earlier
 * versions kept a bridge's changes as `{ base, mine }` documents; those are taken apart at the next visit.
 */
export const UNSAVED_CHANGES_KEY = `${AUTOMATION_STORAGE_KEY}.unsaved.bridges`;

/**
 * What landed last of each member, per bridge: a digest of the member (`changeMember`) and when that
 * change was made. A kept change older than one that landed of its member is dropped: the user's
 * later choice stands, whichever tab made it. The newest LANDED_LIMIT members per bridge are kept.
 */
export const LANDED_CHANGES_KEY = `${AUTOMATION_STORAGE_KEY}.landed.bridges`;
const LANDED_LIMIT = 1000;
/** Bridges the record keeps: the bridge of the save and those whose last landing is newest. */
export const LANDED_BRIDGES = 16;

/** A short digest of a change's member (53 bits of two 32-bit multiplicative hashes), so the record stays small. */
function slotDigest(change: EntryChange): string {
  const text = changeMember(change);
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let index = 0; index < text.length; index += 1) {
    const code = text.charCodeAt(index);
    h1 = Math.imul(h1 ^ code, 2654435761);
    h2 = Math.imul(h2 ^ code, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return (4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36);
}

/** The bridge the settings name: the preview's, or the live bridge at the configured address ("" is the launcher's own). */
export const bridgeScope = bridgeAddress;

const LIST_WORDS: Record<EntryChange["list"], string> = { templates: "模板", schedules: "计划", queue: "队列", logs: "日志" };
const LEFT_OUT: Record<ChangeNote["reason"], string> = {
  gone: "该条目已被删除，或已无法与同一 id 的其他条目区分",
  changed: "该项已被其他修改更新，以文件为准",
  replaced: "文件中该 id 的条目已不是当时看到的那一项（之后被其他修改更新或重新创建），以文件为准",
  newer: "之后已有较新的同项修改写入桥接，以较新的修改为准",
};

/** The log lines about unsaved and kept changes, each built here only. */
export const KEPT_LINES = {
  notWritten: (error: string) => ({ tone: "warn" as const, title: "自动化配置暂未写入桥接", detail: error }),
  notKept: (error: string) => ({
    tone: "danger" as const,
    title: "自动化修改未能保存在本机",
    detail: `本机存储不可写入，离开页面后这些修改将丢失：${error}`,
  }),
  unreadable: (setAside: true | string = true) => ({
    tone: "warn" as const,
    title: "部分保留的自动化修改无法读取",
    detail:
      setAside === true
        ? "它们不是本版本能读懂的修改，已原样另存在本机，没有写入任何桥接。"
        : `它们不是本版本能读懂的修改，没有写入任何桥接；本机存储无法另存它们，之后保留新的修改时可能被覆盖：${setAside}`,
  }),
  otherBridge: (scope: string, count: number) => ({
    tone: "warn" as const,
    title: "其他桥接的自动化修改未应用",
    detail: `${count} 项修改保留给 ${scope.slice(scope.indexOf(" ") + 1)}，当前设置指向其他桥接；设置改回该地址后会写入。`,
  }),
  putAside: () => ({
    tone: "warn" as const,
    title: "早前未写入的自动化修改未应用",
    detail: "无法确定它们属于哪个桥接，已另行保存在本机，没有写入任何桥接。",
  }),
  leftOut: (note: ChangeNote) => ({
    tone: "warn" as const,
    title: "保留的自动化修改未应用",
    detail: `${LIST_WORDS[note.change.list]}「${note.change.name}」的 ${note.change.field ?? note.change.kind}：${LEFT_OUT[note.reason]}`,
  }),
};

export type AutomationTab = "library" | "schedules" | "logs";

export interface AutomationViewState {
  document: AutomationDocument;
  loaded: boolean;
  tab: AutomationTab;
  editing: AutomationTemplate | null;
}

export interface AutomationModelDeps {
  settings(): PageSettings;
  appendLog(tone: LogTone, title: string, detail?: string): void;
  storage?: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
}

/** The model's changes build documents of their own and never alter the file they are given. */
const PURE = { pure: true };

/** Why the page has no local storage (blocked, say): a refused change cannot be kept then. */
const NO_STORAGE = "本机存储不可用";

function browserStorage(): Pick<Storage, "getItem" | "setItem" | "removeItem"> | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

/** The two documents hold the very same values under the same keys, in the same order (so the same JSON). */
function sameMembers(a: object, b: object): boolean {
  if (a === b) return true;
  const keys = Object.keys(a);
  const others = Object.keys(b);
  return keys.length === others.length && keys.every((key, index) => key === others[index] && (a as JsonObject)[key] === (b as JsonObject)[key]);
}

const isEmptyRecord = (value: unknown) => isRecord(value) && Object.keys(value).length === 0;
const KINDS = new Set(["set", "remove", "add"]);

/** A kept change as stored; anything else is no change. */
function isEntryChange(value: unknown): value is EntryChange {
  return (
    isRecord(value) &&
    typeof value.key === "string" &&
    typeof value.at === "number" &&
    (ENTRY_LISTS as readonly unknown[]).includes(value.list) &&
    KINDS.has(value.kind as string) &&
    typeof value.id === "string" &&
    typeof value.seen === "string" &&
    typeof value.name === "string" &&
    (value.kind !== "set" || typeof value.field === "string")
  );
}

export class AutomationModel {
  readonly store: StoreApi<AutomationViewState>;
  private readonly file: BridgeDocument;
  private readonly storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  /** The local-storage copy as of the last load: the bridge's default and the document shown without a file. */
  private local: AutomationDocument;
  private loadTicket = 0;
  private begun = false;
  private lastSave: Promise<void> = Promise.resolve();
  private shownValue: JsonObject | null = null;
  private shownOnce = false;
  /**
   * The time given to members the file leaves out (an entry's times, the built-ins' `updatedAt`):
   * one for the view, so that a document normalised twice is the same document, and an entry
   * without times is not taken for one the user changed.
   */
  private readonly moment = new Date().toISOString();
  /** The bridge the editor's file and changes belong to. */
  private scope: string;
  /** The changes not yet landed, in the order made, each with the list of the pending edit that lays it. */
  private pending = new Map<EntryChange, EntryChange[]>();
  /**
   * Changes never to be kept again: replaced by a newer change of the same member, found in the file
   * (landed), or outranked by a newer change of their member that landed.
   */
  private readonly done = new WeakSet<EntryChange>();
  /** Told what of their changes was left out once the save that carried them ended (`update`'s `settled`). */
  private readonly waiters = new Map<EntryChange, { changes: EntryChange[]; settled: (leftOut: ChangeNote[]) => void }>();
  /** Ends the view's hearing of changes kept by other views and tabs. */
  private stopHearing: (() => void) | null = null;
  /** Bridges whose kept changes this view said it does not apply. */
  private readonly toldOther = new Set<string>();
  /** The document shown last, not yet copied into local storage (`keepLocally`). */
  private unstored: AutomationDocument | null = null;
  /** Cancels the pending copy of `unstored` into local storage. */
  private cancelStore: (() => void) | null = null;
  /** The local copy's text as last read or written here, and the document it holds. */
  private localText: { text: string; document: AutomationDocument } | null = null;

  constructor(private readonly deps: AutomationModelDeps) {
    this.storage = deps.storage === undefined ? browserStorage() : deps.storage;
    this.local = this.localCopy();
    // The model normalises what it is shown into documents of its own and never alters it. The
    // default is the local copy, which holds the changes shown, landed or not.
    this.file = new BridgeDocument({
      path: AUTOMATION_FILE,
      defaultValue: () => this.local,
      settings: deps.settings,
      readOnly: true,
      defaultMayHoldChanges: true,
    });
    this.file.open();
    this.store = createStore<AutomationViewState>(() => ({
      document: this.local,
      loaded: false,
      tab: "library",
      editing: null,
    }));
    this.file.subscribe(() => this.show());
    this.scope = bridgeScope(deps.settings());
  }

  /**
   * The visit's start, once, when the view is first shown or loaded: never in the constructor, as a
   * view may be made for a render that is thrown away, and what it took from the storage (records of
   * earlier versions, changes kept for the bridge) and said in the log would go with it.
   */
  private begin(): void {
    if (this.begun) return;
    this.begun = true;
    this.storageSet(OLD_UNSYNCED_KEY, null);
    this.adoptOldRecords();
    this.enterKept(true);
    this.hearKept();
  }

  get document(): AutomationDocument {
    return this.store.getState().document;
  }

  /** The view is shown (again). */
  activate(): void {
    this.file.open();
    this.begin();
    this.hearKept();
  }

  /** The view was left: no read or change is applied from now on; writes under way still finish. */
  dispose(): void {
    this.storeLocally();
    this.loadTicket += 1;
    this.file.close();
    this.stopHearing?.();
    this.stopHearing = null;
  }

  /**
   * Changes another view or tab kept for this bridge while this view is shown (a save of a view
   * left meanwhile that failed, say) enter this view's pending changes at once and go with its next save.
   */
  private hearKept(): void {
    if (this.stopHearing) return;
    const hear = () => {
      if (!this.file.isClosed) this.enterKept();
    };
    const fromTabs = (event: StorageEvent) => {
      if (event.key === UNSAVED_CHANGES_KEY) hear();
    };
    const stopViews = keptElsewhere.subscribe(hear);
    const tabs = this.storage !== null && this.storage === browserStorage();
    if (tabs) window.addEventListener("storage", fromTabs);
    this.stopHearing = () => {
      stopViews();
      if (tabs) window.removeEventListener("storage", fromTabs);
    };
  }

  private storageGet(key: string): string | null {
    try {
      return this.storage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  /** True, or the failure's text when the storage refused (full or blocked) or there is none. */
  private storageSet(key: string, value: string | null): true | string {
    if (this.storage === null) return NO_STORAGE;
    try {
      if (value === null) this.storage.removeItem(key);
      else this.storage.setItem(key, value);
      return true;
    } catch (failure) {
      return failure instanceof Error ? failure.message : String(failure);
    }
  }

  /** The local-storage document normalised; the default when missing or unreadable. */
  localCopy(): AutomationDocument {
    // A copy about to be written is what the storage holds from then on.
    if (this.unstored !== null) return this.unstored;
    const text = this.storageGet(AUTOMATION_STORAGE_KEY);
    if (text === null) return defaultAutomation(this.moment);
    // The text this view read or wrote last is the document it was made from (a normalised document
    // normalises to itself).
    if (this.localText?.text === text) return this.localText.document;
    try {
      const document = normalizeAutomation(JSON.parse(text), this.moment);
      this.localText = { text, document };
      // Its text may not be the document's own (a copy of an earlier version, normalised since).
      if (JSON.stringify(document) === text) rememberJsonText(document, text);
      return document;
    } catch {
      return defaultAutomation(this.moment);
    }
  }

  /**
   * Copies the document shown into local storage once the page's thread is idle (a save's read is on
   * its way by then), once for all the changes shown until then; at once when the page is hidden or
   * left, so that nothing shown is lost.
   */
  private keepLocally(document: AutomationDocument): void {
    this.unstored = document;
    if (this.cancelStore !== null) return;
    this.cancelStore = whenIdle(this.storeLocally);
    if (typeof window === "undefined") return;
    window.addEventListener("pagehide", this.storeLocally);
    window.document.addEventListener("visibilitychange", this.storeLocally);
  }

  /** Writes the copy `keepLocally` holds back, if any. */
  private readonly storeLocally = (): void => {
    this.cancelStore?.();
    this.cancelStore = null;
    if (typeof window !== "undefined") {
      window.removeEventListener("pagehide", this.storeLocally);
      window.document.removeEventListener("visibilitychange", this.storeLocally);
    }
    const document = this.unstored;
    if (document === null) return;
    this.unstored = null;
    // The document this view read or wrote last (or one of the very same members), still stored as
    // it was (no other tab wrote since): nothing to serialise or write.
    const last = this.localText;
    if (last && sameMembers(last.document, document) && this.storageGet(AUTOMATION_STORAGE_KEY) === last.text) return;
    const text = JSON.stringify(document);
    // The text is the bridge's default for a read of a missing file: its requests take it as it is.
    rememberJsonText(document, text);
    if (this.storageSet(AUTOMATION_STORAGE_KEY, text) === true) this.localText = { text, document };
  };

  /** The document a file (with changes) makes: an empty one stands for the local copy. */
  private documentOf(file: JsonObject): AutomationDocument {
    return normalizeAutomation(isEmptyRecord(file) ? this.local : file, this.moment);
  }

  /** Shows the file with the unsaved changes, and keeps it as the local copy. */
  private show(): void {
    const { value } = this.file.snapshot();
    if (value === this.shownValue) return;
    this.shownValue = value;
    // Entries that stayed as they were stay the same objects: only the rows of changed ones render again.
    const previous = this.document;
    const document = keepingUnchanged(previous, this.documentOf(value));
    const same = document.updatedAt === previous.updatedAt && ENTRY_LISTS.every((list) => document[list] === previous[list]);
    if (same && this.shownOnce) return;
    this.shownOnce = true;
    this.store.setState({ document });
    this.keepLocally(document);
  }

  /**
   * Reads the bridge file (the newest load wins). Once it is read, the changes kept from an earlier
   * visit are saved, and a file without every built-in is written back normalised. When the
   * settings name another bridge now, the changes not yet saved stay with the one they were made for.
   */
  async load(): Promise<void> {
    this.begin();
    const ticket = ++this.loadTicket;
    this.local = this.localCopy();
    const scope = bridgeScope(this.deps.settings());
    if (scope !== this.scope) this.changeBridge(scope);
    this.tellKeptElsewhere();
    const outcome = await this.file.read();
    if (ticket !== this.loadTicket || this.file.isClosed) return;
    if (outcome.status === "applied") {
      // Changes whose save never told its end (its tab was closed, say) count as landed where the file holds them.
      if (!this.echoesDefault(outcome.file)) this.settle(scope, this.documentOf(outcome.file), [...this.pending.keys()]);
      const unsaved = this.file.snapshot().edited;
      const complete = hasEveryBuiltin(outcome.file);
      if (!complete) this.file.edit((file) => this.documentOf(file) as unknown as JsonObject, undefined, PURE);
      if (unsaved || !complete) void this.save(unsaved);
    }
    this.store.setState({ loaded: true });
  }

  /**
   * The settings name another bridge: the changes made for the one left go on with the saves that
   * carry them (and are kept for it when those fail); the new one's kept changes come in.
   */
  private changeBridge(scope: string): void {
    this.pending.clear();
    this.file.discard();
    this.scope = scope;
    this.enterKept();
  }

  // -------------------------------------------------------------------------------------------
  // Kept changes in local storage

  /** Changes kept for bridges the settings do not name now stay kept; the view says so once for each. */
  private tellKeptElsewhere(): void {
    const record = this.keptRecord();
    for (const scope of Object.keys(record)) {
      const count = this.keptOf(record, scope).length;
      if (scope === this.scope || count === 0 || this.toldOther.has(scope)) continue;
      this.toldOther.add(scope);
      const line = KEPT_LINES.otherBridge(scope, count);
      this.deps.appendLog(line.tone, line.title, line.detail);
    }
  }

  /** Every bridge's kept changes, by `bridgeScope`; a bridge's entry of earlier versions as it was stored. */
  private keptRecord(): Record<string, unknown> {
    try {
      const parsed = JSON.parse(this.storageGet(UNSAVED_CHANGES_KEY) ?? "null");
      return isRecord(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }

  private keptOf(record: Record<string, unknown>, scope: string): EntryChange[] {
    const kept = record[scope];
    return Array.isArray(kept) ? kept.filter(isEntryChange) : [];
  }

  private writeKept(record: Record<string, unknown>): true | string {
    for (const scope of Object.keys(record)) if (Array.isArray(record[scope]) && (record[scope] as unknown[]).length === 0) delete record[scope];
    return this.storageSet(UNSAVED_CHANGES_KEY, Object.keys(record).length > 0 ? JSON.stringify(record) : null);
  }

  /** A `{ base, mine }` record of earlier versions taken apart into its changes; none when it is no such record. */
  private changesOfOld(value: unknown): EntryChange[] {
    if (!isRecord(value) || !isRecord(value.base) || !isRecord(value.mine)) return [];
    const base = normalizeAutomation(value.base, this.moment);
    const mine = normalizeAutomation(value.mine, this.moment);
    // Older than anything made on this page: a change of the same member made since stands.
    return changesBetween(base, mine, 0, () => generatedId("kept"));
  }

  /**
   * What of the kept record this version cannot read (text that is no JSON object, a bridge's entry
   * or a change of another shape, from a later version say) goes to a key of its own, as it was,
   * with one log line; the rest stays the record. Nothing of it is applied anywhere.
   */
  private setAsideUnreadable(): Record<string, unknown> {
    const text = this.storageGet(UNSAVED_CHANGES_KEY);
    if (text === null) return {};
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(text);
    } catch {
      // Unreadable as a whole: put aside below.
    }
    const record: Record<string, unknown> = {};
    let unreadable: unknown = text;
    if (isRecord(parsed)) {
      const aside: Record<string, unknown> = {};
      for (const [scope, kept] of Object.entries(parsed)) {
        const isOld = isRecord(kept) && isRecord(kept.base) && isRecord(kept.mine);
        if (!Array.isArray(kept) && !isOld) aside[scope] = kept;
        else if (Array.isArray(kept) && !kept.every(isEntryChange)) {
          aside[scope] = kept.filter((change) => !isEntryChange(change));
          record[scope] = kept.filter(isEntryChange);
        } else record[scope] = kept;
      }
      unreadable = Object.keys(aside).length > 0 ? JSON.stringify(aside) : null;
    }
    if (unreadable === null) return record;
    // The record keeps what it held until the part it cannot read is stored elsewhere.
    const setAside = this.storageSet(`${UNSAVED_CHANGES_KEY}.aside.${uniqueSuffix()}`, unreadable as string);
    if (setAside === true) this.writeKept(record);
    const line = KEPT_LINES.unreadable(setAside);
    this.deps.appendLog(line.tone, line.title, line.detail);
    return record;
  }

  /**
   * Records of earlier versions: a bridge's `{ base, mine }` becomes its list of changes; the record
   * kept for no named bridge goes to the launcher's own bridge inside the launcher, and is put aside
   * with one log line elsewhere.
   */
  private adoptOldRecords(): void {
    const record = this.setAsideUnreadable();
    let changed = false;
    for (const scope of Object.keys(record)) {
      if (Array.isArray(record[scope])) continue;
      record[scope] = this.changesOfOld(record[scope]);
      changed = true;
    }
    const oldText = this.storageGet(OLD_UNSAVED_KEY);
    if (oldText !== null) {
      let old: unknown = null;
      try {
        old = JSON.parse(oldText);
      } catch {
        // Unreadable: put aside like one whose bridge cannot be told.
      }
      const settings = this.deps.settings();
      if (isDesktopShell() && resolveTransportMode(settings) === "live" && isRecord(old)) {
        const scope = bridgeScope(settings);
        record[scope] = [...this.keptOf(record, scope), ...this.changesOfOld(old)];
        changed = true;
        if (this.writeKept(record) === true) this.storageSet(OLD_UNSAVED_KEY, null);
        return;
      }
      if (this.storageSet(ASIDE_KEY, oldText) === true) this.storageSet(OLD_UNSAVED_KEY, null);
      const line = KEPT_LINES.putAside();
      this.deps.appendLog(line.tone, line.title, line.detail);
    }
    if (changed) this.writeKept(record);
  }

  /**
   * The changes kept for the editor's bridge that it does not hold yet, as one pending change: at
   * the start of a visit in front of every change of it. Of two changes of one member, the later
   * one stands, whether the editor or the record holds it. Changes whose save is still out are
   * taken only at the start of a visit (`visiting`), as the tab that made them may have been closed.
   */
  private enterKept(visiting = false): void {
    this.dropOutranked();
    const held = [...this.pending.keys()];
    const keys = new Set(held.map((change) => change.key));
    const newest = new Map<string, number>();
    for (const change of held) newest.set(changeSlot(change), Math.max(change.at, newest.get(changeSlot(change)) ?? -Infinity));
    const landed = this.landedOf(this.scope);
    const candidates = this.keptOf(this.keptRecord(), this.scope).filter((change) => visiting || !change.out);
    const outranked = candidates.filter((change) => this.isOutranked(change, landed));
    if (outranked.length > 0) {
      this.forget(this.scope, outranked);
      this.tellLeftOut(outranked.map((change) => ({ change, reason: "newer" as const })));
    }
    const entering = candidates.filter(
      (change) => !outranked.includes(change) && !keys.has(change.key) && !(change.at <= (newest.get(changeSlot(change)) ?? -Infinity)),
    );
    if (entering.length > 0) this.enter(entering.map(({ out: _out, ...change }) => change), new Date().toISOString());
  }

  /**
   * Keeps the changes for `scope` (those a newer change replaced excepted); says so when the storage
   * refuses. Changes kept `ahead` of their save are marked as still out, and neither said nor told.
   */
  private keep(scope: string, changes: readonly EntryChange[], ahead = false): void {
    const record = this.keptRecord();
    let kept = this.keptOf(record, scope);
    for (const change of changes) {
      if (this.done.has(change)) continue;
      const slot = changeSlot(change);
      if (kept.some((other) => changeSlot(other) === slot && other.at > change.at)) continue;
      kept = [...kept.filter((other) => other.key !== change.key && changeSlot(other) !== slot), ahead ? { ...change, out: true } : change];
    }
    record[scope] = kept;
    const stored = this.writeKept(record);
    if (ahead) return;
    if (stored !== true && changes.length > 0) {
      const line = KEPT_LINES.notKept(stored);
      this.deps.appendLog(line.tone, line.title, line.detail);
    }
    if (stored === true) keptElsewhere.notify();
  }

  /** A save that carried `changes` landed at `scope`: they go, and so do older kept changes of the same members. */
  private forget(scope: string, changes: readonly EntryChange[]): void {
    const record = this.keptRecord();
    const kept = this.keptOf(record, scope);
    if (kept.length === 0) return;
    const keys = new Set(changes.map((change) => change.key));
    const newest = new Map<string, number>();
    for (const change of changes) newest.set(changeSlot(change), Math.max(change.at, newest.get(changeSlot(change)) ?? -Infinity));
    record[scope] = kept.filter((change) => !keys.has(change.key) && !(change.at <= (newest.get(changeSlot(change)) ?? -Infinity)));
    this.writeKept(record);
  }

  /** When the last landed change of each member was made, by `slotDigest`, for `scope`. */
  private landedOf(scope: string): Record<string, number> {
    try {
      const parsed = JSON.parse(this.storageGet(LANDED_CHANGES_KEY) ?? "null");
      const landed = isRecord(parsed) && isRecord(parsed[scope]) ? parsed[scope] : {};
      return Object.fromEntries(Object.entries(landed).filter(([, at]) => typeof at === "number")) as Record<string, number>;
    } catch {
      return {};
    }
  }

  /** These changes landed at `scope`: each member's newest landed time is kept (the newest LANDED_LIMIT members). */
  private recordLanded(scope: string, changes: readonly EntryChange[]): void {
    if (changes.length === 0) return;
    let record: Record<string, unknown> = {};
    try {
      const parsed = JSON.parse(this.storageGet(LANDED_CHANGES_KEY) ?? "null");
      if (isRecord(parsed)) record = parsed;
    } catch {
      // Unreadable: started anew.
    }
    const landed = this.landedOf(scope);
    for (const change of changes) {
      const digest = slotDigest(change);
      landed[digest] = Math.max(change.at, landed[digest] ?? -Infinity);
    }
    const newest = Object.entries(landed).sort(([, a], [, b]) => b - a).slice(0, LANDED_LIMIT);
    record[scope] = Object.fromEntries(newest);
    const lastOf = (entry: unknown) =>
      isRecord(entry) ? Math.max(...Object.values(entry).filter((at): at is number => typeof at === "number")) : -Infinity;
    const others = Object.keys(record)
      .filter((other) => other !== scope)
      .sort((a, b) => lastOf(record[b]) - lastOf(record[a]));
    for (const gone of others.slice(LANDED_BRIDGES - 1)) delete record[gone];
    this.storageSet(LANDED_CHANGES_KEY, JSON.stringify(record));
  }

  /** A newer change of the same member landed after this one was made. */
  private isOutranked(change: EntryChange, landed: Record<string, number>): boolean {
    return (landed[slotDigest(change)] ?? -Infinity) > change.at;
  }

  /** Pending changes a newer landed change of the same member outranks are dropped, each with a log line. */
  private dropOutranked(): void {
    const landed = this.landedOf(this.scope);
    const outranked = [...this.pending.keys()].filter((change) => this.isOutranked(change, landed));
    if (outranked.length === 0) return;
    for (const change of outranked) this.unpend(change);
    this.forget(this.scope, outranked);
    this.reshow();
    this.tellLeftOut(outranked.map((change) => ({ change, reason: "newer" as const })));
  }

  /** The change is no longer laid by its pending edit, and is never kept again. */
  private unpend(change: EntryChange): void {
    const list = this.pending.get(change);
    if (list && list.includes(change)) list.splice(list.indexOf(change), 1);
    this.pending.delete(change);
    this.done.add(change);
  }

  /** Shows the file with the pending changes as they are now (after some were taken out of their edits). */
  private reshow(): void {
    this.file.edit((file) => file, undefined, PURE)();
  }

  /**
   * What `file` (read from `scope`) already holds of `changes` landed: those changes are forgotten,
   * and count as what landed last of their members. Answers the rest.
   */
  private settle(scope: string, file: AutomationDocument, changes: readonly EntryChange[]): EntryChange[] {
    const held = changes.filter((change) => !this.done.has(change) && changeHeld(file, change));
    if (held.length === 0) return changes.filter((change) => !this.done.has(change));
    if (scope === this.scope) {
      for (const change of held) this.unpend(change);
      this.reshow();
    } else for (const change of held) this.done.add(change);
    this.forget(scope, held);
    this.recordLanded(scope, held);
    this.tellSettled(held, []);
    return changes.filter((change) => !this.done.has(change));
  }

  private tellLeftOut(notes: readonly ChangeNote[]): void {
    for (const note of notes) {
      const line = KEPT_LINES.leftOut(note);
      this.deps.appendLog(line.tone, line.title, line.detail);
    }
    this.tellSettled(
      notes.map((note) => note.change),
      notes,
    );
  }

  /** Tells those who waited for these changes what of them was left out. */
  private tellSettled(changes: readonly EntryChange[], notes: readonly ChangeNote[]): void {
    for (const change of changes) {
      const waiter = this.waiters.get(change);
      if (!waiter) continue;
      for (const own of waiter.changes) this.waiters.delete(own);
      waiter.settled(notes.filter((note) => waiter.changes.includes(note.change)));
    }
  }

  // -------------------------------------------------------------------------------------------
  // Changes

  /** Lays the changes over the file at every save and in what is shown; they replace earlier changes of the same members. */
  private enter(changes: EntryChange[], stamp: string): void {
    const list: EntryChange[] = [];
    const held = new Map<string, [EntryChange, EntryChange[]][]>();
    for (const entry of this.pending.entries()) {
      const slot = changeSlot(entry[0]);
      held.set(slot, [...(held.get(slot) ?? []), entry]);
    }
    const stored = new Set(this.keptOf(this.keptRecord(), this.scope).flatMap((change) => (change.out ? [] : [change.key])));
    // A change that replaces a kept one takes its place in the record at once, so that a save of
    // another view or tab that picks up the record carries the newer one.
    const replacing: EntryChange[] = [];
    for (const change of changes) {
      const slot = changeSlot(change);
      const earlier = held.get(slot)?.find(([other]) => this.pending.has(other));
      if (earlier) {
        const [other, otherList] = earlier;
        // What the user saw before their own change is what the file is compared with.
        if (change.kind === "set") {
          change.was = other.was;
          change.seen = other.seen;
          if ("stampWas" in change) change.stampWas = "stampWas" in other ? other.stampWas : change.stampWas;
          change.passed = [...(other.passed ?? []), other.value];
        }
        otherList.splice(otherList.indexOf(other), 1);
        this.pending.delete(other);
        this.done.add(other);
        if (stored.has(other.key)) replacing.push(change);
      }
      list.push(change);
      this.pending.set(change, list);
    }
    this.file.edit((file, group) => this.lay(file, list, stamp, group), undefined, PURE);
    if (replacing.length > 0) this.keep(this.scope, replacing);
  }

  private lay(file: JsonObject, changes: readonly EntryChange[], stamp: string, group: DocumentGroup): JsonObject {
    const found = this.documentOf(file);
    // A newer change of the same member may have landed (from another tab) since the save started.
    const landed = this.landedOf(this.scope);
    const outranked = changes.filter((change) => this.isOutranked(change, landed));
    const laid = outranked.length > 0 ? changes.filter((change) => !outranked.includes(change)) : changes;
    for (const change of outranked) group.note?.({ change, reason: "newer" } satisfies ChangeNote);
    const { document, notes } = layChanges(found, laid);
    for (const note of notes) group.note?.(note);
    // Nothing laid: the file as found, without normalising or comparing it again.
    if (ENTRY_LISTS.every((list) => document[list] === found[list])) return found as unknown as JsonObject;
    const made = this.documentOf(document as unknown as JsonObject);
    return (sameAfterLaying(found, document, made) ? found : { ...made, updatedAt: stamp }) as unknown as JsonObject;
  }

  /**
   * Applies a change to the document as shown, shows it and writes it: what it changed of the
   * entries shown is laid over the file as the save reads it again. `settled` is told, once the save
   * that carried it ended, what of it was left out of the file (nothing when it landed or was kept).
   */
  update(
    change: (document: AutomationDocument) => AutomationDocument,
    settled?: (leftOut: ChangeNote[]) => void,
  ): AutomationDocument {
    const now = new Date().toISOString();
    const before = this.document;
    const after = normalizeAutomation({ ...change(before), updatedAt: now }, now);
    const changes = changesBetween(before, after, this.nextChangeAt(), () => generatedId("change"));
    if (changes.length === 0 || this.file.isClosed) settled?.([]);
    if (changes.length > 0 && !this.file.isClosed) {
      if (settled) {
        const waiter = { changes, settled };
        for (const made of changes) this.waiters.set(made, waiter);
      }
      this.enter(changes, now);
      this.keep(this.scope, changes, true);
      void this.save(true);
    }
    return this.document;
  }

  /** Later than every change made on this page and every change kept for the bridge or landed there (made in another tab, say). */
  private nextChangeAt(): number {
    const kept = [...this.keptOf(this.keptRecord(), this.scope), ...Object.values(this.landedOf(this.scope)).map((at) => ({ at }))].reduce(
      (latest, change) => Math.max(latest, change.at),
      0,
    );
    lastChangeAt = Math.max(Date.now(), lastChangeAt + 1, kept + 1);
    return lastChangeAt;
  }

  private save(logFailure: boolean): Promise<void> {
    this.enterKept();
    const scope = this.scope;
    const carried = [...this.pending.keys()];
    const saving = this.file.save().then(async (outcome) => {
      if (outcome.status === "left") return this.tellSettled(carried, []);
      if (outcome.status === "written" || outcome.status === "unchanged") {
        for (const change of carried) {
          const list = this.pending.get(change);
          if (list) this.pending.delete(change);
        }
        this.forget(scope, carried);
        const notes = (outcome.notes ?? []) as ChangeNote[];
        const leftOut = new Set(notes.map((note) => note.change));
        this.recordLanded(
          scope,
          carried.filter((change) => !leftOut.has(change)),
        );
        this.tellLeftOut(notes);
        this.tellSettled(carried, []);
        return;
      }
      // Only the bridge's own success reply tells that a write landed: after any other answer the
      // file tells what of it landed (what it holds), and only the rest is kept.
      let unsaved: readonly EntryChange[] = carried;
      if (outcome.status === "failed") {
        const found = await this.readToSettle(scope);
        if (found) unsaved = this.settle(scope, found, carried);
      }
      if (scope === this.scope) this.dropOutranked();
      const landed = this.landedOf(scope);
      const outranked = unsaved.filter((change) => !this.done.has(change) && this.isOutranked(change, landed));
      if (outranked.length > 0) {
        for (const change of outranked) this.done.add(change);
        this.forget(scope, outranked);
        if (scope !== this.scope) this.tellLeftOut(outranked.map((change) => ({ change, reason: "newer" as const })));
      }
      const kept = unsaved.filter((change) => !this.done.has(change));
      if (kept.length === 0) return this.tellSettled(carried, []);
      this.keep(scope, kept);
      if (logFailure) {
        const line = KEPT_LINES.notWritten(outcome.error);
        this.deps.appendLog(line.tone, line.title, line.detail);
      }
      this.tellSettled(carried, []);
    });
    this.lastSave = saving;
    return saving;
  }

  /**
   * The file as `scope` holds it now, read after a write whose outcome is unknown; null when it
   * cannot be read (or the settings name another bridge now). A shown view applies what it reads.
   */
  private async readToSettle(scope: string): Promise<AutomationDocument | null> {
    if (bridgeScope(this.deps.settings()) !== scope) return null;
    try {
      if (!this.file.isClosed) {
        const read = await this.file.read();
        return read.status === "applied" && !this.echoesDefault(read.file) ? this.documentOf(read.file) : null;
      }
      const content = await this.file.access.read(this.deps.settings(), this.local);
      return isRecord(content) && !this.echoesDefault(content) && bridgeScope(this.deps.settings()) === scope ? this.documentOf(content) : null;
    } catch {
      return null;
    }
  }

  /**
   * The read answered the default it was sent (the local copy): the file is missing or empty (another
   * writer may be writing it just then). The local copy may hold changes the file does not, so such a
   * read tells nothing of what landed; a file that is the local copy holds what that copy holds anyway.
   */
  private echoesDefault(file: JsonObject): boolean {
    return sameJson(file, this.local);
  }

  /** Resolves once every save started so far has ended. */
  async settled(): Promise<void> {
    let seen: Promise<void>;
    do {
      seen = this.lastSave;
      await seen;
    } while (seen !== this.lastSave);
  }

  setTab(tab: AutomationTab): void {
    this.store.setState({ tab });
  }

  setEditing(editing: AutomationTemplate | null): void {
    this.store.setState({ editing });
  }
}
