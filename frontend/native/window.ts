// Window controls for the page's own title bar.
import { invoke } from "./core";

export const minimizeWindow = () => invoke<null>("plugin:window|minimize");
export const toggleMaximizeWindow = () => invoke<null>("plugin:window|toggle_maximize");
export const closeWindow = () => invoke<null>("plugin:window|close");
export const startDragging = () => invoke<null>("plugin:window|start_dragging");
