// The service page: start and stop the core service, follow its start-up, read and clear the
// tail of its log, and check for and install a core update.
import { useCallback, useEffect, useRef, useState } from "react";
import { DownloadCloud, Play, RefreshCw, RotateCcw, Square, Trash2 } from "lucide-react";
import {
  applyCoreUpdate,
  checkCoreUpdate,
  clearServiceLog,
  fetchServiceStatus,
  startCoreService,
  stopCoreService,
  type ServiceStatus,
} from "../../data/bridgeApi";
import { Button, CodeBlock, DetailRows, EmptyState, InlineState, PageHero, Panel, SectionHeader, StatTile } from "../../ui";
import { shortenPortablePath } from "../../data/format";
import { appStore, type ToastInput } from "../../data/store";
import { useCachedQuery } from "../../ui/cachedQuery";
import { useAction } from "../../ui/actionGuard";
import { singleClick } from "../../ui/singleClick";
import { queryNotice } from "../queryNotice";
import { classifyGeneralError } from "../../data/notifications";
import { StartupProgressPanel } from "./StartupProgressPanel";
import { serviceStateLabel, startupInProgress, type PendingAction, type ServiceActionFailure } from "./serviceState";
import "./service.css";

/** How long the page waits after a settled load before it reads the start-up state again. */
export const STARTUP_REFRESH_MS = 1500;

interface UpdateCheck {
  latest: string;
  hasUpdate: boolean;
}

type AnyRecord = Record<string, unknown>;

function replyData(reply: { data: unknown }): AnyRecord {
  return typeof reply.data === "object" && reply.data !== null ? (reply.data as AnyRecord) : {};
}

function textOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function failureToast(title: string, error: unknown, ownRoute?: string): ToastInput {
  const hint = classifyGeneralError(error);
  const logRoute = hint.logRoute ?? ownRoute;
  return { tone: "danger", title, detail: hint.hint, diagnostic: hint.diagnostic, ...(logRoute ? { logRoute } : {}) };
}

