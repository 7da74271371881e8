import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../../native/core", async () => (await import("../../support/fakeShell")).fakeCore);

import { AutomationPanel, FleetPanel, TaskControls } from "../../../../pages/phone/automation";
import { PhoneAutomation, type PhoneAutomationProps } from "../../../../pages/phone/automation/phoneAutomation";
import { twinNote } from "../../../../pages/phone/automation/SchedulesTab";
import { SLICE } from "../../../../ui/slices";
import { appStore, defaultSettings } from "../../../../data/store";
import { usePageTestFrame } from "../../support/fakeBridge";
import { AutomationFile, deferred, device, FakePhones, RecordingHost } from "./support";

let phones: FakePhones;
let host: RecordingHost;
let bridge: (path: string) => unknown;
let automation: PhoneAutomation;
let file: AutomationFile;
const devices = [device("a"), device("b", false)];

usePageTestFrame();

beforeEach(() => {
  window.localStorage.clear();
  file = new AutomationFile();
  phones = new FakePhones();
  host = new RecordingHost(phones);
  bridge = () => ({ running: true, pollSeconds: 30 });
  const props: PhoneAutomationProps = {
    settings: { ...defaultSettings },
    devices,
    selectedDevice: devices[0],
    agentTaskOf: () => null,
    setAgentTask: () => {},
    onTaskSubmit: () => {},
    onTaskBusy: () => {},
    appendLog: (tone, title, detail) => host.appendLog(tone, title, detail),
    reportFailure: (error, title) => host.reportFailure(error, title),
    friendlyMessage: (text) => text,
  };
  automation = new PhoneAutomation(() => props, {
    host,
    settings: () => appStore.getState().settings,
    bridge: async (path) => bridge(path),
  });
});

function panel() {
  return render(<AutomationPanel automation={automation} devices={devices} settings={defaultSettings} />);
}

/** Opens the schedules tab and unfolds its new-schedule form (its body is built only while unfolded). */
async function openScheduleForm() {
  await act(async () => fireEvent.click(screen.getByRole("tab", { name: "任务计划" })));
  const fold = screen.getByText("新建定时计划（高级）").closest("details") as HTMLDetailsElement;
  fold.open = true;
  fireEvent(fold, new Event("toggle"));
}

// Saves still under way would write into the next test's file.
afterEach(() => automation.model.settled());

