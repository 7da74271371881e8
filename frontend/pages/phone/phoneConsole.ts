// The phone page's state and operations: the device registry, the device form, the snapshot of the
// selected phone and the one-shot actions on it. One console lives as long as the page view.
import { createStore, type StoreApi } from "zustand/vanilla";
import { readPrimaryModelProvider } from "../../data/bridgeApi";
import { loadPreview, withTimeLimit } from "../../data/bridgeTransport";
import { formatTimestamp, withoutSecret } from "../../data/format";
import { displayPhoneBaseUrl, normalizePhoneBaseUrl } from "../../data/phoneAddress";
import { phoneRequest, type PhoneMethod } from "../../data/phoneClient";
import { ensurePhonePairing, forgetPhonePairing, PAIRING_LIFETIME_MS, type PairingSummary } from "../../data/phoneSecure";
import { appStore, resolveTransportMode, type PageSettings, type ToastInput } from "../../data/store";
import { ActionGuard, type ActionRun } from "../../ui/actionGuard";
import { PREVIEW_STATE_KEY } from "../../data/previewBackend";
import { classifyPhoneError, errorText, shownText, type ErrorHint } from "../../data/notifications";
import {
  completeIpv4Address,
  deviceAt,
  deviceWithId,
  devicesOf,
  findRow,
  isConfiguredDevice,
  isRepeatedId,
  nameableId,
  placeNow,
  placesOf,
  newDeviceDraft,
  withChangedFields,
  primaryDevice,
  PRIMARY_DEVICE_ID,
  PHONE_AGENT_PATH,
  toPhoneDevice,
  upsertDevice,
  validateDeviceDraft,
  type DeviceField,
  type DeviceRow,
  type PhoneDevice,
  type StoredDevices,
} from "./devices";
import { parsePairingCode } from "./pairingCode";
import { friendlyPhoneMessage, isSecureChannelFailure } from "./phoneMessages";
import { DeviceRegistry, isAbsentDocument, type RegistryChange } from "./registryFiles";
import {
  cachedSnapshot,
  emptySnapshot,
  extractImageUrl,
  isFreshEntry,
  shownImageSource,
  snapshotCache,
  snapshotTarget,
  type DeviceSnapshot,
} from "./snapshot";

export type PhoneTone = "neutral" | "ok" | "warn" | "danger";

export interface PhoneAuthState {
  tone: PhoneTone;
  title: string;
  detail?: string;
  pairing?: PairingSummary;
}

export interface PhoneLogEntry {
  id: string;
  at: string;
  tone: "info" | "ok" | "warn" | "danger";
  title: string;
  detail?: string;
}

export interface RepairResult {
  tone: PhoneTone;
  title: string;
  detail?: string;
}

export interface PhonePageState {
  devices: PhoneDevice[];
  /** The selected device: its id, and its place among the listed devices of that id (the files may repeat an id). */
  selectedId: string | null;
  selectedPlace: number;
  /** The device the form shows, and the listed id and place it was opened on (none for a new device). */
  draft: PhoneDevice;
  draftOriginalId: string | null;
  draftPlace: number;
  /** Unsaved edits or a new device: kept when the list changes under the form. */
  draftDirty: boolean;
  /** The fields the user changed in the form: a save lays only these over the stored device. */
  draftChanged: DeviceField[];
  /** The device as the form opened on it (a field given this value again is no change); none for a new device. */
  draftBase: PhoneDevice | null;
  formOpen: boolean;
  highlight: boolean;
  pairingText: string;
  /** The last failed read of the registry files; saving and removing wait for a good read. */
  registryError: string;
  /** No read of the registry files has answered on this visit yet: the list is unknown, not empty. */
  registryPending: boolean;
  /** The phone (`snapshotTarget`: its id, address and token) the shown snapshot was read from. */
  snapshotTarget: string | null;
  snapshot: DeviceSnapshot;
  snapshotError: string;
  refreshing: boolean;
  /** Devices whose last refresh failed: their earlier status no longer counts as connected. */
  unreachable: string[];
  auth: PhoneAuthState;
  log: PhoneLogEntry[];
  repairResult: RepairResult | null;
  /** Set by the task half of the page while a task operation runs. */
  taskBusy: boolean;
}

export const LOG_LIMIT = 120;
const STATUS_PATH = "/api/device/status";
const LIGHT_PROFILE_PATH = "/api/kova/device/profile?includeApps=false&appLimit=1";
const SCREENSHOT_PATH = "/api/tool/screenshot";

const INITIAL_AUTH: PhoneAuthState = { tone: "neutral", title: "等待授权检查" };

/** The selected device: of the listed devices of the selected id, the one at the selected place. */
export function selectedIn(state: Pick<PhonePageState, "devices" | "selectedId" | "selectedPlace">): PhoneDevice | null {
  return deviceAt(state.devices, state.selectedId, state.selectedPlace);
}

/** The preview backend's sample phones, read from its local-storage entry. */
export function previewSeeds(): { selectedId: string | null; devices: unknown[] } {
  try {
    const parsed = JSON.parse(localStorage.getItem(PREVIEW_STATE_KEY) ?? "null");
    const phone = parsed?.phone;
    const selected = typeof phone?.selectedDeviceId === "string" ? phone.selectedDeviceId : null;
    return { selectedId: selected, devices: Array.isArray(phone?.devices) ? phone.devices : [] };
  } catch {
    return { selectedId: null, devices: [] };
  }
}

function isMock(settings: PageSettings): boolean {
  return resolveTransportMode(settings) === "mock";
}

function logId(now: number): string {
  return `${now}-${Math.floor(Math.random() * 0x100000000).toString(16)}`;
}

