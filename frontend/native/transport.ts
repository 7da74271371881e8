// Placeholder transport; the shell's page-side bridge replaces this module.
import type { EventHandler, UnlistenFn } from "./event";

export async function sendCommand(command: string, _args: Record<string, unknown>): Promise<unknown> {
  throw `command ${command} not available outside the launcher`;
}

export function addEventListener(_event: string, _handler: EventHandler): UnlistenFn {
  return () => {};
}
