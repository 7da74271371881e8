// The integrations page: one settings file for six message platforms, edited as a working copy
// and written back through the bridge, a local check per platform, whether the desktop agent can
// relay WeChat messages, and QR-login binding through the package's helper scripts.
import { useCallback, useMemo } from "react";
import { RefreshCw } from "lucide-react";
import {
  describeEnvironment,
  fetchDesktopAgentStatus,
  type DesktopAgentStatus,
  type EnvironmentOverview,
} from "../../data/bridgeApi";
import { nothingChangedToast, useBridgeDocument, type JsonObject } from "../../data/bridgeDocument";
import { formatTimestamp } from "../../data/format";
import { appStore, type PageSettings } from "../../data/store";
import { bindingCommandOf } from "../../data/helperRuns";
import { Button, Chip, DetailRows, EmptyState, PageHero, Panel, SectionHeader, StatTile, shown } from "../../ui";
import { useAction } from "../../ui/actionGuard";
import { useCachedQuery } from "../../ui/cachedQuery";
import { queryNotice } from "../queryNotice";
import { BindingDialog, useBindingRun } from "./BindingDialog";
import { PlatformEditor, SaveAndCheck } from "./PlatformEditor";
import {
  checkPlatformConfig,
  defaultIntegrations,
  defaultPlatformConfig,
  descriptorOf,
  integrationsDocument,
  integrationsPath,
  normalizeIntegrations,
  platformDescriptors,
  platformIds,
  platformSummary,
  platformTone,
  wechatBridgeReady,
  type PlatformConfig,
  type PlatformId,
  type PlatformIntegrations,
} from "./platforms";
import "./integrations.css";

interface IntegrationsStatus {
  /** None when the desktop agent's status could not be read: that never blocks the file. */
  desktop: DesktopAgentStatus | null;
  environment: EnvironmentOverview;
}

/** What the page shows beside the file; the file itself is read on every visit, apart from this. */
export async function loadIntegrationsStatus(settings: PageSettings): Promise<IntegrationsStatus> {
  const desktop = await fetchDesktopAgentStatus(settings).catch(() => null);
  return { desktop, environment: describeEnvironment(settings) };
}

const sourceLabels: Record<string, string> = { mock: "预览", live: "真实接口", mixed: "混合" };
const sourceLabel = (source: string) => sourceLabels[source] ?? source;

function sendModeOf(desktop: DesktopAgentStatus | null): string {
  const wechat = desktop?.config.wechat;
  const mode = typeof wechat === "object" && wechat !== null ? (wechat as Record<string, unknown>).sendMode : undefined;
  return typeof mode === "string" && mode ? mode : "";
}

