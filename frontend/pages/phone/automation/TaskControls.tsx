// The single-phone task controls of the status panel: quick templates, mode, run, stop, task text.
import type { ReactNode } from "react";
import { useStore } from "zustand";
import { Play, Square } from "lucide-react";
import { Button, Field, Select, TextArea } from "../../../ui";
import type { PhoneAutomation } from "./phoneAutomation";
import { TASK_MODES, TASK_PATH, type TaskMode } from "./tasks";

export const QUICK_TEMPLATES: readonly { label: string; templateId: string; fallback: string }[] = [
  {
    label: "闲鱼擦亮",
    templateId: "xianyu-polish",
    fallback: "打开闲鱼，进入「我的」→「我发布的」，仅当出现「一键擦亮」时点击一次，然后读取截图结束。",
  },
  {
    label: "签到",
    templateId: "xianyu-checkin",
    fallback: "打开闲鱼签到入口，只点击明确的「签到/领取奖励」按钮，不要点抽奖、支付或发布。",
  },
  {
    label: "读取发布状态",
    templateId: "xianyu-listing-inspection",
    fallback: "打开闲鱼「我的」→「我发布的」，只读取商品标题、状态和异常提示，不要点击改价、删除或发布。",
  },
  {
    label: "广告等待",
    templateId: "generic-ad-watch-reward",
    fallback: "处理当前广告或奖励等待页，等待到最短时长后只点击安全的「领取奖励/关闭/返回」，不要下载或安装任何应用。",
  },
];

/**
 * `screenshot` and `recording` are the status panel's own buttons: the task row is "截图",
 * "执行任务", "停止任务", "录屏".
 */
export function TaskControls({
  automation,
  screenshot,
  recording,
}: {
  automation: PhoneAutomation;
  screenshot?: ReactNode;
  recording?: ReactNode;
}) {
  const task = useStore(automation.task.store);
  const modeHint = TASK_MODES.find((mode) => mode.value === task.mode)?.hint ?? "";
  return (
    <div className="phone-task-controls">
      <div className="eyebrow">第二步 · 执行任务</div>
      <div className="quick-automation-row">
        {QUICK_TEMPLATES.map((quick) => (
          <Button
            key={quick.templateId}
            variant="quiet"
            onClick={() => automation.quickTemplate(quick.templateId, quick.label, quick.fallback)}
          >
            {quick.label}
          </Button>
        ))}
      </div>
      <Field label="执行方式" hint={modeHint}>
        <Select value={task.mode} onChange={(event) => automation.task.setMode(event.target.value as TaskMode)}>
          {TASK_MODES.map((mode) => (
            <option key={mode.value} value={mode.value}>
              {mode.label}
            </option>
          ))}
        </Select>
      </Field>
      <div className="phone-task-actions">
        {screenshot}
        <Button variant="primary" icon={<Play />} disabled={task.running} onClick={() => void automation.task.submit()}>
          {task.running ? "执行中..." : "执行任务"}
        </Button>
        {task.taskId || task.running ? (
          <Button variant="danger" icon={<Square />} disabled={task.stopping} onClick={() => void automation.task.stop()}>
            停止任务
          </Button>
        ) : null}
        {recording}
      </div>
      <Field label="任务说明" hint={TASK_PATH}>
        <TextArea rows={5} value={task.text} onChange={(event) => automation.task.setText(event.target.value)} />
      </Field>
    </div>
  );
}
