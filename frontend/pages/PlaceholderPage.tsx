// Stands in for a page whose module is not in this build yet.
import { EmptyState, Panel } from "../ui";

export function PlaceholderPage({ route }: { route: string }) {
  return (
    <Panel className="placeholder-page" data-route={route}>
      <EmptyState title="页面即将开放" description="这一页还在准备中，其余功能可照常使用。" />
    </Panel>
  );
}

export default PlaceholderPage;