export function IntegrationsPage() {
  const settings = appStore((state) => state.settings);
  const pushToast = appStore((state) => state.pushToast);
  const status = useCachedQuery(() => loadIntegrationsStatus(settings), [settings], { cacheKey: "integrations" });
  const file = useBridgeDocument({ path: integrationsPath, defaultValue: defaultIntegrations as () => JsonObject, settings });
  // The file is shown once this visit has read it; until then (or after its read failed) the page
  // says so, and saving stays off: a copy of nothing would replace the stored file.
  const notice = file.loaded ? null : queryNotice({ loading: !file.error, error: file.error }, "正在读取平台对接配置...", "平台对接配置读取失败");
  // A later read ("刷新") that fails says so above the file as last read.
  const refreshFailure = file.loaded && file.error ? queryNotice({ loading: false, error: file.error }, "", "平台对接配置读取失败") : null;
  const [binding, runner] = useBindingRun();

  // The working copy: the file as read with the user's changes laid over it.
  const draft = useMemo(() => normalizeIntegrations(file.value), [file.value]);
  const { edit } = file;
  const change = useCallback(
    (update: (current: PlatformIntegrations) => PlatformIntegrations) =>
      edit((stored) => integrationsDocument(update(normalizeIntegrations(stored)), stored)),
    [edit],
  );

  const selected = draft.selectedId;
  const config = draft.platforms[selected];
  const desktop = status.data?.desktop ?? null;
  const bridgeReady = wechatBridgeReady(desktop);
  const sendMode = sendModeOf(desktop);
  const enabledCount = platformIds.filter((id) => draft.platforms[id].enabled).length;

  function editPlatform(id: PlatformId, patch: Partial<PlatformConfig>) {
    change((current) => ({ ...current, platforms: { ...current.platforms, [id]: { ...current.platforms[id], ...patch } } }));
  }

  function refresh() {
    void file.read();
    status.refresh();
  }

  const save = useAction(async (run) => {
    const outcome = await file.save((document) => ({ ...document, updatedAt: new Date().toISOString() }));
    if (outcome.status === "written") {
      run.notify({ tone: "ok", title: "平台对接配置已保存", detail: integrationsPath });
      run.apply(refresh);
    } else if (outcome.status === "unchanged") {
      run.notify(nothingChangedToast);
    } else if (outcome.status === "failed") {
      run.notify({ tone: "danger", title: "保存失败", detail: outcome.error });
    }
  });
  const canSave = file.loaded && !save.busy;

  function check() {
    pushToast(checkPlatformConfig(selected, config, bridgeReady));
  }

  function reset() {
    editPlatform(selected, defaultPlatformConfig(selected));
    pushToast({ tone: "warn", title: `${descriptorOf(selected).label} 已恢复为默认草稿`, detail: "尚未写入配置文件。" });
  }

  function bind() {
    const command = bindingCommandOf(selected);
    if (command) void runner?.start(command.platform);
  }

  return (
    <div className="page-stack integrations-page">
      <PageHero
        eyebrow="平台对接"
        title="飞书、微信、钉钉与 Webhook 的统一接入窗口"
        lead="六个平台的对接配置保存在同一个文件里，扫码绑定通过便携包里的辅助脚本完成。"
        actions={
          <>
            <SaveAndCheck canSave={canSave} onSave={() => void save.run()} onCheck={check} />
            <Button variant="quiet" icon={<RefreshCw />} onClick={refresh}>
              刷新
            </Button>
          </>
        }
      />

      <div className="integrations-stats">
        <StatTile label="平台" value={`${platformIds.length} 个`} hint="飞书、微信、企业微信、钉钉、Slack、Webhook" />
        <StatTile
          label="启用"
          value={`${enabledCount}/${platformIds.length}`}
          hint="保存后写入专用配置文件"
          tone={enabledCount > 0 ? "ok" : "warn"}
        />
        <StatTile
          label="微信桥接"
          value={bridgeReady ? "就绪" : "待配置"}
          hint={sendMode ? `send: ${sendMode}` : "桌面 RPA 未就绪"}
          tone={bridgeReady ? "ok" : "warn"}
        />
        <StatTile label="最近保存" value={draft.updatedAt ? formatTimestamp(draft.updatedAt) : "未保存"} hint={integrationsPath} />
      </div>

      {refreshFailure ? <Panel>{refreshFailure}</Panel> : null}
      {notice ? (
        <Panel>{notice}</Panel>
      ) : !file.loaded ? (
        <Panel>
          <EmptyState title="暂无平台数据" description="刷新后会读取配置文件；接口不可用时使用本页内置 mock fallback。" />
        </Panel>
      ) : (
        <div className="integrations-layout">
          <Panel className="integrations-list">
            <SectionHeader eyebrow="平台" title="平台列表" />
            {platformDescriptors.map((descriptor) => {
              const entry = draft.platforms[descriptor.id];
              return (
                <button
                  key={descriptor.id}
                  type="button"
                  className={descriptor.id === selected ? "integration-item soft-tile integration-item-active" : "integration-item soft-tile"}
                  aria-pressed={descriptor.id === selected}
                  onClick={() => change((current) => ({ ...current, selectedId: descriptor.id }))}
                >
                  <span className="integration-item-head">
                    <span className="integration-item-label">{descriptor.label}</span>
                    <Chip tone={platformTone(descriptor.id, entry)}>{entry.enabled ? "启用" : "停用"}</Chip>
                  </span>
                  <span className="integration-item-desc">{descriptor.description}</span>
                  <span className="integration-item-summary mono">{shown(platformSummary(entry) || "等待配置")}</span>
                </button>
              );
            })}
          </Panel>

          <PlatformEditor
            id={selected}
            config={config}
            bridgeReady={bridgeReady}
            canSave={canSave}
            bindingRunning={binding.running}
            onChange={(patch) => editPlatform(selected, patch)}
            onSave={() => void save.run()}
            onCheck={check}
            onReset={reset}
            onBind={bind}
          />

          <Panel className="integrations-boundary">
            <SectionHeader
              eyebrow="边界"
              title="桥接与安全边界"
              action={<Chip tone={bridgeReady ? "ok" : "warn"}>{bridgeReady ? "桌面桥接可用" : "桌面桥接待确认"}</Chip>}
            />
            <div className="boundary-cards">
              {[
                ["保存路径", integrationsPath],
                ["微信发送", sendMode || "未配置"],
                [
                  "读取来源",
                  [...(status.data ? [sourceLabel(status.data.environment.source)] : []), ...(desktop ? [sourceLabel(desktop.source)] : [])].join(" / "),
                ],
              ].map(([label, value]) => (
                <div key={label} className="boundary-card soft-tile">
                  <div className="boundary-card-label">{label}</div>
                  <div className="boundary-card-value mono">{shown(value)}</div>
                </div>
              ))}
            </div>
            <DetailRows
              rows={[
                ["桌面项目", String(desktop?.config.agentDir || "暂无")],
                ["桌面端口", String(desktop?.config.port || "暂无")],
                [
                  "发送确认",
                  (desktop?.config.policy as Record<string, unknown> | undefined)?.requireConfirmForSend ? "需要确认" : "未要求",
                ],
                ["安全边界", "仅保存配置和桥接意图，不擅自保存平台账号。"],
              ]}
            />
          </Panel>
        </div>
      )}

      <BindingDialog state={binding} runner={runner} />
    </div>
  );
}

export default IntegrationsPage;
