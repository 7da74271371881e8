// A JSON document of the package's files, read and written through the bridge by a page view.
//
// Usage (React):
//   const doc = useBridgeDocument({ path: "some/file.json", defaultValue: () => ({}), settings });
//   doc.value                                   // the file as read, with the unsaved changes laid over
//   doc.loaded, doc.error, doc.edited           // read on this visit; last read failure; changes not yet saved
//   doc.edit((file) => ({ ...file, enabled: true }));  // a change: a function of the file as it is found
//                                               // (it answers a function that withdraws the change while unsaved)
//   doc.edit((file) => withForm(file, touched), "form"); // replaces the earlier change of the slot "form"
//   const outcome = await doc.save();           // "written" | "unchanged" | "refused" | "failed" | "left"
//   void doc.read();                            // "刷新": the newest read wins
// Outside React: new BridgeDocument({ path, defaultValue, settings: () => ... }), subscribe(), open(), close().
// A document the bridge keeps behind its own calls (not /api/config/read and write) gives them as
// `access`; `path` then only names it, and documents of one path share one write lane.
// Several files saved as one: saveDocuments([a, b]) writes none of them when any of their re-reads fails;
// a change of b may read what the save makes of a through its second argument (one file kept from another),
// and may note there what it left out of the file (the outcome's `notes`).
// Every read and save belongs to the bridge the settings named when it was sent (`bridgeAddress`):
// what it finds is applied only while the settings still name that bridge, and files of different
// bridges have lanes of their own.
//
// The rules it keeps: a read answering after a newer read is dropped; a read that a write to the file
// may have overtaken is sent again once the file's writes have ended (so the newest read always
// answers, at the latest once a write that never settles has run past LANE_CALL_LIMIT_MS); a save reads the file again just before writing and lays exactly the changes pending when
// it began over what it finds, and refuses (a danger toast, nothing written) when that read fails, finds
// no JSON object, or one of its changes throws; saves of one file go one at a time, across every tab and
// window of the page where it has Web Locks (else within each tab), so each lays its changes on a read made
// after the last one's write settled, and writes never overtake each other; a change made while a save runs stays unsaved for the next; a closed view applies nothing
// and starts no write, while the writes it started still finish. A save waits at most LANE_CALL_LIMIT_MS
// for each of its calls (its read, then its write): a call that never answers fails that save. A write
// given up that way may still land, so the next save of the file waits for it to settle (again at most
// LANE_CALL_LIMIT_MS, else that save is refused) before it reads and writes.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { readStoredConfigFile, writeConfigFile } from "./bridgeApi";
import { withTimeLimit } from "./bridgeTransport";
import { errorText } from "./notifications";
import { Listeners } from "./listeners";
import { isRecord, sameJson } from "./records";
import { appStore, resolveBridgeBaseUrl, resolveTransportMode, type PageSettings } from "./store";

export type JsonObject = Record<string, any>;

/**
 * A user's change: the document it makes of the file as found (the argument is the change's own copy).
 * In a save of several files, `group` tells what this save makes of the other files of it.
 */
export type DocumentChange = (file: JsonObject, group: DocumentGroup) => JsonObject;

export interface DocumentGroup {
  /** The files before this one with their changes, the later ones as found; null outside a save of that file. */
  fileOf(path: string): JsonObject | null;
  /**
   * What a change left out of the file (say, a member another writer changed meanwhile): a save
   * gives the notes of its changes in its outcome; shown values note nothing.
   */
  note?(note: unknown): void;
}

const NO_GROUP: DocumentGroup = { fileOf: () => null, note: () => undefined };

/**
 * The bridge the settings name: the preview, or the live bridge at the configured address ("" is
 * the launcher's own). Every read and save belongs to the bridge it was sent to.
 */
export function bridgeAddress(settings: Pick<PageSettings, "transportMode" | "bridgeBaseUrl">): string {
  const mode = resolveTransportMode(settings);
  return mode === "mock" ? "mock" : `${mode} ${resolveBridgeBaseUrl(settings.bridgeBaseUrl).replace(/\/+$/, "")}`;
}

/** How the document is read and written; by default the bridge's configuration read and write of `path`. */
export interface DocumentAccess {
  /** The content; anything but a JSON object fails the read. */
  read(settings: PageSettings, defaultValue: JsonObject): Promise<unknown>;
  /** `found` is the content the save read just before. */
  write(settings: PageSettings, document: JsonObject, found: JsonObject): Promise<unknown>;
}

