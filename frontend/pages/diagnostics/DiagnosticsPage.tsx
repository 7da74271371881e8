// The diagnostics page: the bridge's environment checks with their status, the core service's
// start-up context, export of a diagnostics package and a confirmed repair with its result.
import { useState } from "react";
import { Download, RefreshCw, Wrench } from "lucide-react";
import { exportDiagnostics, repairDiagnostics, runDiagnostics } from "../../data/bridgeApi";
import { Button, Chip, CodeBlock, DetailRows, EmptyState, InlineState, Modal, PageHero, Panel, SectionHeader, StatTile, shown } from "../../ui";
import { shortenPortablePath, toNumber } from "../../data/format";
import { appStore } from "../../data/store";
import { useCachedQuery } from "../../ui/cachedQuery";
import { useActions } from "../../ui/actionGuard";
import { queryNotice } from "../queryNotice";
import { errorText, shownText } from "../../data/notifications";
import { headingFor } from "../../data/routeHeadings";
import { checkStatusLabel, repairActionsOf, repairTone, statusTone, type RepairAction } from "./diagnosticsStatus";
import "../workspace.css";

/** A shortened path with the full one as its tooltip. */
function PathValue({ path, empty }: { path: string; empty?: string }) {
  if (!path && empty !== undefined) return <>{empty}</>;
  return <span title={path ? shown(path) : undefined}>{shortenPortablePath(path)}</span>;
}

