// The secure channel to a phone agent's "/api/kova/" paths: pairing, stored pairings, launcher
// ids, request signing, one queue of signed calls per phone, and the repair that pairs again
// when the phone rejects a signature.
//
// The pairing secret never sits readable in local storage: it is imported at once as a
// non-extractable HMAC key and kept in IndexedDB; local storage holds only the metadata.
import { normalizePhoneBaseUrl } from "./phoneAddress";
import { phoneServerTimeOffset, sendPhoneTransport } from "./phoneTransport";

export const PAIRINGS_KEY = "vantorix-kova-secure-pairings-v1";
export const LAUNCHER_IDS_KEY = "vantorix-kova-launcher-ids-v1";
export const PAIR_PATH = "/api/kova/security/pair";
export const LAUNCHER_NAME = "Vantorix Brightmoor Launcher";
export const CLIENT_VERSION = "vantorix-ui-integration";
export const PAIRING_LIFETIME_MS = 720 * 3600 * 1000;
export const MAX_STORED_PAIRINGS = 12;
const PAIR_TIMEOUT_MS = 15000;
const KEY_DB_NAME = "vantorix-kova-secure-keys";
const KEY_DB_STORE = "keys";
const REPAIR_FAILED = "kova_signature_repair_failed";

/** One pairing as local storage keeps it (no secret). */
export interface StoredPairing {
  baseUrl: string;
  tokenHash: string;
  launcherId: string;
  pairedAt: string;
  lastUsedAt: string;
}

/** A usable pairing: the stored metadata and the HMAC key made from the phone's secret. */
export interface SecurePairing extends StoredPairing {
  key: CryptoKey;
}

export interface PairingSummary {
  baseUrl: string;
  launcherId: string;
  pairedAt: string;
  expiresAt: string;
}

export interface KovaHeaders {
  "X-KOVA-LAUNCHER-ID": string;
  "X-KOVA-TIMESTAMP": string;
  "X-KOVA-NONCE": string;
  "X-KOVA-BODY-SHA256": string;
  "X-KOVA-SIGNATURE": string;
}

// ---------------------------------------------------------------- cryptography

const utf8 = new TextEncoder();

function hex(bytes: ArrayBuffer | Uint8Array): string {
  return Array.from(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), (b) =>
    b.toString(16).padStart(2, "0"),
  ).join("");
}