export function configFileAccess(path: string): DocumentAccess {
  return {
    read: async (settings, defaultValue) => (await readStoredConfigFile(settings, path, defaultValue)).data,
    write: (settings, document) => writeConfigFile(settings, path, document),
  };
}

/** How long a save waits for each of its calls (the read, the write) while it holds the file's lane. */
export const LANE_CALL_LIMIT_MS = 60_000;

export interface BridgeDocumentOptions {
  path: string;
  access?: DocumentAccess;
  /** What the bridge answers for a missing file, and what `value` starts from before a read. */
  defaultValue?: () => JsonObject;
  settings: () => PageSettings;
  /** The view never alters the value it is shown: the value may be the file (or the default) itself, uncopied. */
  readOnly?: boolean;
  /**
   * The default holds what the view may not have written yet (a local copy with its changes): a
   * save whose read answered the default it sent, which says nothing of the file, writes its changes
   * even where they leave that default as it was.
   */
  defaultMayHoldChanges?: boolean;
}

export interface DocumentState {
  /** The file as this view last read or wrote it; null until a read on this visit succeeded. */
  file: JsonObject | null;
  /** The file (its default before a read) with the unsaved changes laid over it. */
  value: JsonObject;
  loaded: boolean;
  reading: boolean;
  saving: boolean;
  /** The last read's failure, cleared by a good read. */
  error: string | null;
  /** Changes were made that no save has written yet. */
  edited: boolean;
}

export type ReadOutcome = { status: "applied"; file: JsonObject } | { status: "dropped" } | { status: "failed"; error: string };

export type SaveOutcome =
  | { status: "written"; file: JsonObject; notes?: unknown[] }
  | { status: "unchanged"; notes?: unknown[] }
  | { status: "refused"; error: string }
  | { status: "failed"; error: string }
  | { status: "left" };

export interface SaveGroupOutcome {
  /** "written" when any file was written; "refused" and "left" wrote nothing; "failed" when a write failed. */
  status: SaveOutcome["status"];
  /** Per document, in the order given. */
  outcomes: SaveOutcome[];
  error?: string;
}

/** The notification of a save that found nothing to write. */
export const nothingChangedToast = Object.freeze({
  tone: "ok" as const,
  title: "没有需要保存的修改",
  detail: "配置与文件中的一致，未写入任何文件。",
});

const copyOf = <T>(value: T): T => JSON.parse(JSON.stringify(value));

// ---------------------------------------------------------------------------------------------
// One lane per file of a bridge: its writes (with the read before each) go one at a time, for every view.

interface FileLane {
  tail: Promise<void>;
  /** Moves at the start and at the end of every write: a read that saw it move may hold either. */
  generation: number;
  /** Writes sent and not yet settled (a write given up by its save still counts until it settles). */
  writing: number;
  /** Settles when the last write sent has settled, whatever its outcome. */
  lastWrite: Promise<void>;
}

const lanes = new Map<string, FileLane>();

function laneOf(address: string, path: string): FileLane {
  const name = `${address}\u0000${path}`;
  let lane = lanes.get(name);
  if (!lane) {
    lane = { tail: Promise.resolve(), generation: 0, writing: 0, lastWrite: Promise.resolve() };
    lanes.set(name, lane);
  }
  return lane;
}

/**
 * Runs `work` once every earlier holder of these files' lanes is done, in this tab and in every other
 * tab or window of the page; later ones wait for it.
 */
async function inLanes<T>(address: string, paths: readonly string[], work: () => Promise<T>): Promise<T> {
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  const files = [...new Set(paths)];
  const before = files.map((path) => {
    const lane = laneOf(address, path);
    const previous = lane.tail;
    lane.tail = held;
    return previous;
  });
  await Promise.all(before);
  try {
    return await acrossTabs(address, files, work);
  } finally {
    release();
  }
}

/** The part of the Web Locks API the lanes use. */
interface PageLocks {
  request<T>(name: string, callback: () => Promise<T>): Promise<T>;
}

/**
 * The locks every tab and window of the page's origin share. Absent where the engine lacks them or
 * the page is no secure context (and in jsdom): there saves are ordered within each tab only.
 */
function pageLocks(): PageLocks | null {
  const locks = typeof navigator === "undefined" ? undefined : (navigator as { locks?: PageLocks }).locks;
  return locks && typeof locks.request === "function" ? locks : null;
}

/** The name of a bridge file's lock, shared by every tab. */
export const fileLockName = (address: string, path: string) => `vantorix.bridge-file ${address}\u0000${path}`;

