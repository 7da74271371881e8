// What the entry page's inline theme script left on the root element.
import { invoke } from "../../../frontend/native/core";

const root = document.documentElement;
await invoke("report", {
  themeMode: root.dataset.themeMode ?? null,
  background: root.style.background,
  colorScheme: root.style.colorScheme,
});
