// The task history under the conversation: the execution facts of the mailbox (or of all
// mailboxes), what each task was, its state and why it failed, and a reconcile button where the
// state can be asked again.
import { memo, useEffect, useRef, useState } from "react";
import { Button } from "../components";
import { useLocale } from "../i18n";
import { call, failText } from "./ai";
import { canReconcile, factState, failureReason, lastFacts, needsSummarizerCheck, taskKey, type Fact } from "./chatModel";
import { readConfig } from "./settingsModel";

export const ExecutionReceipts = memo(function ExecutionReceipts({ mailbox, revision }: { mailbox?: string; revision: number }) {
  const { t, locale } = useLocale();
  const [all, setAll] = useState(false);
  const [facts, setFacts] = useState<Fact[]>([]);
  // Failed classifications say whether the summary model is missing: read with the facts, when needed.
  const [summarizerMissing, setSummarizerMissing] = useState(false);
  const [answers, setAnswers] = useState<Record<string, string>>({});
  const [reload, setReload] = useState(0);
  const readNo = useRef(0);

  useEffect(() => {
    const n = ++readNo.current;
    void (async () => {
      const r = await call<unknown>("ai_execution_facts", { accountId: all ? null : (mailbox ?? null) });
      if (n !== readNo.current) return;
      const list = r.ok && Array.isArray(r.data) ? (r.data as Fact[]) : [];
      let missing = false;
      if (needsSummarizerCheck(lastFacts(list))) {
        const cfg = await call<unknown>("ai_config_get");
        if (n !== readNo.current) return;
        missing = cfg.ok && readConfig(cfg.data).summarizer.modelId === "";
      }
      setFacts(list);
      setSummarizerMissing(missing);
    })();
  }, [mailbox, all, revision, reload]);

  const stateText = (state: string) => {
    const key = `ai.panel.receiptStates.${state}`;
    const text = t(key);
    return text === key ? state : text;
  };
  const count = (v: unknown) => (typeof v === "number" ? String(v) : "—");

  const reconcile = async (f: Fact) => {
    const r = await call<unknown>("ai_execution_reconcile", { reference: f.request_ref });
    let text: string;
    if (!r.ok) text = failText(r.error, locale);
    else if (f.kind === "center") {
      const s = (r.data as { state?: unknown } | null)?.state;
      text = stateText(typeof s === "string" && s ? s : "pending_unknown");
    } else text = JSON.stringify(r.data);
    setAnswers((a) => ({ ...a, [f.request_ref]: text }));
    if (r.ok) setReload((x) => x + 1);
  };

  const shown = lastFacts(facts);
  return (
    <details className="ai-receipts" data-testid="ai-receipts">
      <summary>
        {t("ai.panel.receipts")}
        {facts.length > 0 ? ` · ${facts.length}` : ""}
      </summary>
      <label className="ai-check">
        <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} />
        {t("ai.panel.allTasks")}
      </label>
      <p className="ai-hint">{t("ai.panel.receiptHint")}</p>
      {facts.length === 0 ? (
        <p className="ai-hint">{t("ai.panel.emptyReceipts")}</p>
      ) : (
        <ul className="ai-list">
          {shown.map((f, i) => {
            const why = failureReason(f, summarizerMissing);
            return (
              <li key={`${f.request_ref}-${i}`} className="ai-receipt" data-testid="ai-receipt">
                <div>
                  <span className="ai-receipt__task">{t(taskKey(f))}</span>
                  <span> · {stateText(factState(f))}</span>
                  {f.kind === "model" && <small> · {t("ai.panel.receiptTokens", { input: count(f.prompt_tokens), output: count(f.completion_tokens) })}</small>}
                </div>
                {why && (
                  <div className="ai-receipt__why" data-testid="ai-receipt-why">
                    {t(why.key, why.values)}
                  </div>
                )}
                <small className="ai-receipt__ref">
                  {f.request_ref}
                  {f.effect_id ? ` · ${f.effect_id}` : ""}
                </small>
                {canReconcile(f) && (
                  <Button size="sm" onClick={() => void reconcile(f)}>
                    {t("ai.panel.reconcile")}
                  </Button>
                )}
                {answers[f.request_ref] !== undefined && <pre>{answers[f.request_ref]}</pre>}
              </li>
            );
          })}
        </ul>
      )}
    </details>
  );
});
