import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { Check } from "lucide-react";

export type DropdownItem =
  | { type: "separator" }
  | { type: "header"; label: string }
  | { type?: "item"; id: string; label: string; checked?: boolean; shortcut?: string; danger?: boolean };

export type DropdownProps = {
  label: string;
  trigger?: ReactNode;
  triggerLabel?: string;
  items: readonly DropdownItem[];
  align?: "left" | "right";
  onSelect: (id: string) => void;
};

export function Dropdown({ label, trigger, triggerLabel, items, align = "right", onSelect }: DropdownProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menuId = useId();

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setOpen(false);
        button.current?.focus();
      }
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const name = triggerLabel ?? label;
  return (
    <div className="vyr-dropdown" ref={root}>
      <button
        ref={button}
        type="button"
        className={trigger ? "vyr-btn vyr-btn--secondary vyr-btn--md vyr-btn--icon vyr-dropdown__trigger" : "vyr-btn vyr-btn--secondary vyr-btn--md vyr-dropdown__trigger"}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        aria-label={trigger ? name : undefined}
        title={trigger ? name : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        {trigger ?? label}
      </button>
      {open && (
        <div id={menuId} role="menu" aria-label={label} className={`vyr-dropdown__menu vyr-dropdown__menu--${align}`}>
          {items.map((item, i) => {
            if (item.type === "separator") return <div key={`s${i}`} role="separator" className="vyr-dropdown__separator" />;
            if (item.type === "header")
              return (
                <div key={`h${i}`} className="vyr-dropdown__header" role="presentation">
                  {item.label}
                </div>
              );
            return (
              <button
                key={item.id}
                type="button"
                role={item.checked === undefined ? "menuitem" : "menuitemcheckbox"}
                aria-checked={item.checked === undefined ? undefined : item.checked}
                className={["vyr-dropdown__item", item.danger ? "vyr-dropdown__item--danger" : ""].filter(Boolean).join(" ")}
                onClick={() => {
                  setOpen(false);
                  onSelect(item.id);
                }}
              >
                <span className="vyr-dropdown__label" title={item.label}>
                  {item.label}
                </span>
                {item.checked ? (
                  <Check className="vyr-dropdown__check" size={16} strokeWidth={1.5} aria-hidden />
                ) : item.shortcut ? (
                  <span className="vyr-dropdown__shortcut">{item.shortcut}</span>
                ) : null}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
