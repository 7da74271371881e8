// The page's road to the launcher: commands with JSON arguments, answered by a JSON value
// or rejected with the launcher's error text (a plain string).
// The transport is filled in by the shell's page-side bridge (see ./transport.ts).

export type InvokeArgs = Record<string, unknown>;

/** True when the page runs inside the launcher's window. */
export function isInsideShell(): boolean {
  return typeof window !== "undefined" && shellTransportAvailable();
}

export async function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  const { sendCommand } = await import("./transport");
  return (await sendCommand(command, args)) as T;
}

function shellTransportAvailable(): boolean {
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, unknown> } };
  return Boolean(w.webkit?.messageHandlers?.vantorix);
}
