// The page's copy of the automation document: the bridge file read and written through one
// BridgeDocument, with the local-storage copy as what the page shows when the file cannot be read.
// Every change is a function of the document, laid over the file as the save finds it, so what
// another component (or the bridge's scheduler) wrote meanwhile stays; a view that was left
// applies and writes nothing.
import { createStore, type StoreApi } from "zustand/vanilla";
import { BridgeDocument, type JsonObject } from "../../../data/bridgeDocument";
import type { PageSettings } from "../../../data/store";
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
 * Changes the bridge has not taken: the document as this page last had it from the file (`base`)
 * and with the changes (`mine`). The next load lays them over the file (`replayChanges`).
 */
export const UNSAVED_CHANGES_KEY = `${AUTOMATION_STORAGE_KEY}.unsaved`;

interface UnsavedChanges {
  base: unknown;
  mine: unknown;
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
    if (text === null) return defaultAutomation();
    try {
      return normalizeAutomation(JSON.parse(text));
    } catch {
      return defaultAutomation();
    }
  }

  /** The document a file (with changes) makes: an empty one stands for the local copy. */
  private documentOf(file: JsonObject): AutomationDocument {
    return normalizeAutomation(isEmptyRecord(file) ? this.local : file);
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

  /** Reads the bridge file (the newest load wins); a file without every built-in is written back normalised. */
  async load(): Promise<void> {
    const ticket = ++this.loadTicket;
    this.local = this.localCopy();
    this.storageSet(OLD_UNSYNCED_KEY, null);
    const outcome = await this.file.read();
    if (ticket !== this.loadTicket || this.file.isClosed) return;
    const unsaved = outcome.status === "applied" ? this.unsavedChanges() : null;
    if (unsaved) {
      // What an earlier view could not write is written now, over the file as the save finds it.
      const base = normalizeAutomation(unsaved.base);
      const mine = normalizeAutomation(unsaved.mine);
      this.file.edit((file) => replayChanges(base, mine, this.documentOf(file)) as unknown as JsonObject);
      void this.save(true);
    } else if (outcome.status === "applied" && !hasEveryBuiltin(outcome.file)) {
      this.file.edit((file) => this.documentOf(file) as unknown as JsonObject);
      void this.save(false);
    }
    this.store.setState({ loaded: true });
  }

  private unsavedChanges(): UnsavedChanges | null {
    try {
      const parsed = JSON.parse(this.storageGet(UNSAVED_CHANGES_KEY) ?? "null");
      return isRecord(parsed) && isRecord(parsed.base) && isRecord(parsed.mine) ? { base: parsed.base, mine: parsed.mine } : null;
    } catch {
      return null;
    }
  }

  /**
   * After each save: changes the bridge did not take are kept in local storage for the next load,
   * and forgotten once no change is left unsaved.
   */
  private keepUnsaved(): void {
    const { file, value, edited } = this.file.snapshot();
    if (!edited) {
      this.storageSet(UNSAVED_CHANGES_KEY, null);
      return;
    }
    // Without a read on this visit the page shows the local copy, which holds the changes kept
    // before: they stay measured from the file they were made on.
    const base = file ? this.documentOf(file) : (this.unsavedChanges()?.base ?? this.documentOf(this.local));
    const unsaved: UnsavedChanges = { base, mine: this.documentOf(value) };
    this.storageSet(UNSAVED_CHANGES_KEY, JSON.stringify(unsaved));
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
    const saving = this.file.save().then((outcome) => {
      if (outcome.status === "left") return;
      // A view left meanwhile no longer follows its changes: what this save wrote is not kept.
      if (this.file.isClosed && (outcome.status === "written" || outcome.status === "unchanged")) this.storageSet(UNSAVED_CHANGES_KEY, null);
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
