// Window controls for the page's own title bar and drag areas.
import { invoke } from "./core";

export const minimizeWindow = () => invoke<null>("plugin:window|minimize");
export const toggleMaximizeWindow = () => invoke<null>("plugin:window|toggle_maximize");
/** Double click on a drag area: maximise or restore (only for a resizable window). */
export const internalToggleMaximizeWindow = () => invoke<null>("plugin:window|internal_toggle_maximize");
export const closeWindow = () => invoke<null>("plugin:window|close");
/** Moves the window with the pointer; call it from the press on a drag area. */
export const startDragging = () => invoke<null>("plugin:window|start_dragging");
