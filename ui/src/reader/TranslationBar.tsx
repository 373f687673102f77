// The translation bar: detects the message's language, offers a translation into the interface
// language or a chosen one, and hands the translated subject and text to the reader.
import { useEffect, useRef, useState } from "react";
import { Languages } from "lucide-react";
import { Button } from "../components";
import { documentLocale, useLocale } from "../i18n";
import { failText } from "../assistant/ai";
import { invokeCommand } from "../ipc/client";
import { readGlossary, type GlossaryPair } from "../ipc/glossary";
import { OPEN_ACCOUNT_SIGN_IN, useIdentityGeneration, useTranslationPreference } from "../ipc/hooks";
import type { AssistantScope } from "./types";
import {
  TARGET_LANGUAGES,
  TRANSLATE_MAX,
  chunkText,
  codePointLength,
  defaultTarget,
  detectLanguage,
  languageName,
  protectLinks,
  restoreLinks,
  translationBodyText,
  type TargetLanguage,
} from "./translation";

export type TranslationView = { subject: string; text: string };

export type TranslationBarProps = {
  subject: string;
  /** The message's text and html; the text to translate is derived from them after the first paint. */
  text?: string | null;
  html?: string | null;
  scope: AssistantScope;
  /** Identifies the shown message; a change discards everything held. */
  messageKey: string;
  onOpenAiSettings?: () => void;
  /** The translation to show in place of the message, or null for the original. */
  onView: (view: TranslationView | null) => void;
};

class TranslateFailure extends Error {}

/** Translates one text chunk by chunk, keeping its web addresses byte for byte. */
export async function translateText(
  text: string,
  lang: TargetLanguage,
  scope: AssistantScope,
  glossary: GlossaryPair[],
  linksChangedText: string,
): Promise<string> {
  const p = protectLinks(text);
  const out: string[] = [];
  for (const c of chunkText(p.text)) {
    let piece = c.text;
    if (piece.trim() !== "") {
      const r = await invokeCommand<{ text?: unknown }>("ai_text_transform", {
        scope,
        req: { op: "translate", text: piece, targetLang: lang === "zh" ? "zh-CN" : lang, glossary },
      });
      if (!r.ok) throw new TranslateFailure(failText(r.error, documentLocale()));
      piece = typeof r.data?.text === "string" ? r.data.text : "";
    }
    out.push(piece, c.separator);
  }
  const restored = restoreLinks(out.join(""), p);
  if (restored === undefined) throw new TranslateFailure(linksChangedText);
  return restored;
}

export function TranslationBar(props: TranslationBarProps) {
  const [bodyText, setBodyText] = useState<string | null>(null);
  // Deriving the text parses the html: kept off the path to the body's first paint.
  useEffect(() => setBodyText(translationBodyText(props.text, props.html)), [props.text, props.html]);
  if (bodyText === null || (props.subject.trim() === "" && bodyText.trim() === "")) return null;
  return <ActiveTranslationBar {...props} bodyText={bodyText} />;
}