export function ServicePage() {
  const settings = appStore((state) => state.settings);
  const pushToast = appStore((state) => state.pushToast);

  // Loads are counted so that the start-up refresh waits for the newest one to settle.
  const loadSeq = useRef(0);
  const loading = useRef(false);
  const [settled, setSettled] = useState(0);
  const loader = useCallback(() => {
    const seq = ++loadSeq.current;
    loading.current = true;
    const done = () => {
      if (seq !== loadSeq.current) return;
      loading.current = false;
      setSettled((count) => count + 1);
    };
    const load = fetchServiceStatus(settings);
    load.then(done, done);
    return load;
  }, [settings]);
  const query = useCachedQuery<ServiceStatus>(loader, [settings], { cacheKey: "service" });
  const notice = queryNotice(query, "正在读取服务详情...", "服务状态读取失败");
  const { refresh } = query;
  const record = query.data;

  const [pending, setPending] = useState<PendingAction>(null);
  const [failure, setFailure] = useState<ServiceActionFailure | null>(null);
  const [checking, setChecking] = useState(false);
  const [lastCheck, setLastCheck] = useState<UpdateCheck | null>(null);

  const inProgress = startupInProgress(record, pending);

  // Chained: the next read is planned only once the previous one has settled, so a slow
  // bridge is never asked again before it answered.
  useEffect(() => {
    if (!inProgress) return;
    const timer = setTimeout(() => {
      if (!loading.current) refresh();
    }, STARTUP_REFRESH_MS);
    return () => clearTimeout(timer);
  }, [inProgress, settled, refresh]);

  async function runAction(kind: "start" | "stop") {
    setFailure(null);
    setPending(kind);
    try {
      await (kind === "start" ? startCoreService(settings) : stopCoreService(settings));
      pushToast(
        kind === "start"
          ? { tone: "ok", title: "核心服务已启动", detail: "进程接口已接收启动指令。" }
          : { tone: "warn", title: "核心服务已停止", detail: "进程已回到空闲状态。" },
      );
      refresh();
    } catch (error) {
      const toast = failureToast(kind === "start" ? "启动失败" : "停止失败", error, "service");
      pushToast(toast);
      setFailure({ kind, hint: toast.detail ?? "", diagnostic: toast.diagnostic ?? "" });
    } finally {
      setPending(null);
    }
  }

  function retry() {
    const previous = failure;
    setFailure(null);
    void runAction(previous?.kind === "stop" ? "stop" : "start");
  }

  async function checkUpdate() {
    setChecking(true);
    try {
      const check = replyData(await checkCoreUpdate(settings));
      const hasUpdate = check.hasUpdate === true;
      setLastCheck({ latest: textOf(check.latest), hasUpdate });
      if (!hasUpdate) {
        pushToast({ tone: "ok", title: "暂无更新", detail: `${textOf(check.current) || "当前版本"} 已是最新。` });
        return;
      }
      const applied = replyData(await applyCoreUpdate(settings));
      const version = textOf(applied.current_version) || "未知版本";
      if (applied.success === true) {
        setLastCheck({ latest: textOf(check.latest) || textOf(applied.current_version), hasUpdate: false });
        pushToast({ tone: "ok", title: "更新完成", detail: version });
      } else {
        pushToast({ tone: "danger", title: "更新失败", detail: version });
      }
      refresh();
    } catch (error) {
      pushToast(failureToast("更新失败", error));
    } finally {
      setChecking(false);
    }
  }

  const clearLog = useAction(async (run) => {
    try {
      await clearServiceLog(settings);
      run.notify({ tone: "warn", title: "日志已清空", detail: "当前日志缓冲区已经清空。" });
      run.apply(refresh);
    } catch (error) {
      run.notify(failureToast("清空失败", error));
    }
  });

  const running = record?.running ?? false;
  const waited = record?.startupElapsedSec ?? 0;
  const limit = record?.startupTimeoutSec ?? 420;
  const logTail = record?.logTail ?? [];
  const busy = pending !== null;
  const version = {
    current: record?.update.current ?? "",
    latest: lastCheck?.latest || record?.update.latest || "",
    hasUpdate: lastCheck ? lastCheck.hasUpdate : (record?.update.hasUpdate ?? false),
  };

  return (
    <div className="page-stack service-page">
      <PageHero
        eyebrow="运行时 / CLI"
        title="启动 Vantorix 核心服务，并保留 CLI 与日志。"
        lead="在这里启动或停止核心服务，跟随启动进度，查看最近日志，并检查核心更新。"
        actions={
          <>
            {running ? (
              <Button variant="danger" icon={<Square />} disabled={busy} onClick={singleClick(() => runAction("stop"))}>
                {pending === "stop" ? "停止中..." : "停止"}
              </Button>
            ) : (
              <Button variant="primary" icon={<Play />} disabled={busy} onClick={singleClick(() => runAction("start"))}>
                {pending === "start" ? "启动中..." : "启动"}
              </Button>
            )}
            <Button variant="quiet" icon={<RefreshCw />} onClick={refresh}>
              刷新
            </Button>
            <Button variant="secondary" icon={<DownloadCloud />} disabled={checking} onClick={() => void checkUpdate()}>
              {checking ? "检查中..." : "检查核心更新"}
            </Button>
          </>
        }
      />

      {inProgress ? <StartupProgressPanel record={record} pending={pending} failure={failure} onRetry={retry} /> : null}

      <div className="service-stats">
        <StatTile
          label="进程"
          value={running ? "运行中" : "已停止"}
          hint={record?.pid != null && record.pid !== "" ? `PID ${record.pid}` : "没有活动 PID"}
          tone={running ? "ok" : "warn"}
        />
        <StatTile
          label="启动状态"
          value={serviceStateLabel(record?.startupState || "idle")}
          hint={`${waited}s / ${limit}s`}
          tone={record?.startupState === "running" ? "warn" : "neutral"}
        />
        <StatTile
          label="桥接"
          value={record?.portReady ? "就绪" : "等待中"}
          hint={record?.startupStage ? serviceStateLabel(record.startupStage) : "暂无阶段"}
          tone={record?.portReady ? "ok" : "warn"}
        />
        <StatTile label="日志" value={logTail.length} hint="最近输出行数" />
      </div>

      {notice ? (
        <Panel>{notice}</Panel>
      ) : record ? (
        <div className="service-panels">
          <Panel className="service-state-panel">
            <SectionHeader eyebrow="核心服务" title="核心服务状态" />
            {record.startupError ? (
              <div className="service-state-problem action-row">
                <InlineState tone="danger" title="异常原因" description={record.startupError} />
                <Button variant="primary" icon={<RotateCcw />} disabled={busy} onClick={retry}>
                  {busy ? "处理中..." : "重试启动"}
                </Button>
              </div>
            ) : running ? (
              <InlineState tone="ok" title="服务正常" description={`已就绪，PID ${record.pid ?? "未知"}`} />
            ) : (
              <InlineState tone="warn" title="服务未运行" description="点击上方“启动”即可开始。" />
            )}
            <details className="service-troubleshooting">
              <summary>高级排障</summary>
              <DetailRows
                mono
                rows={[
                  ["状态", serviceStateLabel(record.statusLabel)],
                  ["PID", record.pid != null && record.pid !== "" ? String(record.pid) : "未知"],
                  ["阶段", serviceStateLabel(record.startupStage)],
                  ["网关模式", serviceStateLabel(record.gatewayState)],
                  ["超时秒数", `${limit}s`],
                  ["Node 路径", shortenPortablePath(record.system.nodePath)],
                  ["根路径", shortenPortablePath(record.system.basePath)],
                  ["版本", record.system.version],
                  ["日志来源", serviceStateLabel(record.source)],
                  ["桥接", record.portReady ? "就绪" : "等待中"],
                ]}
              />
            </details>
          </Panel>

          <Panel className="service-log-panel">
            <SectionHeader
              eyebrow="CLI / 日志"
              title="实时日志尾部"
              action={
                <Button variant="quiet" icon={<Trash2 />} disabled={clearLog.busy} onClick={() => void clearLog.run()}>
                  清空
                </Button>
              }
            />
            {logTail.length > 0 ? (
              <CodeBlock text={logTail.join("\n")} maxHeight={280} />
            ) : (
              <EmptyState title="暂无日志" description="接口没有返回最近日志。" />
            )}
          </Panel>

          <Panel className="service-version-panel">
            <SectionHeader eyebrow="更新" title="版本检查" />
            <DetailRows
              rows={[
                ["当前版本", version.current || "暂无"],
                ["最新版本", version.latest || "暂无"],
                ["是否可更新", version.hasUpdate ? "是" : "否"],
              ]}
            />
          </Panel>
        </div>
      ) : null}
    </div>
  );
}

export default ServicePage;