/**
 * Runs `work` holding the files' locks of the page, taken in one order by every tab so that two saves
 * of overlapping files never wait for each other. The answer comes when `work` ends; the locks are
 * kept until the writes it sent have settled (at most LANE_CALL_LIMIT_MS longer), so a write given up
 * on is not overtaken by another tab's save either.
 */
function acrossTabs<T>(address: string, files: readonly string[], work: () => Promise<T>): Promise<T> {
  const locks = pageLocks();
  if (!locks) return work();
  const names = [...files].sort().map((path) => fileLockName(address, path));
  return new Promise<T>((resolve, reject) => {
    const holding = async (index: number): Promise<void> => {
      if (index < names.length) return locks.request(names[index], () => holding(index + 1));
      try {
        resolve(await work());
      } catch (failure) {
        reject(failure);
      }
      await Promise.allSettled(
        files.map((path) => withTimeLimit(writesEnded(laneOf(address, path)), `${path} write`, LANE_CALL_LIMIT_MS)),
      );
    };
    holding(0).catch(reject);
  });
}

/**
 * One write within the lane's limit. A write that outlives the limit fails its save, but the lane
 * counts it as running until it settles: reads wait for it and the next write does not overtake it.
 */
async function writeInLane(settings: PageSettings, document: BridgeDocument, content: JsonObject, found: JsonObject): Promise<void> {
  const lane = laneOf(bridgeAddress(settings), document.path);
  lane.generation += 1;
  lane.writing += 1;
  const write = Promise.resolve().then(() => document.access.write(settings, content, found));
  const ended = () => {
    lane.generation += 1;
    lane.writing -= 1;
  };
  lane.lastWrite = write.then(ended, ended);
  await withTimeLimit(write, `${document.path} write`, LANE_CALL_LIMIT_MS);
}

/** Waits until every write sent to the file has settled. */
async function writesEnded(lane: FileLane): Promise<void> {
  while (lane.writing > 0) await lane.lastWrite;
}

/** A read failure as shown: the error text, after the path when the text does not name it. */
function readFailureText(path: string, failure: unknown): string {
  const text = errorText(failure);
  return text.includes(path) ? text : `${path}：${text}`;
}

/** The file's content; anything but a JSON object (null included) is no document of a page. */
async function fetchObject(
  settings: PageSettings,
  document: BridgeDocument,
  limitMs?: number,
  defaultValue: JsonObject = document.fileDefault,
): Promise<JsonObject> {
  const reading = document.access.read(settings, defaultValue);
  const content = limitMs === undefined ? await reading : await withTimeLimit(reading, `${document.path} read`, limitMs);
  if (!isRecord(content)) throw new Error(`配置文件不是 JSON 对象：${document.path}`);
  return content;
}

// ---------------------------------------------------------------------------------------------

interface PendingChange {
  change: DocumentChange;
  slot?: string;
  /** The change never alters the document it is given: it is given the document as it stands, uncopied. */
  pure?: boolean;
  /** An earlier save wrote it: a later save that began while that one ran leaves it out. */
  written?: boolean;
}

/** What a save began with: the view and the bridge it belongs to, and exactly the changes pending then. */
interface SaveTicket {
  view: number;
  address: string;
  changes: readonly PendingChange[];
}

export class BridgeDocument {
  readonly path: string;
  /** @internal */
  readonly access: DocumentAccess;
  private readonly defaultValue: () => JsonObject;
  private readonly settings: () => PageSettings;
  private readonly readOnly: boolean;
  /** @internal */
  readonly defaultMayHoldChanges: boolean;
  private file: JsonObject | null = null;
  /** The bridge `file` was read from: under another bridge's settings the view has no file yet. */
  private fileAddress = "";
  private pending: PendingChange[] = [];
  private readTicket = 0;
  private saves = 0;
  private reading = false;
  private error: string | null = null;
  /** Moves when the view opens or closes: work started under another view applies nothing. */
  private view = 0;
  private closed = false;
  private readonly listeners = new Listeners();
  private state: DocumentState;
  /** Moves whenever the pending changes do: `value` is made again only when they or the file changed. */
  private pendingVersion = 0;
  private made: { base: JsonObject; version: number; value: JsonObject } | null = null;

