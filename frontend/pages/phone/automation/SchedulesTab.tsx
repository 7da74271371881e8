// The schedules tab: the new-schedule form (folded away) and the saved schedules.
import { memo, useDeferredValue, useEffect, useMemo } from "react";
import { useStore } from "zustand";
import { Button, Chip, EmptyState, Field, Fold, Select, TextInput, Toggle } from "../../../ui";
import { phoneHostLabel } from "../../../data/phoneAddress";
import { singleClick } from "../../../ui/singleClick";
import { useSlices } from "../../../ui/slices";
import { useConfirm, type ConfirmRequest } from "./ConfirmDialog";
import { entryKeys, riskView, type AutomationMode, type AutomationSchedule, type AutomationTemplate } from "./document";
import { isConfiguredDevice } from "../devices";
import { deviceLabel, type AutomationDevice } from "./host";
import type { AutomationViewProps, PhoneAutomation } from "./phoneAutomation";
import "./automation.css";
import { NoDevices, type DeviceListRead } from "../NoDevices";

/** No entries yet: what a list shows until its first slices have rendered. */
const NONE: never[] = [];

/**
 * A plan names its devices by id, and an id that several listed devices share names the first of
 * them: that one can be chosen and says so, the others cannot be chosen.
 */
export function twinNote(id: string, first: boolean): string {
  return first
    ? `设备 ID「${id}」有多台设备：计划按 ID 记录，指的是这一台（同一 ID 的第一台）。`
    : `设备 ID「${id}」有多台设备：计划按 ID 记录，只能选同一 ID 的第一台；可在设备配置里给这台改一个 ID。`;
}

type NewScheduleProps = { automation: PhoneAutomation; devices: AutomationDevice[]; read?: DeviceListRead };

function NewScheduleForm(props: NewScheduleProps) {
  return (
    <Fold className="settings-details automation-new-schedule" summary="新建定时计划（高级）">
      <NewScheduleFields {...props} />
    </Fold>
  );
}

/** The form's body, built only while the form is unfolded (its lists of templates and devices are long). */
function NewScheduleFields({ automation, devices, read = "read" }: NewScheduleProps) {
  const { form, submitting } = useStore(automation.scheduler.store);
  const templates = useStore(automation.model.store, (state) => state.document.templates);
  const scheduler = automation.scheduler;
  const deviceKeys = entryKeys(devices);
  const shownDevices = useSlices(devices.length);
  const counts = new Map<string, number>();
  for (const device of devices) counts.set(device.id, (counts.get(device.id) ?? 0) + 1);
  return (
    <>
      <p className="automation-note">日常只需在右侧已保存计划里开关「启用」。需要新建或试运行时再展开这里。</p>
      <div className="form-grid form-grid-phone">
        <Field label="计划名称">
          <TextInput value={form.label} onChange={(event) => scheduler.setForm({ label: event.target.value })} />
        </Field>
        <Field label="模板">
          <Select
            value={form.templateId}
            onChange={(event) => {
              const template = templates.find((entry) => entry.id === event.target.value);
              scheduler.setForm(template ? { templateId: template.id, mode: template.mode } : { templateId: event.target.value });
            }}
          >
            {templates.some((template) => template.id === form.templateId) ? null : (
              // The form's template is gone: the select says so instead of showing another one.
              <option value={form.templateId} disabled>
                请选择有效模板
              </option>
            )}
            {templates.map((template) => (
              <option key={template.id} value={template.id}>
                {template.title}
              </option>
            ))}
          </Select>
        </Field>
        <Field label="频率">
          <TextInput
            value={form.cadence}
            placeholder="每隔 5 分钟 / 每 6 小时 / 每天 09:30"
            onChange={(event) => scheduler.setForm({ cadence: event.target.value })}
          />
        </Field>
        <Field label="执行窗口">
          <TextInput
            value={form.timeWindow}
            placeholder="09:00-10:30"
            onChange={(event) => scheduler.setForm({ timeWindow: event.target.value })}
          />
        </Field>
        <Field label="执行方式">
          <Select value={form.mode} onChange={(event) => scheduler.setForm({ mode: event.target.value as AutomationMode })}>
            <option value="dry-run">只演练：只生成计划并留痕</option>
            <option value="safe">自动执行：交给手机安全执行</option>
          </Select>
        </Field>
      </div>
      <div className="automation-toggles">
        <Toggle label="启用计划" checked={form.enabled} onChange={(enabled) => scheduler.setForm({ enabled })} />
        <Toggle
          label="允许无人值守"
          checked={form.allowUnattended}
          onChange={(allowUnattended) => scheduler.setForm({ allowUnattended })}
        />
      </div>
      <Field label="选择设备">
        {devices.length === 0 ? (
          <NoDevices read={read} empty={<span className="automation-muted">暂无设备</span>} />
        ) : (
          <div className="automation-device-picker">
            {devices.slice(0, shownDevices).map((device, index) => {
              // entryKeys gives the first device of an id its bare id.
              const first = deviceKeys[index] === device.id;
              const twins = (counts.get(device.id) ?? 0) > 1;
              return (
                <label key={deviceKeys[index]} className="automation-device-option">
                  <input
                    type="checkbox"
                    checked={first && form.deviceIds.includes(device.id)}
                    disabled={!first}
                    onChange={() => scheduler.toggleFormDevice(device.id)}
                  />
                  <span>
                    <span className="automation-device-name">{deviceLabel(device)}</span>
                    <span className="automation-device-host">
                      {isConfiguredDevice(device) ? phoneHostLabel(device.baseUrl) : "未配置地址或 Token"}
                    </span>
                    {twins ? <span className="automation-device-host">{twinNote(device.id, first)}</span> : null}
                  </span>
                </label>
              );
            })}
          </div>
        )}
      </Field>
      <div className="automation-row-actions">
        <Button variant="primary" onClick={singleClick(() => scheduler.createSchedule())}>
          创建计划
        </Button>
        <Button
          disabled={submitting || form.deviceIds.length === 0}
          onClick={() => void scheduler.runOnce(form.templateId, form.deviceIds, form.mode)}
        >
          试运行当前配置
        </Button>
      </div>
    </>
  );
}