describe("the automation panel", () => {
  it("shows the loading state until the document is loaded", async () => {
    panel();
    expect(screen.getByText("正在加载任务库配置")).toBeTruthy();
    await act(() => automation.model.load());
    expect(screen.queryByText("正在加载任务库配置")).toBeNull();
    expect(screen.getByText("闲鱼任务包")).toBeTruthy();
    expect(screen.getByText("选择一个模板编辑")).toBeTruthy();
  });

  it("the editor keeps a typed comma while the tags follow every change", () => {
    panel();
    act(() => automation.newTemplate());
    const tags = screen.getByDisplayValue("自定义");
    fireEvent.change(tags, { target: { value: "自定义, " } });
    expect((tags as HTMLInputElement).value).toBe("自定义, ");
    fireEvent.change(tags, { target: { value: "自定义, 巡检 ,," } });
    expect(automation.model.store.getState().editing?.tags).toEqual(["自定义", "巡检"]);
    fireEvent.click(screen.getByText("保存模板"));
    expect(host.toasts.at(-1)).toEqual({ tone: "danger", title: "模板提示词不能为空" });
    expect(automation.model.store.getState().editing).not.toBeNull();
  });

  it("editing the same template again shows its stored tags, not the text typed before", () => {
    panel();
    const polish = automation.model.document.templates[0];
    act(() => automation.editTemplate(polish));
    fireEvent.change(screen.getByDisplayValue("闲鱼, 擦亮, 低风险"), { target: { value: "闲鱼, 新" } });
    act(() => automation.editTemplate(polish));
    expect(screen.getByDisplayValue("闲鱼, 擦亮, 低风险")).toBeTruthy();
    fireEvent.click(screen.getByText("保存模板"));
    expect(automation.model.document.templates[0].tags).toEqual(["闲鱼", "擦亮", "低风险"]);
  });

  it("saving an edited template keeps another writer's change of a member the editor left alone", async () => {
    panel();
    await act(() => automation.model.load());
    act(() => automation.editTemplate(automation.model.document.templates[0]));
    act(() => automation.updateEditing({ title: "改过的名称" }));
    const read = automation.model.document;
    file.stored = { ...read, templates: read.templates.map((t, i) => (i === 0 ? { ...t, prompt: "另一处的提示词" } : t)) };
    await act(() => automation.model.load());
    act(() => automation.saveTemplate());
    await automation.model.settled();
    const [polish] = (file.stored as typeof read).templates;
    expect([polish.title, polish.prompt]).toEqual(["改过的名称", "另一处的提示词"]);
  });

  it("the schedule form's select says so when its template is gone", async () => {
    panel();
    await openScheduleForm();
    const select = screen.getByRole("combobox", { name: "模板" }) as HTMLSelectElement;
    expect(select.selectedOptions[0].textContent).toBe("闲鱼一键擦亮");
    act(() => automation.scheduler.setForm({ templateId: "removed-template" }));
    expect(select.selectedOptions[0].textContent).toBe("请选择有效模板");
    automation.scheduler.createSchedule();
    expect(host.toasts.at(-1)).toEqual({ tone: "danger", title: "请选择有效模板" });
  });

  it("lists and edits a template whose tags and variable keys repeat, each shown once per entry", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    panel();
    await act(() => automation.model.load());
    const repeated = {
      ...automation.model.document.templates[0],
      id: "repeats",
      title: "重复模板",
      tags: ["同", "同"],
      variables: [
        { key: "k", label: "第一", value: "1" },
        { key: "k", label: "第二", value: "2" },
      ],
    };
    act(() => {
      automation.model.update((document) => ({ ...document, templates: [repeated, ...document.templates] }));
      automation.editTemplate(repeated);
    });
    const row = screen.getByText("重复模板").closest(".automation-template-row") as HTMLElement;
    expect(within(row).getAllByText("同")).toHaveLength(2);
    fireEvent.change(screen.getByDisplayValue("2"), { target: { value: "二" } });
    expect(automation.model.store.getState().editing?.variables.map((variable) => variable.value)).toEqual(["1", "二"]);
    expect(errors.mock.calls.filter((call) => String(call[0]).includes("same key"))).toEqual([]);
    errors.mockRestore();
  });

  it("restoring the built-ins asks first", async () => {
    panel();
    automation.newTemplate();
    act(() => automation.updateEditing({ prompt: "mine" }));
    act(() => automation.saveTemplate());
    expect(automation.model.document.templates).toHaveLength(13);
    fireEvent.click(screen.getByText("恢复内置模板"));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByText("取消"));
    expect(automation.model.document.templates).toHaveLength(13);
    fireEvent.click(screen.getByText("恢复内置模板"));
    fireEvent.click(within(screen.getByRole("dialog")).getByText("恢复"));
    expect(automation.model.document.templates).toHaveLength(12);
    expect(host.toasts.at(-1)).toEqual({ tone: "warn", title: "已恢复内置任务模板" });
  });

  it("the schedules tab reads the scheduler status and deletes a schedule only after confirmation", async () => {
    panel();
    automation.scheduler.createSchedule();
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "任务计划" })));
    expect(screen.getByText("运行中 · 每 30s 检查")).toBeTruthy();
    expect(screen.getByText("每天上午擦亮闲鱼商品")).toBeTruthy();
    const trial = screen.getByRole("button", { name: "试运行" }) as HTMLButtonElement;
    expect(trial.disabled).toBe(false);
    fireEvent.click(within(trial.parentElement!).getByRole("button", { name: /启用/ }));
    expect(trial.disabled).toBe(true);
    expect(automation.model.document.schedules[0]).toMatchObject({ enabled: false, nextRunHint: "已停用" });
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    expect(automation.model.document.schedules).toHaveLength(1);
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "删除" }));
    expect(automation.model.document.schedules).toEqual([]);
    expect(screen.getByText("暂无计划")).toBeTruthy();
  });

  it("the device picker says that an id names several devices and offers only the first of them", async () => {
    const twins = [device("a"), { ...device("a"), name: "Twin a" }, device("c")];
    render(<AutomationPanel automation={automation} devices={twins} settings={defaultSettings} />);
    await openScheduleForm();
    const optionOf = (name: string) => within(screen.getByText(name).closest("label") as HTMLElement).getByRole("checkbox") as HTMLInputElement;
    expect([optionOf("Phone a").checked, optionOf("Twin a").checked, optionOf("Twin a").disabled]).toEqual([true, false, true]);
    fireEvent.click(optionOf("Twin a"));
    expect(automation.scheduler.state.form.deviceIds).toEqual(["a"]);
    expect(optionOf("Twin a").checked).toBe(false);
    expect(screen.getByText(twinNote("a", true))).toBeTruthy();
    expect(screen.getByText(twinNote("a", false))).toBeTruthy();
    expect(screen.getAllByText(/有多台设备/)).toHaveLength(2);
  });

  it("each row of two schedules of one id switches and deletes that schedule only", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    file.stored = { schedules: ["第一", "第二"].map((label) => ({ id: "dup", label, templateId: "xianyu-polish", deviceIds: ["a"] })) };
    panel();
    await act(() => automation.model.load());
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "任务计划" })));
    const rowOf = (label: string) => screen.getByText(label).closest(".automation-schedule-row") as HTMLElement;
    fireEvent.click(within(rowOf("第二")).getByRole("button", { name: /启用/ }));
    expect(automation.model.document.schedules.map((s) => [s.label, s.enabled])).toEqual([["第一", true], ["第二", false]]);
    fireEvent.click(within(rowOf("第一")).getByRole("button", { name: "删除" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "删除" }));
    expect(automation.model.document.schedules.map((s) => [s.label, s.enabled])).toEqual([["第二", false]]);
    await automation.model.settled();
    expect((file.stored as { schedules: { label: string }[] }).schedules.map((s) => s.label)).toEqual(["第二"]);
    expect(errors.mock.calls.filter((call) => String(call[0]).includes("same key"))).toEqual([]);
    errors.mockRestore();
  });

  it("each row of two templates of one id switches and edits that template only", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const custom = (title: string) => ({ id: "mine", packId: "generic", title, prompt: `${title}的提示词` });
    file.stored = { templates: [custom("甲"), custom("乙")] };
    panel();
    await act(() => automation.model.load());
    const rowOf = (title: string) => screen.getByText(title).closest(".automation-template-row") as HTMLElement;
    const shown = () => automation.model.document.templates.filter((t) => t.id === "mine").map((t) => [t.title, t.enabled, t.prompt]);
    fireEvent.click(within(rowOf("乙")).getByRole("button", { name: /启用/ }));
    expect(shown()).toEqual([["甲", true, "甲的提示词"], ["乙", false, "乙的提示词"]]);
    fireEvent.click(within(rowOf("甲")).getByRole("button", { name: "编辑" }));
    act(() => automation.updateEditing({ prompt: "新的提示词" }));
    act(() => automation.saveTemplate());
    expect(shown()).toEqual([["甲", true, "新的提示词"], ["乙", false, "乙的提示词"]]);
    await automation.model.settled();
    const stored = (file.stored as { templates: { id: string; prompt: string }[] }).templates.filter((t) => t.id === "mine");
    expect(stored.map((t) => t.prompt)).toEqual(["新的提示词", "乙的提示词"]);
    expect(errors.mock.calls.filter((call) => String(call[0]).includes("same key"))).toEqual([]);
    errors.mockRestore();

    // Another writer changes the twin the editor is open on: its save is refused, naming the id.
    fireEvent.click(within(rowOf("乙")).getByRole("button", { name: "编辑" }));
    act(() => automation.updateEditing({ title: "丙" }));
    file.stored = { templates: [custom("甲"), { ...custom("乙"), prompt: "另一处的提示词" }] };
    await act(() => automation.model.load());
    act(() => automation.saveTemplate());
    await automation.model.settled();
    expect(host.toasts.at(-1)).toMatchObject({ title: "模板已变更或已删除" });
    expect(host.toasts.at(-1)!.detail).toContain("mine");
    const after = (file.stored as { templates: { id: string; title: string }[] }).templates.filter((t) => t.id === "mine");
    expect(after.map((t) => t.title)).toEqual(["甲", "乙"]);
  });

  it("the folded schedule form builds none of its templates and devices until it is unfolded", async () => {
    const view = panel();
    await act(() => automation.model.load());
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "任务计划" })));
    expect(view.container.querySelectorAll(".automation-new-schedule option, .automation-device-option")).toHaveLength(0);
    await openScheduleForm();
    expect(view.container.querySelectorAll(".automation-new-schedule option").length).toBeGreaterThan(1);
    expect(view.container.querySelectorAll(".automation-device-option")).toHaveLength(devices.length);
  });

  it("a double click on 创建计划 creates one schedule", async () => {
    panel();
    await openScheduleForm();
    const create = screen.getByRole("button", { name: "创建计划" });
    fireEvent.click(create, { detail: 1 });
    fireEvent.click(create, { detail: 2 });
    expect(automation.model.document.schedules).toHaveLength(1);
  });

  it("the switch shows busy while the scheduler answers", async () => {
    const answer = deferred<unknown>();
    bridge = () => answer.promise;
    panel();
    fireEvent.click(screen.getByRole("button", { name: /定时任务总开关/ }));
    expect(screen.getByText("处理中…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "立即检查一次" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.resolve({ running: false, pollSeconds: 30 }));
    expect(screen.getByText("关闭时所有计划都不会自动执行")).toBeTruthy();
  });

  it("the logs tab lists queue and log entries that repeat an id, each once", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const entry = { id: "dup", queueId: "q", templateId: "xianyu-polish", deviceIds: ["a"], deviceId: "a" };
    file.stored = {
      queue: [{ ...entry, result: "队列一" }, { ...entry, result: "队列二" }],
      logs: [{ ...entry, result: "日志一" }, { ...entry, result: "日志二" }],
    };
    panel();
    await act(() => automation.model.load());
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "执行日志" })));
    expect([...document.querySelectorAll(".automation-queue-card")].map((card) => card.textContent)).toEqual([
      expect.stringContaining("队列一"),
      expect.stringContaining("队列二"),
    ]);
    expect([...document.querySelectorAll(".automation-log-row")].map((row) => row.textContent)).toEqual([
      expect.stringContaining("日志一"),
      expect.stringContaining("日志二"),
    ]);
    expect(errors.mock.calls.filter((call) => String(call[0]).includes("same key"))).toEqual([]);
    errors.mockRestore();
  });

  it("the logs tab lists entries and clears logs and queue after confirmation", async () => {
    panel();
    automation.scheduler.generateDemoData();
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "执行日志" })));
    const rows = document.querySelectorAll(".automation-log-row");
    expect([...rows].map((row) => row.className.split(" ").at(-1))).toEqual([
      "automation-log-pending",
      "automation-log-running",
      "automation-log-success",
      "automation-log-failed",
      "automation-log-skipped",
    ]);
    expect(rows[3].textContent).toContain("fixture_failure_for_ui_check");
    expect(document.querySelectorAll(".automation-queue-card")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "清空执行日志" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "清空" }));
    expect(screen.getByText("暂无执行日志")).toBeTruthy();
    expect(document.querySelector(".automation-queue-strip")).toBeNull();
    expect(automation.model.document.schedules).toHaveLength(1);
  });
});

