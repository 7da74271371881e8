// The two device registry files behind the bridge: read together, written together, and each file
// written by one write at a time (a write asked for meanwhile waits and sends the latest document).
import { readConfigFile, writeConfigFile } from "../../data/bridgeApi";
import type { PageSettings } from "../../data/store";
import { PHONE_AGENT_PATH, PHONE_AGENTS_PATH, registryDocuments, type PhoneDevice } from "./devices";

export interface RegistryRead {
  list: unknown;
  single: unknown;
}

/** Both files; fails when either read fails, so that a broken read is never taken for "no devices". */
export async function readRegistryFiles(settings: PageSettings): Promise<RegistryRead> {
  const [list, single] = await Promise.all([
    readConfigFile(settings, PHONE_AGENTS_PATH, null),
    readConfigFile(settings, PHONE_AGENT_PATH, null),
  ]);
  return { list: list.data, single: single.data };
}

/** A file that is not there: the bridge answers the default (null) or an empty object for it. */
export function isAbsentDocument(document: unknown): boolean {
  if (document === null || document === undefined) return true;
  return typeof document === "object" && !Array.isArray(document) && Object.keys(document).length === 0;
}

interface Waiter {
  resolve: () => void;
  reject: (failure: unknown) => void;
}

interface PendingWrite {
  settings: PageSettings;
  document: unknown;
  waiters: Waiter[];
}

const writers = new Map<string, { next: PendingWrite | null }>();

async function drain(path: string, writer: { next: PendingWrite | null }): Promise<void> {
  while (writer.next) {
    const job = writer.next;
    writer.next = null;
    try {
      await writeConfigFile(job.settings, path, job.document);
      for (const waiter of job.waiters) waiter.resolve();
    } catch (failure) {
      for (const waiter of job.waiters) waiter.reject(failure);
    }
  }
  writers.delete(path);
}

/** Writes one file; resolves when a write holding this document (or a later one) has landed. */
export function writeRegistryFile(settings: PageSettings, path: string, document: unknown): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let writer = writers.get(path);
    const running = writer !== undefined;
    if (!writer) {
      writer = { next: null };
      writers.set(path, writer);
    }
    if (writer.next) {
      writer.next.settings = settings;
      writer.next.document = document;
      writer.next.waiters.push({ resolve, reject });
    } else {
      writer.next = { settings, document, waiters: [{ resolve, reject }] };
    }
    if (!running) void drain(path, writer);
  });
}

/** Both files for this list and selection; fails when either write fails. */
export async function saveDeviceFiles(
  settings: PageSettings,
  devices: readonly PhoneDevice[],
  selectedId: string | null,
): Promise<void> {
  const documents = registryDocuments(devices, selectedId);
  await Promise.all([
    writeRegistryFile(settings, PHONE_AGENTS_PATH, documents.list),
    writeRegistryFile(settings, PHONE_AGENT_PATH, documents.single),
  ]);
}
