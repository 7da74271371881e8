// The waiting panel of a running generation: title, a tip that changes with the time, a moving
// bar and the time spent so far.
import { useEffect, useState } from "react";
import { LoaderCircle } from "lucide-react";
import type { GenerationKind } from "./studioFlows";

export const imageWaitTips = ["正在连接图像网关…", "模型绘制中，请稍候…", "高分辨率渲染需要一点时间…", "马上好了，正在收尾…"];
export const videoWaitTips = [
  "任务已提交，等待网关排队",
  "生成中，通常需要 1-3 分钟",
  "正在同步进度，切走也会保留",
  "接近完成，等待视频文件返回",
];

const TIP_PERIOD_S = { image: 8, video: 20 } as const;

/** The tip for a wait of that many seconds: one per period, the last one once they run out. */
export function waitTip(kind: GenerationKind, elapsedSeconds: number): string {
  const tips = kind === "video" ? videoWaitTips : imageWaitTips;
  const index = Math.floor(elapsedSeconds / TIP_PERIOD_S[kind]);
  return tips[Math.min(tips.length - 1, Math.max(0, index))];
}

export function elapsedText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

function secondsSince(startedAt: number): number {
  return Math.max(0, Math.floor((Date.now() - startedAt) / 1000));
}

export function GenerationProgress({
  kind,
  startedAt,
  message,
}: {
  kind: GenerationKind;
  startedAt?: number;
  message?: string;
}) {
  const hasStart = typeof startedAt === "number" && startedAt > 0;
  const [elapsed, setElapsed] = useState(() => (hasStart ? secondsSince(startedAt) : 0));
  useEffect(() => {
    setElapsed(hasStart ? secondsSince(startedAt) : 0);
    const timer = setInterval(() => {
      setElapsed((count) => (hasStart ? secondsSince(startedAt) : count + 1));
    }, 1000);
    return () => clearInterval(timer);
  }, [hasStart, startedAt]);

  const tip = message?.trim() ? message.trim() : waitTip(kind, elapsed);
  return (
    <div className="generation-progress soft-tile" role="status">
      <div className="generation-progress-head">
        <LoaderCircle size={18} className="spin" />
        <span className="generation-progress-title">{kind === "video" ? "正在生成视频" : "正在生成图像"}</span>
      </div>
      <div className="generation-progress-tip">{tip}</div>
      <div className="generation-progress-bar">
        <span />
      </div>
      <div className="generation-progress-time">已用时 {elapsedText(elapsed)}</div>
    </div>
  );
}
