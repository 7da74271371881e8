// What the dashboard says: status words, the recommended next step, progress chips and entry tiles.
import {
  Cpu,
  Gauge,
  Layers,
  Phone,
  Server,
  SlidersHorizontal,
  Sparkles,
  TriangleAlert,
  type LucideIcon,
} from "lucide-react";
import type { Tone } from "../../ui";
import type { DashboardSnapshot } from "./dashboardSnapshot";

const statusLabels: Record<string, string> = {
  idle: "待命",
  warn: "警告",
  ok: "正常",
  fail: "失败",
  running: "运行中",
  stopped: "已停止",
  mock: "预览",
  live: "已连接",
};

/** The shown word of a status value; values without one are shown as they are. */
export function dashboardStatusLabel(value: unknown): string {
  const text = value == null ? "" : String(value);
  return statusLabels[text.toLowerCase()] ?? text;
}

export const CORE_WEB_URL = "http://127.0.0.1:18790";

export type StepAction = { kind: "start" } | { kind: "navigate"; route: string };

export interface NextStep {
  title: string;
  description: string;
  button: string;
  icon: LucideIcon;
  action: StepAction;
}

export function nextStep(snapshot: DashboardSnapshot): NextStep {
  if (!snapshot.service.running) {
    return {
      title: "先启动核心服务",
      description: "核心服务是其它功能运行的前提，先把它启动起来。",
      button: "启动核心",
      icon: Server,
      action: { kind: "start" },
    };
  }
  if (!snapshot.gateway.hasGateway) {
    return {
      title: "配置模型接口",
      description: "核心已运行，接下来去统一设置里填上模型接口参数。",
      button: "前往设置",
      icon: SlidersHorizontal,
      action: { kind: "navigate", route: "settings" },
    };
  }
  return {
    title: "一切就绪，去图像/视频或手机工作区",
    description: "核心与模型接口都已就绪，可以开始生成图像、视频或连接手机了。",
    button: "进入工作区",
    icon: Sparkles,
    action: { kind: "navigate", route: "studio" },
  };
}

export interface ProgressChip {
  text: string;
  done: boolean;
  tone: Tone;
}

export function progressChips(snapshot: DashboardSnapshot, phoneBaseUrl: string): ProgressChip[] {
  const steps: [string, boolean][] = [
    ["启动核心", snapshot.service.running],
    ["配置模型接口", snapshot.gateway.hasGateway],
    ["连接手机（可选）", phoneBaseUrl !== ""],
  ];
  return steps.map(([label, done], index) => ({
    text: `${index + 1}. ${label}${done ? "" : "（未完成）"}`,
    done,
    tone: done ? "ok" : "neutral",
  }));
}

export interface LauncherTileSpec {
  icon: LucideIcon;
  title: string;
  description: string;
  chip: string;
  tone: Tone;
  route: string;
}

export function mainTiles(snapshot: DashboardSnapshot): LauncherTileSpec[] {
  const running = snapshot.service.running;
  const configured = snapshot.gateway.hasGateway;
  return [
    {
      icon: Gauge,
      title: "启动核心服务",
      description: "运行时、日志与 CLI 先就绪。",
      chip: running ? "运行中" : "待启动",
      tone: running ? "ok" : "warn",
      route: "service",
    },
    {
      icon: SlidersHorizontal,
      title: "统一设置",
      description: "模型、图像、视频与桥接参数统一收纳。",
      chip: configured ? "已配置" : "待配置",
      tone: configured ? "ok" : "warn",
      route: "settings",
    },
    {
      icon: Cpu,
      title: "桌面自动化",
      description: "托管 Dravex 桌面代理，统一处理截图、未读检测和受控回复。",
      chip: "Dravex",
      tone: "neutral",
      route: "desktop",
    },
    {
      icon: Phone,
      title: "手机控制台",
      description: "仅作 Mobrixa 轻量桥接，不承担启动职责。",
      chip: "辅助桥接",
      tone: "neutral",
      route: "phone",
    },
  ];
}

export const secondaryTiles: readonly LauncherTileSpec[] = Object.freeze([
  {
    icon: Layers,
    title: "Skills 工作区",
    description: "安装、启用和查看本地能力模块。",
    chip: "按需加载",
    tone: "ok",
    route: "skills",
  },
  {
    icon: TriangleAlert,
    title: "环境检测",
    description: "检查启动前的运行环境与可修复项。",
    chip: "warn",
    tone: "warn",
    route: "diagnostics",
  },
  {
    icon: Sparkles,
    title: "图像 / 视频",
    description: "图像与视频生成的密钥统一从设置读取。",
    chip: "统一密钥",
    tone: "neutral",
    route: "studio",
  },
]);
