// A folded section: a <details> whose body is built only while it is open, so that a long form or
// list folded away costs the page nothing until the user unfolds it.
import { useState, type ReactNode } from "react";

export function Fold({
  summary,
  className,
  open: given,
  onToggle,
  children,
}: {
  summary: ReactNode;
  className?: string;
  /** Open or folded as the caller keeps it; without it the fold keeps its own state (folded at first). */
  open?: boolean;
  onToggle?: (open: boolean) => void;
  children: ReactNode;
}) {
  const [own, setOwn] = useState(false);
  const open = given ?? own;
  const toggle = (now: boolean) => {
    if (now === open) return;
    if (given === undefined) setOwn(now);
    onToggle?.(now);
  };
  return (
    // The summary's click (a key press on it too) unfolds at once, so the body is there when the
    // browser shows it; the toggle event follows the browser's own unfolding (find in page).
    <details className={className} open={open} onToggle={(event) => toggle(event.currentTarget.open)}>
      <summary
        onClick={(event) => {
          event.preventDefault();
          toggle(!open);
        }}
      >
        {summary}
      </summary>
      {open ? children : null}
    </details>
  );
}
