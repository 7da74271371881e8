import { describe, expect, it } from "vitest";
import { serviceStatusFrom, type ServiceStatus } from "../../../data/bridgeApi";
import { serviceStateLabel, startupInProgress, startupProgressView } from "../../../pages/service/serviceState";

/** The record the data layer builds from empty replies, with the fields of a case. */
function record(patch: Partial<ServiceStatus> = {}): ServiceStatus {
  const empty = { data: {}, source: "live" as const };
  return { ...serviceStatusFrom(empty, empty, empty), ...patch };
}

describe("serviceStateLabel", () => {
  it.each([
    ["idle", "待命"],
    ["RUNNING", "运行中"],
    ["Bridge Ready", "桥接已就绪"],
    ["bridge starting", "桥接启动中"],
    ["mock", "预览"],
    ["mixed", "混合"],
    ["gateway_boot", "gateway_boot"],
    ["", ""],
    ["constructor", "constructor"],
  ])("%j reads %j", (word, label) => {
    expect(serviceStateLabel(word)).toBe(label);
  });
});

describe("start-up in progress", () => {
  it.each([
    ["starting without an error", record({ startupState: "starting" }), null, true],
    ["starting with an error", record({ startupState: "starting", startupError: "boom" }), null, false],
    ["Ready in any case", record({ startupState: "Ready" }), null, false],
    ["idle", record({ startupState: "idle" }), null, false],
    ["stopped", record({ startupState: "STOPPED" }), null, false],
    ["an empty state", record({ startupState: "" }), null, false],
    ["no record while nothing is pending", null, null, false],
    ["no record while a stop is pending", null, "stop", true],
    ["an idle record while a start is pending", record(), "start", true],
    ["running, not yet listening", record({ startupState: "running", running: false, portReady: false }), null, true],
    ["running and listening: finished", record({ startupState: "running", running: true, portReady: true }), null, false],
  ] as const)("%s", (_name, status, pending, expected) => {
    expect(startupInProgress(status, pending)).toBe(expected);
  });
});

describe("the progress panel's view", () => {
  it("names the pending action's stage while no record is loaded", () => {
    expect(startupProgressView(null, "stop", null)).toMatchObject({ stageLabel: "正在停止", waitedSec: 0, limitSec: 420, failed: false });
    expect(startupProgressView(null, "start", null).stageLabel).toBe("正在启动");
  });

  it.each([
    ["a recorded stop failure", record(), null, { kind: "stop", hint: "网络不通", diagnostic: "x" }, "停止未完成", "网络不通"],
    ["a start-up error of the record", record({ startupError: "connection refused" }), null, null, "启动未完成", "请检查网络或本机服务是否运行后重试。"],
    ["a pending stop over a start-up error", record({ startupError: "odd" }), "stop", null, "停止未完成", "请重试，或展开详情复制诊断信息。"],
  ] as const)("%s", (_name, status, pending, failure, title, text) => {
    const view = startupProgressView(status, pending, failure);
    expect(view).toMatchObject({ failed: true, failureTitle: title, failureText: text });
  });

  it("shows the newest log line and the record's stage", () => {
    const view = startupProgressView(record({ startupStage: "waiting", startupElapsedSec: 12, logTail: ["a", "b"] }), null, null);
    expect(view).toMatchObject({ stageLabel: "等待中", waitedSec: 12, lastLogLine: "b", failed: false });
  });
});
