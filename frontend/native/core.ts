// The page's road to the launcher: commands with JSON arguments, answered by a JSON value
// or rejected with the launcher's error text (a plain string).
import { sendCommand, shellHandler } from "./transport";

export type InvokeArgs = Record<string, unknown>;

/** True when the page runs inside the launcher's window. */
export function isInsideShell(): boolean {
  return shellHandler() !== undefined;
}

export async function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  return (await sendCommand(command, args)) as T;
}
