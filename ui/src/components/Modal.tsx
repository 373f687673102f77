import { useEffect, useId, useRef, type ReactNode } from "react";
import { useT } from "../i18n";

export type ModalProps = {
  open: boolean;
  title: ReactNode;
  children?: ReactNode;
  wide?: boolean;
  stickyHeader?: boolean;
  onClose: () => void;
};

export function Modal({ open, title, children, wide = false, stickyHeader = false, onClose }: ModalProps) {
  const t = useT();
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    panel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCloseRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);

  if (!open) return null;
  return (
    <div
      className="vyr-modal-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={panel}
        className={["vyr-modal", wide ? "vyr-modal--wide" : "", stickyHeader ? "vyr-modal--sticky" : ""].filter(Boolean).join(" ")}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        <header className="vyr-modal__header">
          <h2 id={titleId} className="vyr-modal__title">
            {title}
          </h2>
          <button type="button" className="vyr-modal__close" aria-label={t("common.close")} title={t("common.close")} onClick={() => onCloseRef.current()}>
            <span aria-hidden="true">×</span>
          </button>
        </header>
        <div className="vyr-modal__body">{children}</div>
      </div>
    </div>
  );
}