function pairingDetail(pairing: PairingSummary): string {
  return `Launcher ${pairing.launcherId.slice(0, 18)} · 过期 ${formatTimestamp(pairing.expiresAt)}`;
}

function initialState(settings: PageSettings, selectedPhoneId: string | null): PhonePageState {
  // Sample phones exist only for the preview: a live page never calls them.
  const seeds = isMock(settings) ? previewSeeds() : { selectedId: null, devices: [] };
  const devices = devicesOf(seeds.devices, "mock-");
  const selected = deviceWithId(devices, selectedPhoneId ?? seeds.selectedId);
  const draft = devices[0] ?? primaryDevice(settings.phoneBaseUrl, settings.phoneToken);
  return {
    devices,
    selectedId: selected?.id ?? null,
    selectedPlace: 0,
    draft,
    draftOriginalId: devices[0]?.id ?? null,
    draftPlace: 0,
    draftDirty: false,
    draftChanged: [],
    draftBase: draft,
    formOpen: false,
    highlight: false,
    pairingText: "",
    registryError: "",
    registryPending: true,
    snapshotTarget: null,
    snapshot: emptySnapshot(),
    snapshotError: "",
    refreshing: false,
    unreachable: [],
    auth: INITIAL_AUTH,
    log: [],
    repairResult: null,
    taskBusy: false,
  };
}

type Timer = ReturnType<typeof setTimeout>;

/** The busy marks of the page's actions (one key an action). */
export type PhoneActionKey = "test" | "save" | "pair" | "remove" | "repair" | "sync" | "screenshot" | "wake" | "record";

export class PhoneConsole {
  readonly store: StoreApi<PhonePageState>;
  /** Every one-shot action of the page: one run a key at a time, its results for the phone it started on. */
  readonly actions = new ActionGuard();
  private readonly registry = new DeviceRegistry(() => this.settings());
  /** `online` of the listed devices as this view learnt it, by `snapshotTarget` (twins share an id); never stored. */
  private readonly online = new Map<string, boolean>();
  private readonly hadSeeds: boolean;
  private loadRun = 0;
  private alive = true;
  private generation = 0;
  private refreshInFlight = false;
  private timers = new Set<Timer>();

  constructor() {
    const { settings, selectedPhoneId } = appStore.getState();
    const state = initialState(settings, selectedPhoneId);
    this.hadSeeds = state.devices.length > 0;
    this.store = createStore<PhonePageState>(() => state);
    this.actions.setScope(this.scopeOf(selectedIn(state)));
  }

  // ------------------------------------------------------------------ plumbing

  get state(): PhonePageState {
    return this.store.getState();
  }

  private set(patch: Partial<PhonePageState>): void {
    if (this.alive) this.store.setState(patch);
  }

  private settings(): PageSettings {
    return appStore.getState().settings;
  }

  /** A notification: shown whether or not the page is still there (the work it reports has ended). */
  private toast(toast: ToastInput): void {
    appStore.getState().pushToast(toast);
  }

