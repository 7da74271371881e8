// The editor of the selected platform: its switch, its fields in the descriptor's order, a
// notice about binding or the adapter layer, and save, check and reset.
import { QrCode, RotateCcw, Save, ShieldCheck } from "lucide-react";
import { bindingCommandOf } from "../../data/helperRuns";
import { maskSecret } from "../../data/format";
import { Button, Chip, Field, InlineState, Panel, Select, TextArea, TextInput, Toggle, type Tone } from "../../ui";
import {
  channelModes,
  deliveryTargets,
  descriptorOf,
  integrationsPath,
  messageModes,
  platformTone,
  type PlatformConfig,
  type PlatformField,
  type PlatformId,
} from "./platforms";

const selects: Partial<Record<PlatformField, { label: string; options: readonly (readonly [string, string])[] }>> = {
  channelMode: { label: "接入模式", options: channelModes },
  messageMode: { label: "消息格式", options: messageModes },
  deliveryTarget: { label: "转发目标", options: deliveryTargets },
};

function FieldControl({
  id,
  field,
  value,
  onChange,
}: {
  id: PlatformId;
  field: PlatformField;
  value: string;
  onChange: (value: string) => void;
}) {
  const choice = selects[field];
  if (choice) {
    return (
      <Field label={choice.label}>
        <Select value={value} onChange={(event) => onChange(event.target.value)}>
          {choice.options.map(([option, label]) => (
            <option key={option} value={option}>
              {label}
            </option>
          ))}
        </Select>
      </Field>
    );
  }
  if (field === "notes") {
    return (
      <Field label="备注">
        <TextArea rows={4} value={value} onChange={(event) => onChange(event.target.value)} />
      </Field>
    );
  }
  if (field === "appSecret" || field === "token") {
    return (
      <Field label={field === "appSecret" ? "App Secret" : "签名 / Token"} hint={maskSecret(value)}>
        <TextInput type="password" autoComplete="off" value={value} onChange={(event) => onChange(event.target.value)} />
      </Field>
    );
  }
  const text: Record<string, { label: string; hint?: string }> = {
    endpoint: { label: "接口地址", hint: id === "wechat" ? "/api/desktop-agent/wechat/send" : "HTTPS 或本地桥接地址" },
    webhookUrl: { label: "Webhook 地址", hint: "由平台后台生成" },
    callbackUrl: { label: "回调地址", hint: "可选" },
    appId: { label: "App ID / Agent ID" },
  };
  return (
    <Field label={text[field].label} hint={text[field].hint}>
      <TextInput value={value} onChange={(event) => onChange(event.target.value)} />
    </Field>
  );
}

/** "保存配置" and "连接校验", in the hero and under the editor. */
export function SaveAndCheck({ canSave, onSave, onCheck }: { canSave: boolean; onSave: () => void; onCheck: () => void }) {
  return (
    <>
      <Button variant="primary" icon={<Save />} disabled={!canSave} onClick={onSave}>
        保存配置
      </Button>
      <Button variant="secondary" icon={<ShieldCheck />} onClick={onCheck}>
        连接校验
      </Button>
    </>
  );
}

export function PlatformEditor({
  id,
  config,
  bridgeReady,
  canSave,
  bindingRunning,
  onChange,
  onSave,
  onCheck,
  onReset,
  onBind,
}: {
  id: PlatformId;
  config: PlatformConfig;
  bridgeReady: boolean;
  canSave: boolean;
  bindingRunning: boolean;
  onChange: (patch: Partial<PlatformConfig>) => void;
  onSave: () => void;
  onCheck: () => void;
  onReset: () => void;
  onBind: () => void;
}) {
  const descriptor = descriptorOf(id);
  const binding = bindingCommandOf(id);
  const tone = platformTone(id, config);
  const noticeTone: Tone = id === "wechat" ? (bridgeReady ? "ok" : "warn") : "neutral";
  return (
    <Panel className="integration-editor">
      <div className="integration-editor-head">
        <div>
          <h2>{descriptor.label} 接入配置</h2>
          <p>{descriptor.hint}</p>
        </div>
        <div className="integration-editor-tools action-row">
          <Chip tone={tone}>{config.enabled ? "已启用" : "未启用"}</Chip>
          {binding ? (
            <Button variant="secondary" icon={<QrCode />} disabled={bindingRunning} onClick={onBind}>
              扫码绑定
            </Button>
          ) : null}
        </div>
      </div>
      <Toggle
        checked={config.enabled}
        onChange={(enabled) => onChange({ enabled })}
        label="启用此平台"
        hint="保存后写入平台对接配置，不改变后端路由。"
      />
      <div className="integration-fields">
        {descriptor.fields.map((field) => (
          <div key={field} className={field === "notes" ? "integration-field-wide" : undefined}>
            <FieldControl id={id} field={field} value={config[field]} onChange={(value) => onChange({ [field]: value })} />
          </div>
        ))}
      </div>
      {binding ? (
        <InlineState tone={noticeTone} icon={<QrCode size={16} />} title={`${descriptor.label}支持扫码绑定`} description={binding.hint} />
      ) : (
        <InlineState
          tone={noticeTone}
          icon={<ShieldCheck size={16} />}
          title="当前为配置适配层"
          description={`配置保存到 ${integrationsPath}，真实平台接口后续由适配层消费。`}
        />
      )}
      <div className="integration-editor-actions action-row">
        <SaveAndCheck canSave={canSave} onSave={onSave} onCheck={onCheck} />
        <Button variant="quiet" icon={<RotateCcw />} onClick={onReset}>
          重置当前
        </Button>
      </div>
    </Panel>
  );
}
