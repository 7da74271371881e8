// The window as the page sees it; the close button asks twice.
import { invoke } from "../../../frontend/native/core";
import { closeWindow } from "../../../frontend/native/window";

document.title = "a title the window must not take";
await closeWindow();
await closeWindow();
// A navigation away from the application's own scheme is refused.
location.href = "http://127.0.0.1:9/elsewhere";
await new Promise((r) => setTimeout(r, 300));
await invoke("report", { width: window.innerWidth, height: window.innerHeight, href: location.href });
