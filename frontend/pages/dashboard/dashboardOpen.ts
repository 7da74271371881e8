// Opens an address in the user's browser through the shell plug-in's opener, loaded on demand;
// when loading or calling it fails (as in a plain browser) the web view opens a new window.

/** Never fails: the web view's own window opening stands in for a failed opener. */
export async function openInBrowser(address: string): Promise<void> {
  try {
    const { open } = await import("../../native/shell");
    await open(address);
  } catch {
    window.open(address, "_blank", "noopener,noreferrer");
  }
}