describe("task controls and the fleet panel", () => {
  it("the stop button is offered only while a task runs or is known", async () => {
    phones.holdSubmit = deferred();
    render(<TaskControls automation={automation} />);
    expect(screen.queryByText("停止任务")).toBeNull();
    fireEvent.click(screen.getByText("执行任务"));
    expect(screen.getByText("执行中...")).toBeTruthy();
    expect(screen.getByText("停止任务")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("停止任务")));
    await act(async () => phones.holdSubmit!.resolve());
    expect(screen.queryByText("停止任务")).toBeNull();
    expect(phones.running()).toEqual([]);
  });

  it("a quick button fills its template, or the fallback when the template is gone", () => {
    render(<TaskControls automation={automation} />);
    fireEvent.click(screen.getByText("签到"));
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toContain("签到/领取奖励/扔骰子");
    const document = automation.model.document;
    act(() =>
      automation.model.store.setState({
        document: { ...document, templates: document.templates.filter((t) => t.id !== "generic-ad-watch-reward") },
      }),
    );
    fireEvent.click(screen.getByText("广告等待"));
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toMatch(/^处理当前广告或奖励等待页/);
    expect(host.toasts.at(-1)).toEqual({ tone: "warn", title: "未找到内置模板", detail: "已预填「广告等待」说明，可手动调整后执行。" });
  });

  it("unconfigured phones cannot be chosen and the run button counts the chosen ones", () => {
    render(<FleetPanel automation={automation} devices={devices} />);
    const boxes = screen.getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((box) => box.disabled)).toEqual([false, true]);
    expect(screen.getByText("未配置")).toBeTruthy();
    fireEvent.click(screen.getByText("全选已配置"));
    expect(screen.getByText("运行选中设备（1）")).toBeTruthy();
  });

  it("renders a long list of phones a slice per task, and counts every chosen phone meanwhile", async () => {
    const many = Array.from({ length: 2 * SLICE + 1 }, (_, index) => device(`p${index}`));
    render(<FleetPanel automation={automation} devices={many} />);
    expect(screen.getAllByRole("checkbox")).toHaveLength(SLICE);
    act(() => many.forEach((phone) => automation.fleet.toggle(phone)));
    expect(screen.getByText(`运行选中设备（${many.length}）`)).toBeTruthy();
    // One slice per task: a task per slice lets the rest in.
    for (let slice = 1; slice * SLICE < many.length; slice += 1) await act(() => vi.advanceTimersByTimeAsync(0));
    const boxes = screen.getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((box) => box.checked)).toEqual(many.map(() => true));
  });

  it("lists phones that share an id once each", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(<FleetPanel automation={automation} devices={[device("a"), { ...device("a"), name: "Twin" }]} />);
    expect(screen.getAllByRole("checkbox")).toHaveLength(2);
    expect(screen.getByText("Twin")).toBeTruthy();
    expect(errors.mock.calls.filter((call) => String(call[0]).includes("same key"))).toEqual([]);
    errors.mockRestore();
  });

  it("a double click on the run button starts the fleet and does not stop it at once", async () => {
    render(<FleetPanel automation={automation} devices={devices} />);
    fireEvent.click(screen.getByText("全选已配置"));
    fireEvent.click(screen.getByText("运行选中设备（1）"), { detail: 1 });
    // The stop button now stands where the run button was.
    fireEvent.click(screen.getByText("停止群控"), { detail: 2 });
    await act(async () => {});
    expect(automation.fleet.state).toMatchObject({ running: true, stopping: false });
    expect(phones.cancels()).toEqual([]);
    act(() => automation.fleet.stop());
    await act(async () => {});
  });
});
