// Window drag areas of the frameless window: a left-button press directly on a marked element starts
// moving the window, a double click there toggles maximised and restored, as on a system title bar.
import { internalToggleMaximizeWindow, startDragging } from "../native/window";
import { isDesktopShell } from "../data/store";

export const DRAG_AREA_ATTRIBUTE = "data-drag-area";

/** Spread onto an element to mark it (and only it, not its children) as a drag area. */
export const dragAreaProps = { [DRAG_AREA_ATTRIBUTE]: "" } as Record<string, string>;

const CONTROL_SELECTOR = "button, input, textarea, select, a, [role=button], [contenteditable]";

export function isDragAreaPress(event: Pick<MouseEvent, "button" | "target">): boolean {
  if (event.button !== 0) return false;
  const target = event.target;
  if (!(target instanceof Element) || !target.hasAttribute(DRAG_AREA_ATTRIBUTE)) return false;
  return target.closest(CONTROL_SELECTOR) === null;
}

/** Installs the press handler on the document; returns its removal. Does nothing outside the launcher. */
export function installDragAreas(doc: Document = document): () => void {
  if (!isDesktopShell()) return () => {};
  const onMouseDown = (event: MouseEvent) => {
    if (!isDragAreaPress(event)) return;
    event.preventDefault();
    const command = event.detail === 2 ? internalToggleMaximizeWindow : startDragging;
    command().catch(() => {});
  };
  doc.addEventListener("mousedown", onMouseDown);
  return () => doc.removeEventListener("mousedown", onMouseDown);
}
