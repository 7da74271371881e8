// The desktop page: installs, starts and stops the desktop automation agent, edits its
// configuration, takes screenshots, reads unread chats and sends a confirmed reply.
import { useCallback, useEffect, useRef, useState } from "react";
import { Camera, Download, MessageSquareText, Play, RefreshCw, Send, Square } from "lucide-react";
import { fetchDesktopAgentStatus, startDesktopAgent, stopDesktopAgent, type DesktopAgentStatus } from "../../data/bridgeApi";
import { nothingChangedToast, useBridgeDocument } from "../../data/bridgeDocument";
import { bridgeRequest } from "../../data/bridgeTransport";
import { firstText, formatBytes } from "../../data/format";
import { classifyGeneralError, errorText, shownText } from "../../data/notifications";
import { appStore } from "../../data/store";
import { Button, Chip, CodeBlock, EmptyState, InlineState, Modal, Panel, SectionHeader, StatTile, TextArea, shown } from "../../ui";
import { useCachedQuery } from "../../ui/cachedQuery";
import { singleClick } from "../../ui/singleClick";
import { useActions, type ActionRun } from "../../ui/actionGuard";
import {
  DEFAULT_AGENT_DIR,
  DEFAULT_AGENT_PORT,
  DESKTOP_COMPONENT_BYTES,
  DESKTOP_CONFIG_PATH,
  autoSendChange,
  autoSendOf,
  desktopConfigAccess,
  memberChange,
  policyOf,
  sendModeLabel,
  shortAgentDir,
  sourceLabel,
  toImageDataUrl,
  wechatOf,
} from "./desktopConfig";
import { desktopInstallRunning, installDesktopLayer } from "./desktopInstall";
import { AutoSendSwitch, DesktopConfigEditor } from "./DesktopConfigEditor";
import "./desktop.css";

export const REFRESH_BURST_MS = [0, 1200, 3500];
export const HEALTH_READS = 6;
export const HEALTH_WAIT_MS = 700;
const UNREAD_PATH = "/api/desktop-agent/wechat/unread";
const INITIAL_REPLY = "你好，这是一条来自 kova 桌面自动化的回复。";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function classifiedToast(title: string, error: unknown) {
  const hint = classifyGeneralError(error);
  appStore.getState().pushToast({
    tone: "danger",
    title,
    detail: hint.hint,
    diagnostic: hint.diagnostic,
    ...(hint.logRoute ? { logRoute: hint.logRoute } : {}),
  });
}

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="desktop-row soft-tile">
      <span className="desktop-row-label">{label}</span>
      <span className="desktop-row-value mono">{shown(value)}</span>
    </div>
  );
}

