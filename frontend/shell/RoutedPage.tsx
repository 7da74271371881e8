// The page area: the route's page module, a loading panel while it loads, a failure view when it cannot.
import { Component, Suspense, useState, type ComponentType, type ReactNode } from "react";
import { RefreshCw } from "lucide-react";
import { appStore } from "../data/store";
import { Button, InlineState, Panel } from "../ui";
import { Dashboard } from "../pages/dashboard/Dashboard";
import { isLazyRoute, lazyPage } from "./routes";
import { errorText } from "../data/notifications";

function LoadingPanel() {
  return (
    <Panel className="page-loading">
      <InlineState tone="neutral" title="Loading page..." />
    </Panel>
  );
}

export function PageFailure({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  return (
    <Panel className="page-failure" role="alert">
      <InlineState tone="danger" title="页面加载失败" description={errorText(error) || "页面模块无法加载。"} />
      <div className="page-failure-actions">
        <Button variant="primary" icon={<RefreshCw />} onClick={onRetry}>
          重新加载
        </Button>
      </div>
    </Panel>
  );
}

class PageBoundary extends Component<{ children: ReactNode; onRetry: () => void }, { error: unknown; failed: boolean }> {
  state = { error: null as unknown, failed: false };

  static getDerivedStateFromError(error: unknown) {
    return { error, failed: true };
  }

  render() {
    if (this.state.failed) return <PageFailure error={this.state.error} onRetry={this.props.onRetry} />;
    return this.props.children;
  }
}

function pageFor(route: string): ComponentType {
  return isLazyRoute(route) ? lazyPage(route) : Dashboard;
}

export function RoutedPage() {
  const route = appStore((state) => state.route);
  const [attempt, setAttempt] = useState(0);
  const Page = pageFor(route);
  return (
    <PageBoundary key={`${route}:${attempt}`} onRetry={() => setAttempt((count) => count + 1)}>
      <Suspense fallback={<LoadingPanel />}>
        <Page />
      </Suspense>
    </PageBoundary>
  );
}
