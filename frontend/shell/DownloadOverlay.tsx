// Full-window progress card while the launcher installs runtime components (the dist:// events).
import { useEffect, useRef, useState } from "react";
import { isDesktopShell } from "../data/store";
import {
  applyDistEvent,
  DIST_EVENTS,
  HIDE_DELAY_MS,
  initialOverlayState,
  introText,
  layerLine,
  pendingLine,
  progressPercent,
  sizeLine,
  sourceLine,
  type OverlayState,
} from "./downloadProgress";

export function DownloadOverlay() {
  const [state, setState] = useState<OverlayState>(initialOverlayState);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let active = true;
    let unlisteners: Array<() => void> = [];

    const cancelHide = () => {
      if (hideTimer.current !== null) clearTimeout(hideTimer.current);
      hideTimer.current = null;
    };
    const onEvent = (name: string, payload: unknown) => {
      const now = Date.now();
      if (name === "dist://start") cancelHide();
      setState((previous) => applyDistEvent(previous, name, payload, now));
      if (name === "dist://done") {
        cancelHide();
        hideTimer.current = setTimeout(() => {
          hideTimer.current = null;
          setState((previous) => ({ ...previous, visible: false }));
        }, HIDE_DELAY_MS);
      }
    };

    import("../native/event")
      .then(({ listen }) =>
        Promise.allSettled(DIST_EVENTS.map((name) => listen(name, (event) => onEvent(name, event.payload)))),
      )
      .then((outcomes) => {
        const registered = outcomes.flatMap((outcome) => (outcome.status === "fulfilled" ? [outcome.value] : []));
        // All five or none: a half-registered overlay would show fragments of a run.
        if (active && registered.length === outcomes.length) unlisteners = registered;
        else registered.forEach((unlisten) => unlisten());
      })
      .catch(() => {
        // Without the launcher's events the overlay simply stays hidden.
      });

    return () => {
      active = false;
      cancelHide();
      unlisteners.forEach((unlisten) => unlisten());
      unlisteners = [];
    };
  }, []);

  if (!state.visible) return null;
  const close = () => setState((previous) => ({ ...previous, visible: false }));

  return (
    <div className="download-overlay" role="dialog" aria-modal="true" aria-label="正在安装 Vantorix 组件">
      <div className="download-card">
        <div className="download-title">正在安装 Vantorix 组件</div>
        <div className="download-intro">{introText(state.layers)}</div>
        <OverlayBody state={state} onClose={close} />
        <div className="download-footer">不会删除 VantorixFiles 和你已有的配置。</div>
      </div>
    </div>
  );
}

function OverlayBody({ state, onClose }: { state: OverlayState; onClose: () => void }) {
  if (state.error) {
    return (
      <div className="download-error">
        <div>
          下载失败：{state.error}
          <br />
          请检查网络连接后重试；如果反复失败，可改用全量离线包安装。
        </div>
        <button type="button" className="button button-secondary download-close" onClick={onClose}>
          <span>关闭</span>
        </button>
      </div>
    );
  }
  if (state.done) return <div className="download-done">组件已就绪，正在启动…</div>;
  if (state.progress) {
    const source = sourceLine(state.source);
    return (
      <div className="download-progress">
        <div className="download-layer">{layerLine(state.progress)}</div>
        <div className="download-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={progressPercent(state.progress)}>
          <div className="download-bar-fill" style={{ width: `${progressPercent(state.progress)}%` }} />
        </div>
        <div className="download-size">{sizeLine(state.progress, state.speed)}</div>
        {source ? <div className="download-source">{source}</div> : null}
      </div>
    );
  }
  return <div className="download-pending">{pendingLine(state.layers)}</div>;
}
