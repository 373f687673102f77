// Shared hooks for screens: native mail events, identity generations, the translation preference
// and the Gmail consent status.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand, isInShell, listenEvent } from "./client";
import { MailEventsController, type AccountRef, type MailEventCallbacks, type SyncStatePayload } from "./mailEvents";

export const IDENTITY_CHANGED = "vyr-mail-ai-identity-changed";
export const TRANSLATION_PREFERENCE_CHANGED = "vyr-mail-translation-preference-changed";
export const GMAIL_CONSENT_CHANGED = "gmail-ai-consent-changed";
/** Asks the title bar's account button to open its sign-in panel. */
export const OPEN_ACCOUNT_SIGN_IN = "vyr-mail-open-account-sign-in";

export function useMailEvents(
  accounts: readonly AccountRef[],
  loadFolders: (accountId: string, reselectInbox: boolean) => Promise<unknown> | unknown,
  callbacks: MailEventCallbacks,
): void {
  const latest = useRef({ accounts, loadFolders, callbacks });
  latest.current = { accounts, loadFolders, callbacks };
  useEffect(() => {
    if (!isInShell()) return;
    const c = new MailEventsController(
      () => latest.current.accounts,
      () => latest.current.loadFolders,
      () => latest.current.callbacks,
    );
    const onFocus = () => void c.onFocus();
    window.addEventListener("focus", onFocus);
    const offs = [
      listenEvent<SyncStatePayload>("sync://state", (p) => void c.onSyncState(p)),
      listenEvent<string>("mail://new", (p) => void c.onNewMail(p)),
    ];
    return () => {
      c.close();
      window.removeEventListener("focus", onFocus);
      for (const off of offs) off();
    };
  }, []);
}

/** Returns a function that, called when a request starts, gives a checker of its currency. */
export function useIdentityGeneration(key: unknown, run: () => void): () => () => boolean {
  const gen = useRef(0);
  const runRef = useRef(run);
  runRef.current = run;
  useEffect(() => {
    gen.current += 1;
    runRef.current();
    const onIdentity = () => {
      gen.current += 1;
      runRef.current();
    };
    window.addEventListener(IDENTITY_CHANGED, onIdentity);
    return () => {
      window.removeEventListener(IDENTITY_CHANGED, onIdentity);
      gen.current += 1;
    };
  }, [key]);
  return useCallback(() => {
    const at = gen.current;
    return () => gen.current === at;
  }, []);
}

export type TranslationPreference = { available: boolean; enabled: boolean; online: boolean };
const NO_PREFERENCE: TranslationPreference = { available: false, enabled: false, online: false };

export function useTranslationPreference(enabled = true) {
  const [preference, setPreference] = useState<TranslationPreference>(NO_PREFERENCE);
  const [loading, setLoading] = useState(false);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const counter = useRef(0);
  const pendingRef = useRef(false);
  const prefRef = useRef(preference);
  prefRef.current = preference;
  const token = useRef(Math.random().toString(36).slice(2));

  const refresh = useCallback(async () => {
    if (!enabled || pendingRef.current) return;
    const id = ++counter.current;
    setLoading(true);
    const r = await invokeCommand<TranslationPreference>("ai_translation_preference", { enabled: null });
    if (id !== counter.current) return;
    setPreference(r.ok && r.data && r.data.available === true ? r.data : NO_PREFERENCE);
    setError(r.ok ? undefined : r.error.message);
    setLoading(false);
  }, [enabled]);

  const save = useCallback(
    async (value: boolean): Promise<boolean> => {
      const p = prefRef.current;
      if (!enabled || !p.available || !p.online || pendingRef.current) return false;
      const id = ++counter.current;
      pendingRef.current = true;
      setPending(true);
      setError(undefined);
      const r = await invokeCommand<TranslationPreference>("ai_translation_preference", { enabled: value });
      if (id !== counter.current) return false;
      pendingRef.current = false;
      setPending(false);
      if (!r.ok) {
        setError(r.error.message);
        return false;
      }
      setPreference(r.data);
      window.dispatchEvent(new CustomEvent(TRANSLATION_PREFERENCE_CHANGED, { detail: token.current }));
      return r.data.available && r.data.online && r.data.enabled === value;
    },
    [enabled],
  );

  useEffect(() => {
    if (!enabled) {
      setPreference(NO_PREFERENCE);
      return;
    }
    void refresh();
    const onRefresh = () => void refresh();
    const reset = () => {
      pendingRef.current = false;
      setPending(false);
      setError(undefined);
      setPreference(NO_PREFERENCE);
      void refresh();
    };
    const onChanged = (e: Event) => {
      if ((e as CustomEvent).detail !== token.current) reset();
    };
    window.addEventListener("focus", onRefresh);
    window.addEventListener("online", onRefresh);
    window.addEventListener("offline", onRefresh);
    window.addEventListener(IDENTITY_CHANGED, reset);
    window.addEventListener(TRANSLATION_PREFERENCE_CHANGED, onChanged);
    return () => {
      window.removeEventListener("focus", onRefresh);
      window.removeEventListener("online", onRefresh);
      window.removeEventListener("offline", onRefresh);
      window.removeEventListener(IDENTITY_CHANGED, reset);
      window.removeEventListener(TRANSLATION_PREFERENCE_CHANGED, onChanged);
    };
  }, [enabled, refresh]);

  return { preference: enabled ? preference : NO_PREFERENCE, loading, pending, error, save, refresh };
}

export type GmailConsentStatus = { accounts: Array<{ accountId: string; active: boolean; [k: string]: unknown }> };

export function useGmailAiConsent(): GmailConsentStatus | undefined {
  const [status, setStatus] = useState<GmailConsentStatus | undefined>();
  const counter = useRef(0);
  useEffect(() => {
    let alive = true;
    const read = async () => {
      const id = ++counter.current;
      const r = await invokeCommand<GmailConsentStatus>("gmail_ai_consent_status");
      if (!alive || id !== counter.current) return;
      setStatus(r.ok && r.data && Array.isArray(r.data.accounts) ? r.data : undefined);
    };
    void read();
    const onChange = () => void read();
    window.addEventListener(GMAIL_CONSENT_CHANGED, onChange);
    return () => {
      alive = false;
      window.removeEventListener(GMAIL_CONSENT_CHANGED, onChange);
    };
  }, []);
  return status;
}
