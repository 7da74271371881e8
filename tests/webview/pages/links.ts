// Links that leave the application: the test clicks them; the page stays where it is.
import { invoke } from "../../../frontend/native/core";

const root = document.getElementById("root")!;
for (const [id, href, target] of [
  ["web", "http://127.0.0.1:18790/", "_blank"],
  ["mail", "mailto:someone@example.com", "_blank"],
  ["file", "file:///etc/hostname", "_blank"],
  ["same", "https://example.com/in-place", ""],
]) {
  const a = document.createElement("a");
  a.id = id;
  a.href = href;
  if (target) a.target = target;
  a.textContent = id;
  root.appendChild(a);
}
await invoke("links_ready");
