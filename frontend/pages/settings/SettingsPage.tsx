// The settings page: the model gateway, image and video generation shared by the whole toolset,
// the copy of the gateway into the desktop agent, the onboarding terminal with its proxy, the
// launcher's own update and, in advanced mode, the environment overview and the raw documents.
import { useState } from "react";
import { Download, Eye, EyeOff, Link2, RefreshCw, Save, SearchCheck, SquareTerminal } from "lucide-react";
import {
  describeEnvironment,
  queryLauncherUpdate,
  saveDesktopAgentConfig,
  startLauncherUpdate,
  type UpdateCheckReply,
} from "../../data/bridgeApi";
import {
  Button,
  Chip,
  DetailRows,
  EmptyState,
  Field,
  InlineState,
  PageHero,
  Panel,
  SectionHeader,
  Select,
  Tabs,
  TextArea,
  TextInput,
  shown,
} from "../../ui";
import { maskSecret } from "../../data/format";
import { normalizeProxyUrl, useOnboardingTerminal } from "../../data/helperRuns";
import { appStore } from "../../data/store";
import { videoProviderPresets } from "../../data/videoProviders";
import { useCachedQuery } from "../../ui/cachedQuery";
import { errorText } from "../../data/notifications";
import { headingFor } from "../../data/routeHeadings";
import { OAUTH_SIGN_IN_HOST, probeSignInHost, type ProxyProbe } from "./proxyProbe";
import { maskedDocument, rawTextOf, withVideoProvider, type DocumentKey } from "./settingsDocuments";
import { useSettingsDocuments } from "./useSettingsDocuments";
import { nothingChangedToast } from "../../data/bridgeDocument";
import { useActions } from "../../ui/actionGuard";
import "../workspace.css";

type Mode = "basic" | "advanced";

const documentNames: Record<DocumentKey, string> = { auth: "网关", image: "图像", video: "视频", main: "启动器" };

/** "网关、图像、视频和启动器": the written documents' names, the last one joined by 和. */
function writtenNames(keys: readonly DocumentKey[]): string {
  const names = keys.map((key) => documentNames[key]);
  return names.length > 1 ? `${names.slice(0, -1).join("、")}和${names[names.length - 1]}` : names.join("");
}

const rawEditors: { key: DocumentKey; label: string }[] = [
  { key: "auth", label: "模型配置" },
  { key: "image", label: "图像配置" },
  { key: "video", label: "视频配置" },
  { key: "main", label: "Vantorix 配置" },
];

/** A key field: typed as a password, with the masked key as its hint. */
function SecretField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return (
    <Field label={label} hint={maskSecret(value)}>
      <TextInput type="password" autoComplete="off" value={value} onChange={(event) => onChange(event.target.value)} />
    </Field>
  );
}

function envTone(value: string): "ok" | "warn" {
  return value === "未设置" || value.includes("未") ? "warn" : "ok";
}

