// The page's copy of the automation document: the bridge file read and written through one
// BridgeDocument, with the local-storage copy as what the page shows when the file cannot be read.
// Every change is a function of the document, laid over the file as the save finds it, so what
// another component (or the bridge's scheduler) wrote meanwhile stays; a view that was left
// applies and writes nothing. Changes a bridge did not take are kept for that bridge and enter the
// next visit's editor as pending changes before anything the user does there.
import { createStore, type StoreApi } from "zustand/vanilla";
import { BridgeDocument, type JsonObject } from "../../../data/bridgeDocument";
import { resolveBridgeBaseUrl, resolveTransportMode, type PageSettings } from "../../../data/store";
import {
  AUTOMATION_FILE,
  AUTOMATION_STORAGE_KEY,
  defaultAutomation,
  hasEveryBuiltin,
  normalizeAutomation,
  replayChanges,
  type AutomationDocument,
  type AutomationTemplate,
} from "./document";
import type { LogTone } from "./tasks";
import { isRecord } from "../../../data/records";

/** An entry of earlier versions (a local document the bridge had not received); no longer read. */
const OLD_UNSYNCED_KEY = `${AUTOMATION_STORAGE_KEY}.unsynced`;
/**
 * Changes kept by earlier versions for no named bridge. Which bridge refused them cannot be told,
 * and laid over another bridge's file they would change what that bridge runs: they are dropped.
 */
const OLD_UNSAVED_KEY = `${AUTOMATION_STORAGE_KEY}.unsaved`;
/**
 * Changes a bridge has not taken, per bridge (`bridgeScope`): the document as this page last had it
 * from that bridge's file (`base`) and with the changes (`mine`). The next visit to that bridge
 * lays them over its file (`replayChanges`) as a pending change of its own.
 */
export const UNSAVED_CHANGES_KEY = `${AUTOMATION_STORAGE_KEY}.unsaved.bridges`;

interface UnsavedChanges {
  base: unknown;
  mine: unknown;
}

/** The bridge the settings name: the preview's, or the live bridge at the configured address ("" is the launcher's own). */
export function bridgeScope(settings: Pick<PageSettings, "transportMode" | "bridgeBaseUrl">): string {
  const mode = resolveTransportMode(settings);
  return mode === "mock" ? "mock" : `${mode} ${resolveBridgeBaseUrl(settings.bridgeBaseUrl).replace(/\/+$/, "")}`;
}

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

function browserStorage(): Pick<Storage, "getItem" | "setItem" | "removeItem"> | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

const isEmptyRecord = (value: unknown) => isRecord(value) && Object.keys(value).length === 0;

export class AutomationModel {
  readonly store: StoreApi<AutomationViewState>;
  private readonly file: BridgeDocument;
  private readonly storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  /** The local-storage copy as of the last load: the bridge's default and the document shown without a file. */
  private local: AutomationDocument;
  private loadTicket = 0;
  private lastSave: Promise<void> = Promise.resolve();
  private shownText = "";
  /**
   * The time given to members the file leaves out (an entry's times, the built-ins' `updatedAt`):
   * one for the view, so that a document normalised twice is the same document, and an entry
   * without times is not taken for one the user changed.
   */
  private readonly moment = new Date().toISOString();
  /** The bridge the editor's file and changes belong to. */
  private scope: string;

  constructor(private readonly deps: AutomationModelDeps) {
    this.storage = deps.storage === undefined ? browserStorage() : deps.storage;
    this.local = this.localCopy();
    this.file = new BridgeDocument({ path: AUTOMATION_FILE, defaultValue: () => this.local, settings: deps.settings });
    this.file.open();
    this.store = createStore<AutomationViewState>(() => ({
      document: this.local,
      loaded: false,
      tab: "library",
      editing: null,
    }));
    this.file.subscribe(() => this.show());
    this.scope = bridgeScope(deps.settings());
    this.enterKeptChanges();
  }

  get document(): AutomationDocument {
    return this.store.getState().document;
  }

  /** The view is shown (again). */
  activate(): void {
    this.file.open();
  }

  /** The view was left: no read or change is applied from now on; writes under way still finish. */
  dispose(): void {
    this.loadTicket += 1;
    this.file.close();
  }

