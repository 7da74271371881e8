// The automation side of the phone page in one place: the document and its library, the single
// task, the fleet run and the scheduler, wired to what the page provides.
import { bridgeRequest } from "../../../data/bridgeTransport";
import { phoneRequest } from "../../../data/phoneClient";
import { appStore, type PageSettings } from "../../../data/store";
import { AutomationModel } from "./automationModel";
import {
  applyTemplate,
  builtinTemplates,
  findShownEntry,
  findTemplate,
  generatedId,
  type AutomationTemplate,
} from "./document";
import { FleetRunner } from "./fleetRunner";
import type { AutomationDevice, AutomationHost } from "./host";
import { SchedulerPanel } from "./scheduler";
import { TaskRunner } from "./taskRunner";
import type { LogTone } from "./tasks";
import type { DeviceListRead } from "../NoDevices";

/** What the phone page hands to its automation parts. */
export interface PhoneAutomationProps {
  settings: PageSettings;
  devices: AutomationDevice[];
  selectedDevice: AutomationDevice | null;
  /** A device's task in its snapshot, and its setter (the device, so that twins of one id are told apart). */
  agentTaskOf(device: AutomationDevice): unknown;
  setAgentTask(device: AutomationDevice, task: unknown): void;
  /** A task submission drops the snapshot refresh in flight and clears the snapshot error. */
  onTaskSubmit(): void;
  /** Single-task operations run: the snapshot refresh waits while this is true. */
  onTaskBusy(busy: boolean): void;
  appendLog(tone: LogTone, title: string, detail?: string): void;
  reportFailure(error: unknown, title: string): void;
  friendlyMessage(text: string): string;
}

/** The phone and bridge roads of the page settings. */
/** What the automation panel and its schedules tab are drawn from. */
export interface AutomationViewProps {
  automation: PhoneAutomation;
  devices: AutomationDevice[];
  settings: PageSettings;
  /** How far the device list is known: an empty list not read yet, or not readable, is not known to be empty. */
  read?: DeviceListRead;
}

export function liveRoads(props: () => PhoneAutomationProps) {
  const host: AutomationHost = {
    async callPhone(device, path, method, body, timeoutMs) {
      const target = { baseUrl: device.baseUrl, token: device.token };
      return (await phoneRequest(props().settings, target, path, method, body, { timeoutMs })).data;
    },
    appendLog: (tone, title, detail) => props().appendLog(tone, title, detail),
    reportFailure: (error, title) => props().reportFailure(error, title),
    friendlyMessage: (text) => props().friendlyMessage(text),
    toast: (tone, title, detail) => appStore.getState().pushToast(detail ? { tone, title, detail } : { tone, title }),
  };
  const bridge = async (path: string, method: "GET" | "POST", body?: unknown) =>
    (await bridgeRequest(props().settings, path, method, body)).data;
  return { host, settings: () => props().settings, bridge };
}

export interface AutomationRoads {
  host: AutomationHost;
  /** The settings the automation document is read and written with. */
  settings(): PageSettings;
  bridge(path: string, method: "GET" | "POST", body?: unknown): Promise<unknown>;
}

export class PhoneAutomation {
  readonly model: AutomationModel;
  readonly task: TaskRunner;
  readonly fleet: FleetRunner;
  readonly scheduler: SchedulerPanel;
  readonly host: AutomationHost;
  /** The template as the editor opened it; null for a new one. */
  private editingFrom: AutomationTemplate | null = null;

  constructor(
    props: () => PhoneAutomationProps,
    roads: AutomationRoads = liveRoads(props),
  ) {
    this.host = roads.host;
    this.model = new AutomationModel({ settings: roads.settings, appendLog: roads.host.appendLog });
    this.task = new TaskRunner({
      host: roads.host,
      selectedDevice: () => props().selectedDevice,
      agentTask: (device) => props().agentTaskOf(device),
      setAgentTask: (device, task) => props().setAgentTask(device, task),
      onSubmit: () => props().onTaskSubmit(),
    });
    this.task.store.subscribe((state, previous) => {
      if (state.busy !== previous.busy) props().onTaskBusy(state.busy);
    });
    this.fleet = new FleetRunner({
      host: roads.host,
      devices: () => props().devices,
      task: () => ({ text: this.task.state.text, mode: this.task.state.mode }),
    });
    this.scheduler = new SchedulerPanel(
      {
        model: this.model,
        host: roads.host,
        devices: () => props().devices,
        selectedDevice: () => props().selectedDevice,
        bridge: roads.bridge,
      },
      props().selectedDevice?.id ?? props().devices[0]?.id ?? null,
    );
  }

  /** The view is shown (again): results are applied. */
  activate(): void {
    this.model.activate();
    this.task.activate();
    this.fleet.activate();
    this.scheduler.activate();
  }

