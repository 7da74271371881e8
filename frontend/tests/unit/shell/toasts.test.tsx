import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const clipboard = vi.hoisted(() => ({ result: true }));
vi.mock("../../../ui/clipboard", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../../ui/clipboard")>()),
  copyText: vi.fn(async () => clipboard.result),
}));

import { appStore, type ToastInput } from "../../../data/store";
import { copyText } from "../../../ui/clipboard";
import { ToastStack } from "../../../shell/ToastStack";

const titles = () => appStore.getState().toasts.map((toast) => toast.title);
const push = (toast: ToastInput) => act(() => appStore.getState().pushToast(toast));
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_800_000_000_000);
  clipboard.result = true;
  appStore.setState({ toasts: [], route: "dashboard" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("automatic dismissal", () => {
  it("restarts the countdown of every non-sticky toast on each change", () => {
    render(<ToastStack />);
    push({ tone: "warn", title: "first" });
    advance(4000);
    push({ tone: "ok", title: "second" });
    advance(4599);
    expect(titles()).toEqual(["first", "second"]);
    advance(1);
    expect(titles()).toEqual([]);
  });

  it("keeps danger and sticky toasts, dismisses non-sticky danger ones", () => {
    render(<ToastStack />);
    push({ tone: "danger", title: "danger" });
    push({ tone: "ok", title: "sticky ok", sticky: true });
    push({ tone: "danger", title: "passing danger", sticky: false });
    advance(4600);
    expect(titles()).toEqual(["danger", "sticky ok"]);
    advance(60_000);
    expect(titles()).toEqual(["danger", "sticky ok"]);
  });

  it("starts no new countdown for a dropped repeat", () => {
    render(<ToastStack />);
    push({ tone: "ok", title: "saved" });
    advance(2000);
    push({ tone: "ok", title: "saved" });
    expect(titles()).toEqual(["saved"]);
    advance(2600);
    expect(titles()).toEqual([]);
  });
});

describe("toast card", () => {
  it.each([
    { name: "danger without detail or diagnostic", toast: { tone: "danger", title: "t" }, actions: ["打开日志"] },
    {
      name: "ok with a diagnostic",
      toast: { tone: "ok", title: "t", diagnostic: "trace" },
      actions: ["展开详情", "复制诊断", "打开日志"],
    },
    { name: "warn without a diagnostic", toast: { tone: "warn", title: "t", detail: "d" }, actions: [] },
    {
      name: "danger with a detail only",
      toast: { tone: "danger", title: "t", detail: "hint" },
      actions: ["展开详情", "复制诊断", "打开日志"],
    },
  ])("$name shows $actions", ({ toast, actions }) => {
    render(<ToastStack />);
    push(toast);
    const shown = screen.queryAllByRole("button").map((button) => button.textContent);
    expect(shown.filter((text) => text !== "")).toEqual(actions);
    expect(screen.getByRole("button", { name: "关闭提示" })).toBeTruthy();
  });

  it.each([
    ["ok", "toast toast-ok"],
    ["danger", "toast toast-danger"],
    ["info", "toast toast-neutral"],
  ])("frames a %s toast as %s", (tone, className) => {
    const { container } = render(<ToastStack />);
    push({ tone, title: "t" });
    expect(container.querySelector(".toast")?.className).toBe(className);
  });

  it.each([
    [undefined, "service"],
    ["phone", "phone"],
  ])("打开日志 with logRoute %s opens %s and closes the toast", (logRoute, route) => {
    render(<ToastStack />);
    push({ tone: "danger", title: "t", logRoute });
    fireEvent.click(screen.getByRole("button", { name: "打开日志" }));
    expect(appStore.getState().route).toBe(route);
    expect(titles()).toEqual([]);
  });

  it("expands the trimmed diagnostic and collapses it again", () => {
    render(<ToastStack />);
    push({ tone: "danger", title: "t", detail: "hint", diagnostic: "  [500] trace  " });
    const expand = screen.getByRole("button", { name: "展开详情" });
    fireEvent.click(expand);
    expect(document.querySelector("pre.toast-diagnostic")?.textContent).toBe("[500] trace");
    expect(expand.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(expand);
    expect(document.querySelector("pre.toast-diagnostic")).toBeNull();
  });

  it("copies the diagnostic and says 已复制 for 1800 ms", async () => {
    render(<ToastStack />);
    push({ tone: "danger", title: "t", diagnostic: "trace" });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "复制诊断" }));
    });
    expect(copyText).toHaveBeenCalledWith("trace");
    expect(screen.getByRole("button", { name: "已复制" })).toBeTruthy();
    advance(1799);
    expect(screen.getByRole("button", { name: "已复制" })).toBeTruthy();
    advance(1);
    expect(screen.getByRole("button", { name: "复制诊断" })).toBeTruthy();
  });

  it("keeps the label when the copy fails", async () => {
    clipboard.result = false;
    render(<ToastStack />);
    push({ tone: "danger", title: "t", diagnostic: "trace" });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "复制诊断" }));
    });
    expect(screen.getByRole("button", { name: "复制诊断" })).toBeTruthy();
  });

  it("closes with 关闭提示", () => {
    render(<ToastStack />);
    push({ tone: "danger", title: "one" });
    push({ tone: "danger", title: "two" });
    fireEvent.click(screen.getAllByRole("button", { name: "关闭提示" })[0]);
    expect(titles()).toEqual(["two"]);
  });
});
