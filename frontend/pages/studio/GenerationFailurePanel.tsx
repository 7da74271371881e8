// A failed generation: what went wrong, its diagnostic to copy, and a retry.
import { useEffect, useRef, useState } from "react";
import { Copy, RotateCcw, TriangleAlert } from "lucide-react";
import { Button } from "../../ui";
import type { ErrorHint } from "../../data/notifications";
import { copyText } from "../../ui/clipboard";

export const COPIED_FEEDBACK_MS = 1800;

export function GenerationFailurePanel({ hint, onRetry }: { hint: ErrorHint; onRetry: () => void }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  async function copyDiagnostic() {
    if (!(await copyText(hint.diagnostic))) return;
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_FEEDBACK_MS);
  }

  return (
    <div className="generation-failure" role="alert">
      <div className="generation-failure-head">
        <TriangleAlert size={18} />
        <span className="generation-failure-title">{hint.title}</span>
      </div>
      <p className="generation-failure-hint">{hint.hint}</p>
      <div className="generation-failure-actions">
        <Button variant="secondary" icon={<Copy />} onClick={() => void copyDiagnostic()}>
          {copied ? "已复制" : "复制诊断"}
        </Button>
        <Button variant="primary" icon={<RotateCcw />} onClick={onRetry}>
          重试
        </Button>
      </div>
    </div>
  );
}
