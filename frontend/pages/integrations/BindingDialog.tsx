// The QR-login dialog over a binding run: the QR code of the login address, the helper's
// transcript, and stop, run again and close. It cannot be closed while its helper runs.
import { useEffect, useRef, useState } from "react";
import { RotateCcw, Square } from "lucide-react";
import { BindingRunner, idleBindingRun, type BindingPlatform, type BindingRunState, bindingCommands } from "../../data/helperRuns";
import { appStore } from "../../data/store";
import { Button, Chip, Modal, shown } from "../../ui";

/** The page's binding runner and its state; the runner ends its child when the page is left. */
export function useBindingRun(): [BindingRunState, BindingRunner | null] {
  const [runner, setRunner] = useState<BindingRunner | null>(null);
  const [state, setState] = useState<BindingRunState>(idleBindingRun);
  useEffect(() => {
    const created = new BindingRunner({
      settings: () => appStore.getState().settings,
      pushToast: (toast) => appStore.getState().pushToast(toast),
    });
    created.subscribe(setState);
    setRunner(created);
    return () => created.dispose();
  }, []);
  return [state, runner];
}

export function BindingDialog({ state, runner }: { state: BindingRunState; runner: BindingRunner | null }) {
  const transcriptRef = useRef<HTMLPreElement>(null);
  const kept = state.transcript.length;
  // Every append makes a new transcript; its length alone stays put once old output is let go.
  useEffect(() => {
    const view = transcriptRef.current;
    if (view) view.scrollTop = view.scrollHeight;
  }, [state.transcript]);

  if (!state.platform) return null;
  const command = bindingCommands[state.platform as BindingPlatform];
  return (
    <Modal
      open
      title={command.label}
      subtitle={command.hint}
      onClose={() => runner?.close()}
      closeOnBackdrop={false}
      dismissible={!state.running}
      actions={
        <>
          {state.running ? (
            <Button variant="danger" icon={<Square />} onClick={() => void runner?.stop()}>
              停止命令
            </Button>
          ) : null}
          <Button variant="secondary" icon={<RotateCcw />} disabled={state.running} onClick={() => void runner?.start(command.platform)}>
            重新绑定
          </Button>
          <Button variant="quiet" disabled={state.running} onClick={() => runner?.close()}>
            关闭
          </Button>
        </>
      }
    >
      <div className="binding-dialog">
        <div className="binding-status">
          <Chip tone={state.running ? "ok" : "neutral"}>{state.running ? "运行中" : "已停止"}</Chip>
        </div>
        {state.loginUrl ? (
          <div className="binding-qr soft-tile">
            {state.qrImage ? (
              <img className="binding-qr-image" src={state.qrImage} alt={`${command.label}二维码`} />
            ) : (
              <div className="binding-qr-pending">{state.qrImage === null ? "二维码生成失败" : "正在生成二维码..."}</div>
            )}
            <div className="binding-qr-text">
              <div className="binding-qr-title">请优先扫描这里的二维码</div>
              <div className="binding-qr-url mono">{shown(state.loginUrl)}</div>
            </div>
          </div>
        ) : null}
        <pre ref={transcriptRef} className="binding-transcript mono">
          {kept > 0 ? state.transcript.text : "等待启动扫码绑定命令..."}
        </pre>
      </div>
    </Modal>
  );
}
