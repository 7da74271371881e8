// The phone-automation document: task templates, schedules, the queue of run requests and the
// per-device log. It is cleaned on every read and write, kept in local storage and in a bridge
// configuration file that the bridge's scheduler reads.
import { isRecord } from "../../../data/records";

export const AUTOMATION_SCHEMA = "vantorix.launcher.phone-automation.v1";
export const AUTOMATION_STORAGE_KEY = "vantorix.phone-automation.v1";
export const AUTOMATION_FILE = "data/.vantorix/launcher/phone-automation.json";
export const SCREENSHOT_FOLDER = "data/.vantorix/automation/screenshots/";

export const QUEUE_LIMIT = 80;
export const LOG_LIMIT = 200;
export const SCHEDULE_LIMIT = 60;

export type PackId = "xianyu" | "generic";
export type AutomationMode = "safe" | "dry-run";
export type RiskLevel = "low" | "medium" | "high";
export type EntryStatus = "pending" | "running" | "queued" | "success" | "failed" | "skipped";
export type ChipTone = "ok" | "warn" | "danger" | "neutral";

export interface TemplateVariable {
  key: string;
  label: string;
  value: string;
}

export interface AutomationTemplate {
  id: string;
  packId: PackId;
  title: string;
  description: string;
  appName: string;
  mode: AutomationMode;
  riskLevel: RiskLevel;
  enabled: boolean;
  requiresManualConfirmation: boolean;
  tags: string[];
  variables: TemplateVariable[];
  prompt: string;
  updatedAt: string;
}

export interface AutomationSchedule {
  id: string;
  label: string;
  templateId: string;
  deviceIds: string[];
  cadence: string;
  timeWindow: string;
  mode: AutomationMode;
  enabled: boolean;
  allowUnattended: boolean;
  createdAt: string;
  updatedAt: string;
  nextRunHint: string;
}

export interface AutomationQueueEntry {
  id: string;
  scheduleId?: string;
  templateId: string;
  deviceIds: string[];
  status: EntryStatus;
  createdAt: string;
  updatedAt: string;
  mode: AutomationMode;
  result?: string;
}

export interface AutomationLogEntry {
  id: string;
  queueId: string;
  scheduleId?: string;
  templateId: string;
  templateTitle: string;
  deviceId: string;
  deviceName: string;
  status: EntryStatus;
  mode: AutomationMode;
  queuedAt: string;
  startedAt?: string;
  finishedAt?: string;
  result?: string;
  failureReason?: string;
  screenshotPath?: string;
}

export interface AutomationDocument {
  schema: typeof AUTOMATION_SCHEMA;
  updatedAt: string;
  templates: AutomationTemplate[];
  schedules: AutomationSchedule[];
  queue: AutomationQueueEntry[];
  logs: AutomationLogEntry[];
}

// ---------------------------------------------------------------------------------------------
// Words and tones

/** The word a chip shows and its tone. */
export interface ToneWord {
  word: string;
  tone: ChipTone;
}

/**
 * The entry of `table` for a text, trimmed and (unless `read` says otherwise) taken case-blind;
 * `fallback` for any other value.
 */
export function toneWordOf<K extends string>(
  table: Record<K, ToneWord>,
  value: unknown,
  fallback: ToneWord,
  read: (value: unknown) => string = lowerText,
): ToneWord {
  const key = read(value);
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key as K] : fallback;
}

const ENTRY_STATUS: Record<EntryStatus, ToneWord> = {
  pending: { word: "待执行", tone: "neutral" },
  running: { word: "执行中", tone: "neutral" },
  queued: { word: "已入队", tone: "neutral" },
  success: { word: "成功", tone: "ok" },
  failed: { word: "失败", tone: "danger" },
  skipped: { word: "已跳过", tone: "warn" },
};

/** Word and chip tone of a queue or log status; any other value reads "未知". */
export function entryStatusView(status: unknown): ToneWord {
  return toneWordOf(ENTRY_STATUS, status, { word: "未知", tone: "neutral" });
}

const RISK: Record<RiskLevel, ToneWord> = {
  low: { word: "低风险", tone: "ok" },
  medium: { word: "需确认", tone: "warn" },
  high: { word: "高风险", tone: "danger" },
};

export const RISK_LEVELS: readonly RiskLevel[] = ["low", "medium", "high"];

/** Risk levels are the three words exactly as written; "HIGH" is an unknown risk. */
export function riskView(level: unknown): ToneWord {
  return toneWordOf(RISK, level, { word: "未知风险", tone: "neutral" }, readText);
}

// ---------------------------------------------------------------------------------------------
// Reading values