  constructor(options: BridgeDocumentOptions) {
    this.path = options.path;
    this.access = options.access ?? configFileAccess(options.path);
    this.defaultValue = options.defaultValue ?? (() => ({}));
    this.settings = options.settings;
    this.readOnly = options.readOnly ?? false;
    this.defaultMayHoldChanges = options.defaultMayHoldChanges ?? false;
    this.state = this.build();
  }

  subscribe = this.listeners.subscribe;

  snapshot = (): DocumentState => this.state;

  /** A view shows the document (again). */
  open(): void {
    this.view += 1;
    this.closed = false;
    this.changed();
  }

  /** The view was left: no result is applied from now on and no save starts. */
  close(): void {
    this.view += 1;
    this.closed = true;
  }

  get isClosed(): boolean {
    return this.closed;
  }

  /** Reads the file; a read is dropped only for a newer read (or save) of this view, or a closed view. */
  read = async (): Promise<ReadOutcome> => {
    if (this.closed) return { status: "dropped" };
    const ticket = ++this.readTicket;
    const view = this.view;
    const settings = this.settings();
    // No document: nothing is read or written, at no bridge.
  const address = settings ? bridgeAddress(settings) : "";
    const lane = laneOf(address, this.path);
    // An answer of a bridge the settings no longer name is dropped: the read of the new one follows.
    const newest = () => ticket === this.readTicket && view === this.view && address === this.address;
    this.reading = true;
    this.changed();
    // Set once a wait for the file's writes ran out: the next answer is applied whatever ran meanwhile.
    let waitedOut = false;
    for (;;) {
      const generation = lane.generation;
      let file: JsonObject;
      try {
        file = await fetchObject(settings, this);
      } catch (failure) {
        if (!newest()) return { status: "dropped" };
        const error = errorText(failure);
        this.reading = false;
        this.error = error;
        this.changed();
        return { status: "failed", error };
      }
      if (!newest()) return { status: "dropped" };
      // No write ran while this read was out: the answer is the file as it is.
      if ((generation === lane.generation && lane.writing === 0) || waitedOut) {
        this.reading = false;
        this.file = file;
        this.fileAddress = address;
        this.error = null;
        this.changed();
        return { status: "applied", file };
      }
      // A write ran meanwhile and the answer may be the file from before it: read again once the
      // file's writes have ended, or once the lane's limit ran out (a write that never settles keeps
      // no view unread: it shows the file as it is found then).
      try {
        await withTimeLimit(writesEnded(lane), `${this.path} write`, LANE_CALL_LIMIT_MS);
      } catch {
        waitedOut = true;
      }
      if (!newest()) return { status: "dropped" };
    }
  };

  /**
   * Records a change; it is laid over the file as found at the next save. A change given a `slot`
   * (a form, say, whose change carries all its fields) takes the place of the earlier one of that slot.
   * The answer withdraws the change while it is unsaved. A change that never alters the document it
   * is given (it builds its own) says so with `pure`, and is spared a copy of the whole document.
   */
  edit = (change: DocumentChange, slot?: string, { pure = false }: { pure?: boolean } = {}): (() => void) => {
    if (this.closed) return () => undefined;
    if (slot !== undefined) this.pending = this.pending.filter((entry) => entry.slot !== slot);
    const entry: PendingChange = { change, slot, pure };
    this.pending.push(entry);
    this.pendingVersion += 1;
    this.changed();
    return () => {
      if (!this.pending.includes(entry)) return;
      this.pending = this.pending.filter((pending) => pending !== entry);
      this.pendingVersion += 1;
      this.changed();
    };
  };

  /** Drops every change not yet saved. */
  discard = (): void => {
    if (this.closed) return;
    this.pending = [];
    this.pendingVersion += 1;
    this.changed();
  };

  /** Saves the changes; `stamp` (say, a time of saving) is laid over a document that has changed. */
  save = async (stamp?: DocumentChange): Promise<SaveOutcome> => (await saveDocuments([this], stamp ? [stamp] : [])).outcomes[0];

  /** @internal The save's changes (those pending when it began) laid over `file`; a change may throw. */
  changesOver(file: JsonObject, ticket: SaveTicket, group: DocumentGroup): JsonObject {
    // A change that was written by an earlier save is left out. Each change that may alter what it
    // is given gets a copy of its own; the file itself is never handed to one.
    return ticket.changes
      .filter((entry) => !entry.written)
      .reduce((document, entry) => entry.change(entry.pure ? document : copyOf(document), group), file);
  }

  /** @internal */
  beginSave(): SaveTicket | null {
    if (this.closed) return null;
    this.saves += 1;
    this.changed();
    return { view: this.view, address: this.address, changes: [...this.pending] };
  }

