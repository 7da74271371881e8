// The automation panel: the scheduler's switch and status above the library, schedules and logs.
import { useStore } from "zustand";
import { Button, InlineState, Panel, SectionHeader, Tabs, Toggle } from "../../../ui";
import type { AutomationTab } from "./automationModel";
import { useConfirm } from "./ConfirmDialog";
import { LibraryTab } from "./LibraryTab";
import { LogsTab } from "./LogsTab";
import type { AutomationViewProps, PhoneAutomation } from "./phoneAutomation";
import { SchedulesTab } from "./SchedulesTab";
import "./automation.css";

const TABS: { key: AutomationTab; label: string }[] = [
  { key: "library", label: "模板库" },
  { key: "schedules", label: "任务计划" },
  { key: "logs", label: "执行日志" },
];

export function SchedulerControls({ automation }: { automation: PhoneAutomation }) {
  const { status, busy } = useStore(automation.scheduler.store);
  const running = status?.running === true;
  const hint = busy
    ? "处理中…"
    : running
      ? `运行中${status?.pollSeconds ? ` · 每 ${status.pollSeconds}s 检查` : ""}`
      : "关闭时所有计划都不会自动执行";
  return (
    <div className="automation-scheduler">
      <Toggle
        label="定时任务总开关"
        hint={hint}
        checked={running}
        onChange={(on) => void automation.scheduler.action(on ? "start" : "stop")}
      />
      <div className="automation-row-actions">
        <Button disabled={busy} onClick={() => void automation.scheduler.refreshStatus()}>
          刷新状态
        </Button>
        <Button disabled={busy} onClick={() => void automation.scheduler.action("tick")}>
          立即检查一次
        </Button>
      </div>
    </div>
  );
}

export function AutomationPanel({ automation, devices, settings, read }: AutomationViewProps) {
  // Only what the panel itself shows: a change of the document renders the tab that shows it.
  const loaded = useStore(automation.model.store, (state) => state.loaded);
  const tab = useStore(automation.model.store, (state) => state.tab);
  const { ask, dialog } = useConfirm();
  return (
    <Panel className="surface-panel phone-automation-panel">
      <SectionHeader
        eyebrow="第三步 · 定时任务"
        title="任务模板、定时计划与执行日志"
        subtitle="打开下面的「定时任务总开关」后，已启用的计划会按时自动执行。"
        action={
          <>
            <Button onClick={() => automation.newTemplate()}>新建模板</Button>
            <Button
              onClick={() =>
                ask({
                  title: "恢复内置模板",
                  detail: "自定义模板和对内置模板的修改都会丢失，使用这些模板的计划和日志也会一并移除。",
                  confirmLabel: "恢复",
                  action: () => automation.restoreBuiltinTemplates(),
                })
              }
            >
              恢复内置模板
            </Button>
            <Button onClick={() => automation.scheduler.generateDemoData()}>生成演示数据</Button>
          </>
        }
      />
      <SchedulerControls automation={automation} />
      <Tabs value={tab} onChange={(key) => automation.model.setTab(key)} items={TABS} />
      {!loaded ? <InlineState tone="neutral" title="正在加载任务库配置" /> : null}
      <div className="automation-tab-body">
        {tab === "library" ? <LibraryTab automation={automation} /> : null}
        {tab === "schedules" ? <SchedulesTab automation={automation} devices={devices} settings={settings} read={read} /> : null}
        {tab === "logs" ? <LogsTab automation={automation} /> : null}
      </div>
      {dialog}
    </Panel>
  );
}
