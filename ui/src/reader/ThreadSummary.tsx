// The thread summary control: one request per click, dropped when the message or identity changed.
import { useState } from "react";
import { Sparkles } from "lucide-react";
import { Button } from "../components";
import { needsSummarizerModel, useLocale, translateError } from "../i18n";
import { invokeCommand } from "../ipc/client";
import { useIdentityGeneration } from "../ipc/hooks";

type Summary = { messageCount: number; text: string };

export function ThreadSummaryControl({ messageId, onOpenAiSettings }: { messageId: string; onOpenAiSettings?: (tab?: "summarizer") => void }) {
  const { t, locale } = useLocale();
  const [busy, setBusy] = useState(false);
  const [summary, setSummary] = useState<Summary | null>(null);
  const [error, setError] = useState<string | undefined>();
  // The failure is a missing set-up step: the alert offers the assistant settings.
  const [needsSettings, setNeedsSettings] = useState(false);
  const begin = useIdentityGeneration(messageId, () => {
    setBusy(false);
    setSummary(null);
    setError(undefined);
    setNeedsSettings(false);
  });

  const run = async () => {
    const current = begin();
    setBusy(true);
    setError(undefined);
    setNeedsSettings(false);
    const r = await invokeCommand<Summary>("ai_thread_summary", { messageId });
    if (!current()) return;
    setBusy(false);
    if (r.ok && r.data && typeof r.data.text === "string") setSummary(r.data);
    else {
      setError(r.ok ? translateError({ code: "INTERNAL", message: "" }, locale) : translateError(r.error, locale));
      setNeedsSettings(!r.ok && needsSummarizerModel(r.error));
    }
  };

  return (
    <>
      <Button size="sm" disabled={busy} title={t("ai.threadSummary.action")} onClick={() => void run()}>
        <Sparkles size={14} aria-hidden />
        {busy ? t("ai.threadSummary.busy") : t("ai.threadSummary.action")}
      </Button>
      {(summary || error) && (
        <div className="vyr-summary" role={error ? "alert" : "status"}>
          {summary && (
            <>
              <div className="vyr-summary__meta">{t("ai.threadSummary.meta", { count: summary.messageCount })}</div>
              <pre className="vyr-summary__text">{summary.text}</pre>
            </>
          )}
          {error && (
            <div className="vyr-summary__error">
              <span>{error}</span>
              {needsSettings && onOpenAiSettings && (
                <Button size="sm" onClick={() => onOpenAiSettings("summarizer")}>
                  {t("ai.translate.openSettings")}
                </Button>
              )}
            </div>
          )}
        </div>
      )}
    </>
  );
}
