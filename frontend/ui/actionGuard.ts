// The guard every page action runs through.
//
// Usage (React):
//   const actions = useActions(selectedDeviceId);         // the scope: results belong to this device
//   <Button disabled={actions.busy("save")} onClick={() => void actions.run("save", async (run) => {
//     const reply = await saveSomething();
//     run.apply(() => setResult(reply));                  // only while the same view and scope are shown
//     run.notify({ tone: "ok", title: "已保存" });          // shown even when the page was left meanwhile
//   })} />
//   const save = useAction(async (run) => ...);            // one action: save.run(), save.busy
// Outside React: new ActionGuard(), with open(), close(), setScope(), subscribe().
//
// While an action runs its key is busy and a second run of that key does nothing (it answers
// undefined). Each run clears only its own busy mark. A guard that was closed starts nothing.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Listeners } from "../data/listeners";
import { appStore, type ToastInput } from "../data/store";

export interface ActionRun {
  /** The view that started the action is still shown, with the same scope (device, job...). */
  readonly current: boolean;
  /** The scope the action started for. */
  readonly scope: unknown;
  /** Runs `update` only while `current`: for what the action shows in its view. */
  apply(update: () => void): void;
  /** The notification of the action's end: shown whether or not the view is still there. */
  notify(toast: ToastInput): void;
}

export class ActionGuard {
  private readonly running = new Set<string>();
  private readonly listeners = new Listeners();
  private view = 0;
  private closed = false;
  private scope: unknown = undefined;
  private version = 0;

  subscribe = this.listeners.subscribe;

  /** Moves whenever a busy mark is set or cleared. */
  snapshot = (): number => this.version;

  open(): void {
    this.view += 1;
    this.closed = false;
  }

  close(): void {
    this.view += 1;
    this.closed = true;
  }

  /** Results of actions started for another scope are no longer applied. */
  setScope(scope: unknown): void {
    this.scope = scope;
  }

  busy = (key: string): boolean => this.running.has(key);

  get anyBusy(): boolean {
    return this.running.size > 0;
  }

  /** Runs `work` under `key` unless that key is busy or the guard is closed (then it answers undefined). */
  run = async <R>(key: string, work: (run: ActionRun) => Promise<R> | R): Promise<R | undefined> => {
    if (this.closed || this.running.has(key)) return undefined;
    const view = this.view;
    const scope = this.scope;
    const current = () => view === this.view && Object.is(scope, this.scope);
    const run: ActionRun = {
      get current() {
        return current();
      },
      scope,
      apply: (update) => {
        if (current()) update();
      },
      notify: (toast) => appStore.getState().pushToast(toast),
    };
    this.mark(key, true);
    try {
      return await work(run);
    } finally {
      this.mark(key, false);
    }
  };

  private mark(key: string, busy: boolean): void {
    if (busy) this.running.add(key);
    else this.running.delete(key);
    this.version += 1;
    this.listeners.notify();
  }
}

export interface ActionsView {
  run: ActionGuard["run"];
  busy: (key: string) => boolean;
  anyBusy: boolean;
  guard: ActionGuard;
}

/** A guard for the component's actions, closed when the component goes away. */
export function useActions(scope?: unknown): ActionsView {
  const [guard] = useState(() => new ActionGuard());
  guard.setScope(scope);
  useEffect(() => {
    guard.open();
    return () => guard.close();
  }, [guard]);
  useSyncExternalStore(guard.subscribe, guard.snapshot);
  return { run: guard.run, busy: guard.busy, anyBusy: guard.anyBusy, guard };
}

export interface ActionView<A extends unknown[], R> {
  run: (...args: A) => Promise<R | undefined>;
  busy: boolean;
}

/** One guarded action of the component; `work` may change from render to render. */
export function useAction<A extends unknown[], R>(work: (run: ActionRun, ...args: A) => Promise<R> | R, scope?: unknown): ActionView<A, R> {
  const actions = useActions(scope);
  const latest = useRef(work);
  latest.current = work;
  const { run: runGuarded } = actions;
  const run = useCallback((...args: A) => runGuarded("action", (context) => latest.current(context, ...args)), [runGuarded]);
  return { run, busy: actions.busy("action") };
}
