// The top strip of a workspace page: the route's heading on the left, the page's actions on the right.
import type { ReactNode } from "react";
import { headingFor } from "../shell/routes";

export function WorkspaceHero({ route, children }: { route: string; children: ReactNode }) {
  const heading = headingFor(route);
  return (
    <section className="workspace-hero">
      <div>
        <div className="eyebrow">{heading.eyebrow}</div>
        <h2 className="workspace-hero-title">{heading.title}</h2>
      </div>
      <div className="workspace-hero-actions">{children}</div>
    </section>
  );
}
