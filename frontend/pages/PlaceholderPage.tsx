// Stands in for a page whose module is not in this build yet.
import { EmptyState, Panel, SectionHeader } from "../data/components";
import { headingFor } from "../shell/routes";

export function PlaceholderPage({ route }: { route: string }) {
  const heading = headingFor(route);
  return (
    <Panel className="placeholder-page">
      <SectionHeader eyebrow={heading.eyebrow} title={heading.title} />
      <EmptyState title="页面即将开放" description="这一页还在准备中，其余功能可照常使用。" />
    </Panel>
  );
}

export default PlaceholderPage;
