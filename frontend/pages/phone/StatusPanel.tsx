// The selected phone's live state: its screen, the summary rows, the warnings and the authorisation.
import type { ReactNode } from "react";
import { Camera, KeyRound, ShieldCheck, Video } from "lucide-react";
import { Button, Chip, EmptyState, InlineState, Panel, SectionHeader, shown } from "../../ui";
import { phoneHostLabel } from "../../data/phoneAddress";
import { NoDevices } from "./NoDevices";
import { selectedIn } from "./phoneConsole";
import { useDeviceList, usePhoneBusy, usePhoneConsole, usePhoneState } from "./phoneContext";
import { batteryText, emptySnapshot, isSnapshotFilled, shownImageSource, snapshotTarget, statusWarnings, type DeviceSnapshot } from "./snapshot";

export function useShownSnapshot(): DeviceSnapshot {
  const snapshot = usePhoneState((state) => state.snapshot);
  const owner = usePhoneState((state) => state.snapshotTarget);
  const selected = usePhoneState((state) => {
    const device = selectedIn(state);
    return device ? snapshotTarget(device) : null;
  });
  // Another phone's snapshot, or the selected one's from another address or token, is never shown.
  return owner !== null && owner === selected ? snapshot : EMPTY;
}

const EMPTY = emptySnapshot();

/** A label and a value; the value may be the phone's own text, so it is shown as outside text. */
export function SummaryRow({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="phone-summary-row">
      <span className="phone-summary-label">{label}</span>
      <span className="phone-summary-value">{shown(value)}</span>
    </div>
  );
}

function AuthPanel() {
  const auth = usePhoneState((state) => state.auth);
  return (
    <InlineState
      tone={auth.tone}
      title={auth.title}
      description={auth.detail}
      icon={auth.tone === "ok" ? <ShieldCheck size={16} /> : <KeyRound size={16} />}
    />
  );
}

function accessibilityText(status: DeviceSnapshot["status"]): string {
  if (status?.accessibilityRunning === true) return "运行中";
  return status ? "未开启 ⚠" : "未确认";
}

/** A number or a text of a phone reply as text; "" for anything else. */
export function textOf(value: unknown): string {
  return typeof value === "string" || typeof value === "number" ? String(value).trim() : "";
}

/** The panel's own "截图" and "录屏" buttons, which stand in the task row around the task's buttons. */
export interface PanelDeviceButtons {
  screenshot: ReactNode;
  recording: ReactNode;
}

export type TaskControlsSlot = (buttons: PanelDeviceButtons) => ReactNode;

function usePanelDeviceButtons(): PanelDeviceButtons {
  const phone = usePhoneConsole();
  const device = usePhoneState(selectedIn);
  const recordBusy = usePhoneBusy("record");
  return {
    screenshot: (
      <Button icon={<Camera />} disabled={!device} onClick={() => void phone.takeScreenshot()}>
        截图
      </Button>
    ),
    recording: (
      <Button icon={<Video />} disabled={!device || recordBusy} onClick={() => void phone.toggleRecording()}>
        录屏
      </Button>
    ),
  };
}

function StatusBody({ taskControls }: { taskControls?: TaskControlsSlot }) {
  const phone = usePhoneConsole();
  const buttons = usePanelDeviceButtons();
  const snapshot = useShownSnapshot();
  const refreshing = usePhoneState((state) => state.refreshing);
  const error = usePhoneState((state) => state.snapshotError);
  const device = phone.selectedDevice();
  if (refreshing && !isSnapshotFilled(snapshot)) return <p className="phone-loading-line">正在读取设备快照...</p>;
  if (error) return <InlineState tone="danger" title="设备快照读取失败" description={error} />;
  const warnings = statusWarnings(snapshot.status);
  const image = shownImageSource(snapshot.screenshotUrl, device?.baseUrl ?? "");
  const status = snapshot.status;
  return (
    <div className="phone-simple-grid">
      <div className="phone-screen">
        {image ? <img src={image} alt="Mobrixa screenshot" /> : <div className="phone-screen-placeholder">暂无截图</div>}
      </div>
      <div className="phone-summary">
        {warnings ? <InlineState tone={warnings.tone} title={warnings.title} description={warnings.text} /> : null}
        <div className="phone-summary-rows">
          <SummaryRow label="版本" value={textOf(status?.versionInfo) || textOf(status?.version) || "暂无"} />
          <SummaryRow label="屏幕" value={status?.screenOn === true ? "亮屏" : "未知"} />
          <SummaryRow label="无障碍" value={accessibilityText(status)} />
          <SummaryRow label="电量" value={batteryText(snapshot.profile)} />
        </div>
        {refreshing ? (
          <InlineState tone="neutral" title="正在刷新快照" description="截图和状态会先显示，视频/录屏等附加能力稍后更新。" />
        ) : null}
        <AuthPanel />
        {taskControls?.(buttons)}
      </div>
    </div>
  );
}

/**
 * `taskControls` is where the task half of the page puts its single-task controls
 * (eyebrow "第二步 · 执行任务") under the authorisation; it gets the panel's screenshot and
 * recording buttons for its task row.
 */
export function StatusPanel({ taskControls }: { taskControls?: TaskControlsSlot }) {
  const { read } = useDeviceList();
  const device = usePhoneState(selectedIn);
  const unreachable = usePhoneState((state) => state.unreachable);
  const authTone = usePhoneState((state) => state.auth.tone);
  const snapshot = useShownSnapshot();
  const connected =
    device !== null && (device.online || (snapshot.status?.online === true && !unreachable.includes(device.id)));
  return (
    <Panel className="surface-panel phone-focus-panel">
      <SectionHeader
        eyebrow="实时状态"
        title={device?.name ?? "未选择设备"}
        subtitle={device ? phoneHostLabel(device.baseUrl) : "先新增 Mobrixa 设备。"}
        action={
          <div className="phone-panel-actions">
            {connected ? <Chip tone="ok">已连接</Chip> : <Chip tone={authTone === "danger" ? "danger" : "warn"}>待确认</Chip>}
          </div>
        }
      />
      {device ? (
        <StatusBody taskControls={taskControls} />
      ) : (
        <NoDevices read={read} empty={<EmptyState title="没有设备" description="在设备配置区新增 Mobrixa 地址和 Token。" />} />
      )}
    </Panel>
  );
}