function base64Url(bytes: ArrayBuffer): string {
  let binary = "";
  for (const b of new Uint8Array(bytes)) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function randomHex(byteCount: number): string {
  return hex(crypto.getRandomValues(new Uint8Array(byteCount)));
}

export async function sha256Hex(text: string): Promise<string> {
  return hex(await crypto.subtle.digest("SHA-256", utf8.encode(text)));
}

/** The phone's secret as a non-extractable HMAC-SHA256 key over its UTF-8 bytes. */
export function importPairingSecret(secret: string): Promise<CryptoKey> {
  return crypto.subtle.importKey("raw", utf8.encode(secret), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
}

export function newLauncherId(): string {
  return `vantorix-${randomHex(8)}`;
}

function tokenHashOf(base: string, token: string): Promise<string> {
  return sha256Hex(`${base}\n${token}`);
}

// ---------------------------------------------------------------- key store

interface KeyRecord {
  launcherId: string;
  key: CryptoKey;
}

// Keys made during this page's life, also when IndexedDB is unavailable or refuses a key.
const sessionKeys = new Map<string, KeyRecord>();
let keyDb: Promise<IDBDatabase | null> | null = null;

function openKeyDb(): Promise<IDBDatabase | null> {
  if (!keyDb) {
    keyDb = new Promise((resolve) => {
      try {
        const request = indexedDB.open(KEY_DB_NAME, 1);
        request.onupgradeneeded = () => request.result.createObjectStore(KEY_DB_STORE);
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => resolve(null);
        request.onblocked = () => resolve(null);
      } catch {
        resolve(null);
      }
    });
  }
  return keyDb;
}

async function keyStoreCall<T>(mode: IDBTransactionMode, act: (store: IDBObjectStore) => IDBRequest): Promise<T | null> {
  const db = await openKeyDb();
  if (!db) return null;
  return new Promise((resolve) => {
    try {
      const request = act(db.transaction(KEY_DB_STORE, mode).objectStore(KEY_DB_STORE));
      request.onsuccess = () => resolve((request.result as T) ?? null);
      request.onerror = () => resolve(null);
    } catch {
      resolve(null);
    }
  });
}

function slotOf(base: string, tokenHash: string): string {
  return `${base}\n${tokenHash}`;
}

async function putKey(slot: string, record: KeyRecord): Promise<void> {
  sessionKeys.set(slot, record);
  await keyStoreCall("readwrite", (store) => store.put(record, slot));
}

async function getKey(slot: string): Promise<KeyRecord | null> {
  const cached = sessionKeys.get(slot);
  if (cached) return cached;
  const stored = await keyStoreCall<KeyRecord>("readonly", (store) => store.get(slot));
  if (stored && typeof stored.launcherId === "string" && stored.key) {
    sessionKeys.set(slot, stored);
    return stored;
  }
  return null;
}

async function deleteKey(slot: string): Promise<void> {
  sessionKeys.delete(slot);
  await keyStoreCall("readwrite", (store) => store.delete(slot));
}

// ---------------------------------------------------------------- stored pairings

function readJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function writeJson(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or unavailable: the pairing still serves this page's life.
  }
}

function readPairingList(): StoredPairing[] {
  const stored = readJson(PAIRINGS_KEY);
  if (!Array.isArray(stored)) return [];
  return stored
    .filter(
      (entry) =>
        typeof entry === "object" &&
        entry !== null &&
        ["baseUrl", "tokenHash", "launcherId"].every((member) => typeof entry[member] === "string"),
    )
    .map((entry) => ({
      baseUrl: entry.baseUrl,
      tokenHash: entry.tokenHash,
      launcherId: entry.launcherId,
      pairedAt: typeof entry.pairedAt === "string" ? entry.pairedAt : "",
      lastUsedAt: typeof entry.lastUsedAt === "string" ? entry.lastUsedAt : "",
    }));
}

function writePairingList(list: StoredPairing[]): void {
  writeJson(
    PAIRINGS_KEY,
    list.map(({ baseUrl, tokenHash, launcherId, pairedAt, lastUsedAt }) => ({
      baseUrl,
      tokenHash,
      launcherId,
      pairedAt,
      lastUsedAt,
    })),
  );
}

function readLauncherIds(): Record<string, unknown> {
  const stored = readJson(LAUNCHER_IDS_KEY);
  return typeof stored === "object" && stored !== null && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
}

function isExpired(entry: StoredPairing, now: number): boolean {
  const pairedAt = Date.parse(entry.pairedAt);
  return !Number.isFinite(pairedAt) || now - pairedAt > PAIRING_LIFETIME_MS;
}

async function dropKeysOf(entries: StoredPairing[]): Promise<void> {
  for (const entry of entries) await deleteKey(slotOf(entry.baseUrl, entry.tokenHash));
}

async function lookUpPairing(base: string, tokenHash: string): Promise<SecurePairing | null> {
  const list = readPairingList();
  const now = Date.now();
  const live = list.filter((entry) => !isExpired(entry, now));
  if (live.length !== list.length) {
    await dropKeysOf(list.filter((entry) => isExpired(entry, now)));
    await dropKeysOf(live.slice(MAX_STORED_PAIRINGS));
    writePairingList(live.slice(0, MAX_STORED_PAIRINGS));
  }
  const entry = live.find((candidate) => candidate.baseUrl === base && candidate.tokenHash === tokenHash);
  if (!entry || !entry.launcherId) return null;
  const record = await getKey(slotOf(base, tokenHash));
  if (!record || record.launcherId !== entry.launcherId) return null;
  return { ...entry, key: record.key };
}

async function storePairing(pairing: SecurePairing): Promise<void> {
  const ids = readLauncherIds();
  ids[slotOf(pairing.baseUrl, pairing.tokenHash)] = pairing.launcherId;
  writeJson(LAUNCHER_IDS_KEY, ids);
  await putKey(slotOf(pairing.baseUrl, pairing.tokenHash), { launcherId: pairing.launcherId, key: pairing.key });
  const others = readPairingList().filter(
    (entry) => !(entry.baseUrl === pairing.baseUrl && entry.tokenHash === pairing.tokenHash),
  );
  const list = [pairing, ...others];
  await dropKeysOf(list.slice(MAX_STORED_PAIRINGS));
  writePairingList(list.slice(0, MAX_STORED_PAIRINGS));
}

async function deletePairing(base: string, tokenHash: string): Promise<void> {
  writePairingList(readPairingList().filter((entry) => !(entry.baseUrl === base && entry.tokenHash === tokenHash)));
  // The launcher-id map keeps its entry, so the next pairing reuses the stable id.
  await deleteKey(slotOf(base, tokenHash));
}

// ---------------------------------------------------------------- pairing

function isoTime(ms: number): string {
  return new Date(ms).toISOString();
}

/** A time in milliseconds that a date can hold and that is after the epoch, else none. */
function validPairedAt(value: unknown): number | null {
  const ms = Number(value);
  if (value === null || typeof value === "boolean" || !Number.isFinite(ms) || ms <= 0) return null;
  return Number.isNaN(new Date(ms).getTime()) ? null : ms;
}

async function pairWithPhone(base: string, token: string, rotate: boolean): Promise<SecurePairing> {
  const tokenHash = await tokenHashOf(base, token);
  let launcherId: string;
  if (rotate) {
    launcherId = newLauncherId();
  } else {
    const ids = readLauncherIds();
    const known = ids[slotOf(base, tokenHash)];
    if (typeof known === "string" && known.trim()) {
      launcherId = known;
    } else {
      launcherId = newLauncherId();
      ids[slotOf(base, tokenHash)] = launcherId;
      writeJson(LAUNCHER_IDS_KEY, ids);
    }
  }
  const body = JSON.stringify({ launcherId, launcherName: LAUNCHER_NAME, clientVersion: CLIENT_VERSION });
  const reply = await sendPhoneTransport(base, token, PAIR_PATH, "POST", body, null, PAIR_TIMEOUT_MS);
  const replyRecord = typeof reply === "object" && reply !== null ? (reply as Record<string, unknown>) : {};
  const payload =
    typeof replyRecord.data === "object" && replyRecord.data !== null
      ? (replyRecord.data as Record<string, unknown>)
      : replyRecord;
  const issuedId =
    typeof payload.launcherId === "string" && payload.launcherId.trim() ? payload.launcherId.trim() : launcherId;
  const secret = typeof payload.launcherSecret === "string" ? payload.launcherSecret.trim() : "";
  if (!issuedId || !secret) throw new Error("kova_pair_failed");
  const now = Date.now();
  const pairing: SecurePairing = {
    baseUrl: base,
    tokenHash,
    launcherId: issuedId,
    pairedAt: isoTime(validPairedAt(payload.pairedAt) ?? now),
    lastUsedAt: isoTime(now),
    key: await importPairingSecret(secret),
  };
  await storePairing(pairing);
  return pairing;
}

// Pairing requests in flight, shared by every caller that asks for the same phone, token and kind.
const pairingsInFlight = new Map<string, Promise<SecurePairing>>();

async function obtainPairing(base: string, token: string, forceNew: boolean, rotate: boolean): Promise<SecurePairing> {
  if (!forceNew) {
    const found = await lookUpPairing(base, await tokenHashOf(base, token));
    if (found) {
      const used = { ...found, lastUsedAt: isoTime(Date.now()) };
      await storePairing(used);
      return used;
    }
  }
  const flightKey = `${base}\n${token}\n${rotate ? "rotate" : "stable"}`;
  const pending = pairingsInFlight.get(flightKey);
  if (pending) return pending;
  const started = pairWithPhone(base, token, rotate);
  pairingsInFlight.set(flightKey, started);
  try {
    return await started;
  } finally {
    pairingsInFlight.delete(flightKey);
  }
}

function summaryOf(pairing: StoredPairing): PairingSummary {
  const pairedAt = Date.parse(pairing.pairedAt);
  const from = Number.isFinite(pairedAt) ? pairedAt : Date.now();
  return {
    baseUrl: pairing.baseUrl,
    launcherId: pairing.launcherId,
    pairedAt: pairing.pairedAt,
    expiresAt: isoTime(from + PAIRING_LIFETIME_MS),
  };
}

/** A usable pairing with the phone (stored, or made now); not queued behind signed calls. */
export async function ensurePhonePairing(
  address: unknown,
  token: unknown,
  forceNew = false,
  rotate = false,
): Promise<PairingSummary> {
  const base = normalizePhoneBaseUrl(address);
  const trimmedToken = typeof token === "string" ? token.trim() : "";
  if (!base) throw new Error("invalid_phone_base_url");
  if (!trimmedToken) throw new Error("missing_token");
  return summaryOf(await obtainPairing(base, trimmedToken, forceNew, rotate));
}

/** Deletes the stored pairing of this phone and token; unusable values do nothing. */
export async function forgetPhonePairing(address: unknown, token: unknown): Promise<void> {
  const base = normalizePhoneBaseUrl(address);
  const trimmedToken = typeof token === "string" ? token.trim() : "";
  if (!base || !trimmedToken) return;
  await deletePairing(base, await tokenHashOf(base, trimmedToken));
}

// ---------------------------------------------------------------- signing

export function isSignedPhonePath(path: string): boolean {
  const bare = path.split("?")[0];
  return bare.startsWith("/api/kova/") && bare !== PAIR_PATH;
}

/** The five headers for one request at a given time stamp and nonce. */
export async function kovaSignatureHeaders(
  launcherId: string,
  key: CryptoKey,
  method: string,
  path: string,
  timestamp: string,
  nonce: string,
  bodyText: string,
): Promise<KovaHeaders> {
  const bodyHash = await sha256Hex(bodyText);
  const canonical = [method.toUpperCase(), path, timestamp, nonce, bodyHash].join("\n");
  const signature = base64Url(await crypto.subtle.sign("HMAC", key, utf8.encode(canonical)));
  return {
    "X-KOVA-LAUNCHER-ID": launcherId,
    "X-KOVA-TIMESTAMP": timestamp,
    "X-KOVA-NONCE": nonce,
    "X-KOVA-BODY-SHA256": bodyHash,
    "X-KOVA-SIGNATURE": signature,
  };
}

/** Signs one request now, on the phone's clock, with a fresh nonce. The path is signed exactly as sent. */
export function signPhoneRequest(
  pairing: SecurePairing,
  method: string,
  path: string,
  bodyText: string,
): Promise<KovaHeaders> {
  const offset = Math.round(phoneServerTimeOffset.get(pairing.baseUrl) ?? 0);
  const timestamp = String(Date.now() + offset);
  return kovaSignatureHeaders(pairing.launcherId, pairing.key, method, path, timestamp, randomHex(16), bodyText);
}

// ---------------------------------------------------------------- failures

const PAIRING_FAILURE_MARKS = [
  "[403]",
  "missing kova security headers",
  "missing_kova_pairing",
  "unknown kova launcher",
  "unknown_kova_launcher",
  "invalid kova launcher",
  "invalid_kova_launcher",
  "launcher_not_found",
  "kova signature",
];

function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/** A rejection that a new pairing may cure. */
export function isPairingFailure(failure: unknown): boolean {
  const text = failureText(failure).toLowerCase();
  return PAIRING_FAILURE_MARKS.some((mark) => text.includes(mark));
}

/** The agent's own words in a failure: the `error` (else `message`) of a JSON body, else the text. */
export function peerErrorText(failure: unknown): string {
  const text = failureText(failure).trim();
  const brace = text.indexOf("{");
  if (brace < 0) return text;
  try {
    const parsed = JSON.parse(text.slice(brace));
    if (typeof parsed === "object" && parsed !== null) {
      for (const member of ["error", "message"]) {
        const value = parsed[member];
        if (typeof value === "string" && value.trim()) return value.trim();
      }
    }
  } catch {
    // not JSON: the whole text
  }
  return text;
}

export function repairFailedError(failure: unknown): Error {
  const inner = peerErrorText(failure);
  if (!inner) return new Error(REPAIR_FAILED);
  if (inner.toLowerCase().includes(REPAIR_FAILED)) return new Error(failureText(failure).trim());
  return new Error(`${REPAIR_FAILED}: ${inner}`);
}

// ---------------------------------------------------------------- signed calls

// Tail of the signed calls per phone address and token; removed when its last call ends.
const phoneQueues = new Map<string, Promise<void>>();

function phoneChannelKey(base: string, token: string): string {
  return `${base}\n${token}`;
}

function enqueue<T>(key: string, task: () => Promise<T>): Promise<T> {
  const previous = phoneQueues.get(key) ?? Promise.resolve();
  const run = previous.then(task);
  const tail = run.then(
    () => undefined,
    () => undefined,
  );
  phoneQueues.set(key, tail);
  void tail.then(() => {
    if (phoneQueues.get(key) === tail) phoneQueues.delete(key);
  });
  return run;
}

async function attemptSignedCall(
  base: string,
  token: string,
  path: string,
  method: string,
  bodyText: string,
  timeoutMs: number,
): Promise<unknown> {
  let lastFailure: unknown;
  for (let attempt = 0; attempt < 3; attempt++) {
    try {
      // 0: the stored pairing; 1: pair again under the stable id; 2: pair under a fresh id.
      const pairing = await obtainPairing(base, token, attempt > 0, attempt === 2);
      const headers = await signPhoneRequest(pairing, method, path, bodyText);
      return await sendPhoneTransport(base, token, path, method, bodyText, { ...headers }, timeoutMs);
    } catch (failure) {
      if (!isPairingFailure(failure)) throw failure;
      lastFailure = failure;
      await deletePairing(base, await tokenHashOf(base, token));
    }
  }
  throw repairFailedError(lastFailure);
}

/**
 * The signed branch of a phone call: queued behind earlier signed calls to the same phone and
 * token, signed afresh on every attempt, and repaired by pairing again when rejected.
 */
export function sendSignedPhoneRequest(
  base: string,
  token: string,
  path: string,
  method: string,
  bodyText: string,
  timeoutMs: number,
  onSent?: () => void,
): Promise<unknown> {
  return enqueue(phoneChannelKey(base, token), () => {
    onSent?.();
    return attemptSignedCall(base, token, path, method, bodyText, timeoutMs);
  });
}