export function DiagnosticsPage() {
  const settings = appStore((state) => state.settings);
  const query = useCachedQuery(() => runDiagnostics(settings), [settings], { cacheKey: "diagnostics", ttlMs: 60000 });
  const notice = queryNotice(query, "正在读取诊断信息...", "诊断信息读取失败");
  // Export and repair hold one another off: either one keeps both buttons busy.
  const actions = useActions();
  const busy = actions.anyBusy;
  const [confirming, setConfirming] = useState(false);
  const [repairResult, setRepairResult] = useState<RepairAction[] | null>(null);

  const view = query.data;
  const summary = view?.summary;
  const summaryStatus = typeof summary?.status === "string" && summary.status ? summary.status : "warn";
  // The last run gave a report: before the first one, or after a failed run, nothing was checked.
  const reportRead = view != null && !query.loading && !query.error;
  const notOk = (view?.checks ?? []).filter((check) => check.status !== "ok");
  const failed = toNumber(summary?.failed, 0);

  const exportPackage = () =>
    actions.run("export", async (run) => {
      try {
        const reply = await exportDiagnostics(settings);
        const filename = (reply.data as { filename?: unknown } | null)?.filename;
        run.notify({ tone: "ok", title: "诊断包已导出", detail: typeof filename === "string" && filename ? filename : "导出完成" });
      } catch (failure) {
        run.notify({ tone: "danger", title: "导出失败", detail: errorText(failure) });
      }
    });

  const repair = () => {
    setConfirming(false);
    return actions.run("repair", async (run) => {
      // A result on show belongs to the last repair: a failed one leaves none.
      setRepairResult(null);
      try {
        const reply = await repairDiagnostics(settings);
        const repaired = repairActionsOf(reply.data);
        run.apply(() => setRepairResult(repaired));
        const tone = repairTone(repaired);
        const count = `已执行 ${repaired.length} 个动作`;
        if (tone === "ok") {
          run.notify({ tone: "ok", title: "修复完成", detail: count });
        } else {
          const open = repaired.filter((action) => action.status !== "" && statusTone(action.status) !== "ok").length;
          run.notify({ tone, title: "修复未全部完成", detail: `${count}，${open} 个未成功` });
        }
        run.apply(query.refresh);
      } catch (failure) {
        run.notify({ tone: "danger", title: "修复失败", detail: errorText(failure) });
      }
    });
  };

  return (
    <div className="page-stack workspace-page diagnostics-page">
      <PageHero
        {...headingFor("diagnostics")}
        actions={
          <>
            <Button variant="quiet" icon={<RefreshCw />} onClick={query.refresh}>
              刷新
            </Button>
            <Button variant="primary" icon={<Wrench />} disabled={busy} onClick={() => setConfirming(true)}>
              修复
            </Button>
            <Button variant="secondary" icon={<Download />} disabled={busy} onClick={() => void exportPackage()}>
              导出
            </Button>
          </>
        }
      />

      <div className="workspace-stats">
        <StatTile
          label="状态"
          value={checkStatusLabel(summaryStatus)}
          hint={`${toNumber(summary?.ok, 0)}/${toNumber(summary?.total, 0)} 项检测`}
          tone={statusTone(typeof summary?.status === "string" ? summary.status : undefined)}
        />
        <StatTile label="警告" value={toNumber(summary?.warnings, 0)} tone="warn" />
        <StatTile label="失败" value={failed} tone={failed !== 0 ? "danger" : "ok"} />
        <StatTile label="可修复" value={view?.repairAvailable ? "是" : "否"} tone={view?.repairAvailable ? "ok" : "warn"} />
      </div>

      {notice ? (
        <Panel>{notice}</Panel>
      ) : view ? (
        <div className="workspace-grid">
          <Panel>
            <SectionHeader eyebrow="检测" title="健康报告" />
            <div className="workspace-list">
              {view.checks.map((check) => (
                <div key={check.id || check.label} className="workspace-list-row soft-tile" data-check-id={shown(check.id)}>
                  <div className="workspace-list-main">
                    <div className="workspace-list-head">
                      <span>{check.label}</span>
                      <Chip tone={statusTone(check.status)}>{checkStatusLabel(check.status)}</Chip>
                    </div>
                    <div className="workspace-list-text">{shortenPortablePath(check.message)}</div>
                    {check.detail ? (
                      <div className="workspace-list-sub mono" title={check.detail}>
                        {shortenPortablePath(check.detail)}
                      </div>
                    ) : null}
                  </div>
                </div>
              ))}
            </div>
          </Panel>

          <Panel>
            <SectionHeader eyebrow="核心服务" title="启动上下文" />
            <DetailRows
              mono
              rows={[
                ["根路径", <PathValue path={view.basePath} />],
                ["服务运行", view.serviceRunning ? "是" : "否"],
                ["PID", view.servicePid == null ? "未知" : String(view.servicePid)],
                ["启动状态", view.startupState],
                ["启动错误", view.startupError || "无"],
              ]}
            />
          </Panel>

          <Panel>
            <SectionHeader eyebrow="记录" title="导出与修复记录" />
            <DetailRows
              mono
              rows={[
                ["快照路径", <PathValue path={view.startupSnapshotPath} empty="暂无" />],
                ["已耗时", `${view.startupElapsedSec}s`],
                ["超时", `${view.startupTimeoutSec}s`],
              ]}
            />
            <div style={{ marginTop: 14 }}>
              <CodeBlock text={shownText(JSON.stringify(view.summary, null, 2))} maxHeight={220} />
            </div>
          </Panel>

          <Panel>
            <SectionHeader eyebrow="修复" title="修复结果" />
            {busy ? (
              <InlineState tone="neutral" title="处理中..." />
            ) : repairResult && repairResult.length > 0 ? (
              <div className="workspace-list">
                {repairResult.map((action, index) => (
                  <div key={index} className="workspace-list-row soft-tile" data-repair-action={action.label}>
                    <div className="workspace-list-main">
                      <div className="workspace-list-head">
                        <span>{shortenPortablePath(action.label)}</span>
                        {action.status ? <Chip tone={statusTone(action.status)}>{checkStatusLabel(action.status)}</Chip> : null}
                      </div>
                      {action.message ? <div className="workspace-list-text">{shortenPortablePath(action.message)}</div> : null}
                    </div>
                  </div>
                ))}
              </div>
            ) : (
              <EmptyState title="当前没有任务" description="使用上方按钮触发修复或导出。" />
            )}
          </Panel>
        </div>
      ) : null}

      <Modal
        open={confirming}
        title="确认修复"
        subtitle="修复会执行以下操作"
        onClose={() => setConfirming(false)}
        actions={
          <>
                <Button onClick={() => setConfirming(false)}>取消</Button>
                <Button variant="primary" icon={<Wrench />} disabled={busy} onClick={() => void repair()}>
                  确认修复
                </Button>
          </>
        }
      >
        {!reportRead ? (
          <p>还没有读到诊断报告，无法列出需要修复的项目，仍会执行一次标准修复流程。</p>
        ) : notOk.length > 0 ? (
          <ul className="diagnostics-repair-list">
            {notOk.map((check) => (
              <li key={check.id || check.label}>
                <strong>{check.label}</strong> {shortenPortablePath(check.message)}
              </li>
            ))}
          </ul>
        ) : (
          <p>未发现需要修复的项目，仍会执行一次标准修复流程。</p>
        )}
        <p>不会删除你的数据或已生成的文件。</p>
      </Modal>
    </div>
  );
}

export default DiagnosticsPage;
