// Events from the launcher (for example the distribution events "dist://start").
export type EventHandler<T = unknown> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const { addEventListener } = await import("./transport");
  return addEventListener(event, handler as EventHandler);
}
