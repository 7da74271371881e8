// Opens an address in the user's browser through the shell plug-in's opener, loaded on demand;
// when that is not there or fails (as in a plain browser) the web view opens a new window.
type ShellModule = { open?: (address: string) => Promise<unknown> };

const shellModules = import.meta.glob<ShellModule>("../native/shell.ts");

async function shellOpen(address: string): Promise<void> {
  const load = Object.values(shellModules)[0];
  if (!load) throw new Error("shell opener not available");
  const { open } = await load();
  if (typeof open !== "function") throw new Error("shell opener not available");
  await open(address);
}

/** Never fails: the web view's own window opening stands in for a failed opener. */
export async function openInBrowser(address: string): Promise<void> {
  try {
    await shellOpen(address);
  } catch {
    window.open(address, "_blank", "noopener,noreferrer");
  }
}