  /** @internal The file is now `file`, with the save's changes in it. */
  endSave(ticket: SaveTicket, file: JsonObject | null): void {
    this.saves -= 1;
    // A save to a bridge the settings no longer name touches neither this view's file nor its reads.
    if (ticket.view === this.view && ticket.address === this.address && file) {
      this.file = file;
      this.fileAddress = ticket.address;
      this.error = null;
      for (const entry of ticket.changes) entry.written = true;
      const carried = new Set(ticket.changes);
      this.pending = this.pending.filter((entry) => !carried.has(entry));
      this.pendingVersion += 1;
      // A read sent before this save may still answer: it is older than what was just found.
      this.readTicket += 1;
      this.reading = false;
    }
    this.changed();
  }

  /** @internal */
  get settingsNow(): PageSettings {
    return this.settings();
  }

  /** The bridge the settings name now (`bridgeAddress`). */
  get address(): string {
    return bridgeAddress(this.settings());
  }

  /** @internal */
  get fileDefault(): JsonObject {
    return this.defaultValue();
  }

  private build(): DocumentState {
    const file = this.file && this.fileAddress === this.address ? this.file : null;
    // Without a file the value starts from the default, which is made again only when it is another object.
    const base = file ?? this.defaultValue();
    const made = this.made;
    const value = made && made.base === base && made.version === this.pendingVersion ? made.value : this.valueOver(base);
    this.made = { base, version: this.pendingVersion, value };
    return {
      file,
      value,
      loaded: file !== null,
      reading: this.reading,
      saving: this.saves > 0,
      error: this.error,
      edited: this.pending.length > 0,
    };
  }

  /** The file (its default while there is none) with the pending changes laid over it. */
  private valueOver(base: JsonObject): JsonObject {
    // A change that throws over its copy is left out of what is shown; a save refuses it.
    const value = this.pending.reduce((document, entry) => {
      try {
        return entry.change(entry.pure ? document : copyOf(document), NO_GROUP);
      } catch {
        return document;
      }
    }, base);
    // What is shown is never the file itself, unless the view never alters it.
    return value === base && !this.readOnly ? copyOf(base) : value;
  }

  private changed(): void {
    if (this.closed) return;
    this.state = this.build();
    this.listeners.notify();
  }
}

/**
 * Saves several documents as one: each file is read again, inside its write lane, and only when all
 * of them were read as JSON objects are the changed ones written (in parallel). A file whose changes
 * leave it as found is not written.
 */
export interface SaveOptions {
  /** False when the caller tells a refused save in its own words (or not at all); the outcome still says it. */
  toastRefusal?: boolean;
}

