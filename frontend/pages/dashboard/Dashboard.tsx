// The launcher's landing page: core service and gateway at a glance, start and stop, the core
// service's web page, the recommended next step, entry tiles, the log tail and the key signals.
import { useState } from "react";
import { ArrowRight, Circle, CircleCheck, ExternalLink, RefreshCw, Server } from "lucide-react";
import { startCoreService, stopCoreService } from "../../data/bridgeApi";
import { Button, Chip, EmptyState, InlineState, Panel, SectionHeader, StatTile, shown } from "../../ui";
import { formatTimestamp } from "../../data/format";
import { classifyGeneralError } from "../../data/notifications";
import { appStore } from "../../data/store";
import { useCachedQuery } from "../../ui/cachedQuery";
import { singleClick } from "../../ui/singleClick";
import {
  CORE_WEB_URL,
  dashboardStatusLabel,
  mainTiles,
  nextStep,
  progressChips,
  secondaryTiles,
  type LauncherTileSpec,
} from "./dashboardContent";
import { openInBrowser } from "./dashboardOpen";
import { dropDashboardSnapshot, loadDashboardSnapshot, type DashboardSnapshot } from "./dashboardSnapshot";
import "./dashboard.css";

function LauncherTile({ tile, featured, onOpen }: { tile: LauncherTileSpec; featured?: boolean; onOpen: () => void }) {
  const Icon = tile.icon;
  return (
    <button type="button" className={featured ? "launcher-tile launcher-tile-featured" : "launcher-tile"} onClick={onOpen}>
      <span className="launcher-tile-icon">
        <Icon size={18} />
      </span>
      <span className="launcher-tile-text">
        <span className="launcher-tile-title">{tile.title}</span>
        <span className="launcher-tile-desc">{tile.description}</span>
      </span>
      <Chip tone={tile.tone}>{dashboardStatusLabel(tile.chip)}</Chip>
      <ArrowRight size={16} className="launcher-tile-arrow" />
    </button>
  );
}

function pidText(service: DashboardSnapshot["service"]): string {
  return `PID ${service.pid ?? "未知"}`;
}

