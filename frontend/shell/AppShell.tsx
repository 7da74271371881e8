// The frame around every page: sidebar with brand, navigation and foot note; title bar with heading,
// generation badge, "清除提示" and the window buttons; the toast column.
import type { ReactNode } from "react";
import { BellOff, ChevronLeft, ChevronRight, LoaderCircle, Minus, Square, X } from "lucide-react";
import { appStore, isDesktopShell, resolveBridgeBaseUrl, type PageSettings } from "../data/store";
import { classNames } from "../data/format";
import { closeWindow, minimizeWindow, toggleMaximizeWindow } from "../native/window";
import { dragAreaProps } from "./dragAreas";
import { headingFor, navigationItems, shortLabelFor } from "./routes";
import { ToastStack } from "./ToastStack";

/** The service word of the sidebar's foot note; it reflects the settings only. */
export function bridgeConnectionLabel(settings: Pick<PageSettings, "bridgeBaseUrl" | "transportMode">): string {
  if (resolveBridgeBaseUrl(settings.bridgeBaseUrl)) return "已连接";
  if (settings.transportMode === "mock") return "预览模式";
  if (isDesktopShell()) return "已就绪";
  return "未连接";
}

/** The generation badge's text, or null while nothing is generated. */
export function generationBadgeText(imageBusy: boolean, videoBusy: boolean): string | null {
  if (imageBusy && videoBusy) return "图像/视频生成中";
  if (videoBusy) return "视频生成中";
  if (imageBusy) return "图像生成中";
  return null;
}

function windowCommand(command: () => Promise<unknown>) {
  return () => {
    if (!isDesktopShell()) return;
    try {
      command().catch(() => {});
    } catch {
      // a failed window command is ignored
    }
  };
}

function Sidebar() {
  const route = appStore((state) => state.route);
  const collapsed = appStore((state) => state.sidebarCollapsed);
  const toggleSidebar = appStore((state) => state.toggleSidebar);
  const navigate = appStore((state) => state.navigate);
  const settings = appStore((state) => state.settings);
  const toggleLabel = collapsed ? "展开侧栏" : "收起侧栏";

  return (
    <aside className="sidebar">
      <div className="brand" {...dragAreaProps}>
        <div className="brand-mark" aria-hidden="true">
          V
        </div>
        <div className="brand-text" {...dragAreaProps}>
          <div className="brand-title" {...dragAreaProps}>
            Vantorix
          </div>
          <div className="brand-subtitle" {...dragAreaProps}>
            满舱清梦压星河
          </div>
        </div>
      </div>
      <button type="button" className="button button-quiet sidebar-toggle" title={toggleLabel} aria-label={toggleLabel} onClick={toggleSidebar}>
        {collapsed ? <ChevronRight size={16} /> : <ChevronLeft size={16} />}
        {collapsed ? null : <span>收起侧栏</span>}
      </button>
      <nav className="nav" aria-label="Vantorix preview navigation">
        {navigationItems.map((item) => {
          const Icon = item.icon;
          const active = item.id === route;
          return (
            <button
              key={item.id}
              type="button"
              className={classNames("nav-item", active && "nav-item-active")}
              aria-current={active ? "page" : undefined}
              title={collapsed ? item.label : undefined}
              onClick={() => navigate(item.id)}
            >
              <Icon size={16} />
              <span className="nav-text">
                <span className="nav-label">{item.label}</span>
                <span className="nav-desc">{item.description}</span>
              </span>
            </button>
          );
        })}
      </nav>
      <div className="sidebar-foot">
        当前 {shortLabelFor(route)}
        <br />
        服务 {bridgeConnectionLabel(settings)} · 手机 {settings.phoneBaseUrl ? "已绑定" : "未绑定"}
      </div>
    </aside>
  );
}

function TitleBar() {
  const route = appStore((state) => state.route);
  const imageBusy = appStore((state) => state.studio.imageBusy);
  const videoBusy = appStore((state) => state.studio.videoBusy);
  const navigate = appStore((state) => state.navigate);
  const clearToasts = appStore((state) => state.clearToasts);
  const heading = headingFor(route);
  const badge = generationBadgeText(imageBusy, videoBusy);

  return (
    <header className="titlebar" {...dragAreaProps}>
      <div className="titlebar-heading" {...dragAreaProps}>
        <div className="eyebrow" {...dragAreaProps}>
          {heading.eyebrow}
        </div>
        <h1 {...dragAreaProps}>{heading.title}</h1>
      </div>
      <div className="titlebar-actions">
        {badge ? (
          <button type="button" className="generation-badge" title="正在生成，点此查看进度" onClick={() => navigate("studio")}>
            <LoaderCircle size={15} className="spin" />
            <span>{badge}</span>
          </button>
        ) : null}
        <button type="button" className="button button-quiet" onClick={clearToasts}>
          <BellOff size={16} />
          <span>清除提示</span>
        </button>
        <div className="window-buttons" role="group" aria-label="窗口控制">
          <button type="button" className="window-button" title="最小化" aria-label="最小化" onClick={windowCommand(minimizeWindow)}>
            <Minus size={16} />
          </button>
          <button type="button" className="window-button" title="最大化 / 还原" aria-label="最大化或还原" onClick={windowCommand(toggleMaximizeWindow)}>
            <Square size={13} />
          </button>
          <button type="button" className="window-button window-button-close" title="关闭" aria-label="关闭" onClick={windowCommand(closeWindow)}>
            <X size={16} />
          </button>
        </div>
      </div>
    </header>
  );
}

export function AppShell({ children }: { children: ReactNode }) {
  const collapsed = appStore((state) => state.sidebarCollapsed);
  return (
    <div className={classNames("app-frame", collapsed && "app-frame-collapsed")}>
      <Sidebar />
      <div className="page-column">
        <TitleBar />
        <main className="page-area">{children}</main>
      </div>
      <ToastStack />
    </div>
  );
}
