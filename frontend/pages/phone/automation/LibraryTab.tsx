// The template library: the two template groups and the editor of one template.
import { memo, useDeferredValue, useState } from "react";
import { useStore } from "zustand";
import { Button, Chip, Field, InlineState, Select, TextArea, TextInput, Toggle } from "../../../ui";
import { useSlices } from "../../../ui/slices";
import { entryKeys, riskView, RISK_LEVELS, type AutomationMode, type AutomationTemplate, type RiskLevel } from "./document";
import type { PhoneAutomation } from "./phoneAutomation";
import "./automation.css";

/** No entries yet: what a list shows until its first slices have rendered. */
const NONE: never[] = [];

const GROUPS: readonly { packId: AutomationTemplate["packId"]; title: string }[] = [
  { packId: "xianyu", title: "闲鱼任务包" },
  { packId: "generic", title: "通用手机任务" },
];

// A row renders again only when its template changed (the model keeps unchanged entries as they were).
const TemplateRow = memo(function TemplateRow({ automation, template }: { automation: PhoneAutomation; template: AutomationTemplate }) {
  const risk = riskView(template.riskLevel);
  return (
    <div className="automation-template-row">
      <div className="automation-template-info">
        <div className="automation-template-head">
          <span className="automation-template-title">{template.title}</span>
          <Chip tone={template.enabled ? "ok" : "neutral"}>{template.enabled ? "已启用" : "已停用"}</Chip>
          <Chip tone={risk.tone}>{risk.word}</Chip>
          <Chip tone={template.mode === "safe" ? "warn" : "neutral"}>{template.mode === "safe" ? "安全执行" : "只演练"}</Chip>
          {template.packId === "xianyu" && template.requiresManualConfirmation ? <Chip tone="warn">确认前停止</Chip> : null}
        </div>
        {template.tags.length > 0 ? (
          <div className="automation-tags">
            {template.tags.map((tag, index) => (
              // Tags may repeat: the position tells them apart.
              <span key={index} className="automation-tag">
                {tag}
              </span>
            ))}
          </div>
        ) : null}
      </div>
      <div className="automation-row-actions">
        <Button variant="secondary" onClick={() => automation.applyTemplate(template)}>
          套用
        </Button>
        <Button variant="quiet" onClick={() => automation.editTemplate(template)}>
          编辑
        </Button>
        <Toggle
          label="启用"
          checked={template.enabled}
          onChange={(enabled) => automation.setTemplateEnabled(template, enabled)}
        />
      </div>
    </div>
  );
});

const tagsOf = (text: string) =>
  text
    .split(",")
    .map((part) => part.trim())
    .filter(Boolean);

/**
 * Tags as typed: every change updates the list, while the text keeps what is being typed (a
 * trailing ","). Tags that no longer match the text (a template opened again for editing) are shown.
 */
function TagsInput({ tags, onChange }: { tags: string[]; onChange: (tags: string[]) => void }) {
  const [typed, setTyped] = useState(() => tags.join(", "));
  const text = tagsOf(typed).join("\n") === tags.join("\n") ? typed : tags.join(", ");
  return (
    <TextInput
      value={text}
      onChange={(event) => {
        setTyped(event.target.value);
        onChange(tagsOf(event.target.value));
      }}
    />
  );
}

function TemplateEditor({ automation }: { automation: PhoneAutomation }) {
  const editing = useStore(automation.model.store, (state) => state.editing);
  if (!editing) return <InlineState tone="neutral" title="选择一个模板编辑" />;
  const update = (patch: Partial<AutomationTemplate>) => automation.updateEditing(patch);
  return (
    <div className="automation-editor-body">
      <div className="automation-group-title">编辑模板</div>
      <Field label="模板名称">
        <TextInput value={editing.title} onChange={(event) => update({ title: event.target.value })} />
      </Field>
      <Field label="执行模式">
        <Select value={editing.mode} onChange={(event) => update({ mode: event.target.value as AutomationMode })}>
          <option value="dry-run">只演练（只生成计划、不实际操作）</option>
          <option value="safe">安全执行（遇敏感动作前停下确认）</option>
        </Select>
      </Field>
      <Field label="风险">
        <Select value={editing.riskLevel} onChange={(event) => update({ riskLevel: event.target.value as RiskLevel })}>
          {RISK_LEVELS.map((level) => (
            <option key={level} value={level}>
              {riskView(level).word}
            </option>
          ))}
        </Select>
      </Field>
      <Field label="应用名称">
        <TextInput value={editing.appName} onChange={(event) => update({ appName: event.target.value })} />
      </Field>
      <Field label="标签">
        <TagsInput tags={editing.tags} onChange={(tags) => update({ tags })} />
      </Field>
      <Field label="任务提示词">
        <TextArea rows={8} value={editing.prompt} onChange={(event) => update({ prompt: event.target.value })} />
      </Field>
      {editing.variables.map((variable, index) => (
        // Variable keys may repeat in a stored template: the position tells the fields apart.
        <Field key={index} label={variable.label}>
          <TextInput
            value={variable.value}
            onChange={(event) =>
              update({
                variables: editing.variables.map((entry, at) => (at === index ? { ...entry, value: event.target.value } : entry)),
              })
            }
          />
        </Field>
      ))}
      <Toggle
        label="需要人工最终确认"
        hint="适合曝光、发布、支付等动作。"
        checked={editing.requiresManualConfirmation}
        onChange={(requiresManualConfirmation) => update({ requiresManualConfirmation })}
      />
      <div className="automation-row-actions">
        <Button variant="primary" onClick={() => automation.saveTemplate()}>
          保存模板
        </Button>
        <Button variant="quiet" onClick={() => automation.model.setEditing(null)}>
          取消
        </Button>
      </div>
    </div>
  );
}

export function LibraryTab({ automation }: { automation: PhoneAutomation }) {
  // A long list renders in slices that let the page answer between them (at first, none of it).
  const templates = useDeferredValue(useStore(automation.model.store, (state) => state.document.templates), NONE);
  const keys = entryKeys(templates);
  const shown = useSlices(templates.length);
  return (
    <div className="automation-layout">
      <div className="automation-groups">
        {GROUPS.map((group) => (
          <section key={group.packId} className="automation-group">
            <div className="automation-group-title">{group.title}</div>
            {templates.slice(0, shown).map((template, index) =>
              template.packId === group.packId ? <TemplateRow key={keys[index]} automation={automation} template={template} /> : null,
            )}
          </section>
        ))}
      </div>
      <div className="automation-editor">
        <TemplateEditor automation={automation} />
      </div>
    </div>
  );
}