export function SettingsPage() {
  const settings = appStore((state) => state.settings);
  const updateSettings = appStore((state) => state.updateSettings);
  const pushToast = appStore((state) => state.pushToast);
  const overview = useCachedQuery(() => Promise.resolve(describeEnvironment(settings)), [settings], { cacheKey: "settings" });
  const docs = useSettingsDocuments(settings);
  const onboarding = useOnboardingTerminal(settings);
  const [mode, setMode] = useState<Mode>("basic");
  const [probe, setProbe] = useState<ProxyProbe>("idle");
  const [update, setUpdate] = useState<UpdateCheckReply | null>(null);
  const [updateBusy, setUpdateBusy] = useState(false);
  const actions = useActions();
  const saving = actions.busy("save");
  const syncing = actions.busy("sync");
  const [revealKeys, setRevealKeys] = useState(false);

  const advanced = mode === "advanced";
  const { gateway, image, video } = docs;
  const hasKey = [gateway.apiKey, image.apiKey, video.apiKey].some((key) => key.trim() !== "");
  const syncReady = gateway.baseUrl.trim() !== "" && gateway.apiKey.trim() !== "";

  function refresh() {
    overview.refresh();
    void docs.read();
  }

  const save = () =>
    actions.run("save", async (run) => {
      const outcome = await docs.save();
      if (outcome.written.length > 0) run.apply(overview.refresh);
      if (outcome.status === "written") {
        run.notify({ tone: "ok", title: "设置已保存", detail: `${writtenNames(outcome.written)}配置已写入对应文件。` });
      } else if (outcome.status === "unchanged") {
        run.notify(nothingChangedToast);
      } else if (outcome.status === "failed" || !docs.readable) {
        // A refused re-read was reported where it happened.
        run.notify({ tone: "danger", title: "保存失败", detail: outcome.error ?? "" });
      }
    });

  const syncDesktop = () =>
    actions.run("sync", async (run) => {
      const baseUrl = gateway.baseUrl.trim();
      const apiKey = gateway.apiKey.trim();
      const model = gateway.model.trim();
      if (!baseUrl || !apiKey) {
        run.notify({ tone: "warn", title: "缺少模型网关", detail: "先填写主模型地址和密钥。" });
        return;
      }
      const record = { apiKey, baseUrl, baseURL: baseUrl, model };
      try {
        await saveDesktopAgentConfig(settings, { provider: record, llm: record, chatProvider: { config: record } });
        run.notify({ tone: "ok", title: "桌面 RPA 已同步", detail: model ? `${model} · ${baseUrl}` : baseUrl });
      } catch (failure) {
        run.notify({ tone: "danger", title: "同步桌面 RPA 失败", detail: errorText(failure) });
      }
    });

  async function runProbe() {
    setProbe("checking");
    setProbe(await probeSignInHost());
  }

  async function checkUpdate() {
    setUpdateBusy(true);
    try {
      const reply = await queryLauncherUpdate();
      setUpdate(reply);
      if (reply.configured && reply.available) {
        pushToast({ tone: "ok", title: "发现新版本", detail: `${reply.current} → ${reply.latest}` });
      } else if (reply.configured) {
        pushToast({ tone: "ok", title: "已是最新", detail: `当前 ${reply.current}` });
      } else {
        pushToast({ tone: "warn", title: "未配置更新源", detail: "当前构建未内置启动器更新地址。" });
      }
    } catch (failure) {
      pushToast({ tone: "danger", title: "检查更新失败", detail: errorText(failure) });
    } finally {
      setUpdateBusy(false);
    }
  }

  async function installUpdate() {
    if (!update?.url) return;
    setUpdateBusy(true);
    pushToast({ tone: "ok", title: "正在下载更新", detail: "下载完成后将启动安装包并退出。" });
    try {
      await startLauncherUpdate(update.url, update.sha256);
      // The launcher exits for the installer: the page stays busy until then.
    } catch (failure) {
      pushToast({ tone: "danger", title: "更新失败", detail: errorText(failure) });
      setUpdateBusy(false);
    }
  }

  const rawValue = (key: DocumentKey) => (revealKeys ? docs.rawTexts[key] : rawTextOf(maskedDocument(docs.documents[key])));

  return (
    <div className="page-stack workspace-page settings-page">
      <PageHero
        {...headingFor("settings")}
        actions={
          <>
            <Button variant="quiet" icon={<RefreshCw />} onClick={refresh}>
              刷新
            </Button>
            <Button variant="secondary" icon={<Download />} disabled={updateBusy} onClick={() => void checkUpdate()}>
              检查启动器更新
            </Button>
            <Button variant="primary" icon={<Save />} disabled={!docs.readable || saving} onClick={() => void save()}>
              保存设置
            </Button>
          </>
        }
      />

      {docs.readError ? (
        <Panel>
          <InlineState tone="danger" title="配置文件读取失败" description={docs.readError} />
        </Panel>
      ) : null}

      <Panel>
        <Tabs<Mode>
          value={mode}
          onChange={setMode}
          items={[
            { key: "basic", label: "普通模式" },
            { key: "advanced", label: "高级模式" },
          ]}
        />
        <p className="workspace-note">
          普通模式只显示主模型接口和一键同步；图像/视频独立接口、OAuth 代理、桌面 RPA、配置文件和原始 JSON 在高级模式里。
        </p>
      </Panel>

      <Panel>
        <SectionHeader
          title={advanced ? "模型、图像、视频密钥" : "主模型密钥"}
          action={<Chip tone={hasKey ? "ok" : "warn"}>{hasKey ? "已配置" : "缺少密钥"}</Chip>}
        />
        <div className="settings-key-cards">
          <div className="settings-card soft-tile">
            <div className="settings-card-title">主模型网关</div>
            <Field label="模型地址">
              <TextInput value={gateway.baseUrl} onChange={(event) => docs.editGateway({ baseUrl: event.target.value })} />
            </Field>
            <SecretField label="模型密钥" value={gateway.apiKey} onChange={(apiKey) => docs.editGateway({ apiKey })} />
            <Field label="主模型">
              <TextInput value={gateway.model} onChange={(event) => docs.editGateway({ model: event.target.value })} />
            </Field>
            <div className="workspace-actions">
              <Button variant="secondary" icon={<Link2 />} disabled={syncing || !syncReady} onClick={() => void syncDesktop()}>
                {syncing ? "同步中..." : "同步授权配置"}
              </Button>
            </div>
          </div>

          {advanced ? (
            <>
              <div className="settings-card soft-tile">
                <div className="settings-card-title">Vantorix 引导终端</div>
                <Field label="OpenAI OAuth 代理" hint={`用于访问 ${OAUTH_SIGN_IN_HOST} 登录；留空则沿用系统代理环境变量。`}>
                  <TextInput
                    value={settings.openaiProxy}
                    placeholder="http://127.0.0.1:7890"
                    onChange={(event) => updateSettings({ openaiProxy: event.target.value })}
                    onBlur={(event) => updateSettings({ openaiProxy: normalizeProxyUrl(event.target.value) })}
                  />
                </Field>
                <div className="workspace-actions">
                  <Button variant="secondary" icon={<SearchCheck />} disabled={probe === "checking"} onClick={() => void runProbe()}>
                    {probe === "checking" ? "检测中..." : "检测代理"}
                  </Button>
                </div>
                {probe === "reachable" ? (
                  <InlineState tone="ok" title="无需代理" description={`当前网络可以直接访问 ${OAUTH_SIGN_IN_HOST}。`} />
                ) : probe === "unreachable" ? (
                  <InlineState
                    tone="warn"
                    title="需要填写代理"
                    description={`当前网络无法访问 ${OAUTH_SIGN_IN_HOST}，需要填写代理，例如 http://127.0.0.1:7890。`}
                  />
                ) : null}
                <div className="workspace-actions">
                  <Button
                    variant="primary"
                    icon={<SquareTerminal />}
                    disabled={onboarding.running}
                    onClick={() => void onboarding.start()}
                  >
                    {onboarding.running ? "正在打开..." : "打开 Vantorix 配置向导"}
                  </Button>
                </div>
                <div className="workspace-note">将运行 vantorix onboard。</div>
              </div>

              <div className="settings-card soft-tile">
                <div className="settings-card-title">图像生成</div>
                <Field label="图像地址">
                  <TextInput value={image.baseUrl} onChange={(event) => docs.editImage({ baseUrl: event.target.value })} />
                </Field>
                <SecretField label="图像密钥" value={image.apiKey} onChange={(apiKey) => docs.editImage({ apiKey })} />
                <Field label="图像模型">
                  <TextInput value={image.model} onChange={(event) => docs.editImage({ model: event.target.value })} />
                </Field>
              </div>

              <div className="settings-card soft-tile">
                <div className="settings-card-title">视频生成</div>
                <Field label="服务商">
                  <Select value={video.providerId} onChange={(event) => docs.editVideo((current) => withVideoProvider(current, event.target.value))}>
                    {videoProviderPresets.some((preset) => preset.id === video.providerId) ? null : (
                      <option value={video.providerId}>{shown(video.providerId)}</option>
                    )}
                    {videoProviderPresets.map((preset) => (
                      <option key={preset.id} value={preset.id}>
                        {preset.label}
                      </option>
                    ))}
                  </Select>
                </Field>
                <Field label="模型">
                  <TextInput value={video.model} onChange={(event) => docs.editVideo((current) => ({ ...current, model: event.target.value }))} />
                </Field>
                <Field label="视频地址">
                  <TextInput
                    value={video.apiBase}
                    onChange={(event) => docs.editVideo((current) => ({ ...current, apiBase: event.target.value }))}
                  />
                </Field>
                <SecretField label="视频密钥" value={video.apiKey} onChange={(apiKey) => docs.editVideo((current) => ({ ...current, apiKey }))} />
              </div>
            </>
          ) : null}
        </div>
      </Panel>

      <Panel>
        <SectionHeader title="启动器自更新" />
        {update === null ? (
          <p className="workspace-note">点击右上角「检查启动器更新」获取最新启动器版本（仅桌面安装版支持）。</p>
        ) : (
          <>
            <DetailRows
              rows={[
                ["当前版本", update.current || "未知"],
                ["最新版本", update.configured ? update.latest : "未配置更新源"],
                ...(update.notes ? [["说明", update.notes] as const] : []),
              ]}
            />
            {update.available ? (
              <div className="workspace-actions" style={{ marginTop: 14 }}>
                <Button variant="primary" icon={<Download />} disabled={updateBusy} onClick={() => void installUpdate()}>
                  {`下载并安装 ${update.latest}`}
                </Button>
              </div>
            ) : null}
          </>
        )}
      </Panel>

      {advanced ? (
        overview.loading ? (
          <Panel>
            <InlineState tone="neutral" title="正在读取设置快照..." />
          </Panel>
        ) : overview.error ? (
          <Panel>
            <InlineState tone="danger" title={overview.error} />
          </Panel>
        ) : overview.data ? (
          <Panel className="settings-troubleshoot">
            <SectionHeader title="配置文件 / 环境变量 / 原始 JSON" />
            <details>
              <summary>展开高级排障</summary>
              <h3>本页会写入的配置文件</h3>
              <div className="workspace-cards">
                {overview.data.configPaths.map((entry) => (
                  <div key={entry.key} className="workspace-card soft-tile">
                    <div className="workspace-card-text">
                      <div className="workspace-card-title">{entry.key}</div>
                      <div className="workspace-card-sub mono" title={entry.path}>
                        {entry.path}
                      </div>
                    </div>
                    <Chip tone={entry.writable ? "ok" : "warn"}>{entry.writable ? "可写" : "只读"}</Chip>
                  </div>
                ))}
              </div>
              <h3>相关环境变量</h3>
              <div className="workspace-cards">
                {overview.data.env.map((entry) => (
                  <div key={entry.key} className="workspace-card soft-tile">
                    <div className="workspace-card-text">
                      <div className="workspace-card-title mono" title={entry.key}>
                        {entry.key}
                      </div>
                      <div className="workspace-card-sub">{entry.value}</div>
                    </div>
                    <Chip tone={envTone(entry.value)}>{entry.note}</Chip>
                  </div>
                ))}
              </div>
              <h3>原始 JSON 快照</h3>
              <div className="workspace-actions">
                <Button variant="quiet" icon={revealKeys ? <EyeOff /> : <Eye />} onClick={() => setRevealKeys((shown) => !shown)}>
                  {revealKeys ? "隐藏密钥" : "显示密钥"}
                </Button>
              </div>
              <div className="settings-raw-grid">
                {rawEditors.map((editor) => (
                  <Field key={editor.key} label={editor.label} hint={docs.rawErrors[editor.key]}>
                    <TextArea
                      rows={9}
                      spellCheck={false}
                      aria-label={editor.label}
                      value={rawValue(editor.key)}
                      readOnly={!revealKeys || !docs.readable}
                      onChange={(event) => docs.editRaw(editor.key, event.target.value)}
                    />
                  </Field>
                ))}
              </div>
            </details>
          </Panel>
        ) : (
          <Panel>
            <EmptyState title="正在读取设置快照..." />
          </Panel>
        )
      ) : null}
    </div>
  );
}

export default SettingsPage;