export async function saveDocuments(
  documents: readonly BridgeDocument[],
  stamps: readonly (DocumentChange | undefined)[] = [],
  { toastRefusal = true }: SaveOptions = {},
): Promise<SaveGroupOutcome> {
  const tickets = documents.map((document) => document.beginSave());
  if (tickets.some((ticket) => ticket === null)) {
    documents.forEach((document, index) => tickets[index] && document.endSave(tickets[index]!, null));
    return { status: "left", outcomes: documents.map(() => ({ status: "left" })) };
  }
  const held = tickets as SaveTicket[];
  const settings = documents[0]?.settingsNow;
  // No document: nothing is read or written, at no bridge.
  const address = settings ? bridgeAddress(settings) : "";
  const refuse = (path: string, failure: unknown): SaveGroupOutcome => {
    const error = readFailureText(path, failure);
    if (toastRefusal) appStore.getState().pushToast({ tone: "danger", title: "保存失败", detail: `没有写入任何文件：${error}` });
    documents.forEach((document, index) => document.endSave(held[index], null));
    return { status: "refused", outcomes: documents.map(() => ({ status: "refused", error })), error };
  };
  return inLanes(
    address,
    documents.map((document) => document.path),
    async () => {
      // A write an earlier save gave up on may still land: nothing of this save goes out before it.
      const earlier = await Promise.allSettled(
        documents.map((document) =>
          withTimeLimit(writesEnded(laneOf(address, document.path)), `${document.path} write`, LANE_CALL_LIMIT_MS),
        ),
      );
      const unsettled = earlier.findIndex((result) => result.status === "rejected");
      if (unsettled >= 0) return refuse(documents[unsettled].path, (earlier[unsettled] as PromiseRejectedResult).reason);
      const defaults = documents.map((document) => document.fileDefault);
      // A default that may hold changes (a local copy, large) is not sent again: the read is given an
      // empty one, and an empty record answered stands for that default, laid over as it is.
      const found = await Promise.allSettled(
        documents.map((document, index) =>
          fetchObject(settings, document, LANE_CALL_LIMIT_MS, document.defaultMayHoldChanges ? {} : defaults[index]),
        ),
      );
      const refusal = found.findIndex((result) => result.status === "rejected");
      if (refusal >= 0) return refuse(documents[refusal].path, (found[refusal] as PromiseRejectedResult).reason);
      const files = found.map((result, index) => {
        const file = (result as PromiseFulfilledResult<JsonObject>).value;
        return documents[index].defaultMayHoldChanges && Object.keys(file).length === 0 ? defaults[index] : file;
      });
      // A read that answered the default (a missing or empty file, told by the empty record the read was
      // given) says nothing of the file: where that default may hold changes, they are written even where
      // they leave it as it was. A file that holds what the default holds is a file like any other.
      const echoed = documents.map((document, index) => document.defaultMayHoldChanges && files[index] === defaults[index]);
      const making = new Map(documents.map((document, index) => [document.path, files[index]]));
      const notes: unknown[][] = documents.map(() => []);
      let noting: unknown[] = [];
      const group: DocumentGroup = {
        fileOf: (path) => (making.has(path) ? copyOf(making.get(path)!) : null),
        note: (note) => noting.push(note),
      };
      const built: (JsonObject | null)[] = [];
      for (const [index, document] of documents.entries()) {
        noting = notes[index];
        try {
          const changed = document.changesOver(files[index], held[index], group);
          const stamp = stamps[index];
          const carries = held[index].changes.some((entry) => !entry.written);
          const same = !(echoed[index] && carries) && sameJson(changed, files[index]);
          const made = same ? null : stamp ? stamp(copyOf(changed), group) : changed;
          if (made) making.set(document.path, made);
          built.push(made);
        } catch (failure) {
          return refuse(document.path, failure);
        }
      }
      const writes = await Promise.allSettled(
        documents.map((document, index) => (built[index] ? writeInLane(settings, document, built[index]!, files[index]) : Promise.resolve())),
      );
      const outcomes: SaveOutcome[] = documents.map((document, index) => {
        const write = writes[index];
        if (write.status === "rejected") {
          document.endSave(held[index], null);
          return { status: "failed", error: errorText(write.reason) };
        }
        document.endSave(held[index], built[index] ?? files[index]);
        const noted = notes[index].length > 0 ? { notes: notes[index] } : {};
        return built[index] ? { status: "written", file: built[index]!, ...noted } : { status: "unchanged", ...noted };
      });
      const failed = outcomes.find((outcome): outcome is { status: "failed"; error: string } => outcome.status === "failed");
      if (failed) return { status: "failed", outcomes, error: failed.error };
      return { status: outcomes.some((outcome) => outcome.status === "written") ? "written" : "unchanged", outcomes };
    },
  );
}

// ---------------------------------------------------------------------------------------------
// The React view of a document.

export interface BridgeDocumentView extends DocumentState {
  document: BridgeDocument;
  read: BridgeDocument["read"];
  edit: BridgeDocument["edit"];
  discard: BridgeDocument["discard"];
  save: BridgeDocument["save"];
}

export interface UseBridgeDocumentOptions {
  path: string;
  access?: DocumentAccess;
  defaultValue?: () => JsonObject;
  settings: PageSettings;
  /** Read when the view opens and whenever `settings` change (the default). */
  readOnOpen?: boolean;
}

/** One document for the life of the component: read when shown, closed when left. */
export function useBridgeDocument(options: UseBridgeDocumentOptions): BridgeDocumentView {
  const settingsRef = useRef(options.settings);
  settingsRef.current = options.settings;
  const [document] = useState(
    () => new BridgeDocument({
        path: options.path,
        access: options.access,
        defaultValue: options.defaultValue,
        settings: () => settingsRef.current,
      }),
  );
  useEffect(() => {
    document.open();
    return () => document.close();
  }, [document]);
  const readOnOpen = options.readOnOpen ?? true;
  useEffect(() => {
    if (readOnOpen) void document.read();
  }, [document, readOnOpen, options.settings]);
  const state = useSyncExternalStore(document.subscribe, document.snapshot);
  return { ...state, document, read: document.read, edit: document.edit, discard: document.discard, save: document.save };
}
