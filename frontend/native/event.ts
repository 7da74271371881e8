// Events from the launcher (for example the distribution events "dist://start"). Events sent
// before the page listens are kept by the launcher and delivered once it does.
import { addEventListener } from "./transport";

export type EventHandler<T = unknown> = (event: { event: string; id: number; payload: T }) => void;
export type UnlistenFn = () => void;

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return addEventListener(event, handler as EventHandler);
}

export async function unlisten(unlistenFn: UnlistenFn): Promise<void> {
  unlistenFn();
}
