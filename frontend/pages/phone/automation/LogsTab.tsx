// The logs tab: the newest run requests as a strip and every per-device log entry as a table.
import { useStore } from "zustand";
import { Button, Chip, EmptyState } from "../../../ui";
import { formatTimestamp } from "../../../data/format";
import { shownText } from "../../../data/notifications";
import { useSlices } from "../../../ui/slices";
import { useConfirm } from "./ConfirmDialog";
import { entryKeys, entryStatusView, findTemplate } from "./document";
import type { PhoneAutomation } from "./phoneAutomation";
import "./automation.css";

export function LogsTab({ automation }: { automation: PhoneAutomation }) {
  const document = useStore(automation.model.store, (state) => state.document);
  const { ask, dialog } = useConfirm();
  // A file may repeat an id: rows are told apart by their place among the entries of that id.
  const queueKeys = entryKeys(document.queue);
  const logKeys = entryKeys(document.logs);
  const shownLogs = useSlices(document.logs.length);
  return (
    <div className="automation-logs">
      <div className="automation-logs-toolbar">
        <div className="automation-group-title">执行日志</div>
        <Button
          variant="danger"
          onClick={() =>
            ask({
              title: "清空执行日志",
              detail: "执行日志和队列记录都会被清空，已保存的计划不受影响。",
              confirmLabel: "清空",
              action: () => automation.scheduler.clearLogs(),
            })
          }
        >
          清空执行日志
        </Button>
      </div>
      {document.queue.length > 0 ? (
        <div className="automation-queue-strip">
          {document.queue.slice(0, 6).map((entry, index) => {
            const view = entryStatusView(entry.status);
            return (
              <div key={queueKeys[index]} className="automation-queue-card">
                <Chip tone={view.tone}>{view.word}</Chip>
                <div className="automation-template-title">{findTemplate(document, entry.templateId)?.title ?? entry.templateId}</div>
                <div className="automation-mono">{formatTimestamp(entry.updatedAt)}</div>
                <div className="automation-muted">{entry.result !== undefined ? shownText(entry.result) : entry.id}</div>
              </div>
            );
          })}
        </div>
      ) : null}
      {document.logs.length === 0 ? (
        <EmptyState title="暂无执行日志" />
      ) : (
        <div className="automation-log-table">
          {document.logs.slice(0, shownLogs).map((entry, index) => {
            const view = entryStatusView(entry.status);
            return (
              <div key={logKeys[index]} className={`automation-log-row automation-log-${entry.status}`}>
                <span className="automation-mono">{formatTimestamp(entry.finishedAt ?? entry.startedAt ?? entry.queuedAt)}</span>
                <Chip tone={view.tone}>{view.word}</Chip>
                <span>{shownText(entry.deviceName)}</span>
                <span>{shownText(entry.templateTitle)}</span>
                <span className="automation-muted">
                  {`${entry.scheduleId ? `计划 ${entry.scheduleId} · ` : "手动 · "}${shownText(entry.failureReason ?? entry.result ?? "暂无结果")}`}
                </span>
                <span className="automation-mono automation-path" title={entry.screenshotPath && shownText(entry.screenshotPath)}>
                  {shownText(entry.screenshotPath ?? "-")}
                </span>
              </div>
            );
          })}
        </div>
      )}
      {dialog}
    </div>
  );
}