/** A text trimmed; anything that is not a text is empty. */
export function readText(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

/** Status words (and only they) are compared in lower case. */
export function lowerText(value: unknown): string {
  return readText(value).toLowerCase();
}

function rawText(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function textList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.map(readText).filter(Boolean);
}

function orDefault(value: unknown, fallback: string): string {
  return readText(value) || fallback;
}

/** Only "safe" itself runs for real: "SAFE" or any other value is a dry run. */
function readMode(value: unknown): AutomationMode {
  return readText(value) === "safe" ? "safe" : "dry-run";
}

function readStatus(value: unknown): EntryStatus {
  const key = lowerText(value);
  return Object.prototype.hasOwnProperty.call(ENTRY_STATUS, key) ? (key as EntryStatus) : "pending";
}

/** Sets the member only when the text is not blank, so that blank optional members stay absent. */
function putOptional<T extends object>(target: T, key: keyof T & string, value: unknown): void {
  const text = readText(value);
  if (text) (target as Record<string, unknown>)[key] = text;
}

// ---------------------------------------------------------------------------------------------
// Normalisation

/**
 * Each entry's normalised form by the object it was read from, with the time given to the members it
 * left out: the entries of a file or a document are never changed in place (a change builds new ones),
 * so a document normalised again normalises only the entries that are new. A normalised entry is its
 * own normalised form, whatever the time. Whether the template an entry names is known is judged anew.
 */
const normalisedOf = new WeakMap<object, { now: string; entry: object | null }>();

/**
 * The normalised entries of the entries read last, by their time and JSON text: a file read anew
 * holds new objects for the same entries, which keep the normalised objects they had (so what is
 * shown of them is not compared or rendered again). The least recently read go beyond TEXT_LIMIT.
 */
const normalisedByText = new Map<string, object | null>();
const TEXT_LIMIT = 8192;

function normalisedEntry<T extends object>(value: Record<string, unknown>, now: string, make: () => T | null): T | null {
  const known = normalisedOf.get(value);
  if (known && (known.now === now || known.entry === value)) return known.entry as T | null;
  const text = `${now}\u0000${JSON.stringify(value)}`;
  let entry = normalisedByText.get(text) as T | null | undefined;
  if (entry === undefined) entry = make();
  else normalisedByText.delete(text);
  normalisedByText.set(text, entry);
  if (normalisedByText.size > TEXT_LIMIT) normalisedByText.delete(normalisedByText.keys().next().value!);
  normalisedOf.set(value, { now, entry });
  if (entry) normalisedOf.set(entry, { now, entry });
  return entry;
}

export function normalizeTemplate(value: unknown, now: string): AutomationTemplate | null {
  if (!isRecord(value)) return null;
  return normalisedEntry(value, now, () => templateOf(value, now));
}

function templateOf(value: Record<string, unknown>, now: string): AutomationTemplate | null {
  const id = readText(value.id);
  if (!id) return null;
  const requiresManualConfirmation = Boolean(value.requiresManualConfirmation);
  const risk = readText(value.riskLevel);
  const variables = Array.isArray(value.variables)
    ? value.variables
        .filter(isRecord)
        .map((entry) => ({ key: readText(entry.key), label: rawText(entry.label), value: rawText(entry.value) }))
        .filter((entry) => entry.key !== "")
    : [];
  return {
    id,
    packId: readText(value.packId) === "generic" ? "generic" : "xianyu",
    title: orDefault(value.title, id),
    description: readText(value.description),
    appName: orDefault(value.appName, "任意应用"),
    mode: readMode(value.mode),
    riskLevel: RISK_LEVELS.includes(risk as RiskLevel) ? (risk as RiskLevel) : requiresManualConfirmation ? "medium" : "low",
    enabled: value.enabled !== false,
    requiresManualConfirmation,
    tags: textList(value.tags),
    variables,
    prompt: rawText(value.prompt).trim(),
    updatedAt: orDefault(value.updatedAt, now),
  };
}

/**
 * When an entry the file holds without the time it was made was made, as every read of that file
 * tells it: its own `updatedAt`, else the file's. The time of reading would make each read of the same
 * file hold another entry, and a change the user made to it would be taken for one of an entry made
 * anew under its id.
 */
function bornOf(value: Record<string, unknown>, member: string, fileTime: string): string {
  return orDefault(value[member], orDefault(value.updatedAt, fileTime));
}

/** An entry of a list whose entries name a template: none when that template is unknown. */
function entryNaming<T extends { templateId: string }>(
  value: unknown,
  templateIds: ReadonlySet<string>,
  now: string,
  fileTime: string,
  make: (value: Record<string, unknown>, now: string, fileTime: string) => T | null,
): T | null {
  if (!isRecord(value)) return null;
  const entry = normalisedEntry(value, `${now}\u0000${fileTime}`, () => make(value, now, fileTime));
  return entry && templateIds.has(entry.templateId) ? entry : null;
}

function scheduleOf(value: Record<string, unknown>, now: string, fileTime: string): AutomationSchedule | null {
  const id = readText(value.id);
  const templateId = readText(value.templateId);
  if (!id || !templateId) return null;
  return {
    id,
    label: orDefault(value.label, "未命名计划"),
    templateId,
    deviceIds: textList(value.deviceIds),
    cadence: orDefault(value.cadence, "手动"),
    timeWindow: orDefault(value.timeWindow, "不限"),
    mode: readMode(value.mode),
    enabled: value.enabled !== false,
    allowUnattended: Boolean(value.allowUnattended),
    createdAt: bornOf(value, "createdAt", fileTime),
    updatedAt: orDefault(value.updatedAt, now),
    nextRunHint: orDefault(value.nextRunHint, "等待下一次触发"),
  };
}

function queueEntryOf(value: Record<string, unknown>, now: string, fileTime: string): AutomationQueueEntry | null {
  const id = readText(value.id);
  const templateId = readText(value.templateId);
  if (!id || !templateId) return null;
  // Rebuilt in the document's key order, optional members only when they hold text.
  const ordered: Record<string, unknown> = { id };
  putOptional(ordered, "scheduleId", value.scheduleId);
  Object.assign(ordered, {
    templateId,
    deviceIds: textList(value.deviceIds),
    status: readStatus(value.status),
    createdAt: bornOf(value, "createdAt", fileTime),
    updatedAt: orDefault(value.updatedAt, now),
    mode: readMode(value.mode),
  });
  putOptional(ordered, "result", value.result);
  return ordered as unknown as AutomationQueueEntry;
}

function logEntryOf(value: Record<string, unknown>, _now: string, fileTime: string): AutomationLogEntry | null {
  const id = readText(value.id);
  const templateId = readText(value.templateId);
  if (!id || !templateId) return null;
  const ordered: Record<string, unknown> = { id, queueId: orDefault(value.queueId, "manual") };
  putOptional(ordered, "scheduleId", value.scheduleId);
  Object.assign(ordered, {
    templateId,
    templateTitle: orDefault(value.templateTitle, templateId),
    deviceId: orDefault(value.deviceId, "unknown"),
    deviceName: orDefault(value.deviceName, "未命名设备"),
    status: readStatus(value.status),
    mode: readMode(value.mode),
    queuedAt: bornOf(value, "queuedAt", fileTime),
  });
  for (const key of ["startedAt", "finishedAt", "result", "failureReason", "screenshotPath"] as const) {
    putOptional(ordered, key, value[key]);
  }
  return ordered as unknown as AutomationLogEntry;
}

/** Built-ins first (possibly as stored edits, in place), then the user's own templates in stored order. */
/**
 * The built-ins, each in the place of the first stored template of its id, then the other stored
 * templates in their order: a template the file holds is never dropped, also where another writer
 * put two of one id there.
 */
export function mergeTemplates(stored: unknown, builtin: AutomationTemplate[], now = new Date().toISOString()): AutomationTemplate[] {
  const merged = builtin.map((template) => ({ ...template }));
  // Where each built-in id stands, until a stored template of that id took its place.
  const builtinAt = new Map(merged.map((template, index) => [template.id, index]));
  const list = Array.isArray(stored) ? stored : [];
  for (const entry of list) {
    const template = normalizeTemplate(entry, now);
    if (!template) continue;
    const at = builtinAt.get(template.id);
    if (at !== undefined) merged[at] = template;
    else merged.push(template);
    builtinAt.delete(template.id);
  }
  return merged;
}

function normalizeList<T>(value: unknown, limit: number, read: (entry: unknown) => T | null): T[] {
  if (!Array.isArray(value)) return [];
  const entries: T[] = [];
  for (const entry of value) {
    const normalized = read(entry);
    if (normalized) entries.push(normalized);
  }
  // Lists are kept newest first, so the newest are the first ones.
  return entries.slice(0, limit);
}

export function defaultAutomation(now = new Date().toISOString()): AutomationDocument {
  return { schema: AUTOMATION_SCHEMA, updatedAt: now, templates: builtinTemplates(now), schedules: [], queue: [], logs: [] };
}

export function normalizeAutomation(value: unknown, now = new Date().toISOString()): AutomationDocument {
  if (!isRecord(value)) return defaultAutomation(now);
  const templates = mergeTemplates(Array.isArray(value.templates) ? value.templates : [], builtinTemplates(now), now);
  const ids = new Set(templates.map((template) => template.id));
  const fileTime = orDefault(value.updatedAt, now);
  return {
    schema: AUTOMATION_SCHEMA,
    updatedAt: fileTime,
    templates,
    schedules: normalizeList(value.schedules, Number.POSITIVE_INFINITY, (entry) => entryNaming(entry, ids, now, fileTime, scheduleOf)),
    queue: normalizeList(value.queue, QUEUE_LIMIT, (entry) => entryNaming(entry, ids, now, fileTime, queueEntryOf)),
    logs: normalizeList(value.logs, LOG_LIMIT, (entry) => entryNaming(entry, ids, now, fileTime, logEntryOf)),
  };
}

export const ENTRY_LISTS = ["templates", "schedules", "queue", "logs"] as const;
export type EntryList = (typeof ENTRY_LISTS)[number];

/**
 * Keys for rendering the entries of a list: the id, and for an id the list holds more than once its
 * place among the entries of that id ("id", then "id" + "\u0000" + 1, ...). Only for telling rows
 * apart on screen: what a row does goes by the entry itself (`findShownEntry`).
 */
export function entryKeys(list: readonly { id: string }[]): string[] {
  const seen = new Map<string, number>();
  return list.map((entry) => {
    const count = seen.get(entry.id) ?? 0;
    seen.set(entry.id, count + 1);
    return count === 0 ? entry.id : `${entry.id}\u0000${count}`;
  });
}

/**
 * Members that follow any change of an entry (when it changed, the hint made from its switch and
 * times): never a change of their own, and no part of what tells an entry apart.
 */
const FOLLOWING = new Set(["updatedAt", "nextRunHint"]);

type Entry = { id: string } & Record<string, unknown>;

/** What the user saw of an entry: its members but the following ones (and `without`), in key order. */
export function entryPrint(entry: object, without?: string): string {
  const record = entry as Record<string, unknown>;
  const keys = Object.keys(record)
    .filter((key) => !FOLLOWING.has(key) && key !== without)
    .sort();
  return JSON.stringify(keys.map((key) => [key, record[key]]));
}

/** The entry of `list` that is the one shown as `shown` (the same object, or the same id and members); undefined when gone. */
export function findShownEntry<T extends { id: string }>(list: readonly T[], shown: T): T | undefined {
  if (list.includes(shown)) return shown;
  const print = entryPrint(shown);
  return list.find((entry) => entry.id === shown.id && entryPrint(entry) === print);
}

/**
 * One change the user made to one entry, kept as data so that it can be laid over any later file
 * (and kept in local storage for a later visit): a member set, an entry removed, an entry added.
 */
export interface EntryChange {
  /** The change's own identity: a save that carried it names it by this. */
  key: string;
  /** When it was made (ms): of two changes of one member, the later one stands. */
  at: number;
  list: EntryList;
  kind: "set" | "remove" | "add";
  id: string;
  /** What the user saw of the entry (`entryPrint`); empty for an addition. */
  seen: string;
  /** The user saw no other entry of that id. */
  alone: boolean;
  /** The entry's name as shown, for the log. */
  name: string;
  field?: string;
  /** The member's value as the user saw it. */
  was?: unknown;
  /**
   * The values the user's own earlier changes of the member set, which this one replaced: a save
   * may have written them meanwhile, so the file holding one is no other writer's change.
   */
  passed?: unknown[];
  /** The member's new value; for an addition, the whole entry. */
  value?: unknown;
  /** The following members as the change left them. */
  following?: Record<string, unknown>;
  /** The time the entry bore when the user saw it (its `updatedAt`), where the change gave it another. */
  stampWas?: unknown;
  /** Kept while the save that carries it is still out. */
  out?: boolean;
}

/**
 * Why a change was not laid over a file: its entry is gone (or cannot be told from another of its
 * id), its member was changed by another writer, the file's entry of its id is no longer the one the
 * user saw (edited since, or made anew under the id), or a newer change of the same member landed.
 */
export type ChangeLeftOut = "gone" | "changed" | "replaced" | "newer";

export interface ChangeNote {
  change: EntryChange;
  reason: ChangeLeftOut;
}

/** What the user saw of the entry but the member the change sets. */
function seenBesides(change: EntryChange): string {
  if (change.kind !== "set") return change.seen;
  try {
    const members = JSON.parse(change.seen) as [string, unknown][];
    return JSON.stringify(members.filter(([key]) => key !== change.field));
  } catch {
    return change.seen;
  }
}

/**
 * What two changes of the same member of the same entry share: the later one takes the earlier's
 * place. Entries of an id the user saw more than once are told apart by all the user saw of them.
 */
export function changeSlot(change: EntryChange): string {
  const known = slots.get(change);
  if (known !== undefined) return known;
  const seen = change.kind === "add" ? "" : change.alone ? seenBesides(change) : change.seen;
  const slot = [change.list, change.kind, change.id, seen, change.field ?? ""].join("\u0000");
  slots.set(change, slot);
  return slot;
}

/**
 * Each change's slot, worked out once: what makes it (its list, kind, id, field and what the user saw
 * of the entry) stays, as a change that takes another's place takes over only what is the same.
 */
const slots = new WeakMap<EntryChange, string>();

/**
 * The member a change is of, whatever else of its entry changed since the user saw it: what tells
 * which change of a member came last across tabs. An entry of an id the user saw alone is its id
 * (and, where the list tells it, when the entry was made); twins are told apart as they were seen.
 */
export function changeMember(change: EntryChange): string {
  if (change.kind !== "set" || !change.alone) return changeSlot(change);
  const born = BORN[change.list];
  const made = born === undefined ? "" : JSON.stringify(seenMember(change, born) ?? null);
  return [change.list, change.kind, change.id, made, change.field ?? ""].join("\u0000");
}

function entryName(list: EntryList, entry: Entry): string {
  const name = list === "templates" ? entry.title : list === "schedules" ? entry.label : undefined;
  return typeof name === "string" && name ? name : entry.id;
}

const sameValue = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/** The entries of each id, in list order. */
function byId(list: readonly Entry[]): Map<string, Entry[]> {
  const entries = new Map<string, Entry[]>();
  for (const entry of list) {
    const same = entries.get(entry.id);
    if (same) same.push(entry);
    else entries.set(entry.id, [entry]);
  }
  return entries;
}

/**
 * The changes that make `after` of `before` (both as the user saw them), member by member. Entries
 * of one id are paired in order when their count stays, else the unchanged ones first.
 */
export function changesBetween(
  before: AutomationDocument,
  after: AutomationDocument,
  at: number,
  newKey: () => string,
): EntryChange[] {
  const changes: EntryChange[] = [];
  for (const list of ENTRY_LISTS) {
    const [was, now] = [before[list], after[list]] as unknown as Entry[][];
    // A list whose every entry is as it was (most lists of a change) has no change to look for.
    const same = (entry: Entry, index: number) => entry === now[index] || (entry.id === now[index].id && jsonOf(entry) === jsonOf(now[index]));
    if (was.length === now.length && was.every(same)) continue;
    const [wasOf, nowOf] = [byId(was), byId(now)];
    const ids = new Set([...wasOf.keys(), ...nowOf.keys()]);
    const added: EntryChange[] = [];
    for (const id of ids) {
      const olds = wasOf.get(id) ?? [];
      const news = nowOf.get(id) ?? [];
      const alone = olds.length <= 1;
      let pairs: [Entry, Entry][] = [];
      let removed: Entry[] = [];
      let fresh: Entry[] = [];
      if (olds.length === news.length) {
        pairs = olds.map((entry, index) => [entry, news[index]]);
      } else {
        const left = [...olds];
        for (const entry of news) {
          const same = left.findIndex((old) => entryPrint(old) === entryPrint(entry));
          if (same >= 0) left.splice(same, 1);
          else fresh.push(entry);
        }
        const paired = Math.min(left.length, fresh.length);
        pairs = left.slice(0, paired).map((old, index) => [old, fresh[index]]);
        removed = left.slice(paired);
        fresh = fresh.slice(paired);
      }
      const base = (entry: Entry) => ({ at, list, id, alone, name: entryName(list, entry) });
      for (const [old, entry] of pairs) {
        // An entry as it was (the same members, values and order) has no change: most entries of a long list.
        if (old === entry || jsonOf(old) === jsonOf(entry)) continue;
        const following = Object.fromEntries([...FOLLOWING].filter((key) => key in entry).map((key) => [key, entry[key]]));
        const fields = [...new Set([...Object.keys(old), ...Object.keys(entry)])].filter((key) => key !== "id" && !FOLLOWING.has(key));
        for (const field of fields) {
          if (sameValue(old[field], entry[field])) continue;
          const stamped = "updatedAt" in entry && !sameValue(old.updatedAt, entry.updatedAt) ? { stampWas: old.updatedAt } : {};
          changes.push({ key: newKey(), ...base(old), kind: "set", seen: entryPrint(old), field, was: old[field], value: entry[field], following, ...stamped });
        }
      }
      for (const old of removed) changes.push({ key: newKey(), ...base(old), kind: "remove", seen: entryPrint(old) });
      for (const entry of fresh) added.push({ key: newKey(), ...base(entry), kind: "add", seen: "", value: entry });
    }
    // Additions go in front one by one: the last one first keeps their order.
    changes.push(...added.reverse());
  }
  return changes;
}

/**
 * The member that tells when an entry was made, for the lists that have one: an entry made anew under
 * an old id has another. A template is its id (schedules, runs and logs name it by its id).
 */
const BORN: Partial<Record<EntryList, string>> = { schedules: "createdAt", queue: "createdAt", logs: "queuedAt" };

/** A member of the entry as the user saw it (`seen`); undefined when the print does not hold it. */
function seenMember(change: EntryChange, key: string): unknown {
  try {
    return (JSON.parse(change.seen) as [string, unknown][]).find(([member]) => member === key)?.[1];
  } catch {
    return undefined;
  }
}

/**
 * The place of the entry a change was made to, or why there is none. A removal acts only on the entry
 * exactly as the user saw it. A member set acts on the entry of its id as the user saw it; else on the
 * one that differs only in that member (another writer set it too); else on the only entry of an id the
 * user saw alone, while that is still the entry the user saw (made when it was made): other members
 * another writer changed since then stay as the file has them.
 */
function placeOf(list: readonly Entry[], change: EntryChange): { at: number; reason?: ChangeLeftOut } {
  const candidates = list.flatMap((entry, index) => (entry.id === change.id ? [index] : []));
  const exact = candidates.find((index) => entryPrint(list[index]) === change.seen);
  if (exact !== undefined) return { at: exact };
  // A removal whose entry no other writer kept has nothing left to do.
  if (candidates.length === 0) return change.kind === "remove" ? { at: -1 } : { at: -1, reason: "gone" };
  if (change.kind === "remove") return { at: -1, reason: change.alone ? "replaced" : "gone" };
  const besides = seenBesides(change);
  const near = candidates.filter((index) => entryPrint(list[index], change.field) === besides);
  if (near.length === 1) return { at: near[0] };
  if (near.length > 1 || !change.alone || candidates.length > 1) return { at: -1, reason: "gone" };
  const born = BORN[change.list];
  const same = born === undefined || sameValue(list[candidates[0]][born], seenMember(change, born));
  return same ? { at: candidates[0] } : { at: -1, reason: "replaced" };
}

/**
 * The changes laid over `file` in order. A member another writer changed since the user saw it, an
 * entry that is gone (or can no longer be told from another of its id), and an entry that is no longer
 * the one the user saw keep what the file says: each such change is named in `notes`, and so is a
 * removal of an entry another writer changed since (its id is still there). An addition whose id the file already holds is not
 * made again; a removal of an entry the file no longer holds has nothing left to do.
 */
export function layChanges(file: AutomationDocument, changes: readonly EntryChange[]): { document: AutomationDocument; notes: ChangeNote[] } {
  const document = { ...file } as unknown as Record<EntryList, Entry[]>;
  const notes: ChangeNote[] = [];
  for (const change of changes) {
    const list = [...document[change.list]];
    if (change.kind === "add") {
      if (!list.some((entry) => entry.id === change.id)) document[change.list] = [change.value as Entry, ...list];
      continue;
    }
    const { at, reason } = placeOf(list, change);
    if (change.kind === "remove") {
      if (at >= 0) document[change.list] = list.filter((_entry, index) => index !== at);
      else if (reason) notes.push({ change, reason });
      continue;
    }
    if (at < 0) {
      notes.push({ change, reason: reason ?? "gone" });
      continue;
    }
    const current = list[at][change.field!];
    if (sameValue(current, change.value)) continue;
    if (!sameValue(current, change.was) && !(Array.isArray(change.passed) && change.passed.some((value) => sameValue(current, value)))) {
      notes.push({ change, reason: "changed" });
      continue;
    }
    list[at] = { ...list[at], [change.field!]: change.value, ...change.following };
    document[change.list] = list;
  }
  return { document: document as unknown as AutomationDocument, notes };
}

/**
 * The file already holds what the change makes (a write whose answer was lost landed, say): the
 * entry added, the entry as the user saw it removed, the member set on the entry the user saw (or
 * that entry still bears the time the change gave it, though another writer set the member since).
 */
export function changeHeld(file: AutomationDocument, change: EntryChange): boolean {
  const list = file[change.list] as unknown as Entry[];
  if (change.kind === "add") return list.some((entry) => entry.id === change.id);
  const { at, reason } = placeOf(list, change);
  // Of twins, one still there may be another the user saw beside it.
  if (change.kind === "remove") return at < 0 && (reason === undefined || !change.alone);
  if (at < 0) return false;
  // The entry still bears the time this change gave it (a time of its own, not the one the user saw):
  // the write that carried it landed, and the member's value since then is another writer's.
  const stamp = change.following?.updatedAt;
  const stamped = "stampWas" in change && stamp !== undefined && sameValue(list[at].updatedAt, stamp);
  return stamped || sameValue(list[at][change.field!], change.value);
}

/** An entry's JSON, made once for each entry object (entries are not changed in place). */
const entryJson = new WeakMap<object, string>();
function jsonOf(entry: object): string {
  let json = entryJson.get(entry);
  if (json === undefined) {
    json = JSON.stringify(entry);
    entryJson.set(entry, json);
  }
  return json;
}

/**
 * `next` with each entry that is the same as in `previous` (by its rendering key, member for member)
 * kept as the object `previous` holds, so that views of the entries see which ones changed.
 */
export function keepingUnchanged(previous: AutomationDocument, next: AutomationDocument): AutomationDocument {
  const shared = { ...next } as unknown as Record<EntryList, Entry[]>;
  for (const list of ENTRY_LISTS) {
    const before = previous[list] as unknown as Entry[];
    const keys = entryKeys(before);
    const old = new Map(before.map((entry, index) => [keys[index], entry]));
    const after = next[list] as unknown as Entry[];
    const entries = entryKeys(after).map((key, index) => {
      const entry = old.get(key);
      return entry && (entry === after[index] || jsonOf(entry) === jsonOf(after[index])) ? entry : after[index];
    });
    // A list whose entries all stayed stays the same list.
    const same = entries.length === before.length && entries.every((entry, index) => entry === before[index]);
    shared[list] = same ? before : entries;
  }
  return shared as unknown as AutomationDocument;
}

/**
 * Whether `made`, the normalised form of `laid` (`base` with changes laid over it by `layChanges`),
 * is the same document as `base`, itself normalised. Entries `layChanges` left alone are the same
 * objects in `laid` and `base` and normalise to what they were, so only the others are compared;
 * unless the templates' ids changed, as entries that name a template may go with it.
 */
export function sameAfterLaying(base: AutomationDocument, laid: AutomationDocument, made: AutomationDocument): boolean {
  if (made.updatedAt !== base.updatedAt) return false;
  const ids =
    laid.templates === base.templates ||
    (laid.templates.length === base.templates.length && laid.templates.every((entry, index) => entry.id === base.templates[index].id));
  if (!ids) return JSON.stringify(made) === JSON.stringify(base);
  return ENTRY_LISTS.every((list) => {
    const [was, over, now] = [base[list], laid[list], made[list]] as unknown as Entry[][];
    if (over === was) return true;
    if (over.length !== was.length || now.length !== was.length) return JSON.stringify(now) === JSON.stringify(was);
    return was.every((entry, index) => over[index] === entry || jsonOf(now[index]) === jsonOf(entry));
  });
}

/** True when the stored value is an object whose templates hold every built-in id. */
export function hasEveryBuiltin(value: unknown): boolean {
  if (!isRecord(value) || !Array.isArray(value.templates)) return false;
  const ids = new Set(value.templates.filter(isRecord).map((entry) => readText(entry.id)));
  return BUILTIN_IDS.every((id) => ids.has(id));
}

// ---------------------------------------------------------------------------------------------
// Templates

/** The prompt with every "{{ key }}" of each variable, in variable order, replaced by its value. */
export function fillTemplate(template: Pick<AutomationTemplate, "prompt" | "variables">): string {
  let text = template.prompt;
  for (const variable of template.variables) {
    const key = variable.key.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const pattern = new RegExp(`\\{\\{\\s*${key}\\s*\\}\\}`, "g");
    // A function keeps "$" sequences of the value literal.
    text = text.replace(pattern, () => variable.value);
  }
  return text;
}

/** The time in base 36, "-", and up to six random base-36 digits. */
export function uniqueSuffix(now = Date.now()): string {
  return `${now.toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

/** A generated id: the prefix, "-" and a fresh suffix. */
export function generatedId(prefix: string): string {
  return `${prefix}-${uniqueSuffix()}`;
}

/**
 * An id as it may appear in a file name: every run of characters other than letters, digits, "_"
 * and "-" becomes one "-", so no separator or dot of an id reaches the path.
 */
export function pathSlug(value: string): string {
  return value.replace(/[^A-Za-z0-9_-]+/g, "-") || "-";
}

export function screenshotPathOf(queueId: string, part: string): string {
  return `${SCREENSHOT_FOLDER}${pathSlug(queueId)}-${pathSlug(part)}.png`;
}

type BuiltinRow = [
  id: string,
  packId: PackId,
  title: string,
  description: string,
  appName: string,
  mode: AutomationMode,
  riskLevel: RiskLevel,
  manual: boolean,
  tags: string[],
  variables: [string, string, string][],
  prompt: string,
];

const BUILTIN_ROWS: BuiltinRow[] = [
  [
    "xianyu-polish", "xianyu", "闲鱼一键擦亮", "固定执行：闲鱼、我的、我发布的、一键擦亮。", "闲鱼", "safe", "low", false,
    ["闲鱼", "擦亮", "低风险"], [["maxRounds", "最大步骤", "8"]],
    "固定链路，只做四步，最多 {{maxRounds}} 步。1 打开闲鱼。2 点击底部导航「我的」。3 点击「我发布的」。4 仅当「我发布的」页面或顶部管理区明确出现「一键擦亮/今日擦亮/擦亮/立即擦亮」时点击一次，随后立即读取截图和节点树并结束。不要进入曝光、赚曝光、超级曝光、发闲置、发布、签到、闲鱼币、消息、设置、客服、商品推荐、一键转卖、改价、下架、删除、聊天、支付、授权。遇到登录、验证码、风控、弹窗、页面不确定或未找到入口，立即停止并返回原因。结果只写：已点击、未出现入口、平台无反馈、已停止。",
  ],
  [
    "xianyu-checkin", "xianyu", "闲鱼签到", "领取明确可领取的签到奖励。", "闲鱼", "safe", "low", false,
    ["闲鱼", "签到", "低风险"], [["rewardScope", "领取范围", "签到/领取奖励/扔骰子"]],
    "打开闲鱼，进入签到或闲鱼币任务入口。只点击明确显示为「{{rewardScope}}」且不需要额外确认的日常按钮。不要点商品浏览任务、抽奖、支付、开通会员、授权协议、广告投放或发布入口。遇到「再点几个宝贝」「去发布」「去兑换」等会改变真实状态的任务，立即停止并截图。返回：已领取、已完成、未出现入口、已停止。",
  ],
  [
    "xianyu-listing-inspection", "xianyu", "闲鱼商品巡检", "只读检查商品状态和异常提示。", "闲鱼", "dry-run", "low", false,
    ["闲鱼", "只读", "低风险"], [["scanItems", "巡检数量", "10"]],
    "打开闲鱼，进入「我的」->「我发布的」，只读取最多 {{scanItems}} 个商品或服务的标题、状态、异常提示和待处理入口。不要点击发布、改价、删除、聊天、付款、投放、兑换或授权按钮。返回问题清单、风险提示和截图路径。",
  ],
  [
    "xianyu-message-snapshot", "xianyu", "闲鱼消息只读", "只读查看未读消息数量和会话摘要。", "闲鱼", "dry-run", "low", false,
    ["闲鱼", "消息", "只读"], [["maxThreads", "会话数量", "5"]],
    "打开闲鱼消息页，只读取未读数量和最多 {{maxThreads}} 个会话摘要。不要进入支付，不要点击发送，不要回复，不要复制隐私信息。返回会话数量、需要人工处理的摘要和截图路径。",
  ],
  [
    "xianyu-exposure", "xianyu", "闲鱼曝光 dry-run", "进入超级曝光页，停在投放确认前。", "闲鱼", "dry-run", "high", true,
    ["闲鱼", "曝光", "确认前"], [["candidateCount", "候选数量", "5"]],
    "dry-run。打开闲鱼，进入「我的」->「我发布的」，只点击顶部或商品管理区的「加曝光/超级曝光」入口。读取可用曝光、已加曝光次数、可投放商品，最多查看 {{candidateCount}} 个候选。若显示「暂无可加曝光的宝贝」，直接返回。禁止点击「开始曝光/确认使用/加曝光确认/去发布/去兑换/支付」。必须停在确认前并截图。",
  ],
  [
    "xianyu-earn-exposure", "xianyu", "赚曝光 dry-run", "只读取赚曝光任务列表。", "闲鱼", "dry-run", "medium", true,
    ["闲鱼", "赚曝光", "确认前"], [["maxTasks", "任务数量", "6"]],
    "dry-run。进入「超级曝光」后只打开「去赚曝光/赚曝光」面板，读取最多 {{maxTasks}} 个任务名称、奖励和按钮文案。不要点击「去发布/去兑换/领取/开启/9折开启/加曝光」。遇到兑换、发布、2人小刀、广告曝光或领取确认，立即停止并截图。",
  ],
  [
    "xianyu-publish-dry-run", "xianyu", "发闲置 dry-run", "验证发布入口，停在发布表单。", "闲鱼", "dry-run", "high", true,
    ["闲鱼", "上架", "确认前"], [["listingType", "发布类型", "发闲置/发服务"]],
    "dry-run。只验证「{{listingType}}」入口是否可达。可以进入发布表单并截图；进入表单后立即停止。禁止选择图片、上传素材、填写标题/描述/价格、选择分类、保存草稿或点击右上角「发布」。如果出现发布确认、授权、支付或风控页面，立即停止。",
  ],
  [
    "xianyu-bargain-dry-run", "xianyu", "2人小刀 dry-run", "只定位 2 人小刀入口。", "闲鱼", "dry-run", "high", true,
    ["闲鱼", "2人小刀", "确认前"], [["maxCandidates", "候选数量", "3"]],
    "dry-run。只在赚曝光任务中定位「2人小刀」入口和最多 {{maxCandidates}} 个候选商品。禁止点击「开启/9折开启/关闭/确认/改价/下架」。如果需要切换「只展示可开启宝贝」或改变商品状态，立即停止并截图。",
  ],
  [
    "xianyu-ad-exposure-dry-run", "xianyu", "广告曝光 dry-run", "只定位广告加曝光路径。", "闲鱼", "dry-run", "high", true,
    ["闲鱼", "广告曝光", "确认前"], [["city", "城市", "当前定位城市"]],
    "dry-run。只查找签到页或任务页中的广告加曝光入口，记录城市「{{city}}」、可选曝光项和确认按钮位置。禁止点击「加曝光/开始曝光/确认投放/支付/发布」。遇到弹窗、广告播放、投放确认或资源消耗提示，立即停止并截图。",
  ],
  [
    "generic-screen-check", "generic", "读屏诊断", "读取当前屏幕和可操作按钮。", "任意应用", "dry-run", "low", false,
    ["通用", "观察", "诊断"], [["focus", "关注点", "当前页面是否可以安全继续"]],
    "读取当前手机屏幕和节点树，判断 {{focus}}。不要点击或输入。返回页面标题、关键按钮、风险提示、下一步建议和截图路径。",
  ],
  [
    "generic-open-app-snapshot", "generic", "打开应用截图", "打开指定应用后截图。", "任意应用", "safe", "low", false,
    ["通用", "巡检", "截图"], [["targetApp", "目标应用", "微信"]],
    "打开 {{targetApp}}，只读取当前屏幕并截图。不要点击页面中的业务按钮，不要发送消息，不要授权，不要支付。返回当前页面、风险提示和截图路径。",
  ],
  [
    "generic-ad-watch-reward", "generic", "广告等待", "等待指定时长后关闭广告或领取奖励。", "任意应用", "safe", "medium", false,
    ["通用", "广告", "等待"],
    [
      ["minWatchSeconds", "最短观看秒数", "30"],
      ["maxWatchSeconds", "最长等待秒数", "90"],
      ["allowChainAds", "允许链式广告", "false"],
      ["maxChainCount", "最多链式次数", "0"],
      ["rewardKeywords", "奖励按钮", "领取奖励/获得奖励/领取/完成/返回"],
    ],
    "VANTORIX_AD_WATCH。处理当前广告或奖励等待页。最短等待 {{minWatchSeconds}} 秒，最长等待 {{maxWatchSeconds}} 秒；每 1-2 秒读取屏幕、节点树或截图，确认倒计时、跳过、关闭、领取奖励等状态。未达到最短等待前，不要点击「跳过/关闭/×/领取奖励」。达到最短等待后，只点击明确安全的「{{rewardKeywords}}」或关闭/返回按钮。链式广告策略：allowChainAds={{allowChainAds}}，maxChainCount={{maxChainCount}}；如果出现「再看一个/继续观看/双倍奖励」且未明确允许，选择不继续或关闭。禁止点击下载、安装、打开第三方应用、应用商店、支付、登录、授权、隐私协议。遇到未知弹窗、页面跳出目标应用、无倒计时且超过最长等待、黑屏或连续同屏无变化，立即停止并返回原因和截图路径。结果只写：completed、no_reward_button、chain_rejected、unsafe_prompt、app_escaped、stuck 或 unknown_overlay。",
  ],
];

export const BUILTIN_IDS: readonly string[] = BUILTIN_ROWS.map((row) => row[0]);

/** The twelve built-in templates, freshly built. */
export function builtinTemplates(now = new Date().toISOString()): AutomationTemplate[] {
  return BUILTIN_ROWS.map(([id, packId, title, description, appName, mode, riskLevel, manual, tags, variables, prompt]) => ({
    id,
    packId,
    title,
    description,
    appName,
    mode,
    riskLevel,
    enabled: true,
    requiresManualConfirmation: manual,
    tags: [...tags],
    variables: variables.map(([key, label, value]) => ({ key, label, value })),
    prompt,
    updatedAt: now,
  }));
}

export function findTemplate(document: AutomationDocument, id: string): AutomationTemplate | undefined {
  return document.templates.find((template) => template.id === id);
}

/** Where an applied template goes: the task text and mode, and the new-schedule form. */
export interface TemplateTarget {
  setTaskText(text: string): void;
  /** The task mode select; a dry-run template selects the dry run, a safe one the confirmed run. */
  setTaskMode(mode: "dryRun" | "confirm"): void;
  setScheduleTemplate(templateId: string, mode: AutomationMode): void;
  toast(tone: "ok" | "warn", title: string, detail?: string): void;
}

/** Fills the task text from the template; its enabled flag is not checked. */
export function applyTemplate(template: AutomationTemplate, target: TemplateTarget): void {
  target.setTaskText(fillTemplate(template));
  target.setTaskMode(template.mode === "dry-run" ? "dryRun" : "confirm");
  target.setScheduleTemplate(template.id, template.mode);
  target.toast("ok", "模板已填入任务说明", template.title);
}
