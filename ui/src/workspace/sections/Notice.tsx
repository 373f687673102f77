// A section's notice: a failure (an alert in the page's language) or a short confirmation.
import { X } from "lucide-react";
import { useLocale } from "../../i18n";

export type NoticeState = { kind: "error" | "info"; text: string; action?: { label: string; run: () => void } };

export function Notice({ notice, onDismiss }: { notice: NoticeState; onDismiss?: () => void }) {
  const { t } = useLocale();
  return (
    <div className={`sec-notice sec-notice--${notice.kind}`} role={notice.kind === "error" ? "alert" : "status"} data-testid="section-notice">
      {notice.action ? (
        // The way to act goes under the text, so a narrow sidebar never squeezes the text beside it.
        <div className="sec-notice__body">
          <span>{notice.text}</span>
          <button type="button" className="sec-notice__action" onClick={notice.action.run}>
            {notice.action.label}
          </button>
        </div>
      ) : (
        <span>{notice.text}</span>
      )}
      {onDismiss && (
        <button type="button" className="sec-notice__close" aria-label={t("common.close")} title={t("common.close")} onClick={onDismiss}>
          <X size={12} aria-hidden />
        </button>
      )}
    </div>
  );
}
