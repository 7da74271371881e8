import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SLICE, useSlices } from "../../../ui/slices";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** The counts the hook gives, task after task, until no task is left. */
function untilWhole(view: { result: { current: number } }) {
  const counts = [view.result.current];
  while (vi.getTimerCount() > 0) {
    act(() => vi.advanceTimersToNextTimer());
    counts.push(view.result.current);
  }
  return counts;
}

function countsOf(length: number) {
  const view = renderHook(({ length: current }) => useSlices(current), { initialProps: { length } });
  return { counts: untilWhole(view), view };
}

describe("a long list rendered a slice at a time", () => {
  it.each([
    { length: 0, counts: [0] },
    { length: SLICE - 1, counts: [SLICE - 1] },
    { length: SLICE, counts: [SLICE] },
    { length: 2 * SLICE + 1, counts: [SLICE, 2 * SLICE, 2 * SLICE + 1] },
  ])("a list of $length entries", ({ length, counts }) => {
    expect(countsOf(length).counts).toEqual(counts);
  });

  it("keeps what it showed while the list shrinks and grows, and goes on to the whole of it", () => {
    const { view } = countsOf(3 * SLICE);
    view.rerender({ length: 10 });
    expect(view.result.current).toBe(10);
    view.rerender({ length: 5 * SLICE });
    expect(view.result.current).toBe(3 * SLICE);
    expect(untilWhole(view)).toEqual([3 * SLICE, 4 * SLICE, 5 * SLICE]);
  });

  it("a view left sets no further task", () => {
    const view = renderHook(() => useSlices(10 * SLICE));
    expect(vi.getTimerCount()).toBe(1);
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("where the browser tells idle time, a further slice waits for it, and a view left cancels it", () => {
    const idle = new Map<number, () => void>();
    let next = 0;
    vi.stubGlobal("requestIdleCallback", (task: () => void) => (idle.set(++next, task), next));
    vi.stubGlobal("cancelIdleCallback", (handle: number) => idle.delete(handle));
    try {
      const view = renderHook(() => useSlices(2 * SLICE + 1));
      const counts = [view.result.current];
      while (idle.size > 0) {
        expect(vi.getTimerCount()).toBe(0);
        const [handle, task] = [...idle][0];
        idle.delete(handle);
        act(task);
        counts.push(view.result.current);
      }
      expect(counts).toEqual([SLICE, 2 * SLICE, 2 * SLICE + 1]);
      const left = renderHook(() => useSlices(3 * SLICE));
      expect(idle.size).toBe(1);
      left.unmount();
      expect(idle.size).toBe(0);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
