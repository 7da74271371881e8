// Work that can wait for the page to be idle: what the user is waiting for runs first.

/** The longest a task waits for the page to be idle. */
const IDLE_LIMIT_MS = 1000;

/**
 * Runs `task` once the page's thread is idle (within a second); after the current task where the
 * browser has no idle callbacks. Answers the cancel.
 */
export function whenIdle(task: () => void): () => void {
  if (typeof window !== "undefined" && typeof window.requestIdleCallback === "function") {
    const handle = window.requestIdleCallback(() => task(), { timeout: IDLE_LIMIT_MS });
    return () => window.cancelIdleCallback(handle);
  }
  const timer = setTimeout(task, 0);
  return () => clearTimeout(timer);
}
