// The agent configuration editor and the auto-send switch. Each edit is a change of one member,
// kept until a save lays it over the configuration as found; a default is shown for an absent
// member but not written until the user sets it.
import { Save } from "lucide-react";
import { hintedBlank } from "../../data/secrets";
import { Button, Field, TextInput, Toggle } from "../../ui";
import { coercePort, DEFAULT_AGENT_PORT, policyOf, wechatOf, type AgentConfig } from "./desktopConfig";

/** Sets one member: a key, or a key inside `policy` or `wechat`. */
export type MemberEdit = (path: string[], value: unknown) => void;

export function AutoSendSwitch({ on, disabled, onChange }: { on: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <Toggle
      checked={on}
      disabled={disabled}
      onChange={onChange}
      label="允许自动发送到微信"
      hint={on ? "危险：开启后点击“发送到微信”会立即真实发送，请确认收件对象无误。" : "关闭时仅写入本机草稿，不会真正发送到微信。"}
    />
  );
}

const policySwitches: { key: string; label: string; hint?: string; fallback: boolean }[] = [
  { key: "allowScreenshot", label: "允许截图", fallback: true },
  { key: "allowClick", label: "允许点击", hint: "桌面模拟点击默认关闭", fallback: false },
  { key: "allowType", label: "允许打字", hint: "桌面模拟输入默认关闭", fallback: false },
  { key: "allowWechatSend", label: "允许微信发送", hint: "危险动作，需要显式开启", fallback: false },
  { key: "requireConfirmForSend", label: "发送需要确认", fallback: true },
];

export function DesktopConfigEditor({
  working,
  onEdit,
  onSave,
  saving,
}: {
  /** The configuration as read, with the unsaved edits laid over it. */
  working: AgentConfig;
  onEdit: MemberEdit;
  onSave: () => void;
  saving?: boolean;
}) {
  const set = (key: string, value: unknown) => onEdit([key], value);
  const setPolicy = (key: string, value: boolean) => onEdit(["policy", key], value);
  const policy = policyOf(working);
  const flag = (value: unknown, fallback: boolean) => (typeof value === "boolean" ? value : fallback);
  // The agent's preview of its token is a key hint like any other: it may hold a short token's tail or the whole token.
  const tokenPreview = typeof working.tokenPreview === "string" && working.tokenPreview ? hintedBlank(working.tokenPreview) : "自动生成";

  return (
    <details className="desktop-editor">
      <summary>编辑桌面代理配置</summary>
      <div className="desktop-editor-fields">
        <Field label="Agent 目录" hint="可留空使用默认代理目录">
          <TextInput
            value={typeof working.agentDir === "string" ? working.agentDir : ""}
            placeholder="agents/dravex-desktop 或 Dravex.app"
            onChange={(event) => set("agentDir", event.target.value)}
          />
        </Field>
        <Field label="端口">
          <TextInput
            type="number"
            value={working.port ?? DEFAULT_AGENT_PORT}
            onChange={(event) => set("port", coercePort(event.target.value))}
          />
        </Field>
        <Field label="应用类型">
          <TextInput value={working.appType ?? "weixin"} onChange={(event) => set("appType", event.target.value)} />
        </Field>
        <Field label="Token">
          <TextInput value={tokenPreview} readOnly />
        </Field>
      </div>
      <div className="desktop-editor-switches">
        <Toggle
          checked={flag(working.enabled, false)}
          onChange={(on) => set("enabled", on)}
          label="启用"
          hint="通过 /api/desktop-agent/config 持久化"
        />
        {policySwitches.map((entry) => (
          <Toggle
            key={entry.key}
            checked={flag(policy[entry.key], entry.fallback)}
            onChange={(on) => setPolicy(entry.key, on)}
            label={entry.label}
            hint={entry.hint}
          />
        ))}
        <Toggle
          checked={wechatOf(working).sendMode === "auto_enter"}
          onChange={(on) => onEdit(["wechat", "sendMode"], on ? "auto_enter" : "draft_only")}
          label="微信自动回车发送"
          hint="关闭时只生成草稿"
        />
      </div>
      <div className="desktop-editor-save">
        <Button variant="primary" icon={<Save />} disabled={saving} onClick={onSave}>
          保存代理配置
        </Button>
      </div>
    </details>
  );
}
