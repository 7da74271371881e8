// The install of the desktop agent's layer. One install at a time for the whole page run: a page
// opened again while it runs joins it instead of asking the launcher for a second one.
import { installDesktopAgent } from "../../data/bridgeApi";
import { errorText } from "../../data/notifications";
import { appStore } from "../../data/store";
import { queryCache } from "../../ui/cachedQuery";

let running: Promise<boolean> | null = null;

export function desktopInstallRunning(): Promise<boolean> | null {
  return running;
}

/** Installs the layer (or joins the install that runs); answers whether it succeeded. */
export function installDesktopLayer(): Promise<boolean> {
  if (running) return running;
  const { settings, pushToast } = appStore.getState();
  running = installDesktopAgent(settings)
    .then(
      () => {
        // The kept status still says "not installed".
        queryCache.delete("desktop");
        pushToast({
          tone: "ok",
          title: "桌面组件已安装",
          detail: "Dravex Desktop Agent 已写入 VantorixFiles/agents/dravex-desktop。",
        });
        return true;
      },
      (error) => {
        pushToast({ tone: "danger", title: "桌面组件安装失败", detail: errorText(error) });
        return false;
      },
    )
    .finally(() => {
      running = null;
    });
  return running;
}
