// The composer's assistant bar: rewrite, polish and translate the body (or its selection) with a
// before/after dialog to adopt or discard the result.
import { useEffect, useRef, useState } from "react";
import { Button, Modal } from "../components";
import { useLocale } from "../i18n";
import { useIdentityGeneration, useTranslationPreference } from "../ipc/hooks";
import { readGlossary } from "../ipc/glossary";
import { escapeText, plainToRich, richToPlain } from "../composer/text";
import { quoteHeadAt, quoteStart } from "../composer/seeds";
import type { AssistantScope } from "../reader/types";
import { call, failText } from "./ai";

export const BAR_OPS = ["rewriteFormal", "rewriteFriendly", "rewriteConcise", "polish", "translate"] as const;
export type BarOp = (typeof BAR_OPS)[number];

type Selection = { start: number; end: number };

/** The body with a range (or the whole body) replaced by a result. */
export function adoptResult(body: string, selection: Selection | undefined, result: string): string {
  if (!selection) return result;
  return body.slice(0, selection.start) + result + body.slice(selection.end);
}

/** The end of the user's own text in a plain body: before the white space that precedes a quoted message. */
function ownTextEnd(plain: string): number | undefined {
  const q = quoteStart(plain);
  if (q === undefined) return undefined;
  return plain.slice(0, q).trimEnd().length;
}

/**
 * A rich body with its own text replaced by a result and its quoted message kept as it is: the html
 * from the quote's head line on stays untouched.
 */
export function adoptRichResult(html: string, result: string): string {
  const plain = richToPlain(html);
  const q = quoteStart(plain);
  const head = q === undefined ? undefined : quoteHeadAt(plain, q);
  const at = head === undefined ? -1 : html.indexOf(escapeText(head));
  if (at < 0) return plainToRich(q === undefined ? result : `${result.trimEnd()}\n\n${plain.slice(q)}`);
  return `${plainToRich(result.trimEnd())}<br><br>${html.slice(at)}`;
}

export function ComposerAssistBar({ scope, body, html, setBody }: { scope: AssistantScope; body: string; html: boolean; setBody: (body: string) => void }) {
  const { t, locale } = useLocale();
  const pref = useTranslationPreference();
  const root = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ before: string; after: string; selection?: Selection } | undefined>();
  const live = useRef({ body, scope, pref: pref.preference });
  live.current = { body, scope, pref: pref.preference };
  const generation = useIdentityGeneration(JSON.stringify(scope), () => setResult(undefined));

  useEffect(() => setResult(undefined), [JSON.stringify(scope)]);

  const run = async (op: BarOp) => {
    setError(undefined);
    let selection: Selection | undefined;
    // A reply or forward: only the user's own text above the quoted message is sent and replaced.
    const ownEnd = ownTextEnd(html ? richToPlain(body) : body);
    if (!html) {
      const area = root.current?.closest(".vyr-composer, form, [role=dialog]")?.querySelector<HTMLTextAreaElement>("textarea.vyr-composer__body");
      const end = area ? Math.min(area.selectionEnd, ownEnd ?? area.selectionEnd) : 0;
      if (area && end > area.selectionStart && body.slice(area.selectionStart, end).trim() !== "") {
        selection = { start: area.selectionStart, end };
      } else if (ownEnd !== undefined) {
        selection = { start: 0, end: ownEnd };
      }
    }
    const text = selection ? body.slice(selection.start, selection.end) : html ? richToPlain(body).slice(0, ownEnd) : body;
    if (!text.trim()) {
      setError(t("ai.bar.emptyText"));
      return;
    }
    const current = generation();
    const startBody = body;
    const startScope = JSON.stringify(scope);
    setBusy(true);
    const glossary = await readGlossary();
    const r = await call<{ text?: unknown }>("ai_text_transform", {
      scope,
      req: { op, text, targetLang: op === "translate" ? locale : null, glossary },
    });
    setBusy(false);
    if (!current() || live.current.body !== startBody || JSON.stringify(live.current.scope) !== startScope) return;
    if (op === "translate" && !(live.current.pref.enabled && live.current.pref.online)) return;
    if (!r.ok) {
      setError(failText(r.error, locale));
      return;
    }
    setResult({ before: text, after: typeof r.data?.text === "string" ? r.data.text : "", selection });
  };

  const ops = BAR_OPS.filter((op) => op !== "translate" || (pref.preference.enabled && pref.preference.online));
  return (
    <div className="ai-bar" ref={root} data-testid="ai-assist-bar">
      {ops.map((op) => (
        <Button key={op} size="sm" disabled={busy} onClick={() => void run(op)}>
          {t(`ai.bar.${op}`)}
        </Button>
      ))}
      {error && (
        <span className="ai-notice ai-notice--error" role="alert">
          {error}
        </span>
      )}
      {result && (
        <Modal open wide title={t("ai.bar.diffTitle")} onClose={() => setResult(undefined)}>
          <div className="ai-diff" data-testid="ai-diff">
            <div>
              <h4>{t("ai.bar.before")}</h4>
              <pre>{result.before}</pre>
            </div>
            <div>
              <h4>{t("ai.bar.after")}</h4>
              <pre>{result.after}</pre>
            </div>
          </div>
          <div className="ai-row" style={{ justifyContent: "flex-end", marginTop: 12 }}>
            <Button onClick={() => setResult(undefined)}>{t("ai.bar.discard")}</Button>
            <Button
              variant="primary"
              onClick={() => {
                setBody(html ? adoptRichResult(body, result.after) : adoptResult(body, result.selection, result.after));
                setResult(undefined);
              }}
            >
              {t("ai.bar.adopt")}
            </Button>
          </div>
        </Modal>
      )}
    </div>
  );
}
