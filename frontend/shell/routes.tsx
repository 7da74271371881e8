// The route table: navigation order and where each page's module comes from (the headings and
// titles of the routes sit below it, with the pages).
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
import { isRouteId, type RouteId } from "../data/routeHeadings";

export {
  documentTitleFor,
  headingFor,
  isRouteId,
  pageHeadings,
  pageTitles,
  routeShortLabels,
  shortLabelFor,
  type RouteId,
} from "../data/routeHeadings";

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
