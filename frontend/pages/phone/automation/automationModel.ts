// The page's copy of the automation document: loaded from local storage and the bridge file,
// changed only through `update`, written to both after every change. Bridge writes run one at a
// time; a change whose bridge write failed is written back at the next load.
import { createStore, type StoreApi } from "zustand/vanilla";
import { errorText } from "../../../data/notifications";
import {
  AUTOMATION_STORAGE_KEY,
  defaultAutomation,
  hasEveryBuiltin,
  normalizeAutomation,
  type AutomationDocument,
  type AutomationTemplate,
} from "./document";
import type { LogTone } from "./tasks";
import { isRecord } from "../../../data/records";

/** Local-storage entry holding the `updatedAt` of a local document that the bridge has not received. */
export const UNSYNCED_KEY = `${AUTOMATION_STORAGE_KEY}.unsynced`;

export type AutomationTab = "library" | "schedules" | "logs";

export interface AutomationViewState {
  document: AutomationDocument;
  loaded: boolean;
  tab: AutomationTab;
  editing: AutomationTemplate | null;
}

export interface AutomationFiles {
  /** The bridge file's document, or the default when the file is missing; fails when unreadable. */
  read(defaultDocument: AutomationDocument): Promise<unknown>;
  write(document: AutomationDocument): Promise<void>;
}

export interface AutomationModelDeps {
  files(): AutomationFiles;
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

export class AutomationModel {
  readonly store: StoreApi<AutomationViewState>;
  private loadGeneration = 0;
  private changes = 0;
  private writing: Promise<void> | null = null;
  private pendingWrite: { document: AutomationDocument; logFailure: boolean } | null = null;
  private lastWritten: string | null = null;
  private disposed = false;
  private readonly storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;

  constructor(private readonly deps: AutomationModelDeps) {
    this.storage = deps.storage === undefined ? browserStorage() : deps.storage;
    this.store = createStore<AutomationViewState>(() => ({
      document: this.localCopy(),
      loaded: false,
      tab: "library",
      editing: null,
    }));
  }

  get document(): AutomationDocument {
    return this.store.getState().document;
  }

  activate(): void {
    this.disposed = false;
  }

  dispose(): void {
    this.disposed = true;
    this.loadGeneration += 1;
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
    if (text === null) return defaultAutomation();
    try {
      return normalizeAutomation(JSON.parse(text));
    } catch {
      return defaultAutomation();
    }
  }

  async load(): Promise<void> {
    const generation = ++this.loadGeneration;
    const changesAtStart = this.changes;
    const local = this.localCopy();
    const unsynced = this.storageGet(UNSYNCED_KEY);
    const localPending = unsynced !== null && unsynced === local.updatedAt;
    let read: unknown = local;
    let readOk = true;
    try {
      read = await this.deps.files().read(local);
    } catch {
      read = local;
      readOk = false;
    }
    if (generation !== this.loadGeneration || this.disposed) return;
    try {
      // A change made while the file was read is newer than what was read.
      if (this.changes !== changesAtStart) return;
      const empty = read === null || read === undefined || (isRecord(read) && Object.keys(read).length === 0);
      const keepLocal = readOk && localPending;
      const document = keepLocal ? local : normalizeAutomation(empty ? local : read);
      this.store.setState({ document });
      this.storageSet(AUTOMATION_STORAGE_KEY, JSON.stringify(document));
      if (readOk && (keepLocal || !isRecord(read) || !hasEveryBuiltin(read))) this.queueWrite(document, false);
    } finally {
      this.store.setState({ loaded: true });
    }
  }

  /** Applies a change to the current document, shows it and writes it everywhere. */
  update(change: (document: AutomationDocument) => AutomationDocument): AutomationDocument {
    const changed = change(this.document);
    const now = new Date().toISOString();
    const document = normalizeAutomation({ ...changed, updatedAt: now }, now);
    this.changes += 1;
    this.store.setState({ document });
    this.storageSet(AUTOMATION_STORAGE_KEY, JSON.stringify(document));
    this.queueWrite(document, true);
    return document;
  }

  private queueWrite(document: AutomationDocument, logFailure: boolean): void {
    this.pendingWrite = { document, logFailure };
    if (!this.writing) this.writing = this.pump();
  }

  /** One bridge write at a time; when it ends, the latest document if it changed meanwhile. */
  private async pump(): Promise<void> {
    try {
      while (this.pendingWrite) {
        const { document, logFailure } = this.pendingWrite;
        this.pendingWrite = null;
        const text = JSON.stringify(document);
        if (text === this.lastWritten) continue;
        try {
          await this.deps.files().write(document);
          this.lastWritten = text;
          if (!this.pendingWrite) this.storageSet(UNSYNCED_KEY, null);
        } catch (error) {
          this.storageSet(UNSYNCED_KEY, document.updatedAt);
          if (logFailure && !this.disposed) this.deps.appendLog("warn", "自动化配置暂未写入桥接", errorText(error));
        }
      }
    } finally {
      this.writing = null;
    }
  }

  /** Resolves once every queued bridge write has been tried. */
  async settled(): Promise<void> {
    while (this.writing) await this.writing;
  }

  setTab(tab: AutomationTab): void {
    this.store.setState({ tab });
  }

  setEditing(editing: AutomationTemplate | null): void {
    this.store.setState({ editing });
  }
}
