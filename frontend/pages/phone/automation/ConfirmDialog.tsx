// A question before an action that cannot be taken back.
import { useState, type ReactNode } from "react";
import { Button, Modal } from "../../../ui";

export interface ConfirmRequest {
  title: string;
  detail: string;
  confirmLabel: string;
  action: () => void;
}

/** The open request and a setter; render `dialog` once in the part that asks. */
export function useConfirm(): { ask: (request: ConfirmRequest) => void; dialog: ReactNode } {
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  const close = () => setRequest(null);
  const dialog = (
    <Modal
      open={request !== null}
      title={request?.title ?? ""}
      onClose={close}
      actions={
        <>
          <Button variant="quiet" onClick={close}>
            取消
          </Button>
          <Button
            variant="danger"
            onClick={() => {
              request?.action();
              close();
            }}
          >
            {request?.confirmLabel ?? ""}
          </Button>
        </>
      }
    >
      {request?.detail}
    </Modal>
  );
  return { ask: setRequest, dialog };
}
