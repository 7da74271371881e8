// The prompt templates of one kind: each card applies its prompt and parameters or copies the prompt.
import { Copy, Wand2 } from "lucide-react";
import type { GenerationTemplate } from "../../data/bridgeApi";
import { Button, shown } from "../../ui";

export function TemplateGallery({
  templates,
  onApply,
  onCopy,
}: {
  templates: GenerationTemplate[];
  onApply: (template: GenerationTemplate) => void;
  onCopy: (template: GenerationTemplate) => void;
}) {
  if (templates.length === 0) return null;
  return (
    <div className="template-gallery">
      <div className="template-gallery-title">模板库 · 一键套用</div>
      <div className="template-grid">
        {/* Templates come from the bridge as they are: ids may be missing or repeated, tags too. */}
        {templates.map((template, index) => (
          <div className="template-card soft-tile" key={`${index}-${template.kind}-${template.id}`}>
            <div className="template-card-title">{shown(template.title)}</div>
            <div className="template-card-prompt">{shown(template.prompt)}</div>
            {template.tags?.length ? (
              <div className="template-card-tags">
                {template.tags.map((tag, position) => (
                  <span key={`${position}-${tag}`}>#{shown(tag)}</span>
                ))}
              </div>
            ) : null}
            <div className="template-card-actions">
              <Button variant="primary" icon={<Wand2 />} onClick={() => onApply(template)}>
                套用
              </Button>
              <Button variant="quiet" icon={<Copy />} onClick={() => onCopy(template)}>
                复制
              </Button>
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}
