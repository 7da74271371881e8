// The route table: navigation order, headings, titles, and where each page's module comes from.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import {
  Activity,
  Cpu,
  Gauge,
  Layers,
  Phone,
  SlidersHorizontal,
  Sparkles,
  SquareTerminal,
  Webhook,
  type LucideIcon,
} from "lucide-react";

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

export interface NavigationItem {
  id: RouteId;
  label: string;
  description: string;
  icon: LucideIcon;
}

export const navigationItems: NavigationItem[] = [
  { id: "dashboard", label: "启动器", description: "开机总览", icon: Gauge },
  { id: "service", label: "服务 / CLI", description: "启动、日志、终端", icon: SquareTerminal },
  { id: "integrations", label: "平台对接", description: "飞书 / 微信 / Webhook", icon: Webhook },
  { id: "studio", label: "图像 / 视频", description: "生成任务入口", icon: Sparkles },
  { id: "phone", label: "手机控制台", description: "Mobrixa 桥接", icon: Phone },
  { id: "desktop", label: "桌面自动化", description: "Dravex 控制", icon: Cpu },
  { id: "skills", label: "Skills 工作区", description: "能力模块管理", icon: Layers },
  { id: "diagnostics", label: "环境检测", description: "检测与修复", icon: Activity },
  { id: "settings", label: "统一设置", description: "密钥与连接", icon: SlidersHorizontal },
];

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

/** The hash's first segment: "#", then one optional "/", cut at the next "/". */
export function hashSegment(hash: string): string {
  let rest = hash.startsWith("#") ? hash.slice(1) : hash;
  if (rest.startsWith("/")) rest = rest.slice(1);
  const cut = rest.indexOf("/");
  return cut < 0 ? rest : rest.slice(0, cut);
}

export function routeFromHash(): RouteId {
  const segment = hashSegment(typeof window === "undefined" ? "" : window.location.hash);
  return segment && isRouteId(segment) ? segment : "dashboard";
}

// Page modules. The dashboard comes with the entry module; every other page is its own module,
// loaded on first use. A module that fails to load, or exports no component, fails its route's
// page: the page area shows its failure view with a retry.
type PageModule = Record<string, unknown>;
export type LazyRouteId = Exclude<RouteId, "dashboard">;

const pageModules: Record<LazyRouteId, { name: string; load: () => Promise<PageModule> }> = {
  service: { name: "ServicePage", load: () => import("../pages/service/ServicePage") },
  integrations: { name: "IntegrationsPage", load: () => import("../pages/integrations/IntegrationsPage") },
  studio: { name: "StudioPage", load: () => import("../pages/studio/StudioPage") },
  phone: { name: "PhonePage", load: () => import("../pages/phone/PhonePage") },
  desktop: { name: "DesktopPage", load: () => import("../pages/desktop/DesktopPage") },
  skills: { name: "SkillsPage", load: () => import("../pages/skills/SkillsPage") },
  diagnostics: { name: "DiagnosticsPage", load: () => import("../pages/diagnostics/DiagnosticsPage") },
  settings: { name: "SettingsPage", load: () => import("../pages/settings/SettingsPage") },
};

export function isLazyRoute(route: string): route is LazyRouteId {
  return isRouteId(route) && route !== "dashboard";
}

/** Loads a route's page component: the module's export by the page's name, else its default. */
export async function loadPage(route: LazyRouteId): Promise<{ default: ComponentType }> {
  const { name, load } = pageModules[route];
  const module = await load();
  for (const key of [name, "default"]) {
    const candidate = module[key];
    if (typeof candidate === "function" || (typeof candidate === "object" && candidate !== null)) {
      return { default: candidate as ComponentType };
    }
  }
  throw new Error(`${name} exports no page component`);
}

const lazyPages = new Map<string, LazyExoticComponent<ComponentType>>();

/** The lazily loaded component of a route; a failed load is forgotten so that a retry loads afresh. */
export function lazyPage(route: LazyRouteId): LazyExoticComponent<ComponentType> {
  let page = lazyPages.get(route);
  if (!page) {
    page = lazy(() =>
      loadPage(route).catch((error: unknown) => {
        lazyPages.delete(route);
        throw error;
      }),
    );
    lazyPages.set(route, page);
  }
  return page;
}
