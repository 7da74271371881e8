import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell as fake } from "../support/fakeShell";

vi.mock("../../../native/core", async () => (await import("../support/fakeShell")).fakeCore);

import { jobIdOf, pollDelay, pollJob, type JobRecord } from "../../../data/jobs";
import { defaultSettings } from "../../../data/store";

type Step = { job?: JobRecord } | "lost";

/** Answers the job polls in order (the last answer repeats) and notes when each one was sent. */
function answerPolls(...steps: Step[]) {
  const sent: { at: number; path: unknown }[] = [];
  const started = Date.now();
  fake.invoke.mockImplementation(async (_command, args) => {
    sent.push({ at: Date.now() - started, path: args?.path });
    const step = steps[Math.min(sent.length - 1, steps.length - 1)];
    if (step === "lost") throw "请求失败: connection reset";
    return JSON.stringify(step);
  });
  return sent;
}

/** Runs a poll to its end under fake timers. */
async function settle(limitMs: number, jobId = "j1", onProgress?: (job: JobRecord) => void) {
  const outcome = pollJob({ ...defaultSettings }, jobId, limitMs, onProgress).then(
    (value) => ({ value, failure: undefined as unknown }),
    (failure: unknown) => ({ value: undefined, failure }),
  );
  await vi.runAllTimersAsync();
  return outcome;
}

const failureText = (failure: unknown) => (failure instanceof Error ? failure.message : failure);

beforeEach(() => {
  vi.useFakeTimers();
  fake.invoke.mockReset();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("jobIdOf", () => {
  it.each([
    [{ jobId: "j1" }, "j1"],
    [{ jobId: " j1 " }, "j1"],
    [{ jobId: "  ", job: { id: "j2" } }, "j2"],
    [{ job: { id: "j2" } }, "j2"],
    [{ jobId: 5 }, null],
    [{ job: { id: 7 } }, null],
    [{ job: "j3" }, null],
    [{}, null],
    ["j4", null],
    [null, null],
  ])("the job id of %j is %j", (data, id) => {
    expect(jobIdOf({ data, source: "live" })).toBe(id);
  });
});

describe("pollJob", () => {
  it.each([
    [1, 1100],
    [2, 1300],
    [3, 1500],
    [7, 2300],
    [8, 2500],
    [30, 2500],
  ])("waits %i -> %i ms", (count, delay) => {
    expect(pollDelay(count)).toBe(delay);
  });

  it("polls at once, then after 1100 and 1300 ms, and takes the result of a capitalised Completed", async () => {
    const sent = answerPolls({ job: { status: "running" } }, { job: { status: "queued" } }, {
      job: { status: "Completed", result: { images: ["x"] } },
    });
    const { value } = await settle(600_000);
    expect(sent.map((poll) => poll.at)).toEqual([0, 1100, 2400]);
    expect(value).toEqual({ data: { images: ["x"] }, source: "live" });
  });

  it.each(["succeeded", "success", "complete", "SUCCESS"])("%s is success", async (status) => {
    answerPolls({ job: { status, result: 1 } });
    expect((await settle(10_000)).value?.data).toBe(1);
  });

  it.each([
    [{ status: "error", error: "" }, "job_failed:j1"],
    [{ status: "failed" }, "job_failed:j1"],
    [{ status: "Cancelled", error: "  " }, "job_failed:j1"],
    [{ status: "canceled", error: 42 }, "job_failed:j1"],
    [{ status: "failed", error: "  disk full " }, "disk full"],
  ])("a job %j fails with %j", async (job, text) => {
    answerPolls({ job });
    expect(failureText((await settle(10_000)).failure)).toBe(text);
  });

  it.each([
    [{}, "job_timeout:j1"],
    [{ job: { status: " succeeded" } }, "job_timeout:j1"],
    [{ job: { status: "running", progress: { message: "渲染中" } } }, "job_timeout:j1 · 渲染中"],
    [{ job: { status: "running", progress: { message: " " }, message: "排队" } }, "job_timeout:j1 · 排队"],
  ])("a job answering %j until the limit fails with %j", async (step, text) => {
    const sent = answerPolls(step);
    const { failure } = await settle(5000);
    expect(failureText(failure)).toBe(text);
    // Polls at 0, 1100, 2400 and 3900 ms; the next would start after the limit.
    expect(sent.map((poll) => poll.at)).toEqual([0, 1100, 2400, 3900]);
  });

  it("sends the id encoded and names it unencoded", async () => {
    const sent = answerPolls({ job: { status: "failed" } });
    const { failure } = await settle(10_000, "a/b c");
    expect(sent[0].path).toBe("/api/jobs/a%2Fb%20c");
    expect(failureText(failure)).toBe("job_failed:a/b c");
  });

  it("hands every job record to the progress callback, the final one included", async () => {
    answerPolls({}, { job: { status: "running", progress: { message: "1/2" } } }, { job: { status: "done" } }, {
      job: { status: "success", result: "ok" },
    });
    const seen: JobRecord[] = [];
    await settle(60_000, "j1", (job) => seen.push(job));
    expect(seen.map((job) => job.status ?? null)).toEqual([null, "running", "done", "success"]);
  });

  it("tries a lost poll twice again with the normal delay before giving up", async () => {
    const sent = answerPolls({ job: { status: "running" } }, "lost", "lost", { job: { status: "success", result: 3 } });
    const { value } = await settle(600_000);
    expect(value?.data).toBe(3);
    expect(sent.map((poll) => poll.at)).toEqual([0, 1100, 2400, 3900]);
  });

  it("a third lost poll in a row ends the wait with its failure", async () => {
    const sent = answerPolls({ job: { status: "running" } }, "lost");
    const { failure } = await settle(600_000);
    expect(failure).toBe("请求失败: connection reset");
    expect(sent).toHaveLength(4);
  });

  it("counts only lost polls in a row", async () => {
    answerPolls("lost", "lost", { job: { status: "running" } }, "lost", "lost", { job: { status: "success", result: 4 } });
    expect((await settle(600_000)).value?.data).toBe(4);
  });
});