  private storageGet(key: string): string | null {
    try {
      return this.storage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  private storageSet(key: string, value: string | null): void {
    try {
      if (value === null) this.storage?.removeItem(key);
      else this.storage?.setItem(key, value);
    } catch {
      // A full or blocked storage leaves the bridge copy as the only one.
    }
  }

  /** The local-storage document normalised; the default when missing or unreadable. */
  localCopy(): AutomationDocument {
    const text = this.storageGet(AUTOMATION_STORAGE_KEY);
    if (text === null) return defaultAutomation(this.moment);
    try {
      return normalizeAutomation(JSON.parse(text), this.moment);
    } catch {
      return defaultAutomation(this.moment);
    }
  }

  /** The document a file (with changes) makes: an empty one stands for the local copy. */
  private documentOf(file: JsonObject): AutomationDocument {
    return normalizeAutomation(isEmptyRecord(file) ? this.local : file, this.moment);
  }

  /** Shows the file with the unsaved changes, and keeps it as the local copy. */
  private show(): void {
    const { value } = this.file.snapshot();
    const text = JSON.stringify(value);
    if (text === this.shownText) return;
    this.shownText = text;
    const document = this.documentOf(value);
    this.store.setState({ document });
    this.storageSet(AUTOMATION_STORAGE_KEY, JSON.stringify(document));
  }

  /**
   * Reads the bridge file (the newest load wins). Once it is read, the changes kept from an earlier
   * visit are saved, and a file without every built-in is written back normalised. When the
   * settings name another bridge now, the changes not yet saved stay with the one they were made for.
   */
  async load(): Promise<void> {
    const ticket = ++this.loadTicket;
    this.local = this.localCopy();
    this.storageSet(OLD_UNSYNCED_KEY, null);
    this.storageSet(OLD_UNSAVED_KEY, null);
    const scope = bridgeScope(this.deps.settings());
    if (scope !== this.scope) this.changeBridge(scope);
    const outcome = await this.file.read();
    if (ticket !== this.loadTicket || this.file.isClosed) return;
    if (outcome.status === "applied") {
      const unsaved = this.file.snapshot().edited;
      const complete = hasEveryBuiltin(outcome.file);
      if (!complete) this.file.edit((file) => this.documentOf(file) as unknown as JsonObject);
      if (unsaved || !complete) void this.save(unsaved);
    }
    this.store.setState({ loaded: true });
  }

  /**
   * The changes kept for the editor's bridge, as one pending change: in front of every change of
   * this visit, so that a change the user makes to the same entry replaces it, and saved with every
   * save until one that carried it has landed.
   */
  private enterKeptChanges(): void {
    const kept = this.keptChanges()[this.scope];
    if (!isRecord(kept) || !isRecord(kept.base) || !isRecord(kept.mine)) return;
    const base = normalizeAutomation(kept.base, this.moment);
    const mine = normalizeAutomation(kept.mine, this.moment);
    this.file.edit((file) => replayChanges(base, mine, this.documentOf(file)) as unknown as JsonObject);
  }

  /** The settings name another bridge: what is unsaved is kept for the bridge left, and the new one's kept changes come in. */
  private changeBridge(scope: string): void {
    if (this.file.snapshot().edited) this.keepUnsaved();
    this.file.discard();
    this.scope = scope;
    this.enterKeptChanges();
  }

  /** Every bridge's kept changes, by `bridgeScope`. */
  private keptChanges(): Record<string, UnsavedChanges> {
    try {
      const parsed = JSON.parse(this.storageGet(UNSAVED_CHANGES_KEY) ?? "null");
      return isRecord(parsed) ? (parsed as Record<string, UnsavedChanges>) : {};
    } catch {
      return {};
    }
  }

  /**
   * After each save: the changes the editor still holds are kept in local storage for the editor's
   * bridge, and forgotten once none is left unsaved.
   */
  private keepUnsaved(): void {
    const { file, value, edited } = this.file.snapshot();
    const kept = this.keptChanges();
    if (!edited) {
      this.forgetKept(kept);
      return;
    }
    // Without a read on this visit the page shows the local copy, which holds the changes kept
    // before: they stay measured from the file they were made on.
    const base = file ? this.documentOf(file) : (kept[this.scope]?.base ?? this.documentOf(this.local));
    kept[this.scope] = { base, mine: this.documentOf(value) };
    this.storageSet(UNSAVED_CHANGES_KEY, JSON.stringify(kept));
  }

  private forgetKept(kept: Record<string, UnsavedChanges> = this.keptChanges()): void {
    delete kept[this.scope];
    this.storageSet(UNSAVED_CHANGES_KEY, Object.keys(kept).length > 0 ? JSON.stringify(kept) : null);
  }

  /**
   * Applies a change to the current document, shows it and writes it: the change is laid over the
   * file as the save reads it again, so it must be a function of the document it is given.
   */
  update(change: (document: AutomationDocument) => AutomationDocument): AutomationDocument {
    const now = new Date().toISOString();
    this.file.edit((file) => normalizeAutomation({ ...change(this.documentOf(file)), updatedAt: now }, now) as unknown as JsonObject);
    void this.save(true);
    return this.document;
  }

  private save(logFailure: boolean): Promise<void> {
    const scope = this.scope;
    const saving = this.file.save().then((outcome) => {
      // Changes of a bridge the settings no longer name were kept for it when they changed.
      if (outcome.status === "left" || scope !== this.scope) return;
      // A view left meanwhile no longer follows its changes: what this save wrote is not kept.
      if (this.file.isClosed && (outcome.status === "written" || outcome.status === "unchanged")) this.forgetKept();
      else this.keepUnsaved();
      if (logFailure && (outcome.status === "failed" || outcome.status === "refused")) {
        this.deps.appendLog("warn", "自动化配置暂未写入桥接", outcome.error);
      }
    });
    this.lastSave = saving;
    return saving;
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
