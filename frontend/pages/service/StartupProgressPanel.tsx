// The start-up progress panel: the current stage and the time waited, or why the start or stop
// did not finish with a retry, and the newest log line.
import { RotateCcw } from "lucide-react";
import type { ServiceStatus } from "../../data/bridgeApi";
import { Button, InlineState, Panel } from "../../ui";
import { classNames, shortenPortablePath } from "../../data/format";
import { startupProgressView, type PendingAction, type ServiceActionFailure } from "./serviceState";

export function StartupProgressPanel({
  record,
  pending,
  failure,
  onRetry,
}: {
  record: ServiceStatus | null;
  pending: PendingAction;
  failure: ServiceActionFailure | null;
  onRetry: () => void;
}) {
  const view = startupProgressView(record, pending, failure);
  return (
    <Panel className={classNames("startup-progress", view.failed && "startup-progress-error")} aria-live="polite">
      {view.failed ? (
        <div className="startup-progress-main action-row">
          <InlineState tone="danger" title={view.failureTitle} description={view.failureText} />
          <Button variant="primary" icon={<RotateCcw />} onClick={onRetry}>
            重试
          </Button>
        </div>
      ) : (
        <InlineState
          tone="warn"
          title={`${view.stageLabel}…`}
          description={`已等待 ${view.waitedSec}s · 最多约 ${view.limitSec}s`}
        />
      )}
      {view.lastLogLine ? (
        <div className="startup-progress-log mono" title={view.lastLogLine}>
          {shortenPortablePath(view.lastLogLine)}
        </div>
      ) : null}
    </Panel>
  );
}
