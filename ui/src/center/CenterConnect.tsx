// Connecting mail-center mailboxes: a device sign-in confirmed in the system browser, polled every
// 3 s for at most 300 s, then a choice of the identity's enabled mailboxes.
import { useEffect, useRef, useState } from "react";
import { CenterError, invokeCenter, openExternalUrl } from "../ipc/client";
import { useT } from "../i18n/LocaleProvider";
import { Button } from "../components";
import { errorKey } from "./logic";
import "./center.css";

export const POLL_INTERVAL_MS = 3000;
export const FLOW_LIFETIME_MS = 300_000;

type Mailbox = { address: string; name: string; enabled: boolean };
type Account = { id: string; enabled?: boolean; disabled?: boolean; blocked?: boolean };
type Flow = { flow: string; verificationUrl: string; userCode: string };
type Poll = { status: "pending" } | { status: "authorized"; connection: { id: string }; mailboxes: Mailbox[] };

export function CenterConnect({ onAdded, onBack }: { onAdded: (selectAccountId: string | undefined) => void; onBack?: () => void }) {
  const t = useT();
  const [error, setError] = useState("");
  const [flow, setFlow] = useState<Flow | null>(null);
  const [choice, setChoice] = useState<{ connectionId: string; mailboxes: Mailbox[] } | null>(null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [working, setWorking] = useState(false);
  const alive = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const failText = (e: unknown) => {
    if (e instanceof CenterError) {
      // Nothing is drafted while connecting: the service is out of reach, and that is all to say.
      if (e.code === "MAIL_NETWORK") return t("center.connectUnreachable");
      const key = errorKey(e.code);
      return key ? t(key) : e.message;
    }
    return String(e);
  };

  const open = async (url: string) => {
    const failure = await openExternalUrl(url);
    if (failure !== undefined && alive.current) setError(t("center.openFailed"));
  };

  const poll = (f: Flow, started: number) => {
    timer.current = setTimeout(async () => {
      if (!alive.current) return;
      if (Date.now() - started >= FLOW_LIFETIME_MS) {
        setFlow(null);
        setError(t("center.expired"));
        return;
      }
      try {
        const reply = await invokeCenter<Poll>("center_auth_poll", { flow: f.flow });
        if (!alive.current) return;
        if (reply.status === "authorized") {
          setFlow(null);
          setChoice({ connectionId: reply.connection.id, mailboxes: reply.mailboxes.filter((m) => m.enabled) });
          return;
        }
        poll(f, started);
      } catch (e) {
        if (!alive.current) return;
        setFlow(null);
        setError(failText(e));
      }
    }, POLL_INTERVAL_MS);
  };

  const connect = async () => {
    setError("");
    setWorking(true);
    try {
      const { origin } = await invokeCenter<{ origin: string }>("center_accounts");
      const f = await invokeCenter<Flow>("center_auth_start", { origin });
      if (!alive.current) return;
      setFlow(f);
      await open(f.verificationUrl);
      poll(f, Date.now());
    } catch (e) {
      if (alive.current) setError(failText(e));
    } finally {
      if (alive.current) setWorking(false);
    }
  };

  const add = async () => {
    if (!choice) return;
    setWorking(true);
    setError("");
    try {
      const before = await invokeCenter<{ accounts: Account[] }>("center_accounts");
      const known = new Set(before.accounts.map((a) => a.id));
      await invokeCenter("center_accounts_add", { connectionId: choice.connectionId, addresses: [...checked] });
      const after = await invokeCenter<{ accounts: Account[] }>("center_accounts");
      const fresh = after.accounts.find((a) => !known.has(a.id)) ?? after.accounts.find((a) => !a.disabled && !a.blocked);
      onAdded(fresh?.id);
    } catch (e) {
      if (alive.current) setError(failText(e));
    } finally {
      if (alive.current) setWorking(false);
    }
  };

  // Back to the provider list at every step; leaving stops the polling (the unmount clears it).
  const back = onBack && (
    <Button className="center-connect__back" onClick={onBack}>
      {t("common.back")}
    </Button>
  );

  return (
    <div className="center-connect" data-testid="center-connect">
      <h2>{t("center.title")}</h2>
      <p>{t("center.guide")}</p>
      {error && (
        <p className="center-connect__error" role="alert">
          {error}
        </p>
      )}
      {choice ? (
        <div className="center-connect__choice">
          <p>{choice.mailboxes.length ? t("center.choose") : t("center.noMailboxes")}</p>
          {choice.mailboxes.map((m) => (
            <label key={m.address}>
              <input
                type="checkbox"
                className="vyr-check"
                checked={checked.has(m.address)}
                onChange={(ev) => {
                  const next = new Set(checked);
                  if (ev.target.checked) next.add(m.address);
                  else next.delete(m.address);
                  setChecked(next);
                }}
              />
              {`${m.name} · ${m.address}`}
            </label>
          ))}
          <div className="center-connect__actions">
            {back}
            <Button variant="primary" disabled={working || checked.size === 0} onClick={() => void add()}>
              {t("center.addSelected")}
            </Button>
          </div>
        </div>
      ) : flow ? (
        <div className="center-connect__waiting">
          <p data-testid="center-waiting">{t("center.waiting", { code: flow.userCode })}</p>
          <div className="center-connect__actions">
            {back}
            <Button onClick={() => void open(flow.verificationUrl)}>{t("center.continueBrowser")}</Button>
          </div>
        </div>
      ) : (
        <div className="center-connect__actions">
          {back}
          <Button variant="primary" disabled={working} onClick={() => void connect()}>
            {t("center.connect")}
          </Button>
        </div>
      )}
    </div>
  );
}
