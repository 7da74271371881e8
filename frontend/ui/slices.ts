// Long lists rendered a slice at a time, so that no task of the page renders a whole list.
import { useEffect, useState } from "react";
import { whenIdle } from "./idle";

/** The entries a list renders at first and adds in each later task. */
export const SLICE = 50;

/**
 * How many of a list's `length` entries to render now: one slice at first, then one slice more each
 * time the page is idle (a click's work and its calls' answers go first) until the list is whole.
 * Entries shown once stay shown while the list changes.
 */
export function useSlices(length: number, slice = SLICE): number {
  const [shown, setShown] = useState(slice);
  useEffect(() => {
    if (shown >= length) return;
    return whenIdle(() => setShown((count) => count + slice));
  }, [shown, length, slice]);
  return Math.min(length, shown);
}
