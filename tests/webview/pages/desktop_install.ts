// The desktop page's install call: the page asks the launcher for the desktop agent's layer and
// feeds the distribution events into the download overlay's state, as the overlay does.
import { invoke } from "../../../frontend/native/core";
import { listen } from "../../../frontend/native/event";
import { installDesktopAgent } from "../../../frontend/data/bridgeApi";
import { defaultSettings } from "../../../frontend/data/store";
import { DIST_EVENTS, applyDistEvent, initialOverlayState } from "../../../frontend/shell/downloadProgress";

const names: string[] = [];
const phases: string[] = [];
let overlay = initialOverlayState;
let ended = () => {};
const end = new Promise<void>((resolve) => (ended = resolve));
for (const name of DIST_EVENTS) {
  await listen(name, (event) => {
    names.push(name);
    const phase = (event.payload as { phase?: string } | null)?.phase;
    if (phase && !phases.includes(phase)) phases.push(phase);
    overlay = applyDistEvent(overlay, name, event.payload, Date.now());
    if (name === "dist://done" || name === "dist://error") ended();
  });
}

let error = "";
try {
  await installDesktopAgent({ ...defaultSettings, transportMode: "live" });
} catch (failure) {
  error = String(failure);
}
// The events were sent before the reply; wait for the last one all the same, a little at most.
await Promise.race([end, new Promise((resolve) => setTimeout(resolve, 5000))]);
await invoke("report", {
  error,
  first: names[0] ?? "",
  last: names.at(-1) ?? "",
  phases,
  overlay: { visible: overlay.visible, done: overlay.done, error: overlay.error, layers: overlay.layers, source: overlay.source },
});
