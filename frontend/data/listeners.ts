// The listeners of a piece of page state: what a view subscribes with (useSyncExternalStore's
// `subscribe`), told in the order they came whenever the state moves.
export class Listeners<Args extends unknown[] = []> {
  private readonly set = new Set<(...args: Args) => void>();

  /** Adds a listener; the answer removes it again. */
  subscribe = (listener: (...args: Args) => void): (() => void) => {
    this.set.add(listener);
    return () => {
      this.set.delete(listener);
    };
  };

  /** Tells every listener there is now; one that subscribes meanwhile waits for the next time. */
  notify(...args: Args): void {
    for (const listener of [...this.set]) listener(...args);
  }

  clear(): void {
    this.set.clear();
  }
}