/** Of entries sharing an id, the first one: what a lookup by id finds. */
function firstById<T extends { id: string }>(list: readonly T[]): Map<string, T> {
  const found = new Map<string, T>();
  for (const entry of list) if (!found.has(entry.id)) found.set(entry.id, entry);
  return found;
}

// A row renders again only when its schedule, template, devices or the submitting flag changed
// (the model keeps unchanged entries as they were).
const ScheduleRow = memo(function ScheduleRow({
  automation,
  schedule,
  template,
  devices,
  submitting,
  ask,
}: {
  automation: PhoneAutomation;
  /** The schedule as shown: its actions act on this entry alone. */
  schedule: AutomationSchedule;
  template: AutomationTemplate | undefined;
  /** The listed devices by id. */
  devices: ReadonlyMap<string, AutomationDevice>;
  submitting: boolean;
  ask: (request: ConfirmRequest) => void;
}) {
  const names = schedule.deviceIds.map((id) => {
    const device = devices.get(id);
    return device ? deviceLabel(device) : id;
  });
  const risk = template ? riskView(template.riskLevel) : null;
  return (
    <div className="automation-schedule-row">
      <div className="automation-template-head">
        <span className="automation-template-title">{schedule.label}</span>
        <Chip tone={schedule.enabled ? "ok" : "neutral"}>{schedule.enabled ? "启用" : "停用"}</Chip>
        {risk ? <Chip tone={risk.tone}>{risk.word}</Chip> : null}
      </div>
      <div className="automation-muted">
        {`${template?.title ?? schedule.templateId} · ${schedule.cadence} · ${schedule.timeWindow}`}
      </div>
      <div className="automation-muted">{names.length > 0 ? names.join("、") : "未选择设备"}</div>
      <div className="automation-row-actions">
        <Button
          disabled={submitting || !schedule.enabled}
          onClick={() => void automation.scheduler.runOnce(schedule.templateId, schedule.deviceIds, schedule.mode, schedule)}
        >
          试运行
        </Button>
        <Toggle
          label="启用"
          checked={schedule.enabled}
          onChange={(enabled) => automation.scheduler.setScheduleEnabled(schedule, enabled)}
        />
        <Button
          variant="danger"
          onClick={() =>
            ask({
              title: "删除任务计划",
              detail: `删除「${schedule.label}」后，调度器不会再执行它；已有的执行日志会保留。`,
              confirmLabel: "删除",
              action: () => automation.scheduler.deleteSchedule(schedule),
            })
          }
        >
          删除
        </Button>
      </div>
    </div>
  );
});

export function SchedulesTab({ automation, devices, settings, read }: AutomationViewProps) {
  // A long list renders in slices that let the page answer between them (at first, none of it).
  const saved = useStore(automation.model.store, (state) => state.document.schedules);
  const schedules = useDeferredValue(saved, NONE);
  const templates = useDeferredValue(useStore(automation.model.store, (state) => state.document.templates), NONE);
  const submitting = useStore(automation.scheduler.store, (state) => state.submitting);
  const keys = entryKeys(schedules);
  const shown = useSlices(schedules.length);
  // Looked up once per list, not by every row.
  const templateOf = useMemo(() => firstById(templates), [templates]);
  const deviceOf = useMemo(() => firstById(devices), [devices]);
  const { ask, dialog } = useConfirm();
  useEffect(() => {
    void automation.scheduler.refreshStatus();
  }, [automation, settings]);
  return (
    <div className="automation-layout">
      <NewScheduleForm automation={automation} devices={devices} read={read} />
      <section className="automation-group">
        <div className="automation-group-title">已保存计划</div>
        {saved.length === 0 ? (
          <EmptyState title="暂无计划" />
        ) : (
          schedules.slice(0, shown).map((schedule, index) => (
            <ScheduleRow
              key={keys[index]}
              automation={automation}
              schedule={schedule}
              template={templateOf.get(schedule.templateId)}
              devices={deviceOf}
              submitting={submitting}
              ask={ask}
            />
          ))
        )}
      </section>
      {dialog}
    </div>
  );
}