export function DesktopPage() {
  const settings = appStore((state) => state.settings);
  const pushToast = appStore((state) => state.pushToast);
  const query = useCachedQuery(() => fetchDesktopAgentStatus(settings), [settings], { cacheKey: "desktop" });
  const status: DesktopAgentStatus | null = query.data;

  // The configuration the editor changes, read on every visit and again at each save, which lays
  // only the edited members over it. The switch saves through a document of its own, so that its
  // save carries none of the editor's unsaved edits; both share the configuration's write lane.
  const editor = useBridgeDocument({ path: DESKTOP_CONFIG_PATH, access: desktopConfigAccess, settings });
  const autoSendDocument = useBridgeDocument({ path: DESKTOP_CONFIG_PATH, access: desktopConfigAccess, settings, readOnOpen: false });
  const [screenshot, setScreenshot] = useState("");
  const [reply, setReply] = useState(INITIAL_REPLY);
  const [installing, setInstalling] = useState(() => desktopInstallRunning() !== null);
  const actions = useActions();
  // The configuration's two saves (the editor's and the auto-send switch's) share one mark: one
  // at a time, so that a permission taken back is never overtaken by an earlier save granting it.
  const configBusy = actions.busy("config");
  const sending = actions.busy("send");
  const [pending, setPending] = useState<"start" | "stop" | null>(null);
  const [stage, setStage] = useState("");
  const [autoSend, setAutoSend] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [unreadConfirmOpen, setUnreadConfirmOpen] = useState(false);

  // Every load sets the auto-send flag from what was loaded.
  useEffect(() => {
    if (!status) return;
    setAutoSend(autoSendOf(status.config));
  }, [status]);

  // The burst's timers still to fire: each one leaves the set when it fires.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    const pending = timers.current;
    return () => {
      mounted.current = false;
      pending.forEach(clearTimeout);
      pending.clear();
    };
  }, []);

  const refreshStatus = query.refresh;
  const readEditor = editor.read;
  const reload = useCallback(() => {
    refreshStatus();
    void readEditor();
  }, [refreshStatus, readEditor]);
  const refreshBurst = useCallback(() => {
    if (!mounted.current) return;
    for (const delay of REFRESH_BURST_MS) {
      if (delay === 0) {
        reload();
        continue;
      }
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        reload();
      }, delay);
      timers.current.add(timer);
    }
  }, [reload]);

  const followInstall = useCallback(
    (run: Promise<boolean>) => {
      setInstalling(true);
      void run.then((ok) => {
        if (!mounted.current) return;
        setInstalling(false);
        if (ok) reload();
      });
    },
    [reload],
  );

  // An install started before the page was left goes on; the page shows it and reloads after it.
  // One that ended between the first drawing and this step leaves nothing to follow.
  useEffect(() => {
    const run = desktopInstallRunning();
    if (run) followInstall(run);
    else setInstalling(false);
  }, [followInstall]);

  const install = () => followInstall(installDesktopLayer());

  const present = status?.present ?? false;
  const running = status?.running ?? false;
  const busyStage = pending !== null || stage !== "";

  /** After a start or a stop: the stage is cleared and the status read again, in the view that is still shown. */
  const endAgentStage = (run: ActionRun) =>
    run.apply(() => {
      setPending(null);
      setStage("");
      refreshBurst();
    });

  const start = () => {
    if (busyStage) return;
    if (!present) {
      install();
      return;
    }
    return actions.run("agent", async (run) => {
      setPending("start");
      setStage("正在启动组件");
      try {
        await startDesktopAgent(settings);
        run.apply(() => setStage("等待健康检查"));
        let ready = false;
        // The wait ends when the page is left: the start is then reported without its health.
        for (let read = 0; read < HEALTH_READS && !ready && run.current; read++) {
          await sleep(HEALTH_WAIT_MS);
          if (!run.current) break;
          try {
            const current = await fetchDesktopAgentStatus(settings);
            ready = current.apiReady && current.running;
          } catch {
            ready = false;
          }
        }
        run.notify(
          ready
            ? { tone: "ok", title: "桌面 Agent 已就绪" }
            : { tone: "ok", title: "桌面 Agent 已启动", detail: "健康检查仍在等待中，可稍后刷新查看。" },
        );
      } catch (error) {
        classifiedToast("启动失败", error);
      } finally {
        endAgentStage(run);
      }
    });
  };

  const stop = () =>
    actions.run("agent", async (run) => {
      if (busyStage) return;
      setPending("stop");
      setStage("正在停止");
      try {
        await stopDesktopAgent(settings);
        run.apply(() => setStage("已停止"));
        run.notify({ tone: "warn", title: "桌面 Agent 已停止" });
      } catch (error) {
        classifiedToast("停止失败", error);
      } finally {
        endAgentStage(run);
      }
    });

  // A save whose re-read failed was refused with its own notification and wrote nothing.
  const saveConfig = () =>
    actions.run("config", async (run) => {
      const outcome = await editor.save();
      if (outcome.status === "written") {
        run.notify({ tone: "ok", title: "配置已保存", detail: "桌面 Agent 配置已持久化。" });
        run.apply(reload);
      } else if (outcome.status === "unchanged") {
        run.notify(nothingChangedToast);
      } else if (outcome.status === "failed") {
        run.notify({ tone: "danger", title: "保存失败", detail: outcome.error });
      }
    });

  const takeScreenshot = () =>
    actions.run("screenshot", async (run) => {
      try {
        const answer = await bridgeRequest(settings, "/api/desktop-agent/screenshot", "POST", {});
        const data = answer.data ?? {};
        run.apply(() => setScreenshot(toImageDataUrl(firstText(data.screenshot) || firstText(data.image))));
        run.notify({ tone: "ok", title: "桌面截图已获取", detail: "已收到桌面 Agent 截图响应。" });
      } catch (error) {
        run.notify({ tone: "danger", title: "截图失败", detail: errorText(error) });
      }
    });

  const readUnread = () => {
    setUnreadConfirmOpen(false);
    return actions.run("unread", async (run) => {
      try {
        await bridgeRequest(settings, UNREAD_PATH, "POST", { confirmed: true });
        run.notify({ tone: "ok", title: "动作已发送", detail: UNREAD_PATH });
      } catch (error) {
        classifiedToast("动作失败", error);
      }
    });
  };

  function pressSend() {
    if (!autoSend) {
      pushToast({
        tone: "ok",
        title: "已写入草稿（未发送）",
        detail: "内容仅保存在本机回复框，未发送到微信。开启“允许自动发送到微信”后才能真正发送。",
      });
      return;
    }
    setConfirmOpen(true);
  }

  const confirmSend = () => {
    setConfirmOpen(false);
    return actions.run("send", async (run) => {
      try {
        await bridgeRequest(settings, "/api/desktop-agent/wechat/send", "POST", { text: reply, confirmed: true });
        run.notify({ tone: "ok", title: "已发送到微信", detail: "消息已通过桌面 Agent 自动发送。" });
      } catch (error) {
        classifiedToast("发送失败", error);
      }
    });
  };

  // Either way the switch saves the two members over the configuration as found, so that a
  // permission taken back stays taken back after any reload.
  const switchAutoSend = (on: boolean) =>
    actions.run("config", async (run) => {
      setAutoSend(on);
      autoSendDocument.discard();
      autoSendDocument.edit(autoSendChange(on));
      const outcome = await autoSendDocument.save();
      if (outcome.status === "written" || outcome.status === "unchanged") {
        if (on) {
          run.notify({
            tone: "warn",
            title: "已允许自动发送到微信",
            detail: "后续点击“发送到微信”会真正发出消息，请谨慎操作。",
          });
        }
        run.apply(reload);
      } else if (outcome.status === "failed" || outcome.status === "refused") {
        run.apply(() => setAutoSend(!on));
        if (outcome.status === "failed") classifiedToast(on ? "开启自动发送失败" : "关闭自动发送失败", outcome.error);
      }
    });

  const config = status?.config ?? {};
  const port = config.port ?? DEFAULT_AGENT_PORT;
  const folder = firstText(config.resolvedAgentDir, config.agentDir);
  const firstLoad = query.loading && !status;
  const actionsDisabled = !present || installing || pending !== null;

  let mainButton;
  if (!present) {
    mainButton = (
      <Button variant="primary" icon={<Download />} disabled={installing || firstLoad || pending !== null} onClick={install}>
        {installing ? "安装中..." : "下载并安装桌面组件"}
      </Button>
    );
  } else if (running) {
    mainButton = (
      <Button variant="danger" icon={<Square />} disabled={busyStage} onClick={singleClick(stop)}>
        {stage || "停止"}
      </Button>
    );
  } else {
    mainButton = (
      <Button variant="success" icon={<Play />} disabled={installing || busyStage} onClick={singleClick(start)}>
        {stage || "启动"}
      </Button>
    );
  }

  const installButton = (
    <Button variant="primary" icon={<Download />} disabled={installing || firstLoad || pending !== null} onClick={install}>
      {installing ? "安装中..." : "下载并安装桌面组件"}
    </Button>
  );

  function body() {
    if (firstLoad) return <InlineState tone="neutral" title="正在读取桌面 Agent 状态..." />;
    if (query.error) return <InlineState tone="danger" title="桌面 Agent 状态读取失败" description={query.error} />;
    const health = status?.health?.message;
    return (
      <>
        {!present ? (
          <Panel className="desktop-install">
            <InlineState
              tone="warn"
              title="未安装桌面组件"
              description={`首次使用需要下载桌面组件，约 ${formatBytes(DESKTOP_COMPONENT_BYTES)}，下载完成后才能启动桌面 RPA。`}
            />
            <details className="desktop-details">
              <summary>查看校验详情</summary>
              <Row label="下载方式" value="按 manifest 镜像地址下载" />
              <Row label="完整性校验" value="下载后核对 sha256，校验失败会自动重试" />
              <Row label="安装位置" value="VantorixFiles/agents/dravex-desktop" />
            </details>
            <div>{installButton}</div>
          </Panel>
        ) : null}

        <div className="desktop-grid">
          <Panel>
            <SectionHeader
              title="桌面代理健康状态"
              action={
                <Chip tone={status?.source === "live" ? "ok" : "warn"}>{sourceLabel(status?.source ?? "")}</Chip>
              }
            />
            <div className="desktop-rows">
              <Row label="代理目录" value={folder || "待安装 VantorixFiles/agents/dravex-desktop"} />
              <Row label="启动命令" value={status?.command.length ? status.command.join(" ") : "暂无"} />
              <Row
                label="健康状态"
                value={
                  typeof health === "string" && health ? shownText(health) : status?.apiReady ? "API ready" : "等待桌面 Agent 上线"
                }
              />
            </div>
            <div className="desktop-screenshot">
              {screenshot ? (
                <img src={screenshot} alt="桌面截图" />
              ) : (
                <EmptyState title="暂无桌面截图" description="启动代理并点击截图后，这里会显示当前桌面画面。" />
              )}
            </div>
          </Panel>

          <Panel>
            <SectionHeader title="自动回复动作" />
            <div className="desktop-actions">
              <Button variant="secondary" icon={<Camera />} disabled={actionsDisabled} onClick={() => void takeScreenshot()}>
                截图
              </Button>
              <Button
                variant="secondary"
                icon={<MessageSquareText />}
                disabled={actionsDisabled}
                onClick={() => setUnreadConfirmOpen(true)}
              >
                未读
              </Button>
              <Button
                variant={autoSend ? "danger" : "primary"}
                icon={<Send />}
                disabled={actionsDisabled || sending}
                onClick={pressSend}
              >
                {sending ? "发送中..." : autoSend ? "发送到微信" : "写入草稿"}
              </Button>
            </div>
            <label className="field">
              <span className="field-head">
                <span className="field-label">回复内容</span>
                <span className="field-hint">{shown(sendModeLabel(wechatOf(config).sendMode))}</span>
              </span>
              <TextArea rows={5} value={reply} onChange={(event) => setReply(event.target.value)} />
            </label>
            <AutoSendSwitch on={autoSend} disabled={configBusy} onChange={(on) => void switchAutoSend(on)} />
          </Panel>
        </div>

        <Panel>
          <SectionHeader title="代理配置" />
          <DesktopConfigEditor
            working={editor.value}
            onEdit={(path, value) => editor.edit(memberChange(path, value), path.join("."))}
            onSave={() => void saveConfig()}
            saving={configBusy}
          />
        </Panel>
      </>
    );
  }

  return (
    <div className="page-stack desktop-page">
      <Panel className="desktop-hero">
        <SectionHeader
          eyebrow="桌面自动化"
          title="kova 桌面控制台"
          action={
            <>
              {mainButton}
              <Button variant="secondary" icon={<RefreshCw />} disabled={installing || busyStage} onClick={reload}>
                刷新
              </Button>
            </>
          }
        />
        <div className="desktop-tiles">
          <StatTile
            label="代理进程"
            value={stage || (running ? "运行中" : "未运行")}
            hint={status?.pid != null ? `PID ${status.pid}` : "等待启动"}
            tone={stage ? "warn" : running ? "ok" : "warn"}
          />
          <StatTile label="本地 API" value={status?.apiReady ? "就绪" : "等待"} hint={`127.0.0.1:${port}`} />
          <StatTile
            label="桌面组件"
            value={present ? "已安装" : "未安装"}
            hint={folder ? shortAgentDir(folder) : DEFAULT_AGENT_DIR}
          />
          <StatTile
            label="发送策略"
            value={policyOf(config).allowWechatSend ? "已允许" : "需开启"}
            hint={sendModeLabel(wechatOf(config).sendMode || "draft_only")}
          />
        </div>
      </Panel>

      {body()}

      <Modal
        open={confirmOpen}
        title="确认发送到微信"
        subtitle="此操作会通过桌面 Agent 真实发出消息，无法撤回。"
        onClose={() => setConfirmOpen(false)}
        actions={
          <>
            <Button variant="quiet" onClick={() => setConfirmOpen(false)}>
              取消
            </Button>
            <Button variant="danger" disabled={sending} onClick={() => void confirmSend()}>
              {sending ? "发送中..." : "确认发送"}
            </Button>
          </>
        }
      >
        <p className="desktop-confirm-lead">即将发送以下内容到当前微信会话：</p>
        <CodeBlock text={reply || "（空白消息）"} maxHeight={160} />
      </Modal>

      <Modal
        open={unreadConfirmOpen}
        title="确认读取微信未读"
        subtitle="桌面 Agent 会操作当前微信窗口读取未读消息。"
        onClose={() => setUnreadConfirmOpen(false)}
        actions={
          <>
            <Button variant="quiet" onClick={() => setUnreadConfirmOpen(false)}>
              取消
            </Button>
            <Button variant="primary" onClick={() => void readUnread()}>
              确认读取
            </Button>
          </>
        }
      />
    </div>
  );
}

export default DesktopPage;
