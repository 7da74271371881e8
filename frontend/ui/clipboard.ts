// Copying a text for the user, as the toast card, the failure panels and the template cards do: the
// clipboard interface where the web view grants it, else the document's copy command. What is copied
// may have come from outside, so it goes without its secrets, whole (a copy is not clipped).
import { shownWhole } from "./shown";

/** Puts a value's text, without its secrets, on the clipboard; true when it got there. */
export async function copyText(value: unknown): Promise<boolean> {
  const text = value == null ? "" : shownWhole(String(value));
  try {
    if (typeof navigator !== "undefined" && typeof navigator.clipboard?.writeText === "function") {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall back to the document's copy command
  }
  let area: HTMLTextAreaElement | null = null;
  try {
    area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.top = "0";
    area.style.left = "0";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.focus();
    area.select();
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    // The hidden area holds the whole text (often a diagnostic): it never stays behind.
    area?.remove();
  }
}