  /** Leaving the page: loads and polls end, no new fleet task starts. */
  dispose(): void {
    this.model.dispose();
    this.task.dispose();
    this.fleet.dispose();
    this.scheduler.dispose();
  }

  applyTemplate(template: AutomationTemplate): void {
    applyTemplate(template, {
      setTaskText: (text) => this.task.setText(text),
      setTaskMode: (mode) => this.task.setMode(mode),
      setScheduleTemplate: (templateId, mode) => this.scheduler.setForm({ templateId, mode }),
      toast: (tone, title, detail) => this.host.toast(tone, title, detail),
    });
  }

  quickTemplate(templateId: string, label: string, fallback: string): void {
    const template = findTemplate(this.model.document, templateId);
    if (template) {
      this.applyTemplate(template);
      return;
    }
    this.task.setText(fallback);
    this.host.toast("warn", "未找到内置模板", `已预填「${label}」说明，可手动调整后执行。`);
  }

  /**
   * The template of a row as the document holds it now: its id and what the row showed. Gone (or
   * changed since the row was drawn), the action is refused with a message instead of acting on
   * another template of that id.
   */
  private shownTemplate(template: AutomationTemplate): AutomationTemplate | null {
    const found = findShownEntry(this.model.document.templates, template);
    if (!found) this.templateGone(template);
    return found ?? null;
  }

  private templateGone(template: AutomationTemplate): void {
    this.host.toast("warn", "模板已变更或已删除", `「${template.title}」（${template.id}）已不是列表中显示的样子，请查看后重试。`);
  }

  /** Switches the template a row shows. */
  setTemplateEnabled(template: AutomationTemplate, enabled: boolean): void {
    const target = this.shownTemplate(template);
    if (!target) return;
    const now = new Date().toISOString();
    this.model.update((document) => ({
      ...document,
      templates: document.templates.map((entry) => (entry === target ? { ...entry, enabled, updatedAt: now } : entry)),
    }));
    if (enabled) this.host.toast("ok", "模板已启用");
    else this.host.toast("warn", "模板已停用");
  }

  editTemplate(template: AutomationTemplate): void {
    this.editingFrom = template;
    this.model.setEditing({
      ...template,
      tags: [...template.tags],
      variables: template.variables.map((variable) => ({ ...variable })),
    });
    this.model.setTab("library");
  }

  newTemplate(): void {
    this.editingFrom = null;
    this.model.setEditing({
      id: generatedId("custom-template"),
      packId: "generic",
      title: "自定义任务",
      description: "",
      appName: "任意应用",
      mode: "dry-run",
      riskLevel: "low",
      enabled: true,
      requiresManualConfirmation: false,
      tags: ["自定义"],
      variables: [],
      prompt: "",
      updatedAt: new Date().toISOString(),
    });
    this.model.setTab("library");
  }

  updateEditing(patch: Partial<AutomationTemplate>): void {
    const editing = this.model.store.getState().editing;
    if (editing) this.model.setEditing({ ...editing, ...patch });
  }

  saveTemplate(): void {
    const editing = this.model.store.getState().editing;
    if (!editing) return;
    const template: AutomationTemplate = {
      ...editing,
      title: editing.title.trim() || "未命名模板",
      prompt: editing.prompt.trim(),
      tags: editing.tags.map((tag) => tag.trim()).filter(Boolean),
      updatedAt: new Date().toISOString(),
    };
    if (!template.prompt) {
      this.host.toast("danger", "模板提示词不能为空");
      return;
    }
    // Only what the editor changed goes over the template as it is now: a member another writer
    // changed while the editor was open stays. Of several templates of its id, it is the one the
    // editor was opened on, as it was then.
    const from = this.editingFrom;
    const edited = from
      ? Object.fromEntries(Object.entries(template).filter(([key, value]) => JSON.stringify(value) !== JSON.stringify(from[key as keyof AutomationTemplate])))
      : template;
    const ofId = this.model.document.templates.filter((entry) => entry.id === template.id);
    const target = ofId.length > 1 && from ? findShownEntry(ofId, from) : ofId[0];
    if (!target && ofId.length > 0) {
      this.templateGone(from ?? template);
      return;
    }
    this.model.update((document) => ({
      ...document,
      templates: target ? document.templates.map((entry) => (entry === target ? { ...entry, ...edited } : entry)) : [template, ...document.templates],
    }));
    this.model.setEditing(null);
    this.host.toast("ok", "模板已保存", template.title);
  }

  restoreBuiltinTemplates(): void {
    this.model.update((document) => ({ ...document, templates: builtinTemplates() }));
    this.model.setEditing(null);
    this.host.toast("warn", "已恢复内置任务模板");
  }
}