export function Dashboard() {
  const settings = appStore((state) => state.settings);
  const navigate = appStore((state) => state.navigate);
  const pushToast = appStore((state) => state.pushToast);
  const query = useCachedQuery(() => loadDashboardSnapshot(settings), [settings]);
  const [acting, setActing] = useState(false);

  const snapshot = query.data;
  const running = snapshot?.service.running ?? false;
  const hasGateway = snapshot?.gateway.hasGateway ?? false;
  const stageNote = dashboardStatusLabel(snapshot ? snapshot.service.startupStage : "待命");
  const runningNote = running && snapshot ? pidText(snapshot.service) : stageNote;

  async function toggleCore(start: boolean) {
    setActing(true);
    try {
      await (start ? startCoreService(settings) : stopCoreService(settings));
      pushToast(
        start
          ? { tone: "ok", title: "核心服务已启动", detail: "桥接端已接收启动指令。" }
          : { tone: "warn", title: "核心服务已停止", detail: "启动器回到待启动状态。" },
      );
      // The cached snapshot shows the state before the action: drop it so the refresh reads anew.
      dropDashboardSnapshot();
      query.refresh();
    } catch (failure) {
      const hint = classifyGeneralError(failure);
      pushToast({
        tone: "danger",
        title: start ? "启动失败" : "停止失败",
        detail: hint.hint,
        diagnostic: hint.diagnostic,
        ...(hint.logRoute ? { logRoute: hint.logRoute } : {}),
      });
    } finally {
      setActing(false);
    }
  }

  const step = snapshot ? nextStep(snapshot) : null;
  const StepIcon = step?.icon;

  return (
    <div className="page-stack dashboard">
      <section className="launcher-hero">
        <div className="launcher-hero-text">
          <div className="eyebrow">Vantorix 开源启动器</div>
          <h2 className="launcher-hero-title">满船清梦压星河，偷捧时间煮酒喝。</h2>
          <p className="launcher-hero-lead">先让核心服务稳定升空，再进入工作区处理 CLI、RPA、Skills 与生成任务。</p>
          <div className="launcher-hero-chips">
            <Chip tone={running ? "ok" : "warn"}>{running ? "核心运行中" : "核心待启动"}</Chip>
            <Chip tone={hasGateway ? "ok" : "warn"}>{hasGateway ? "接口已配置" : "需要设置接口"}</Chip>
          </div>
        </div>
        <div className="launcher-action-card">
          <div className="launcher-action-label">当前状态</div>
          <div className="launcher-action-value">{running ? "运行中" : "待启动"}</div>
          <div className="launcher-action-note">{shown(runningNote)}</div>
          <div className="launcher-action-buttons">
            {running ? (
              <Button variant="danger" icon={<Server />} disabled={acting} onClick={singleClick(() => toggleCore(false))}>
                停止核心
              </Button>
            ) : (
              <Button variant="success" icon={<Server />} disabled={acting} onClick={singleClick(() => toggleCore(true))}>
                启动核心
              </Button>
            )}
            <Button
              variant="secondary"
              icon={<ExternalLink />}
              disabled={!running}
              title={running ? "在浏览器打开 127.0.0.1:18790" : "启动核心后可打开"}
              onClick={() => void openInBrowser(CORE_WEB_URL)}
            >
              打开网页
            </Button>
            <Button variant="quiet" icon={<RefreshCw />} onClick={query.refresh}>
              刷新
            </Button>
          </div>
        </div>
      </section>

      {snapshot && step && StepIcon && !query.loading && !query.error ? (
        <Panel className="next-step">
          <div className="next-step-main">
            <span className="next-step-icon">
              <StepIcon size={20} />
            </span>
            <div>
              <div className="eyebrow">推荐下一步</div>
              <div className="next-step-title">{step.title}</div>
              <div className="next-step-desc">{step.description}</div>
            </div>
          </div>
          <div className="next-step-side">
            <div className="next-step-chips">
              {progressChips(snapshot, settings.phoneBaseUrl).map((chip) => (
                <Chip key={chip.text} tone={chip.tone}>
                  {chip.done ? <CircleCheck size={14} /> : <Circle size={14} />}
                  {chip.text}
                </Chip>
              ))}
            </div>
            <Button
              variant="primary"
              icon={<StepIcon />}
              disabled={step.action.kind === "start" && acting}
              onClick={() => {
                const action = step.action;
                if (action.kind === "start") void toggleCore(true);
                else navigate(action.route);
              }}
            >
              {step.button}
            </Button>
          </div>
        </Panel>
      ) : null}

      {query.loading ? (
        <Panel className="dashboard-loading">正在读取启动器状态...</Panel>
      ) : query.error ? (
        <Panel>
          <InlineState tone="danger" title="启动器状态读取失败" description={query.error} />
        </Panel>
      ) : snapshot ? (
        <>
          <div className="stats-grid">
            <StatTile label="核心服务" value={running ? "运行中" : "待启动"} hint={runningNote} tone={running ? "ok" : "warn"} />
            <StatTile
              label="模型接口"
              value={hasGateway ? "已配置" : "未配置"}
              hint={snapshot.gateway.baseUrl || "进入统一设置"}
              tone={hasGateway ? "ok" : "warn"}
            />
            <StatTile label="环境" value="按需检测" hint="进入环境检测运行" tone="warn" />
          </div>

          <section className="launcher-group">
            <SectionHeader
              eyebrow="主要入口"
              title="首页只放最常用的入口。"
              subtitle="核心服务与统一设置放在前面，桌面 RPA 和手机控制台保持独立。"
            />
            <div className="launcher-tiles launcher-tiles-main">
              {mainTiles(snapshot).map((tile) => (
                <LauncherTile key={tile.title} tile={tile} featured onOpen={() => navigate(tile.route)} />
              ))}
            </div>
          </section>

          <section className="launcher-group">
            <SectionHeader eyebrow="能力区" title="完整能力收纳在后方。" subtitle="Skills、环境检测与生成任务按需打开，不占首页位置。" />
            <div className="launcher-tiles">
              {secondaryTiles.map((tile) => (
                <LauncherTile key={tile.title} tile={tile} onOpen={() => navigate(tile.route)} />
              ))}
            </div>
          </section>

          <div className="dashboard-panels">
            <Panel>
              <SectionHeader eyebrow="CLI / 日志" title="运行摘要" subtitle="保留原来的日志与 CLI 入口，首页只展示最短摘要。" />
              {snapshot.recentLogs.length > 0 ? (
                <div className="dashboard-log">
                  {snapshot.recentLogs.map((line, index) => (
                    <div key={index} className="dashboard-log-line mono">
                      {line}
                    </div>
                  ))}
                </div>
              ) : (
                <EmptyState title="暂无日志" description="启动核心服务或刷新后，这里会显示最近输出。" />
              )}
            </Panel>
            <Panel>
              <SectionHeader eyebrow="信号" title="状态摘要" subtitle="只保留判断启动与生成是否可用的关键信号。" />
              <dl className="dashboard-signals">
                {[
                  ["连接方式", dashboardStatusLabel(snapshot.service.source || "mock")],
                  ["主题", snapshot.themeName],
                  ["图像密钥", snapshot.gateway.imageApiKeyMasked],
                  ["视频密钥", snapshot.gateway.videoApiKeyMasked],
                  ["刷新时间", formatTimestamp(Date.now())],
                ].map(([label, value]) => (
                  <div key={label} className="dashboard-signal">
                    <dt>{label}</dt>
                    <dd>{shown(value)}</dd>
                  </div>
                ))}
              </dl>
            </Panel>
          </div>
        </>
      ) : null}
    </div>
  );
}

export { Dashboard as DashboardPage };
export default Dashboard;
