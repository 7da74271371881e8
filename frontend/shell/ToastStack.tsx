// The toast column in the frame's lower right corner, and the automatic dismissal of non-sticky toasts.
import { useEffect, useRef, useState } from "react";
import { ChevronDown, X } from "lucide-react";
import { appStore, type Toast } from "../data/store";
import { classNames } from "../data/format";
import { copyText } from "../ui/clipboard";

export const TOAST_DISMISS_MS = 4600;
export const COPIED_FEEDBACK_MS = 1800;

/** Sticky toasts stay until closed; absent, only danger toasts are sticky. */
export function isStickyToast(toast: Toast): boolean {
  return toast.sticky ?? toast.tone === "danger";
}

/** Every change of the list restarts the countdown of all remaining non-sticky toasts. */
export function useToastDismissal(toasts: Toast[], dismiss: (id: string) => void) {
  useEffect(() => {
    const timers = toasts
      .filter((toast) => !isStickyToast(toast))
      .map((toast) => setTimeout(() => dismiss(toast.id), TOAST_DISMISS_MS));
    return () => timers.forEach(clearTimeout);
  }, [toasts, dismiss]);
}

/** The label of a copy button: "已复制" for 1800 ms after a successful copy. */
export function useCopyFeedback(): [boolean, (text: string) => Promise<void>] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const copy = async (text: string) => {
    const ok = await copyText(text);
    if (!ok) return;
    setCopied(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_FEEDBACK_MS);
  };
  return [copied, copy];
}

export function ToastCard({ toast }: { toast: Toast }) {
  const dismissToast = appStore((state) => state.dismissToast);
  const navigate = appStore((state) => state.navigate);
  const [expanded, setExpanded] = useState(false);
  const [copied, copy] = useCopyFeedback();
  const diagnostic = (toast.diagnostic || toast.detail || "").trim();
  const showActions = toast.tone === "danger" || Boolean(toast.diagnostic);

  const openLog = () => {
    navigate(toast.logRoute || "service");
    dismissToast(toast.id);
  };

  return (
    <div className={classNames("toast", `toast-${["ok", "warn", "danger"].includes(toast.tone) ? toast.tone : "neutral"}`)}>
      <div className="toast-main">
        <div className="toast-text">
          <div className="toast-title">{toast.title}</div>
          {toast.detail ? <div className="toast-detail">{toast.detail}</div> : null}
        </div>
        <button type="button" className="icon-button toast-close" aria-label="关闭提示" title="关闭提示" onClick={() => dismissToast(toast.id)}>
          <X size={14} />
        </button>
      </div>
      {showActions ? (
        <div className="toast-actions">
          {diagnostic ? (
            <button type="button" className="toast-action" aria-expanded={expanded} onClick={() => setExpanded((open) => !open)}>
              <span>展开详情</span>
              <ChevronDown size={13} className={classNames("toast-chevron", expanded && "toast-chevron-open")} />
            </button>
          ) : null}
          {diagnostic ? (
            <button type="button" className="toast-action" onClick={() => void copy(diagnostic)}>
              {copied ? "已复制" : "复制诊断"}
            </button>
          ) : null}
          <button type="button" className="toast-action" onClick={openLog}>
            打开日志
          </button>
        </div>
      ) : null}
      {showActions && expanded && diagnostic ? <pre className="toast-diagnostic">{diagnostic}</pre> : null}
    </div>
  );
}

export function ToastStack() {
  const toasts = appStore((state) => state.toasts);
  const dismissToast = appStore((state) => state.dismissToast);
  useToastDismissal(toasts, dismissToast);
  return (
    <div className="toast-stack" aria-live="polite">
      {toasts.map((toast) => (
        <ToastCard key={toast.id} toast={toast} />
      ))}
    </div>
  );
}
