// The collapsible device form: pairing code, the device's fields and the save actions.
import { useEffect, useRef, useState } from "react";
import { KeyRound, Save, ShieldCheck, Trash2, Wand2 } from "lucide-react";
import { Button, Field, Fold, Panel, TextInput, Toggle } from "../../ui";
import { classNames } from "../../data/format";
import { singleClick } from "../../ui/singleClick";
import { displayPhoneBaseUrl, normalizePhoneBaseUrl } from "../../data/phoneAddress";
import { tagsFromText } from "./devices";
import { usePhoneBusy, usePhoneConsole, usePhoneState } from "./phoneContext";

const SCROLL_DELAY_MS = 60;

function addressHint(value: string): string {
  return (value.trim() && normalizePhoneBaseUrl(value)) || "输入 192.168.1.4 会自动补 http:// 和 :9527";
}

/**
 * An address field: kept as typed while the user types (a completed "192.168.1.1" would swallow the
 * "00" typed after it), completed when the field is left; the hint shows the completion meanwhile.
 */
function AddressField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  return (
    <Field label={label} hint={addressHint(value)}>
      <TextInput
        value={value}
        placeholder="http://192.168.1.4:9527"
        onChange={(event) => onChange(event.target.value)}
        onBlur={(event) => onChange(displayPhoneBaseUrl(event.target.value))}
      />
    </Field>
  );
}

export function DeviceForm() {
  const phone = usePhoneConsole();
  const draft = usePhoneState((state) => state.draft);
  const originalId = usePhoneState((state) => state.draftOriginalId);
  const devices = usePhoneState((state) => state.devices);
  const open = usePhoneState((state) => state.formOpen);
  const highlight = usePhoneState((state) => state.highlight);
  const pairingText = usePhoneState((state) => state.pairingText);
  const saving = usePhoneBusy("test", "save");
  const verifying = usePhoneBusy("test", "pair");
  const registryError = usePhoneState((state) => state.registryError);
  const container = useRef<HTMLDivElement>(null);
  // The tags as typed while the field has focus, so that a trailing comma survives the split.
  const [tagText, setTagText] = useState<string | null>(null);

  useEffect(() => {
    if (!highlight) return;
    const timer = setTimeout(() => container.current?.scrollIntoView?.({ behavior: "smooth", block: "center" }), SCROLL_DELAY_MS);
    return () => clearTimeout(timer);
  }, [highlight]);

  const listed = Boolean(originalId?.trim()) && devices.some((device) => device.id === originalId);
  // Until the stored list could be read, nothing may overwrite it.
  const blocked = Boolean(registryError);

  return (
    <Panel className={classNames("phone-device-form", highlight && "phone-device-form-highlight")}>
      <div ref={container}>
        {/* Folded, the form builds no field: a password field's first value costs the browser a long task. */}
        <Fold
          className="settings-details"
          summary={highlight ? "正在添加新手机" : "设备配置"}
          open={open}
          onToggle={(now) => phone.setFormOpen(now)}
        >
          <div className="phone-paircode">
            <Field label="扫码配对 · 配对码" hint="手机 Mobrixa「电脑配对」里显示配对码/二维码，粘贴到这里自动填好地址和 Token">
              <TextInput
                value={pairingText}
                placeholder="粘贴 kova://pair... 或配对码"
                onChange={(event) => phone.setPairingText(event.target.value)}
              />
            </Field>
            <Button icon={<Wand2 />} disabled={!pairingText.trim()} onClick={() => phone.applyPairingCode()}>
              解析
            </Button>
          </div>
          <div className="form-grid form-grid-phone">
            <Field label="设备 ID">
              <TextInput value={draft.id} onChange={(event) => phone.editDraft({ id: event.target.value })} />
            </Field>
            <Field label="名称">
              <TextInput value={draft.name} placeholder="Redmi Note" onChange={(event) => phone.editDraft({ name: event.target.value })} />
            </Field>
            <AddressField label="Mobrixa 地址" value={draft.baseUrl} onChange={(baseUrl) => phone.editDraft({ baseUrl })} />
            <Field label="Token">
              <TextInput
                type="password"
                autoComplete="off"
                value={draft.token}
                placeholder="Mobrixa 控制台令牌"
                onChange={(event) => phone.editDraft({ token: event.target.value.trim() })}
              />
            </Field>
            <AddressField label="转发地址" value={draft.relayBaseUrl} onChange={(relayBaseUrl) => phone.editDraft({ relayBaseUrl })} />
            <Field label="转发频道">
              <TextInput value={draft.relayChannelId} onChange={(event) => phone.editDraft({ relayChannelId: event.target.value })} />
            </Field>
            <Field label="转发 Token">
              <TextInput
                type="password"
                autoComplete="off"
                value={draft.relayToken}
                onChange={(event) => phone.editDraft({ relayToken: event.target.value.trim() })}
              />
            </Field>
            <Field label="标签">
              <TextInput
                value={tagText ?? draft.tags.join(", ")}
                onChange={(event) => {
                  setTagText(event.target.value);
                  phone.editDraft({ tags: tagsFromText(event.target.value) });
                }}
                onBlur={() => setTagText(null)}
              />
            </Field>
          </div>
          <div className="phone-form-actions">
            <Button
              variant="primary"
              icon={<ShieldCheck />}
              disabled={saving || verifying || blocked}
              onClick={() => void phone.saveDeviceDraft("test")}
            >
              {verifying ? "验证中..." : "测试并保存"}
            </Button>
            <Button icon={<Save />} disabled={saving || blocked} onClick={() => void phone.saveDeviceDraft("save")}>
              仅保存
            </Button>
            <Button icon={<KeyRound />} disabled={verifying || blocked} onClick={() => void phone.repairPairing()}>
              重新配对
            </Button>
            {listed && originalId ? (
              <Button
                variant="danger"
                icon={<Trash2 />}
                disabled={blocked}
                onClick={singleClick(() => {
                  const row = phone.formRow();
                  if (row) void phone.removeDevice(row);
                })}
              >
                移除当前
              </Button>
            ) : null}
          </div>
          <Toggle
            checked={draft.enabled}
            onChange={(enabled) => phone.editDraft({ enabled })}
            label="启用"
            hint="控制该设备是否可被选择。"
          />
        </Fold>
      </div>
    </Panel>
  );
}
