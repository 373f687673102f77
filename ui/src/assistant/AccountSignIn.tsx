// Sign-in to the maker's account: the section in the assistant settings and in the title bar's
// account panel. The sign-in state is read through `ai_account_me`: an identity means signed in; a
// refusal means signed out, or waiting for the browser while a sign-in this page started is open.
import { useCallback, useEffect, useRef, useState } from "react";
import { User } from "lucide-react";
import { Avatar, Button } from "../components";
import { useLocale } from "../i18n";
import { IDENTITY_CHANGED, OPEN_ACCOUNT_SIGN_IN } from "../ipc/hooks";
import { openExternalUrl } from "../ipc/client";
import { call, failText } from "./ai";
import { ASSIGN_INTERVAL_MS, ASSIGN_TRIES, assignManagedOnce, pollManagedAssignment, readConfig, readManagedStatus, type AssignIo } from "./settingsModel";

export type Identity = { display_name: string; email: string; avatar_url: string; email_bound: boolean; portal_url: string };
export type SignIn = { state: "signedOut" } | { state: "pending" } | { state: "signedIn"; email?: string; identity?: Identity };

export const LOGIN_POLL_MS = 2500;
const PLAIN_CODES = new Set(["NETWORK", "TIMEOUT", "RATE_LIMITED", "SERVICE_UNAVAILABLE", "INTERNAL"]);

/** Whether a sign-in started here is still waiting for the browser. */
let loginPending = false;

function readIdentity(v: unknown): Identity {
  const o = (v ?? {}) as Record<string, unknown>;
  const s = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
  return { display_name: s("display_name"), email: s("email"), avatar_url: s("avatar_url"), email_bound: o.email_bound !== false, portal_url: s("portal_url") };
}

export async function readSignIn(): Promise<SignIn> {
  const r = await call("ai_account_me");
  if (r.ok) {
    loginPending = false;
    const identity = readIdentity(r.data);
    return { state: "signedIn", email: identity.email || undefined, identity };
  }
  return loginPending ? { state: "pending" } : { state: "signedOut" };
}

function portalRoot(url: string): string | undefined {
  try {
    const u = new URL(url);
    return u.protocol === "https:" || u.protocol === "http:" ? `${u.origin}/` : undefined;
  } catch {
    return undefined;
  }
}

function identityName(s: SignIn): { name: string; email: string } {
  if (s.state !== "signedIn") return { name: "", email: "" };
  const email = s.identity?.email ?? s.email ?? "";
  return { name: s.identity?.display_name || email || "VYR", email };
}

