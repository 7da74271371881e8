// Blocks that arrange a page: panels, section headers, stat tiles, empty and inline states, code blocks.
import type { HTMLAttributes, ReactNode } from "react";
import { CircleAlert, CircleCheck, CircleMinus, LoaderCircle } from "lucide-react";
import { classNames } from "../data/format";
import { shown, shownWhole } from "./shown";

export type Tone = "ok" | "warn" | "danger" | "neutral";

export function Panel({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={classNames("panel", className)} {...rest} />;
}

export function SectionHeader({
  eyebrow,
  title,
  subtitle,
  action,
}: {
  eyebrow?: ReactNode;
  title: ReactNode;
  subtitle?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="section-header">
      <div>
        {eyebrow ? <div className="eyebrow">{shown(eyebrow)}</div> : null}
        <h2>{shown(title)}</h2>
        {subtitle ? <p>{shown(subtitle)}</p> : null}
      </div>
      {action ? <div className="section-action">{action}</div> : null}
    </div>
  );
}

export function StatTile({
  label,
  value,
  hint,
  tone = "neutral",
}: {
  label: ReactNode;
  value: ReactNode;
  hint?: ReactNode;
  tone?: Tone | string;
}) {
  return (
    <div className={classNames("stat-tile", `stat-tile-${tone}`)}>
      <div className="stat-label">{shown(label)}</div>
      <div className="stat-value">{shown(value)}</div>
      {hint ? <div className="stat-hint">{shown(hint)}</div> : null}
    </div>
  );
}

export function EmptyState({ title, description, action }: { title: ReactNode; description?: ReactNode; action?: ReactNode }) {
  return (
    <div className="empty-state">
      <div className="empty-state-mark">/</div>
      <div className="empty-state-title">{shown(title)}</div>
      {description ? <div className="empty-state-desc">{shown(description)}</div> : null}
      {action ? <div className="empty-state-action">{action}</div> : null}
    </div>
  );
}

function toneIcon(tone: string) {
  if (tone === "danger") return <CircleAlert size={16} />;
  if (tone === "ok") return <CircleCheck size={16} />;
  if (tone === "warn") return <CircleMinus size={16} />;
  return <LoaderCircle size={16} className="spin" />;
}

export function InlineState({
  tone,
  title,
  description,
  icon,
}: {
  tone: Tone | string;
  title: ReactNode;
  description?: ReactNode;
  icon?: ReactNode;
}) {
  return (
    <div className={classNames("inline-state", `inline-state-${tone}`)}>
      {icon ?? toneIcon(tone)}
      <div>
        <div className="inline-state-title">{shown(title)}</div>
        {description ? <div className="inline-state-desc">{shown(description)}</div> : null}
      </div>
    </div>
  );
}

export function CodeBlock({ text, maxHeight = 320 }: { text: string; maxHeight?: number }) {
  return (
    <pre className="code-block" style={{ maxHeight }}>
      {shownWhole(text)}
    </pre>
  );
}

/** A page's opening band: eyebrow, heading and a short lead on the left, the page's actions on the right. */
export function PageHero({
  eyebrow,
  title,
  lead,
  actions,
  className,
}: {
  eyebrow: ReactNode;
  title: ReactNode;
  lead?: ReactNode;
  actions?: ReactNode;
  className?: string;
}) {
  return (
    <section className={classNames("panel", "page-hero", className)}>
      <div className="page-hero-text">
        <div className="eyebrow">{shown(eyebrow)}</div>
        <h2 className="page-hero-title">{shown(title)}</h2>
        {lead ? <p className="page-hero-lead">{shown(lead)}</p> : null}
      </div>
      {actions ? <div className="page-hero-actions action-row">{actions}</div> : null}
    </section>
  );
}

/** Label and value rows; `mono` sets the values in the monospace face. */
export function DetailRows({ rows, mono }: { rows: readonly (readonly [string, ReactNode])[]; mono?: boolean }) {
  return (
    <dl className="detail-rows">
      {rows.map(([label, value]) => (
        <div key={label} className="detail-row">
          <dt>{shown(label)}</dt>
          <dd className={mono ? "mono" : undefined}>{shown(value)}</dd>
        </div>
      ))}
    </dl>
  );
}
