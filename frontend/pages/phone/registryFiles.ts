// The two device registry files behind the bridge, as one registry: read together, and changed by
// changes of the device list that each save lays over both files as it finds them. The single-device
// file always holds the selected device of the list that the same save writes.
import { BridgeDocument, saveDocuments, type DocumentGroup, type JsonObject, type SaveGroupOutcome } from "../../data/bridgeDocument";
import type { PageSettings } from "../../data/store";
import {
  deviceWithId,
  PHONE_AGENT_PATH,
  PHONE_AGENTS_PATH,
  PHONE_AGENTS_SCHEMA,
  pickStoredDevices,
  registryDocuments,
  serializeDevice,
  type StoredDevices,
} from "./devices";

/** A change of the device list and its selection; answering the registry it was given leaves the list file as found. */
export type RegistryChange = (registry: StoredDevices) => StoredDevices;

export type RegistryRead = { status: "applied"; list: JsonObject; single: JsonObject } | { status: "dropped" } | { status: "failed"; error: string };

/** A file that is not there: the bridge answers the default (an empty object) for it. */
export function isAbsentDocument(document: unknown): boolean {
  if (document === null || document === undefined) return true;
  return typeof document === "object" && !Array.isArray(document) && Object.keys(document).length === 0;
}

const LIST_KEYS = ["schema", "updatedAt", "selectedDeviceId", "devices"];

/** The list file for a registry, in its key order, keeping the members this page does not know and the file's time. */
function listFileOf(file: JsonObject, registry: StoredDevices): JsonObject {
  const { list } = registryDocuments(registry.devices, registry.selectedId);
  const others = Object.fromEntries(Object.entries(file).filter(([key]) => !LIST_KEYS.includes(key)));
  const updatedAt = typeof file.updatedAt === "string" ? file.updatedAt : "";
  return { schema: PHONE_AGENTS_SCHEMA, updatedAt, selectedDeviceId: list.selectedDeviceId, devices: list.devices, ...others };
}

const stampTime = (file: JsonObject): JsonObject => ({ ...file, updatedAt: new Date().toISOString() });

export class DeviceRegistry {
  private readonly list: BridgeDocument;
  private readonly single: BridgeDocument;

  constructor(settings: () => PageSettings) {
    this.list = new BridgeDocument({ path: PHONE_AGENTS_PATH, settings });
    this.single = new BridgeDocument({ path: PHONE_AGENT_PATH, settings });
  }

  open(): void {
    this.list.open();
    this.single.open();
  }

  close(): void {
    this.list.close();
    this.single.close();
  }

  /** Both files were read on this visit. */
  get loaded(): boolean {
    return this.list.snapshot().loaded && this.single.snapshot().loaded;
  }

  /** The registry as this view holds it: the files as read, with the changes not yet saved. */
  view(): StoredDevices {
    return this.registryOf(this.list.snapshot().value, NO_SAVE);
  }

  /** Both files; a newer read or a write that overtook either drops the answer. */
  async read(): Promise<RegistryRead> {
    const [list, single] = await Promise.all([this.list.read(), this.single.read()]);
    if (list.status === "failed") return list;
    if (single.status === "failed") return single;
    if (list.status === "dropped" || single.status === "dropped") return { status: "dropped" };
    return { status: "applied", list: list.file, single: single.file };
  }

  /** Records a change of the list; the answer withdraws it while it is not saved. */
  change(change: RegistryChange): () => void {
    const withdrawList = this.list.edit((file, group) => {
      const found = this.registryOf(file, group);
      const next = change(found);
      return next === found ? file : listFileOf(file, next);
    });
    const withdrawSingle = this.single.edit((_file, group) => {
      const registry = this.registryOf(group.fileOf(PHONE_AGENTS_PATH) ?? this.list.snapshot().value, group);
      const selected = deviceWithId(registry.devices, registry.selectedId);
      return selected ? serializeDevice(selected) : {};
    });
    return () => {
      withdrawList();
      withdrawSingle();
    };
  }

  /**
   * Writes both files with the changes laid over them as they are now; neither when either cannot be
   * read. A refused save is not toasted here: the page tells each failure of its device files in its
   * own words (or, while selecting and migrating, not at all).
   */
  save(): Promise<SaveGroupOutcome> {
    return saveDocuments([this.list, this.single], [stampTime], { toastRefusal: false });
  }

  /** The list document's registry; a list file without devices takes the single file's device. */
  private registryOf(listFile: JsonObject, group: DocumentGroup): StoredDevices {
    return pickStoredDevices(listFile, group.fileOf(PHONE_AGENT_PATH) ?? this.single.snapshot().file ?? {});
  }
}

const NO_SAVE: DocumentGroup = { fileOf: () => null };
