import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { fakeShell } from "../support/fakeShell";
import { fakeBridge, toastLines, usePageTestFrame } from "../support/fakeBridge";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);

import { DiagnosticsPage } from "../../../pages/diagnostics/DiagnosticsPage";
import { checkStatusLabel, repairActionsOf, repairTone, statusTone } from "../../../pages/diagnostics/diagnosticsStatus";

const check = (id: string, status: string, message = "") => ({ id, label: id, status, message, detail: "", repairable: true });

function report(checks: ReturnType<typeof check>[]) {
  return {
    basePath: "/opt/VantorixFiles",
    checks,
    summary: { status: "warn", ok: 1, warnings: 1, failed: 0, total: 2 },
    repairAvailable: true,
  };
}

/** Diagnostics and repair as bridge jobs that finish at their first poll. */
function diagnosticsBridge(checks: ReturnType<typeof check>[], repairResult: unknown) {
  const jobs: Record<string, unknown> = {};
  let next = 0;
  const start = (result: unknown) => {
    const id = `job-${(next += 1)}`;
    jobs[id] = result;
    return { jobId: id };
  };
  const calls = fakeBridge({
    "POST /api/diagnostics/run_job": () => start(report(checks)),
    "POST /api/diagnostics/repair_job": () => start(repairResult),
    "POST /api/diagnostics/export": () => ({ filename: "pkg.zip" }),
  });
  const route = fakeShell.invoke.getMockImplementation()!;
  fakeShell.invoke.mockImplementation(async (command, args) => {
    const path = String(args?.path);
    if (command === "proxy_request" && path.startsWith("/api/jobs/")) {
      const id = decodeURIComponent(path.slice("/api/jobs/".length));
      calls.push({ method: "GET", path, body: null });
      return JSON.stringify({ job: { id, status: "succeeded", result: jobs[id] } });
    }
    return route(command, args);
  });
  return calls;
}

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const toasts = toastLines;
const runs = (calls: { path: string }[]) => calls.filter((call) => call.path === "/api/diagnostics/run_job").length;

usePageTestFrame();

describe("diagnostics status words", () => {
  it.each([
    ["ok", "正常", "ok"],
    ["WARN", "警告", "danger"],
    ["FAIL", "失败", "danger"],
    ["warn", "警告", "warn"],
    ["skipped", "skipped", "danger"],
  ])("%s is labelled %s in tone %s", (status, label, tone) => {
    expect(checkStatusLabel(status)).toBe(label);
    expect(statusTone(status)).toBe(tone);
  });

  it("reads repair actions of any shape and judges the whole repair", () => {
    const actions = repairActionsOf({
      actions: ["清理缓存", { label: "创建目录", status: "ok" }, { id: "node", success: false, detail: "缺失" }, { name: "日志", status: "warn" }],
    });
    expect(actions).toEqual([
      { label: "清理缓存", status: "", message: "" },
      { label: "创建目录", status: "ok", message: "" },
      { label: "node", status: "fail", message: "缺失" },
      { label: "日志", status: "warn", message: "" },
    ]);
    expect(repairTone(actions)).toBe("danger");
    expect(repairTone(actions.filter((action) => action.status !== "fail"))).toBe("warn");
    expect(repairTone(repairActionsOf({}))).toBe("ok");
  });
});

describe("diagnostics page", () => {
  it("shows the tiles' defaults before the first result, then the report; a return within a minute runs no new job", async () => {
    const calls = diagnosticsBridge([check("data_dir", "ok"), check("node", "FAIL", "缺失 /opt/VantorixFiles/node")], {});
    const first = render(<DiagnosticsPage />);
    expect(screen.getByText("正在读取诊断信息...")).toBeTruthy();
    expect(screen.getByText("0/0 项检测")).toBeTruthy();
    await advance(2000);
    expect(screen.getByText("缺失 …/VantorixFiles/node")).toBeTruthy();
    expect(screen.getByText("1/2 项检测")).toBeTruthy();
    first.unmount();

    render(<DiagnosticsPage />);
    await advance(2000);
    expect(runs(calls)).toBe(1);
    cleanup();
    await advance(60000);
    render(<DiagnosticsPage />);
    await advance(2000);
    expect(runs(calls)).toBe(2);
  });

  it("repairs after confirmation, keeps the result with each action and warns about a failed action", async () => {
    const calls = diagnosticsBridge([check("data_dir", "ok"), check("node", "fail", "Node 缺失")], {
      actions: [
        { label: "创建数据目录", status: "ok", message: "已创建" },
        { label: "检查 Node 运行时", status: "fail", message: "需要重新安装" },
      ],
    });
    render(<DiagnosticsPage />);
    await advance(2000);
    fireEvent.click(screen.getByRole("button", { name: "修复" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Node 缺失");
    expect(dialog.textContent).not.toContain("data_dir");
    fireEvent.click(screen.getByRole("button", { name: "确认修复" }));
    await advance(4000);
    expect(toasts()).toEqual(["danger 修复未全部完成 已执行 2 个动作，1 个未成功"]);
    const rows = Array.from(document.querySelectorAll("[data-repair-action]")).map((row) => row.textContent);
    expect(rows).toEqual(["创建数据目录正常已创建", "检查 Node 运行时失败需要重新安装"]);
    expect(runs(calls)).toBe(2);
  });

  it("repairs a clean report too, and counts no actions as 0", async () => {
    diagnosticsBridge([check("data_dir", "ok")], { success: true });
    render(<DiagnosticsPage />);
    await advance(2000);
    fireEvent.click(screen.getByRole("button", { name: "修复" }));
    expect(screen.getByText("未发现需要修复的项目，仍会执行一次标准修复流程。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "确认修复" }));
    await advance(4000);
    expect(toasts()).toEqual(["ok 修复完成 已执行 0 个动作"]);
  });

  it.each([
    ["before the first report", () => new Promise(() => {})],
    ["after a failed run", () => ({ error: "diagnostics_unavailable" })],
  ])("says no report was read when asked to repair %s", async (_case, run) => {
    fakeBridge({ "POST /api/diagnostics/run_job": run, "POST /api/diagnostics/repair_job": () => ({ jobId: "r" }) });
    render(<DiagnosticsPage />);
    await advance(2000);
    fireEvent.click(screen.getByRole("button", { name: "修复" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("还没有读到诊断报告，无法列出需要修复的项目，仍会执行一次标准修复流程。");
    expect(dialog.textContent).not.toContain("未发现需要修复的项目");
  });

  it("exports and names the package", async () => {
    diagnosticsBridge([check("data_dir", "ok")], {});
    render(<DiagnosticsPage />);
    await advance(2000);
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    await advance(0);
    expect(toasts()).toEqual(["ok 诊断包已导出 pkg.zip"]);
  });
});