function ActiveTranslationBar({
  subject,
  bodyText,
  scope,
  messageKey,
  onOpenAiSettings,
  onView,
}: TranslationBarProps & { bodyText: string }) {
  const { t, locale } = useLocale();
  const pref = useTranslationPreference(true);
  const target0 = defaultTarget(locale);
  const [detected, setDetected] = useState<TargetLanguage | undefined>();
  const [held, setHeld] = useState<Partial<Record<TargetLanguage, TranslationView>>>({});
  const [shown, setShown] = useState<TargetLanguage | undefined>();
  const [original, setOriginal] = useState(false);
  const [busy, setBusy] = useState(false);
  const [confirmed, setConfirmed] = useState(false);
  const [asking, setAsking] = useState<TargetLanguage | undefined>();
  const [error, setError] = useState<string | undefined>();
  // The error is the missing sign-in: the alert offers the account's sign-in instead of the settings.
  const [needsSignIn, setNeedsSignIn] = useState(false);
  const [target, setTarget] = useState<TargetLanguage>(target0);
  const onViewRef = useRef(onView);
  onViewRef.current = onView;
  const busyRef = useRef(false);

  const key = JSON.stringify([messageKey, subject, bodyText, scope, locale]);
  const begin = useIdentityGeneration(key, () => {
    setHeld({});
    setShown(undefined);
    setOriginal(false);
    setBusy(false);
    busyRef.current = false;
    setAsking(undefined);
    setError(undefined);
    setNeedsSignIn(false);
    setTarget(defaultTarget(locale));
  });

  // Switching the preference off anywhere discards what was translated.
  const enabled = pref.preference.enabled;
  useEffect(() => {
    if (enabled) return;
    setHeld({});
    setShown(undefined);
    setOriginal(false);
  }, [enabled]);

  useEffect(() => {
    let alive = true;
    setDetected(undefined);
    void detectLanguage(bodyText, subject).then(
      (lang) => alive && setDetected(lang),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [subject, bodyText, locale]);

  const view = shown && !original && pref.preference.enabled ? held[shown] : undefined;
  useEffect(() => {
    onViewRef.current(view ?? null);
  }, [view]);
  useEffect(() => () => onViewRef.current(null), []);

  const online = pref.preference.available && pref.preference.online;
  // Not available means no signed-in account session: being online would not help.
  const unavailableText = () => (pref.preference.available ? t("ai.translate.offline") : t("ai.translate.signIn"));

  const run = async (lang: TargetLanguage) => {
    const existing = held[lang];
    if (existing) {
      setShown(lang);
      setOriginal(false);
      return;
    }
    if (codePointLength(subject) + codePointLength(bodyText) > TRANSLATE_MAX) {
      setError(t("ai.translate.tooLong"));
      setNeedsSignIn(false);
      return;
    }
    const current = begin();
    busyRef.current = true;
    setBusy(true);
    setError(undefined);
    setNeedsSignIn(false);
    const fail = (msg: string, signIn = false) => {
      if (!current()) return;
      busyRef.current = false;
      setBusy(false);
      setError(msg);
      setNeedsSignIn(signIn);
    };
    if (!online) return fail(unavailableText(), !pref.preference.available);
    if (!pref.preference.enabled) {
      const ok = await pref.save(true);
      if (!current()) return;
      if (!ok) return fail(t("ai.translate.enableFailed"));
    }
    try {
      const glossary = await readGlossary();
      if (!current()) return;
      const linksChanged = t("ai.translate.linksChanged");
      const s = await translateText(subject, lang, scope, glossary, linksChanged);
      if (!current()) return;
      const text = await translateText(bodyText, lang, scope, glossary, linksChanged);
      if (!current()) return;
      busyRef.current = false;
      setBusy(false);
      setHeld((h) => ({ ...h, [lang]: { subject: s, text } }));
      setShown(lang);
      setOriginal(false);
    } catch (e) {
      fail(e instanceof Error && e.message ? e.message : t("ai.translate.failed"));
    }
  };

  const start = (lang: TargetLanguage) => {
    if (busyRef.current) return;
    if (!online) {
      setError(unavailableText());
      setNeedsSignIn(!pref.preference.available);
      return;
    }
    if (confirmed || held[lang]) void run(lang);
    else setAsking(lang);
  };

  const hasTranslation = shown !== undefined && held[shown] !== undefined && pref.preference.enabled;
  const strip = (detected !== undefined && detected !== target0) || hasTranslation || busy;
  const language = (code: string) => languageName(code, locale);

  let text: string;
  if (busy) text = t("ai.translate.busy");
  else if (hasTranslation) text = original ? t("ai.translate.viewingOriginal") : t("ai.translate.translated", { language: language(shown!) });
  else text = t("ai.translate.likely", { language: language(detected ?? target0) });

  if (!strip && !asking && !error) return null;
  return (
    <div className="vyr-translate">
      {strip && (
        <div className="vyr-translate__strip" role="status">
          <Languages size={16} aria-hidden className="vyr-translate__icon" />
          <span className="vyr-translate__text" title={text}>
            {text}
          </span>
          {hasTranslation ? (
            <Button size="sm" disabled={busy} onClick={() => setOriginal((o) => !o)}>
              {original ? t("ai.translate.showTranslation") : t("ai.translate.showOriginal")}
            </Button>
          ) : (
            <Button size="sm" className="vyr-translate__into" disabled={busy} onClick={() => start(target0)}>
              {t("ai.translate.into", { language: language(target0) })}
            </Button>
          )}
          <span className="vyr-translate__spacer" />
          <select
            className="vyr-translate__select"
            aria-label={t("ai.translate.target")}
            value={target}
            disabled={busy}
            onChange={(e) => setTarget(e.target.value as TargetLanguage)}
          >
            {TARGET_LANGUAGES.map((code) => (
              <option key={code} value={code}>
                {language(code)}
              </option>
            ))}
          </select>
          <Button size="sm" variant="primary" disabled={busy} onClick={() => start(target)}>
            {t("ai.translate.action")}
          </Button>
        </div>
      )}
      {asking && (
        <div className="vyr-translate__confirm" role="group">
          <span>{pref.preference.enabled ? t("ai.translate.cloudNotice") : t("ai.translate.enableCloudNotice")}</span>
          <Button
            size="sm"
            variant="primary"
            onClick={() => {
              const lang = asking;
              setAsking(undefined);
              setConfirmed(true);
              void run(lang);
            }}
          >
            {pref.preference.enabled ? t("ai.translate.action") : t("ai.translate.enableAndTranslate")}
          </Button>
          <Button size="sm" onClick={() => setAsking(undefined)}>
            {t("common.cancel")}
          </Button>
        </div>
      )}
      {error && (
        <div className="vyr-translate__error" role="alert">
          <span>{error}</span>
          {needsSignIn ? (
            <Button size="sm" variant="primary" onClick={() => window.dispatchEvent(new Event(OPEN_ACCOUNT_SIGN_IN))}>
              {t("ai.account.login")}
            </Button>
          ) : onOpenAiSettings && (
            <Button size="sm" onClick={onOpenAiSettings}>
              {t("ai.translate.openSettings")}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
