import { describe, expect, it } from "vitest";
import {
  fleetOutcomeOf,
  statusClass,
  taskEndEntry,
  taskEventEntry,
  taskEventKey,
  taskEventsOf,
  taskIdOf,
  taskPath,
  taskSubmission,
} from "../../../../pages/phone/automation/tasks";

describe("task modes", () => {
  it.each([
    ["dryRun", { use_template: true, force_agent: false, read_only: true }],
    ["confirm", { use_template: true, force_agent: false, read_only: false }],
    ["auto", { use_template: true, force_agent: true, read_only: false }],
    ["AUTO", { use_template: true, force_agent: false, read_only: false }],
    [undefined, { use_template: true, force_agent: false, read_only: false }],
  ])("%s", (mode, flags) => {
    const body = taskSubmission("  read the screen \n", mode);
    expect(body).toEqual({ prompt: "read the screen", ...flags, tool_policy: "safe_action", timeout_sec: 600, max_rounds: 60 });
    expect(Object.keys(body)).toEqual(["prompt", "use_template", "force_agent", "read_only", "tool_policy", "timeout_sec", "max_rounds"]);
  });
});

describe("task replies", () => {
  it.each([
    [{ taskId: " t1 ", id: "x" }, "t1"],
    [{ taskId: "  ", id: "t2" }, "t2"],
    [{ data: { taskId: "t3" } }, "t3"],
    [{ data: { id: "t4" } }, "t4"],
    [{ id: 42 }, "42"],
    [{ id: Number.NaN, data: { id: "t5" } }, "t5"],
    [{ id: {} }, ""],
    ["t6", ""],
  ])("task id of %j", (reply, id) => {
    expect(taskIdOf(reply)).toBe(id);
  });

  it("reads events from the reply, else from its result", () => {
    expect(taskEventsOf({ events: [1], result: { events: [2] } })).toEqual([1]);
    expect(taskEventsOf({ result: { events: [2] } })).toEqual([2]);
    expect(taskEventsOf({ events: "x" })).toEqual([]);
  });

  it.each([
    ["success", "success"],
    ["SUCCESS", "success"],
    ["Cancelled", "cancelled"],
    ["canceled", "cancelled"],
    ["error", "error"],
    ["running", "running"],
    [undefined, "running"],
  ])("status %s is %s", (status, kind) => {
    expect(statusClass(status)).toBe(kind);
  });

  it.each([
    [{ status: "SUCCESS", result: { answer: "done" } }, { tone: "ok", title: "任务完成", detail: "done" }],
    [{ status: "canceled" }, { tone: "warn", title: "任务结束", detail: "t" }],
    [{ status: "error", error: "boom", result: { answer: "a" } }, { tone: "danger", title: "任务结束", detail: "boom" }],
  ])("end line of %j", (reply, line) => {
    expect(taskEndEntry(reply, "t")).toEqual(line);
  });

  it.each([
    [{ status: "success", result: { answer: "ok" } }, "success", "ok"],
    [{ status: "USER_CANCELLED" }, "cancelled", ""],
    [{ status: "error", error: "e" }, "error", "e"],
  ])("fleet outcome of %j", (reply, status, detail) => {
    expect(fleetOutcomeOf(reply)).toEqual({ status, detail });
  });

  it("encodes the id in task paths", () => {
    expect(taskPath("task/42 a", true)).toBe("/api/kova/agent/tasks/task%2F42%20a/cancel");
  });
});

describe("task events", () => {
  it.each([
    [{ type: "tool", round: 2, toolName: "tap", message: "tapped", success: true }, { tone: "ok", title: "R2 tap", detail: "tapped" }],
    [{ event: "think", round: 0, answer: "maybe" }, { tone: "info", title: "R0 think", detail: "maybe" }],
    [{ tool_id: "swipe", toolId: "x", parameters: { x: 1 } }, { tone: "info", title: "swipe", detail: '{"x":1}' }],
    [{ type: "model_error", error: "quota" }, { tone: "danger", title: "model_error", detail: "quota" }],
    [{ type: "tool", success: false }, { tone: "danger", title: "tool", detail: "" }],
    [{}, { tone: "info", title: "step_4", detail: "" }],
    ["not an object", { tone: "info", title: "step_4", detail: "" }],
  ])("%j", (event, line) => {
    expect(taskEventEntry(event, 3)).toEqual(line);
  });

  it("keys tell apart position and message, and prefer the tool id", () => {
    const event = { round: 1, type: "tool", tool_id: "tap", toolName: "Tap", message: "m" };
    expect(taskEventKey(event, 0)).toBe("1:tool:tap:m:0");
    expect(taskEventKey(event, 1)).not.toBe(taskEventKey(event, 0));
    expect(taskEventKey({ ...event, message: "n" }, 0)).not.toBe(taskEventKey(event, 0));
    expect(taskEventKey({ toolName: "Tap" }, 2)).toBe("::Tap::2");
    // A message given as an object is keyed by its content, so a changed one is a new step.
    expect(taskEventKey({ message: { step: 2 } }, 0)).not.toBe(taskEventKey({ message: { step: 1 } }, 0));
  });
});
