// A dialog over the page: the backdrop and the close button close it, clicks inside do not.
// `closeOnBackdrop={false}` leaves the backdrop inert; `dismissible={false}` keeps the dialog
// open until its owner closes it (the backdrop is inert and the close button disabled).
import type { ReactNode } from "react";
import { X } from "lucide-react";
import { shown } from "./shown";

export function Modal({
  open,
  title,
  subtitle,
  onClose,
  children,
  actions,
  closeOnBackdrop = true,
  dismissible = true,
}: {
  open: boolean;
  title: ReactNode;
  subtitle?: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  actions?: ReactNode;
  closeOnBackdrop?: boolean;
  dismissible?: boolean;
}) {
  if (!open) return null;
  return (
    <div className="modal-backdrop" onClick={dismissible && closeOnBackdrop ? onClose : undefined}>
      <div className="modal" role="dialog" aria-modal="true" onClick={(event) => event.stopPropagation()}>
        <div className="modal-head">
          <div>
            <div className="modal-title">{shown(title)}</div>
            {subtitle ? <div className="modal-subtitle">{shown(subtitle)}</div> : null}
          </div>
          <button type="button" className="icon-button" aria-label="关闭" disabled={!dismissible} onClick={onClose}>
            <X size={16} />
          </button>
        </div>
        <div className="modal-body">{children}</div>
        {actions ? <div className="modal-actions">{actions}</div> : null}
      </div>
    </div>
  );
}
