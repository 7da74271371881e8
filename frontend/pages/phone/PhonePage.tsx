// The phone page: the hero band with the device actions, the connection check, the saved devices
// and the workspace of the selected phone.
import { useEffect, useState } from "react";
import { Camera, Download, RefreshCw, Sun, Upload, Wrench } from "lucide-react";
import { useStore } from "zustand";
import { Button, InlineState, Panel, SectionHeader } from "../../ui";
import { appStore } from "../../data/store";
import { AdvancedDiagnostics } from "./AdvancedDiagnostics";
import { DeviceForm } from "./DeviceForm";
import { DeviceList } from "./DeviceList";
import { DownloadDialog } from "./DownloadDialog";
import { PhoneConsole, selectedIn } from "./phoneConsole";
import { PhoneConsoleContext, useDeviceList, usePhoneBusy, usePhoneConsole, usePhoneState } from "./phoneContext";
import type { DeviceSnapshot } from "./snapshot";
import { StatusPanel } from "./StatusPanel";
import { AutomationPanel, FleetPanel, TaskControls, usePhoneAutomation, type PhoneAutomation } from "./automation";
import { friendlyPhoneMessage } from "./phoneMessages";
import "./phone.css";

function HeroBand({ onDownload }: { onDownload: () => void }) {
  const phone = usePhoneConsole();
  const selectedId = usePhoneState((state) => state.selectedId);
  const refreshing = usePhoneState((state) => state.refreshing);
  const syncing = usePhoneBusy("sync");
  const none = !selectedId;
  return (
    <section className="hero-band">
      <div className="hero-band-text">
        <h2>手机控制台只做安全控制桥。</h2>
        <p>桌面端负责授权、下发任务和留痕；Mobrixa 只接收经过 Token 与 Kova 签名校验的控制请求。</p>
      </div>
      <div className="hero-band-actions">
        <Button icon={<Download />} onClick={onDownload}>
          下载手机端App
        </Button>
        <Button icon={<RefreshCw />} disabled={none || refreshing} onClick={() => void phone.refreshSnapshot()}>
          刷新
        </Button>
        <Button icon={<Camera />} disabled={none} onClick={() => void phone.takeScreenshot()}>
          截图
        </Button>
        <Button icon={<Upload />} disabled={none || syncing} onClick={() => void phone.syncModelToPhone()}>
          {syncing ? "同步中…" : "同步模型到手机"}
        </Button>
        <Button icon={<Sun />} disabled={none} onClick={() => void phone.wakeDevice()}>
          唤醒
        </Button>
      </div>
    </section>
  );
}

function ConnectPanel() {
  const phone = usePhoneConsole();
  const selectedId = usePhoneState((state) => state.selectedId);
  const running = usePhoneBusy("repair");
  const result = usePhoneState((state) => state.repairResult);
  return (
    <Panel className="phone-connect-panel">
      <SectionHeader
        eyebrow="第一步"
        title="连接手机"
        subtitle="先选好/添加手机，验证 Token 与安全配对。遇到连不上，点「一键修复连接」自动排查。"
        action={
          <Button variant="primary" icon={<Wrench />} disabled={!selectedId || running} onClick={() => void phone.repairConnection()}>
            {running ? "检查中…" : "一键修复连接"}
          </Button>
        }
      />
      {running ? (
        <InlineState tone="neutral" title="正在检查连接" description="依次检查 地址可达性 → Token → 安全配对 → APP 版本…" />
      ) : result ? (
        <InlineState tone={result.tone} title={result.title} description={result.detail} />
      ) : null}
    </Panel>
  );
}

/** Loads the device list when the page opens and whenever what it depends on changes. */
function useDeviceLoading(phone: PhoneConsole) {
  const transportMode = appStore((state) => state.settings.transportMode);
  const bridgeBaseUrl = appStore((state) => state.settings.bridgeBaseUrl);
  const bridgeToken = appStore((state) => state.settings.bridgeToken);
  const phoneBaseUrl = appStore((state) => state.settings.phoneBaseUrl);
  const phoneToken = appStore((state) => state.settings.phoneToken);
  const selectedPhoneId = appStore((state) => state.selectedPhoneId);
  useEffect(() => {
    void phone.loadDevices();
  }, [phone, transportMode, bridgeBaseUrl, bridgeToken, phoneBaseUrl, phoneToken, selectedPhoneId]);
}

/** Shows the selected phone's snapshot and refreshes it when the phone, its address or its token changes. */
function useSnapshotFollowing(phone: PhoneConsole) {
  const selected = useStore(phone.store, (state) => {
    const device = selectedIn(state);
    return device ? `${device.id}\n${device.baseUrl}\n${device.token}` : "";
  });
  useEffect(() => {
    phone.selectionChanged();
  }, [phone, selected]);
}

/** The task half of the page: single tasks, fleet runs, the task library and schedules. */
function useAutomation(phone: PhoneConsole): PhoneAutomation {
  const settings = appStore((state) => state.settings);
  const devices = usePhoneState((state) => state.devices);
  const selectedDevice = usePhoneState(selectedIn);
  return usePhoneAutomation({
    settings,
    devices,
    selectedDevice,
    agentTaskOf: (device) => phone.agentTaskOf(device),
    setAgentTask: (device, task) => phone.setAgentTask(device, task as DeviceSnapshot["agentTask"]),
    onTaskSubmit: () => phone.startTaskGeneration(),
    onTaskBusy: (busy) => phone.setTaskBusy(busy),
    appendLog: (tone, title, detail) => phone.appendPhoneLog(tone, title, detail),
    reportFailure: (error, title) => phone.reportUnder(error, title),
    friendlyMessage: friendlyPhoneMessage,
  });
}

function Workspace({ phone }: { phone: PhoneConsole }) {
  const automation = useAutomation(phone);
  const { devices, read } = useDeviceList();
  const settings = appStore((state) => state.settings);
  return (
    <div className="page-stack phone-workspace">
      <StatusPanel taskControls={(buttons) => <TaskControls automation={automation} {...buttons} />} />
      <FleetPanel automation={automation} devices={devices} read={read} />
      <AutomationPanel automation={automation} devices={devices} settings={settings} read={read} />
      <DeviceForm />
      <AdvancedDiagnostics />
    </div>
  );
}

export function PhonePage() {
  const [phone] = useState(() => new PhoneConsole());
  const [downloadOpen, setDownloadOpen] = useState(false);
  useEffect(() => {
    phone.attach();
    return () => phone.dispose();
  }, [phone]);
  useDeviceLoading(phone);
  useSnapshotFollowing(phone);
  return (
    <PhoneConsoleContext.Provider value={phone}>
      <div className="page-stack phone-page">
        <HeroBand onDownload={() => setDownloadOpen(true)} />
        <ConnectPanel />
        <div className="content-grid content-grid-phone">
          <DeviceList />
          <Workspace phone={phone} />
        </div>
        <DownloadDialog open={downloadOpen} onClose={() => setDownloadOpen(false)} />
      </div>
    </PhoneConsoleContext.Provider>
  );
}

export default PhonePage;
