// The pages' route ids with their headings, titles and short labels: what both the shell and the
// pages show of a route, without the page modules that the shell's route table loads.

export type RouteId =
  | "dashboard"
  | "service"
  | "integrations"
  | "studio"
  | "phone"
  | "desktop"
  | "skills"
  | "diagnostics"
  | "settings";

export const pageHeadings: Record<RouteId, { eyebrow: string; title: string }> = {
  dashboard: { eyebrow: "Windows 启动器", title: "Vantorix 启动器总览" },
  service: { eyebrow: "运行时 / CLI", title: "启动核心服务，查看日志与 CLI 状态" },
  integrations: { eyebrow: "平台对接", title: "飞书、微信、钉钉与 Webhook 的统一接入窗口" },
  studio: { eyebrow: "生成任务", title: "图像 / 视频生成任务" },
  phone: { eyebrow: "Mobrixa 桥接", title: "手机控制台只作控制桥接" },
  desktop: { eyebrow: "桌面自动化", title: "kova 桌面控制台" },
  skills: { eyebrow: "Skills 工作区", title: "Skills 管理与工作区状态" },
  diagnostics: { eyebrow: "环境检测", title: "启动前环境检测与修复" },
  settings: { eyebrow: "统一设置", title: "统一配置密钥、桥接和控制端" },
};

export const pageTitles: Record<RouteId, string> = {
  dashboard: "启动器总览",
  service: "服务 / CLI",
  integrations: "平台对接",
  studio: "图像 / 视频",
  phone: "手机控制台",
  desktop: "桌面自动化",
  skills: "Skills 工作区",
  diagnostics: "环境检测",
  settings: "统一设置",
};

export const routeShortLabels: Record<RouteId, string> = {
  dashboard: "启动器",
  service: "服务 / CLI",
  integrations: "平台对接",
  studio: "图像 / 视频",
  phone: "手机控制台",
  desktop: "桌面 RPA",
  skills: "Skills 工作区",
  diagnostics: "环境检测",
  settings: "统一设置",
};

export function isRouteId(value: string): value is RouteId {
  return Object.prototype.hasOwnProperty.call(pageTitles, value);
}

export function headingFor(route: string): { eyebrow: string; title: string } {
  return isRouteId(route) ? pageHeadings[route] : { eyebrow: "Preview", title: "Vantorix preview" };
}

export function shortLabelFor(route: string): string {
  return isRouteId(route) ? routeShortLabels[route] : route;
}

export function documentTitleFor(route: string): string {
  return `Vantorix 预览 - ${isRouteId(route) ? pageTitles[route] : route}`;
}
