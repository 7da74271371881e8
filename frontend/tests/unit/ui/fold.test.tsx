import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Fold } from "../../../ui/Fold";

// How a fold is unfolded: the user's click on its summary, or the browser opening it by itself
// (find in page), which it announces with a toggle event after setting the attribute.
const unfold: [string, (details: HTMLDetailsElement) => void][] = [
  ["a click on the summary", () => fireEvent.click(screen.getByText("More"))],
  [
    "the browser",
    (details) => {
      details.open = true;
      fireEvent(details, new Event("toggle"));
    },
  ],
];

afterEach(cleanup);

describe("a fold", () => {
  it.each(unfold)("builds its body only once unfolded by %s, and drops it when folded again", (_how, open) => {
    const view = render(
      <Fold className="box" summary="More">
        <input placeholder="inside" />
      </Fold>,
    );
    const details = view.container.querySelector("details.box") as HTMLDetailsElement;
    expect(screen.queryByPlaceholderText("inside")).toBeNull();
    open(details);
    expect(details.open).toBe(true);
    expect(screen.getByPlaceholderText("inside")).toBeTruthy();
    fireEvent.click(screen.getByText("More"));
    expect(details.open).toBe(false);
    expect(screen.queryByPlaceholderText("inside")).toBeNull();
  });

  it("kept open by its caller, reports the user's unfolding and stays as the caller says", () => {
    const asked: boolean[] = [];
    const view = render(
      <Fold summary="More" open={false} onToggle={(now) => asked.push(now)}>
        <input placeholder="inside" />
      </Fold>,
    );
    fireEvent.click(screen.getByText("More"));
    expect(asked).toEqual([true]);
    expect(screen.queryByPlaceholderText("inside")).toBeNull();
    view.rerender(
      <Fold summary="More" open onToggle={(now) => asked.push(now)}>
        <input placeholder="inside" />
      </Fold>,
    );
    expect(screen.getByPlaceholderText("inside")).toBeTruthy();
  });
});
