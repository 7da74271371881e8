// "高级诊断": the raw state, capture details, the first screen-tree nodes, recordings and the activity log.
import { useState } from "react";
import { Trash2 } from "lucide-react";
import { Button, EmptyState, Panel, shown } from "../../ui";
import { formatTimestamp } from "../../data/format";
import { usePhoneConsole, usePhoneState } from "./phoneContext";
import { SummaryRow as Row, textOf, useShownSnapshot } from "./StatusPanel";

const TREE_NODES_SHOWN = 8;

function firstOf(...values: unknown[]): string {
  for (const value of values) {
    const text = textOf(value);
    if (text) return text;
  }
  return "";
}

export function ActivityLog() {
  const phone = usePhoneConsole();
  const log = usePhoneState((state) => state.log);
  return (
    <div className="phone-log">
      <div className="phone-log-head">
        <h3>手机执行日志</h3>
        <Button variant="quiet" icon={<Trash2 />} onClick={() => phone.clearLog()}>
          清空
        </Button>
      </div>
      {log.length === 0 ? (
        <EmptyState title="暂无任务日志" description="执行手机任务后，步骤和结果会显示在这里。" />
      ) : (
        <div className="phone-task-log">
          {log.map((entry) => (
            <div key={entry.id} className={`phone-task-log-row phone-task-log-row-${entry.tone}`}>
              <span className="mono">{formatTimestamp(entry.at)}</span>
              <span>{entry.title}</span>
              <span>{entry.detail ?? ""}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function AdvancedDiagnostics() {
  const [open, setOpen] = useState(false);
  const snapshot = useShownSnapshot();
  const status = snapshot.status;
  const profile = snapshot.profile;
  const nodes: any[] = Array.isArray(snapshot.tree?.nodes) ? snapshot.tree!.nodes.slice(0, TREE_NODES_SHOWN) : [];
  const recordings = snapshot.recordings;
  return (
    <Panel className="phone-diagnostics">
      <details className="settings-details" open={open} onToggle={(event) => setOpen(event.currentTarget.open)}>
        <summary>高级诊断（一般无需打开）</summary>
        <div className="phone-diagnostics-grid">
          <section>
            <h3>原始状态</h3>
            <Row label="在线" value={status ? (status.online === true ? "是" : "否") : "未确认"} />
            <Row label="无障碍服务" value={status ? (status.accessibilityRunning === true ? "运行中" : "未开启") : "未确认"} />
            <Row label="锁屏" value={status?.keyguardLocked === true || status?.deviceLocked === true ? "是" : "否"} />
          </section>
          <section>
            <h3>采集与可靠性</h3>
            <Row label="采集时间" value={formatTimestamp(profile?.capturedAt ?? null)} />
            <Row label="应用数量" value={Array.isArray(profile?.apps) ? profile!.apps.length : 0} />
            <Row label="视觉状态" value={firstOf(snapshot.vision?.mode, snapshot.vision?.currentScreen?.title) || "暂无"} />
            <Row label="任务状态" value={firstOf(snapshot.agentTask?.status) || "idle"} />
          </section>
        </div>
        {nodes.length === 0 ? (
          <EmptyState title="暂无节点树" description="刷新快照后获取界面层级。" />
        ) : (
          <div className="tree-list">
            {nodes.map((node, index) => (
              // The phone's ids may repeat or be missing: the position is the row's key.
              <div key={index} className="tree-row">
                <span className="mono">{shown(textOf(node?.depth))}</span>
                <span className="mono">{shown(textOf(node?.className))}</span>
                <span>{shown(firstOf(node?.text, node?.description, node?.resourceId) || "node")}</span>
              </div>
            ))}
          </div>
        )}
        {recordings.length === 0 ? (
          <EmptyState title="暂无录屏" description="需要留证时使用录屏按钮。" />
        ) : (
          <div className="recording-list">
            {recordings.map((recording, index) => (
              <div key={index} className="recording-row">
                <span>{shown(firstOf(recording?.filename) || "recording")}</span>
                <span className="mono">{shown(firstOf(recording?.downloadUrl, recording?.path))}</span>
                <span className="mono">{shown(firstOf(recording?.mimeType) || "video/mp4")}</span>
              </div>
            ))}
          </div>
        )}
        <ActivityLog />
      </details>
    </Panel>
  );
}
