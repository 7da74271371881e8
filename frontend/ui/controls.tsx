// Controls: buttons, chips, form fields, toggles and tabs. Their look comes from the page's style sheet.
import type {
  ButtonHTMLAttributes,
  InputHTMLAttributes,
  ReactNode,
  SelectHTMLAttributes,
  TextareaHTMLAttributes,
} from "react";
import { isValidElement, cloneElement, type ReactElement } from "react";
import { classNames } from "../data/format";
import type { Tone } from "./layout";
import { shown } from "./shown";

export type ButtonVariant = "primary" | "secondary" | "quiet" | "danger" | "success";

export function Button({
  variant = "secondary",
  icon,
  children,
  className,
  type = "button",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: ButtonVariant | string; icon?: ReactNode }) {
  return (
    <button type={type} className={classNames("button", `button-${variant}`, className)} {...rest}>
      {icon ? sizedIcon(icon) : null}
      {children != null && children !== false ? <span>{shown(children)}</span> : null}
    </button>
  );
}

// Icons of the icon set take their size as a property; draw them at 16 px unless the caller chose a size.
function sizedIcon(icon: ReactNode): ReactNode {
  if (isValidElement(icon)) {
    const element = icon as ReactElement<{ size?: number }>;
    if (element.props.size == null) return cloneElement(element, { size: 16 });
  }
  return icon;
}

export function Chip({ tone = "neutral", children, className }: { tone?: Tone | string; children?: ReactNode; className?: string }) {
  return <span className={classNames("chip", `chip-${tone}`, className)}>{shown(children)}</span>;
}

export function Field({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children?: ReactNode }) {
  return (
    <label className="field">
      <span className="field-head">
        <span className="field-label">{shown(label)}</span>
        {hint ? <span className="field-hint">{shown(hint)}</span> : null}
      </span>
      {children}
    </label>
  );
}

export function TextInput({ className, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return <input className={classNames("input", className)} {...rest} />;
}

export function TextArea({ className, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  return <textarea className={classNames("textarea", className)} {...rest} />;
}

export function Select({ className, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  return <select className={classNames("select", className)} {...rest} />;
}

export function Toggle({
  checked,
  onChange,
  label,
  hint,
  disabled,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: ReactNode;
  hint?: ReactNode;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      className={classNames("toggle", checked && "toggle-on")}
      aria-pressed={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="toggle-text">
        <span className="field-label">{shown(label)}</span>
        {hint ? <span className="field-hint">{shown(hint)}</span> : null}
      </span>
      <span className="toggle-track">
        <span className="toggle-thumb" />
      </span>
    </button>
  );
}

export interface TabItem<K extends string = string> {
  key: K;
  label: ReactNode;
}

export function Tabs<K extends string = string>({
  value,
  onChange,
  items,
}: {
  value: K;
  onChange: (key: K) => void;
  items: TabItem<K>[];
}) {
  return (
    <div className="tabs" role="tablist">
      {items.map((item) => {
        const selected = item.key === value;
        return (
          <button
            key={item.key}
            type="button"
            role="tab"
            aria-selected={selected}
            className={classNames("tab", selected && "tab-active")}
            onClick={() => onChange(item.key)}
          >
            {shown(item.label)}
          </button>
        );
      })}
    </div>
  );
}