export function AccountSignIn({ onSignedInChanged }: { onSignedInChanged?: (signedIn: boolean) => void }) {
  const { t, locale } = useLocale();
  const [state, setState] = useState<SignIn | undefined>();
  const [opening, setOpening] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const last = useRef<boolean | undefined>(undefined);
  const changed = useRef(onSignedInChanged);
  changed.current = onSignedInChanged;

  const read = useCallback(async () => {
    const s = await readSignIn();
    setState(s);
    const signedIn = s.state === "signedIn";
    if (last.current !== undefined && last.current !== signedIn) {
      window.dispatchEvent(new Event(IDENTITY_CHANGED));
      changed.current?.(signedIn);
    }
    last.current = signedIn;
  }, []);

  useEffect(() => {
    void read();
  }, [read]);
  useEffect(() => {
    if (state?.state !== "pending") return;
    const timer = setInterval(() => void read(), LOGIN_POLL_MS);
    return () => clearInterval(timer);
  }, [state?.state, read]);

  const fail = (e: { code: string; message: string }) => setError(PLAIN_CODES.has(e.code) ? t(`errors.${e.code}`) : failText(e, locale));

  const login = async () => {
    setError(undefined);
    setOpening(true);
    const r = await call<{ loginUrl?: string }>("ai_login_start");
    setOpening(false);
    if (!r.ok) {
      fail(r.error);
      return;
    }
    loginPending = true;
    window.dispatchEvent(new Event(IDENTITY_CHANGED));
    if (r.data?.loginUrl) void openExternalUrl(r.data.loginUrl);
    await read();
  };
  const cancel = async () => {
    const r = await call("ai_login_cancel");
    if (!r.ok) fail(r.error);
    loginPending = false;
    await read();
  };
  const logout = async () => {
    const r = await call("ai_logout");
    if (!r.ok) {
      fail(r.error);
      return;
    }
    window.dispatchEvent(new Event(IDENTITY_CHANGED));
    await read();
  };

  const who = identityName(state ?? { state: "signedOut" });
  return (
    <div className="ai-account" data-testid="ai-account">
      <h3>{t("ai.account.title")}</h3>
      {state === undefined ? (
        <p className="ai-hint">{t("ai.account.loading")}</p>
      ) : state.state === "signedOut" ? (
        <Button variant="primary" disabled={opening} onClick={() => void login()}>
          {opening ? t("ai.account.browserOpening") : t("ai.account.login")}
        </Button>
      ) : state.state === "pending" ? (
        <div className="ai-row">
          <span>{t("ai.account.browserPending")}</span>
          <Button onClick={() => void cancel()}>{t("ai.account.cancelLogin")}</Button>
        </div>
      ) : (
        <div className="ai-row">
          <AccountAvatar name={who.name} url={state.identity?.avatar_url} />
          <span>
            {who.name}
            {who.email && who.email !== who.name ? <small> {who.email}</small> : null}
          </span>
          {state.identity && !state.identity.email_bound && (
            <>
              <span className="ai-hint">{t("ai.account.emailUnbound")}</span>
              <Button
                size="sm"
                onClick={() => {
                  const root = portalRoot(state.identity!.portal_url);
                  if (root) void openExternalUrl(root);
                }}
              >
                {t("ai.account.bindEmail")}
              </Button>
            </>
          )}
          <Button size="sm" onClick={() => void logout()}>
            {t("ai.account.logout")}
          </Button>
        </div>
      )}
      {error && (
        <p className="ai-notice ai-notice--error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function AccountAvatar({ name, url }: { name: string; url?: string }) {
  const [broken, setBroken] = useState(false);
  if (url && !broken) return <img className="ai-avatar" src={url} alt="" width={28} height={28} referrerPolicy="no-referrer" onError={() => setBroken(true)} />;
  return <Avatar name={name || "VYR"} size="sm" />;
}

const assignIo: AssignIo = {
  managedStatus: async () => {
    const r = await call("ai_managed_status");
    return r.ok ? readManagedStatus(r.data) : undefined;
  },
  configGet: async () => {
    const r = await call("ai_config_get");
    return r.ok ? readConfig(r.data) : undefined;
  },
  configSet: async (cfg) => (await call("ai_config_set", { cfg })).ok,
};

/** The title bar's account button with its small sign-in panel; it also runs the managed assignment. */
export function AccountButton() {
  const { t } = useLocale();
  const [state, setState] = useState<SignIn>({ state: "signedOut" });
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const signedIn = useRef<boolean | undefined>(undefined);
  const stopPoll = useRef<() => void>(() => {});

  const read = useCallback(async () => {
    const s = await readSignIn();
    setState(s);
    const now = s.state === "signedIn";
    if (signedIn.current !== undefined && signedIn.current !== now) {
      stopPoll.current();
      stopPoll.current = pollManagedAssignment(assignIo);
    }
    signedIn.current = now;
  }, []);

  useEffect(() => {
    void read();
    void assignManagedOnce(assignIo);
    const onFocus = () => void read();
    const onOpen = () => setOpen(true);
    window.addEventListener("focus", onFocus);
    window.addEventListener(IDENTITY_CHANGED, onFocus);
    window.addEventListener(OPEN_ACCOUNT_SIGN_IN, onOpen);
    return () => {
      stopPoll.current();
      window.removeEventListener("focus", onFocus);
      window.removeEventListener(IDENTITY_CHANGED, onFocus);
      window.removeEventListener(OPEN_ACCOUNT_SIGN_IN, onOpen);
    };
  }, [read]);
  useEffect(() => {
    if (state.state !== "pending") return;
    const timer = setTimeout(() => void read(), LOGIN_POLL_MS);
    return () => clearTimeout(timer);
  }, [state, read]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const who = identityName(state);
  const label = state.state === "signedIn" ? t("ai.account.signedInAs", { name: who.name, email: who.email && who.email !== who.name ? t("ai.account.emailSuffix", { email: who.email }) : "" }) : t("ai.account.title");
  return (
    <div className="ai-account-button" ref={root}>
      <Button icon aria-label={label} title={label} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {state.state === "signedIn" ? <AccountAvatar name={who.name} url={state.identity?.avatar_url} /> : <User size={18} strokeWidth={1.5} aria-hidden />}
      </Button>
      {open && (
        <div className="ai-account-panel" role="dialog" aria-label={t("ai.account.title")}>
          <AccountSignIn />
        </div>
      )}
    </div>
  );
}

export { ASSIGN_INTERVAL_MS, ASSIGN_TRIES };
