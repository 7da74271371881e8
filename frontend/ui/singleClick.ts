// Click handlers of buttons whose next state puts another action under the pointer.

/**
 * A click handler that runs the action on a single click and drops the second click of a double
 * click: by then the first click may have turned the button into another one (a stop into a start,
 * a removal into the removal of the next entry) or made the same thing a second time.
 */
export function singleClick(action: () => unknown): (event: { detail: number }) => void {
  return (event) => {
    if (event.detail <= 1) void action();
  };
}
