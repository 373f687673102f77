// A section's notice: a failure (an alert in the page's language) or a short confirmation. The notice
// keeps its text's key and values, not the text: it is read in the page's language at every render,
// so a language switch changes a notice already on screen.
import { X } from "lucide-react";
import { useLocale, type TranslateValues } from "../../i18n";
import type { CommandError } from "../../ipc/client";
import { failText } from "../../assistant/ai";

export type NoticeState = {
  kind: "error" | "info";
  /** The text's dictionary key. */
  key?: string;
  values?: TranslateValues;
  /** A failed command: its text fills the text's "{msg}", or is the whole text without a key. */
  error?: CommandError;
  /** The way to act (to try a failed read again, say): the button's dictionary key and what it runs. */
  action?: { label: string; run: () => void };
};

/** A notice's text in a locale; a line break separates the text from a native detail beneath it. */
export function noticeText(n: NoticeState, t: (key: string, values?: TranslateValues) => string, msg: string | undefined): string {
  if (!n.key) return msg ?? "";
  return t(n.key, msg === undefined ? n.values : { ...n.values, msg });
}

export function Notice({ notice, onDismiss }: { notice: NoticeState; onDismiss?: () => void }) {
  const { t, locale } = useLocale();
  const [text, ...detail] = noticeText(notice, t, notice.error ? failText(notice.error, locale) : undefined).split("\n");
  const lines = (
    <>
      <span>{text}</span>
      {detail.length > 0 && (
        <small className="sec-notice__detail" data-testid="notice-detail">
          {detail.join("\n")}
        </small>
      )}
    </>
  );
  return (
    <div className={`sec-notice sec-notice--${notice.kind}`} role={notice.kind === "error" ? "alert" : "status"} data-testid="section-notice">
      {/* The way to act goes under the text, so a narrow sidebar never squeezes the text beside it. */}
      <div className="sec-notice__body">
        {lines}
        {notice.action && (
          <button type="button" className="sec-notice__action" onClick={notice.action.run}>
            {t(notice.action.label)}
          </button>
        )}
      </div>
      {onDismiss && (
        <button type="button" className="sec-notice__close" aria-label={t("common.close")} title={t("common.close")} onClick={onDismiss}>
          <X size={12} aria-hidden />
        </button>
      )}
    </div>
  );
}
