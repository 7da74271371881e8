// Opens a web address in the user's browser. Inside the launcher the shell's opener decides which
// addresses it accepts; a refusal there is final. Outside the launcher (a plain browser) only web
// addresses open, in a new window that gets no handle back to this page.
import { isInsideShell } from "../../native/core";

function isWebAddress(address: string): boolean {
  try {
    const { protocol } = new URL(address);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

/** Resolves when the address was handed on; fails with the opener's error inside the launcher. */
export async function openExternalUrl(address: string): Promise<void> {
  if (isInsideShell()) {
    const { open } = await import("../../native/shell");
    await open(address);
    return;
  }
  if (!isWebAddress(address)) throw new Error(`不是网页地址：${address}`);
  window.open(address, "_blank", "noopener,noreferrer");
}
