import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";

import { deferred } from "../support/deferred";
import { ActionGuard, useActions } from "../../../ui/actionGuard";
import { appStore } from "../../../data/store";

beforeEach(() => appStore.setState({ toasts: [] }));

const titles = () => appStore.getState().toasts.map((toast) => toast.title);

describe("ActionGuard", () => {
  it("runs a key once at a time, and one action's end clears only its own busy mark", async () => {
    const guard = new ActionGuard();
    guard.open();
    const upload = deferred<string>();
    const toggle = deferred<string>();
    const first = guard.run("upload", () => upload.promise);
    expect(await guard.run("upload", async () => "second")).toBeUndefined();
    const other = guard.run("skill-a", () => toggle.promise);
    toggle.resolve("toggled");
    expect(await other).toBe("toggled");
    expect([guard.busy("upload"), guard.busy("skill-a")]).toEqual([true, false]);
    upload.resolve("uploaded");
    expect(await first).toBe("uploaded");
    expect(guard.anyBusy).toBe(false);
  });

  it("clears the busy mark of an action that fails", async () => {
    const guard = new ActionGuard();
    guard.open();
    await expect(guard.run("save", async () => Promise.reject(new Error("boom")))).rejects.toThrow("boom");
    expect(guard.busy("save")).toBe(false);
  });

  it.each([
    ["the view was left", (guard: ActionGuard) => guard.close()],
    ["another device was chosen", (guard: ActionGuard) => guard.setScope("phone-b")],
  ])("applies no result but still notifies when %s", async (_case, change) => {
    const guard = new ActionGuard();
    guard.open();
    guard.setScope("phone-a");
    const reply = deferred<void>();
    const applied: string[] = [];
    const running = guard.run("sync", async (run) => {
      await reply.promise;
      run.apply(() => applied.push(String(run.scope)));
      run.notify({ tone: "ok", title: "已验证" });
    });
    change(guard);
    reply.resolve();
    await running;
    expect(applied).toEqual([]);
    expect(titles()).toEqual(["已验证"]);
  });

  it("starts nothing once closed", async () => {
    const guard = new ActionGuard();
    guard.open();
    guard.close();
    let ran = false;
    expect(await guard.run("late", async () => (ran = true))).toBeUndefined();
    expect(ran).toBe(false);
  });
});

describe("useActions", () => {
  function Recorder() {
    const actions = useActions();
    const [count, setCount] = useState(0);
    const [gate] = useState(() => deferred<void>());
    const press = () =>
      void actions.run("record", async (run) => {
        await gate.promise;
        run.apply(() => setCount((value) => value + 1));
        run.notify({ tone: "ok", title: "录屏已开始" });
      });
    return (
      <>
        <button disabled={actions.busy("record")} onClick={press}>
          录屏
        </button>
        <button onClick={() => gate.resolve()}>finish</button>
        <span data-testid="count">{count}</span>
      </>
    );
  }

  it("shows the busy state and makes a double click one run", async () => {
    render(<Recorder />);
    const button = screen.getByRole("button", { name: "录屏" }) as HTMLButtonElement;
    fireEvent.click(button);
    fireEvent.click(button);
    expect(button.disabled).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "finish" })));
    expect(button.disabled).toBe(false);
    expect(screen.getByTestId("count").textContent).toBe("1");
    expect(titles()).toEqual(["录屏已开始"]);
  });
});
