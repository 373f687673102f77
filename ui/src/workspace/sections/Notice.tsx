// A section's notice: a failure (an alert in the page's language) or a short confirmation.
import { X } from "lucide-react";
import { useLocale } from "../../i18n";

export type NoticeState = { kind: "error" | "info"; text: string; action?: { label: string; run: () => void } };

export function Notice({ notice, onDismiss }: { notice: NoticeState; onDismiss?: () => void }) {
  const { t } = useLocale();
  return (
    <div className={`sec-notice sec-notice--${notice.kind}`} role={notice.kind === "error" ? "alert" : "status"} data-testid="section-notice">
      <span>{notice.text}</span>
      {notice.action && (
        <button type="button" className="sec-notice__action" onClick={notice.action.run}>
          {notice.action.label}
        </button>
      )}
      {onDismiss && (
        <button type="button" className="sec-notice__close" aria-label={t("common.close")} title={t("common.close")} onClick={onDismiss}>
          <X size={12} aria-hidden />
        </button>
      )}
    </div>
  );
}