  private later(ms: number, run: () => void): void {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      if (this.alive) run();
    }, ms);
    this.timers.add(timer);
  }

  /** The page view is shown (again): results are applied from now on. */
  attach(): void {
    this.alive = true;
    this.registry.open();
    this.actions.open();
  }

  /** The page view is gone: nothing that arrives later is applied; writes under way still finish. */
  dispose(): void {
    this.alive = false;
    this.registry.close();
    this.actions.close();
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }

  selectedDevice(): PhoneDevice | null {
    return selectedIn(this.state);
  }

  /** The listed device the form was opened on, as the user saw it; none for a new device. */
  formRow(): DeviceRow | null {
    const { draftOriginalId, draftPlace, draftBase } = this.state;
    return draftOriginalId && draftBase ? { id: draftOriginalId, place: draftPlace, seen: draftBase } : null;
  }

  /** The scope of an action: the selected phone at its address and token. */
  private scopeOf(selected: PhoneDevice | null): string | null {
    return selected ? snapshotTarget(selected) : null;
  }

  private async phoneCall<T = any>(
    device: Pick<PhoneDevice, "baseUrl" | "token">,
    path: string,
    method: PhoneMethod = "GET",
    body?: unknown,
    timeoutMs?: number,
    onSent?: () => void,
  ): Promise<T> {
    const reply = await phoneRequest<T>(this.settings(), device, path, method, body, { timeoutMs, onSent });
    return reply.data;
  }

  /** The pairing step; the preview's sample phones are never asked. */
  private async pair(device: Pick<PhoneDevice, "baseUrl" | "token">, force = false, rotate = false): Promise<PairingSummary> {
    if (isMock(this.settings())) {
      const now = Date.now();
      const baseUrl = normalizePhoneBaseUrl(device.baseUrl);
      return {
        baseUrl,
        launcherId: "vantorix-preview",
        pairedAt: new Date(now).toISOString(),
        expiresAt: new Date(now + PAIRING_LIFETIME_MS).toISOString(),
      };
    }
    return ensurePhonePairing(device.baseUrl, device.token, force, rotate);
  }

  appendPhoneLog(tone: PhoneLogEntry["tone"], title: string, detail?: string): void {
    const now = Date.now();
    const entry: PhoneLogEntry = { id: logId(now), at: new Date(now).toISOString(), tone, title: shownText(title) };
    if (detail !== undefined) entry.detail = shownText(detail);
    this.set({ log: [...this.state.log, entry].slice(-LOG_LIMIT) });
  }

  clearLog(): void {
    this.set({ log: [] });
  }

  reportPhoneFailure(error: unknown, title?: string): ErrorHint {
    const hint = classifyPhoneError(error);
    this.toast({ tone: "danger", title: title ?? hint.title, detail: hint.hint, diagnostic: hint.diagnostic, logRoute: hint.logRoute });
    return hint;
  }

  /** A failure reported under a title: a notification and a danger line in the log. */
  reportUnder(error: unknown, title: string): ErrorHint {
    const hint = this.reportPhoneFailure(error, title);
    this.appendPhoneLog("danger", title, `${hint.title} · ${hint.hint}`);
    return hint;
  }

  // ------------------------------------------------------------------ preview mirror and settings

  private mirror(act: (preview: typeof import("../../data/previewBackend")) => void): void {
    if (!isMock(this.settings())) return;
    loadPreview()
      .then((preview) => act(preview))
      .catch(() => undefined);
  }

  private followDevice(device: Pick<PhoneDevice, "baseUrl" | "token">): void {
    const settings = this.settings();
    if (settings.phoneBaseUrl !== device.baseUrl || settings.phoneToken !== device.token) {
      appStore.getState().updateSettings({ phoneBaseUrl: device.baseUrl, phoneToken: device.token });
    }
  }

  /**
   * A new list and selection with their upkeep: an empty selection takes the first device, the
   * store and the preview learn the selection, and the form shows the selected device unless it
   * holds unsaved edits (`force` replaces those too, for the form's own actions and a card click).
   * `place` picks among devices of one id; the first of the id when it has no device there.
   */
  private commitList(devices: PhoneDevice[], selectedId: string | null, force: boolean, place = 0): void {
    const selected = deviceAt(devices, selectedId, place) ?? deviceWithId(devices, selectedId);
    const selectedPlace = selected ? placesOf(devices)[devices.indexOf(selected)] : 0;
    const patch: Partial<PhonePageState> = { devices, selectedId: selected?.id ?? null, selectedPlace };
    if (selected && (force || !this.state.draftDirty)) {
      patch.draft = selected;
      patch.draftOriginalId = selected.id;
      patch.draftPlace = selectedPlace;
      patch.draftDirty = false;
      patch.draftChanged = [];
      patch.draftBase = selected;
    }
    this.set(patch);
    if (!this.alive) return;
    this.actions.setScope(this.scopeOf(selected));
    const id = selected?.id ?? null;
    if (appStore.getState().selectedPhoneId !== id) appStore.getState().setSelectedPhoneId(id);
    this.mirror((preview) => preview.setMockPhoneSelection(id));
  }

  /** The listed devices of the registry as this view holds it, each with what the page knows of its reachability. */
  private registryDevices(registry: StoredDevices = this.registry.view()): PhoneDevice[] {
    return registry.devices.map((device) => {
      const online = this.online.get(snapshotTarget(device));
      return online === undefined ? device : { ...device, online };
    });
  }

  /**
   * Changes fields of the listed device with that id at that address and token; `online` stays in
   * the page, the rest reaches the files with the next save.
   */
  patchDevice(id: string, fields: Partial<PhoneDevice>, at: Pick<PhoneDevice, "baseUrl" | "token">): void {
    const { online, ...stored } = fields;
    if (online !== undefined) this.online.set(snapshotTarget({ id, ...at }), online);
    const takes = (device: PhoneDevice) => device.id === id && device.baseUrl === at.baseUrl && device.token === at.token;
    if (Object.keys(stored).length > 0) {
      this.registry.change((registry) => ({
        ...registry,
        devices: registry.devices.map((device) => (takes(device) ? { ...device, ...stored } : device)),
      }));
    }
    const devices = this.state.devices.map((device) => (takes(device) ? { ...device, ...fields } : device));
    const { draft, draftBase } = this.state;
    if (draft.id === id && draftBase && takes(draftBase)) {
      this.set({ draft: { ...draft, ...fields }, draftBase: draftBase && { ...draftBase, ...fields } });
    }
    this.commitList(devices, this.state.selectedId, false, this.state.selectedPlace);
  }

  // ------------------------------------------------------------------ the registry

  /** Reads both device files and applies them; only the latest run applies anything. */
  async loadDevices(): Promise<void> {
    const run = ++this.loadRun;
    const current = () => this.alive && run === this.loadRun;
    const settings = this.settings();
    const selectedPhoneId = appStore.getState().selectedPhoneId;
    const read = await this.registry.read();
    if (!current() || read.status === "dropped") return;
    if (read.status === "failed") {
      // The stored list is unknown, not empty: keep what the page shows and write nothing.
      this.set({ registryError: read.error || "read_failed", registryPending: false });
      return;
    }
    this.set({ registryError: "", registryPending: false });
    const registry = this.registry.view();
    if (registry.devices.length > 0) {
      const devices = this.registryDevices(registry);
      // The store's selection when it is set, else the files' one; the first device when no device has it.
      const chosen = deviceWithId(devices, selectedPhoneId || registry.selectedId)!;
      // Of twins, the one chosen on this visit stays chosen while the files still hold it as it was.
      const shown = this.selectedDevice();
      const place = shown?.id === chosen.id ? placeNow(devices, { id: shown.id, place: this.state.selectedPlace, seen: shown }) : 0;
      this.commitList(devices, chosen.id, false, place);
      for (const device of devices) this.mirror((preview) => preview.upsertMockPhoneDevice({ ...device }));
      this.followDevice(this.selectedDevice() ?? chosen);
      return;
    }
    const absent = isAbsentDocument(read.list) && isAbsentDocument(read.single);
    // The preview's sample phones stay until the preview has device files of its own.
    if (absent && this.hadSeeds) return;
    const address = settings.phoneBaseUrl.trim();
    const token = settings.phoneToken.trim();
    if (absent && address && token) {
      const migrated = toPhoneDevice(primaryDevice(settings.phoneBaseUrl, settings.phoneToken), PRIMARY_DEVICE_ID);
      if (migrated) {
        const withdraw = this.registry.change((found) => ({ devices: upsertDevice(found.devices, migrated), selectedId: migrated.id }));
        // A failed migration is not told.
        const saved = await this.registry.save();
        if (saved.status === "left") return;
        if (saved.status === "refused" || saved.status === "failed") {
          withdraw();
          if (current() && !this.hadSeeds) this.emptyList(settings);
          return;
        }
        if (!current()) return;
        this.commitList(this.registryDevices(), migrated.id, false);
        this.mirror((preview) => preview.upsertMockPhoneDevice({ ...migrated }));
        this.toast({ tone: "ok", title: "手机配置已迁移", detail: PHONE_AGENT_PATH });
        return;
      }
    }
    this.emptyList(settings);
  }

  private emptyList(settings: PageSettings): void {
    this.commitList([], null, false);
    if (!this.state.draftDirty) {
      const draft = primaryDevice(settings.phoneBaseUrl, settings.phoneToken);
      this.set({ draft, draftOriginalId: null, draftChanged: [], draftBase: draft });
    }
  }

  private registryBlocked(): Error | null {
    const error = this.state.registryError;
    return error ? new Error(`设备列表读取失败：${error}`) : null;
  }

  /**
   * Records a change of the device files and saves it; a save that writes nothing withdraws the
   * change and fails with its reason, which the caller tells (or not) in its own words. The answer
   * is the registry as saved, null when nothing was saved because the page was left. A save the
   * user started before leaving is still made: through a registry of its own once the page's
   * registry is closed.
   */
  private async saveRegistry(change: RegistryChange): Promise<StoredDevices | null> {
    const blocked = this.registryBlocked();
    if (blocked) throw blocked;
    const registry = this.alive ? this.registry : new DeviceRegistry(() => this.settings());
    if (registry !== this.registry) registry.open();
    try {
      const withdraw = registry.change(change);
      const saved = await registry.save();
      if (saved.status === "refused" || saved.status === "failed") {
        withdraw();
        throw new Error(saved.error ?? "write_failed");
      }
      return saved.status === "left" ? null : registry.view();
    } finally {
      if (registry !== this.registry) registry.close();
    }
  }

  /** A click on a device card; `place` is the card's place among the cards of its device's id. */
  selectDevice(device: PhoneDevice, place = 0): void {
    this.commitList(this.state.devices, device.id, true, place);
    this.followDevice(device);
    this.showSnapshotOf(device, emptySnapshot());
    this.set({
      auth: device.lastAuthorizedAt
        ? { tone: "ok", title: "已保存安全配对", detail: `最近验证 ${formatTimestamp(device.lastAuthorizedAt)}` }
        : INITIAL_AUTH,
    });
    // A click on the card already shown still serves its cache or refreshes it.
    this.selectionChanged();
    if (this.registryBlocked()) return;
    if (place > 0) {
      // The files name their selection by id, which names the first device of that id.
      this.toast({
        tone: "warn",
        title: `设备 ID「${device.id}」重复`,
        detail: "文件只能把同一 ID 的第一台记为选中，这台的选择只在本页有效；可在设备配置里给它改一个 ID。",
      });
      return;
    }
    // In the preview, before it has device files of its own, its sample phones are the list.
    const seeds = isMock(this.settings()) && this.hadSeeds ? this.state.devices : [];
    const saving = this.saveRegistry((found) => {
      const devices = found.devices.length > 0 ? found.devices : seeds;
      // A device the files no longer hold is selected in the page only.
      return devices.some((entry) => entry.id === device.id) ? { devices, selectedId: device.id } : found;
    });
    // A failed write while selecting is ignored.
    void saving.catch(() => undefined);
  }

  /**
   * Saves a device from the form in place of the entry it was opened on (`row`, found as `findRow`
   * finds it), else by its id. Of a device the files hold, only the `changed` fields are taken from
   * the form, and a `verified` device's reachability and times only while the files hold it at the
   * address and token it was checked at. The files' selection names the saved device unless its id
   * names another device first. False when nothing was saved.
   */
  async storeDevice(device: PhoneDevice, row: DeviceRow | null, changed: readonly DeviceField[], verified: boolean): Promise<boolean> {
    const originalId = row?.id ?? null;
    const repeated = row !== null && isRepeatedId(this.state.devices, row.id);
    const saved = await this.saveRegistry((found) => {
      const at = row ? findRow(found.devices, row, repeated) : -1;
      if (at < 0) return { devices: upsertDevice(found.devices, device), selectedId: device.id };
      const next = withChangedFields(found.devices[at], device, changed);
      const same = next.baseUrl === device.baseUrl && next.token === device.token;
      const merged = verified && same ? { ...next, lastSeenAt: device.lastSeenAt, lastAuthorizedAt: device.lastAuthorizedAt } : next;
      const devices = found.devices.map((entry, index) => (index === at ? merged : entry));
      return { devices, selectedId: nameableId(devices, at) ?? found.selectedId };
    });
    if (!saved) return false;
    const place = placeNow(saved.devices, { id: device.id, place: row?.place ?? 0, seen: device });
    const written = deviceAt(saved.devices, device.id, place) ?? deviceWithId(saved.devices, device.id) ?? device;
    const reached = written.baseUrl === device.baseUrl && written.token === device.token;
    if (originalId && originalId !== device.id) snapshotCache.delete(originalId);
    this.online.set(snapshotTarget(written), reached ? device.online : false);
    this.commitList(this.registryDevices(), written.id, true, place);
    this.mirror((preview) => {
      if (originalId && originalId !== written.id) preview.removeMockPhoneDevice(originalId);
      preview.upsertMockPhoneDevice({ ...written });
    });
    this.followDevice(written);
    return true;
  }

  /** "移除当前": removes the listed device the form was opened on (`row`, found as `findRow` finds it). */
  removeDevice(row: DeviceRow): Promise<void> {
    const { id } = row;
    return this.runAction("remove", async (run) => {
      const removed = deviceAt(this.state.devices, id, row.place);
      if (!removed) return;
      const repeated = isRepeatedId(this.state.devices, id);
      try {
        const saved = await this.saveRegistry((found) => {
          const at = findRow(found.devices, row, repeated);
          const remaining = found.devices.filter((_device, index) => index !== at);
          return { devices: remaining, selectedId: remaining[0]?.id ?? "" };
        });
        if (!saved) return;
        await forgetPhonePairing(removed.baseUrl, removed.token);
      } catch (failure) {
        run.notify({ tone: "danger", title: "手机配置写入失败", detail: errorText(failure) });
        return;
      }
      this.online.delete(snapshotTarget(removed));
      const remaining = this.registryDevices();
      // A twin left behind keeps what the page knows of its id.
      if (!remaining.some((device) => device.id === id)) {
        snapshotCache.delete(id);
        this.mirror((preview) => preview.removeMockPhoneDevice(id));
      }
      const next = remaining[0] ?? null;
      this.commitList(remaining, next?.id ?? null, true);
      if (next) {
        this.followDevice(next);
      } else {
        appStore.getState().updateSettings({ phoneBaseUrl: "", phoneToken: "" });
        const draft = primaryDevice("", "");
        this.set({ draft, draftOriginalId: null, draftDirty: false, draftChanged: [], draftBase: draft });
        this.showSnapshotOf(null, emptySnapshot());
      }
      run.notify({ tone: "warn", title: "设备已移除", detail: id });
      this.appendPhoneLog("warn", "设备已移除", id);
    });
  }

  // ------------------------------------------------------------------ the device form

  setFormOpen(open: boolean): void {
    this.set({ formOpen: open });
  }

  setPairingText(text: string): void {
    this.set({ pairingText: text });
  }

  /**
   * The user changed fields of the form. A field differs from what the form opened with or is no
   * change: one set back is dropped from the changes, and a form set back whole follows the stored
   * device again. A new device stays an edit.
   */
  editDraft(fields: Partial<PhoneDevice>): void {
    this.set(this.draftEdited(fields));
  }

  private draftEdited(fields: Partial<PhoneDevice>): Partial<PhonePageState> {
    const { draft, draftChanged, draftBase } = this.state;
    const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
    const given = (Object.keys(fields) as DeviceField[]).filter((field) => !same(fields[field], draft[field]));
    if (given.length === 0) return {};
    const next = { ...draft, ...fields };
    const touched = [...new Set([...draftChanged, ...given])];
    const changed = draftBase ? touched.filter((field) => !same(next[field], draftBase[field])) : touched;
    return { draft: next, draftDirty: !draftBase || changed.length > 0, draftChanged: changed };
  }

  addDevice(): void {
    this.set({
      draft: newDeviceDraft(this.state.devices),
      draftOriginalId: null,
      draftDirty: true,
      draftChanged: [],
      draftBase: null,
      formOpen: true,
      highlight: true,
      auth: { tone: "neutral", title: "新设备待验证", detail: "输入局域网 IP 会自动补全 http:// 和 9527 端口。" },
    });
    this.later(1600, () => this.set({ highlight: false }));
  }

  applyPairingCode(): void {
    const code = parsePairingCode(this.state.pairingText);
    if (!code) {
      this.toast({ tone: "danger", title: "配对码无法识别", detail: "请粘贴手机「电脑配对」里显示的配对码或二维码内容。" });
      return;
    }
    this.set({
      ...this.draftEdited({ ...(code.name ? { name: code.name } : {}), baseUrl: completeIpv4Address(code.baseUrl), token: code.token }),
      formOpen: true,
      pairingText: "",
    });
    this.toast({ tone: "ok", title: "已填入配对码", detail: "地址和 Token 已自动填好，点「保存并验证」完成安全配对。" });
  }

  /** Runs an action of the page under its key: a second run while it runs does nothing. */
  private async runAction(key: PhoneActionKey, work: (run: ActionRun) => Promise<void>): Promise<void> {
    await this.actions.run(key, work);
  }

  /** Status, pairing and the light profile; the device as it is once they pass. */
  async verifyDevice(device: PhoneDevice, forceNewPairing: boolean, run?: ActionRun): Promise<PhoneDevice> {
    const status = await this.phoneCall(device, STATUS_PATH);
    const pairing = await this.pair(device, forceNewPairing);
    await this.phoneCall(device, LIGHT_PROFILE_PATH, "GET", undefined, 12000);
    const verified = () => this.set({ auth: { tone: "ok", title: "Token 与 Kova 安全通道已验证", detail: pairingDetail(pairing), pairing } });
    if (run) run.apply(verified);
    else verified();
    const online = status && typeof status === "object" && "online" in status && status.online != null ? Boolean(status.online) : true;
    const now = new Date().toISOString();
    return { ...device, online, lastSeenAt: now, lastAuthorizedAt: now };
  }

  saveDeviceDraft(kind: "test" | "save"): Promise<void> {
    const { draft, devices, draftOriginalId, draftChanged } = this.state;
    const row = this.formRow();
    const check = validateDeviceDraft(draft, devices, draftOriginalId);
    if ("error" in check) {
      this.set({ auth: { tone: "danger", title: "设备配置无效", detail: check.error } });
      this.toast({ tone: "danger", title: "设备配置无效", detail: check.error });
      return Promise.resolve();
    }
    return this.runAction(kind, async (run) => {
      try {
        // A phone saved at another address or with another token is not known to be reachable there.
        const listed = row && deviceAt(devices, row.id, row.place);
        const moved = !listed || listed.baseUrl !== check.device.baseUrl || listed.token !== check.device.token;
        const device =
          kind === "test" ? await this.verifyDevice(check.device, false, run) : moved ? { ...check.device, online: false } : check.device;
        if (!(await this.storeDevice(device, row, draftChanged, kind === "test"))) return;
        const done = kind === "test" ? "设备已验证并保存" : "设备已保存";
        run.notify({ tone: "ok", title: done, detail: device.name });
        this.appendPhoneLog("ok", kind === "test" ? "设备验证通过" : "设备已保存", `${device.name} · ${device.baseUrl}`);
        this.set({ formOpen: false });
      } catch (failure) {
        this.reportFormFailure(failure, "设备验证失败");
      }
    });
  }

  /** A failure of the form's actions: reported under its title; the panel shows its hint. */
  private reportFormFailure(failure: unknown, title: string): void {
    const hint = this.reportUnder(failure, title);
    this.set({ auth: { tone: "danger", title: hint.title, detail: hint.hint } });
  }

  /** "重新配对": forgets the stored pairing, pairs anew and saves the device. */
  repairPairing(): Promise<void> {
    const { draft, devices, draftOriginalId, draftChanged } = this.state;
    const row = this.formRow();
    const check = validateDeviceDraft(draft, devices, draftOriginalId);
    if ("error" in check) {
      this.set({ auth: { tone: "danger", title: "无法重新配对", detail: check.error } });
      return Promise.resolve();
    }
    return this.runAction("pair", async (run) => {
      try {
        await forgetPhonePairing(check.device.baseUrl, check.device.token);
        const device = await this.verifyDevice(check.device, true, run);
        if (!(await this.storeDevice(device, row, draftChanged, true))) return;
        run.notify({ tone: "ok", title: "安全通道已重新配对", detail: device.name });
        this.appendPhoneLog("ok", "安全通道已重新配对", device.baseUrl);
      } catch (failure) {
        this.reportFormFailure(failure, "重新配对失败");
      }
    });
  }

  /** "一键修复连接": address and token, reachability, pairing, the signed profile; the first failure is reported. */
  repairConnection(): Promise<void> {
    const device = this.selectedDevice();
    if (!device) {
      if (!this.actions.busy("repair")) this.toast({ tone: "warn", title: "请先选择一台设备" });
      return Promise.resolve();
    }
    return this.runAction("repair", async (run) => {
      this.set({ repairResult: null });
      const fail = (title: string, detail?: string) => {
        run.apply(() => this.set({ repairResult: { tone: "danger", title, detail } }));
        this.appendPhoneLog("warn", "一键修复连接", detail ? `${title} · ${detail}` : title);
      };
      if (!isConfiguredDevice(device)) {
        fail("手机地址或 Token 未填写", "请到下方设备配置补全 Mobrixa 地址和 Token。");
        return;
      }
      try {
        await this.phoneCall(device, STATUS_PATH, "GET", undefined, 12000);
        await this.pair(device);
        await this.phoneCall(device, LIGHT_PROFILE_PATH, "GET", undefined, 12000);
      } catch (failure) {
        const hint = classifyPhoneError(failure);
        fail(hint.title, hint.hint);
        return;
      }
      this.markReached(device, true);
      run.apply(() => this.set({ repairResult: { tone: "ok", title: "连接正常", detail: "地址、Token、安全配对和 APP 版本都已通过。" } }));
      this.appendPhoneLog("ok", "一键修复连接", "连接正常");
    });
  }

  // ------------------------------------------------------------------ the snapshot

  /** The snapshot shown for a device: the view's own when it was read from that device as it is now, else its cache entry. */
  private snapshotFor(device: PhoneDevice): DeviceSnapshot {
    if (this.state.snapshotTarget === snapshotTarget(device)) return this.state.snapshot;
    return cachedSnapshot(device)?.snapshot ?? emptySnapshot();
  }

  /** `snapshotFor` the listed device with that id. */
  snapshotOf(id: string): DeviceSnapshot {
    const device = this.state.devices.find((entry) => entry.id === id);
    return device ? this.snapshotFor(device) : emptySnapshot();
  }

  private showSnapshotOf(device: PhoneDevice | null, snapshot: DeviceSnapshot): void {
    this.set({ snapshotTarget: device ? snapshotTarget(device) : null, snapshot, snapshotError: "" });
  }

  /** The selected device is still `device`, at the same address and with the same token. */
  private stillSelected(device: PhoneDevice): boolean {
    const selected = this.selectedDevice();
    return selected !== null && snapshotTarget(selected) === snapshotTarget(device);
  }

  /**
   * The phone answered at `device`'s address and token: it is online and its times are now, while
   * the page and the files still hold it there (a phone saved elsewhere meanwhile is not known to
   * answer at its new address).
   */
  private markReached(device: PhoneDevice, authorized: boolean): void {
    if (!this.state.devices.some((entry) => snapshotTarget(entry) === snapshotTarget(device))) return;
    const now = new Date().toISOString();
    this.markReachable(device.id);
    this.patchDevice(device.id, { online: true, lastSeenAt: now, ...(authorized ? { lastAuthorizedAt: now } : {}) }, device);
  }

  private markReachable(id: string): void {
    if (this.state.unreachable.includes(id)) this.set({ unreachable: this.state.unreachable.filter((entry) => entry !== id) });
  }

  private markUnreachable(device: PhoneDevice): void {
    const { id } = device;
    if (!this.state.unreachable.includes(id)) this.set({ unreachable: [...this.state.unreachable, id] });
    const target = snapshotTarget(device);
    if (this.state.devices.some((entry) => snapshotTarget(entry) === target && entry.online)) this.patchDevice(id, { online: false }, device);
  }

  /** The selected device, its address or its token changed: show its cache entry and refresh unless fresh. */
  selectionChanged(): void {
    const device = this.selectedDevice();
    if (!device) {
      this.showSnapshotOf(null, emptySnapshot());
      return;
    }
    const entry = cachedSnapshot(device);
    if (this.state.snapshotTarget !== snapshotTarget(device) || entry) {
      this.showSnapshotOf(device, entry?.snapshot ?? emptySnapshot());
    }
    if (entry) this.set({ refreshing: false });
    if (!isFreshEntry(entry)) void this.refreshSnapshot();
  }

  /** A task starts: a refresh in flight no longer applies its result, nor shows its loading state. */
  startTaskGeneration(): void {
    this.generation += 1;
    this.set({ refreshing: false, snapshotError: "" });
  }

  setTaskBusy(busy: boolean): void {
    this.set({ taskBusy: busy });
  }

  /** The listed device at `device`'s address and token (of two devices of one id, the one meant). */
  private listedAt(device: { id: string; baseUrl: string; token: string }): PhoneDevice | undefined {
    const target = snapshotTarget(device);
    return this.state.devices.find((entry) => snapshotTarget(entry) === target);
  }

  /** The latest task reply of a device, as its snapshot holds it. */
  agentTaskOf(device: { id: string; baseUrl: string; token: string }): DeviceSnapshot["agentTask"] {
    const listed = this.listedAt(device);
    return listed ? this.snapshotFor(listed).agentTask : null;
  }

  /** The task half's latest task reply for a device. */
  setAgentTask(device: { id: string; baseUrl: string; token: string }, task: DeviceSnapshot["agentTask"]): void {
    const listed = this.listedAt(device);
    if (listed) this.setSnapshotMember(listed, { agentTask: task });
  }

  async refreshSnapshot(): Promise<void> {
    const device = this.selectedDevice();
    if (!device || !isConfiguredDevice(device) || this.refreshInFlight || this.state.taskBusy) return;
    const generation = ++this.generation;
    this.refreshInFlight = true;
    this.set({ refreshing: !cachedSnapshot(device), snapshotError: "" });
    const stillCurrent = () => this.alive && this.generation === generation && this.stillSelected(device);
    let movedOn = false;
    try {
      try {
        await this.phoneCall(device, STATUS_PATH, "GET", undefined, 12000);
        await this.pair(device);
        await this.phoneCall(device, LIGHT_PROFILE_PATH, "GET", undefined, 12000);
      } catch {
        if (stillCurrent()) this.markUnreachable(device);
        else movedOn = this.alive && !this.stillSelected(device);
        return;
      }
      const timed = (path: string, ms: number, label: string = path) =>
        withTimeLimit((sent) => this.phoneCall(device, path, "GET", undefined, ms, sent), label, ms);
      const results = await Promise.allSettled([
        timed(STATUS_PATH, 7000),
        timed(SCREENSHOT_PATH, 7000),
        timed("/api/kova/device/profile?includeApps=true&appLimit=80", 7000, "/api/kova/device/profile"),
        timed("/api/kova/vision/frame?_kova=1", 7000, "/api/kova/vision/frame"),
        timed("/api/tool/screen_tree", 2200),
        timed("/api/kova/media/videos?_kova=1", 2200, "/api/kova/media/videos"),
        timed("/api/kova/media/record/status?_kova=1", 2200, "/api/kova/media/record/status"),
      ]);
      if (!stillCurrent()) {
        movedOn = this.alive && !this.stillSelected(device);
        return;
      }
      const value = (index: number): any => {
        const result = results[index];
        return result.status === "fulfilled" && result.value !== undefined && result.value !== null ? result.value : null;
      };
      const failures = results
        .filter((result): result is PromiseRejectedResult => result.status === "rejected")
        .map((result) => friendlyPhoneMessage(errorText(result.reason)));
      const [status, screenshot, profile, vision, tree, videos, recordStatus] = [0, 1, 2, 3, 4, 5, 6].map(value);
      const mainOk = Boolean(status || screenshot || profile || vision);
      const previous = this.snapshotFor(device);
      const next: DeviceSnapshot = { ...previous };
      if (status) next.status = status;
      // A picture the screen may not show counts as none, so the vision frame stands in for it.
      const image = [extractImageUrl(screenshot), extractImageUrl(vision?.image)].find((url) => shownImageSource(url, device.baseUrl));
      if (image) next.screenshotUrl = image;
      if (profile) next.profile = profile;
      if (vision) next.vision = vision;
      if (tree) next.tree = tree;
      if (videos && Array.isArray(videos.recordings)) next.recordings = videos.recordings;
      if (recordStatus) next.recordStatus = recordStatus;
      snapshotCache.set(device.id, { snapshot: next, at: Date.now(), target: snapshotTarget(device) });
      this.showSnapshotOf(device, next);
      if (status || profile || vision) {
        const authorized = Boolean(profile || vision);
        this.markReached(device, authorized);
        this.set({
          auth: authorized
            ? { tone: "ok", title: "授权正常", detail: failures[0] }
            : { tone: "warn", title: "基础连接正常，安全接口未完成", detail: failures[0] },
        });
      } else {
        this.markUnreachable(device);
      }
      if (failures.length > 0) {
        if (!mainOk) this.set({ snapshotError: failures[0] });
        this.appendPhoneLog("warn", mainOk ? "设备附加快照部分失败" : "设备快照读取失败", failures[0]);
      }
    } finally {
      this.refreshInFlight = false;
      if (this.generation === generation) this.set({ refreshing: false });
      // The result was for a phone no longer shown: the one shown now gets its own refresh.
      if (movedOn) this.selectionChanged();
    }
  }

  // ------------------------------------------------------------------ device actions

  /** A member of a device's snapshot, in its cache entry and on the screen while it is that device's. */
  private setSnapshotMember(device: PhoneDevice, patch: Partial<DeviceSnapshot>): void {
    const next = { ...this.snapshotFor(device), ...patch };
    const entry = cachedSnapshot(device);
    if (entry) snapshotCache.set(device.id, { ...entry, snapshot: next });
    if (this.stillSelected(device)) this.showSnapshotOf(device, next);
  }

  /** A call on the selected device, reported under its title; the reply data, or null when it failed. */
  private async deviceAction(run: ActionRun, device: PhoneDevice, title: string, path: string, body: unknown = {}): Promise<any> {
    try {
      const data = await this.phoneCall(device, path, "POST", body, 30000);
      run.notify({ tone: "ok", title, detail: device.name });
      this.appendPhoneLog("ok", title, device.name);
      return data;
    } catch (failure) {
      this.reportUnder(failure, `${title}失败`);
      return null;
    }
  }

  takeScreenshot(): Promise<void> {
    const device = this.selectedDevice();
    if (!device) return Promise.resolve();
    return this.runAction("screenshot", async (run) => {
      try {
        const data = await this.phoneCall(device, SCREENSHOT_PATH, "GET", undefined, 12000);
        const image = shownImageSource(extractImageUrl(data), device.baseUrl);
        if (!image) {
          run.notify({ tone: "warn", title: "截图已返回但没有图片数据", detail: device.name });
          this.appendPhoneLog("warn", "截图无图片数据", device.name);
          return;
        }
        this.setSnapshotMember(device, { screenshotUrl: image });
        run.notify({ tone: "ok", title: "截图已获取", detail: device.name });
        this.appendPhoneLog("ok", "截图已获取", device.name);
      } catch (failure) {
        this.reportUnder(failure, "截图失败");
      }
    });
  }

  wakeDevice(): Promise<void> {
    const device = this.selectedDevice();
    if (!device) return Promise.resolve();
    return this.runAction("wake", async (run) => {
      await this.deviceAction(run, device, "唤醒指令已发送", "/api/device/wake");
      if (run.current) await this.refreshSnapshot();
    });
  }

  toggleRecording(): Promise<void> {
    const device = this.selectedDevice();
    if (!device) return Promise.resolve();
    return this.runAction("record", async (run) => {
      const recording = this.snapshotFor(device).recordStatus?.recording === true;
      const data = recording
        ? await this.deviceAction(run, device, "录屏已停止", "/api/kova/media/record/stop")
        : await this.deviceAction(run, device, "录屏已开始", "/api/kova/media/record/start");
      if (data) this.setSnapshotMember(device, { recordStatus: data });
    });
  }

  /** Pushes the main model settings to the phone; a broken secure channel is re-paired once. */
  syncModelToPhone(): Promise<void> {
    const device = this.selectedDevice();
    if (!device) return Promise.resolve();
    return this.runAction("sync", async (run) => {
      let apiKey = "";
      try {
        const provider = await readPrimaryModelProvider(this.settings());
        if (!provider) {
          run.notify({ tone: "danger", title: "电脑未配置主模型", detail: "请先在「统一设置 → 主模型网关」填好地址和密钥。" });
          return;
        }
        apiKey = provider.apiKey;
        const record = { baseUrl: provider.baseUrl, apiKey: provider.apiKey, model: provider.model };
        const attempt = async (force: boolean, rotate: boolean) => {
          await this.phoneCall(device, STATUS_PATH, "GET", undefined, 12000);
          const pairing = await this.pair(device, force, rotate);
          await this.phoneCall(device, LIGHT_PROFILE_PATH, "GET", undefined, 12000);
          await this.phoneCall(device, "/api/kova/config/llm/import", "POST", record, 15000);
          return pairing;
        };
        let pairing: PairingSummary;
        try {
          pairing = await attempt(false, false);
        } catch (failure) {
          const text = errorText(failure);
          if (!isSecureChannelFailure(text)) throw failure;
          this.appendPhoneLog("warn", "安全通道失效，正在重建", withoutSecret(friendlyPhoneMessage(text), apiKey));
          await forgetPhonePairing(device.baseUrl, device.token);
          pairing = await attempt(true, true);
        }
        this.markReached(device, true);
        // The panel is the phone's that was synced; another phone shown meanwhile keeps its own.
        run.apply(() => this.set({ auth: { tone: "ok", title: "Token 与 Kova 安全通道已验证", detail: pairingDetail(pairing), pairing } }));
        run.notify({ tone: "ok", title: "模型已同步到手机", detail: `${provider.model || "默认模型"} · ${device.name}` });
        this.appendPhoneLog("ok", "模型已同步到手机", `${provider.baseUrl} / ${provider.model}`);
      } catch (failure) {
        // The phone may echo the request back in its failure; the key never reaches a toast or the log.
        this.reportUnder(new Error(withoutSecret(errorText(failure), apiKey)), "同步模型失败");
      }
    });
  }

  /** What the form's address fields show once left. */
  static addressOnLeave(text: string): string {
    return displayPhoneBaseUrl(text);
  }
}
