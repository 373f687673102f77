// The contact profile: the exchange with one address, its weekly timeline, pending commitments with
// their actions, and the threads from which commitments can be extracted. Answers that arrive after
// the profile moved on to another contact are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Modal } from "../components";
import { useLocale } from "../i18n";
import type { CommandError } from "../ipc/client";
import { call, failText } from "./ai";

type Commitment = { id: string; who: string; what: string; dueHint?: string; status?: string };
type Thread = { key: string; subject: string; count: number; lastMessageId?: string; accountId?: string };
export type Profile = {
  stat?: { displayName?: string; receivedCount?: number; sentCount?: number; threadCount?: number; attachmentCount?: number };
  daysSince?: number;
  dormant?: boolean;
  weekly?: Array<{ weekStart: number; count: number }>;
  commitments?: Commitment[];
  threads?: Thread[];
};

export const DORMANT_DAYS = 45;

/** The mailbox of a thread: its own when given, else the account part of its last message's id. */
export function threadAccount(th: { accountId?: string; lastMessageId?: string }): string {
  if (th.accountId) return th.accountId;
  const id = th.lastMessageId ?? "";
  if (id.startsWith("center:")) return id.split(":").slice(0, 2).join(":");
  return id.split(":")[0] ?? "";
}

/** The dormant badge's text key and days, or undefined when the contact is not dormant. */
export function dormantBadge(p: Profile): { key: string; days: number } | undefined {
  const days = typeof p.daysSince === "number" ? p.daysSince : 0;
  const dormant = typeof p.dormant === "boolean" ? p.dormant : days >= DORMANT_DAYS;
  if (!dormant) return undefined;
  return days < 0 ? { key: "ai.profile.dormantNew", days } : { key: "ai.profile.dormant", days };
}

export type ContactProfileProps = {
  addr: string | null;
  /**
   * Whether this build runs with its assistant (undefined until known). Extracting commitments needs
   * it; the rest of the profile is read from the store and shows either way.
   */
  assistant?: boolean;
  onClose: () => void;
};

export function ContactProfile({ addr, assistant, onClose }: ContactProfileProps) {
  const { t, locale } = useLocale();
  const [profile, setProfile] = useState<Profile | undefined>();
  // The failure is kept, not its text: the text follows a language switch.
  const [error, setError] = useState<CommandError | undefined>();
  const [extracting, setExtracting] = useState<string | undefined>();
  // The contact shown now and the latest profile read: an answer for another contact, or one that a
  // later read overtook, is dropped.
  const shown = useRef(addr);
  shown.current = addr;
  const reads = useRef(0);

  // Reloads the profile; a reload after a failed action keeps that action's error on screen.
  const load = useCallback(
    async (keepError = false) => {
      if (!addr) return;
      const my = ++reads.current;
      const r = await call<Profile>("ai_contact_profile", { addr });
      if (shown.current !== addr || my !== reads.current) return;
      if (r.ok) {
        setProfile(r.data ?? {});
        if (!keepError) setError(undefined);
      } else setError(r.error);
    },
    [addr],
  );

  useEffect(() => {
    setProfile(undefined);
    setError(undefined);
    setExtracting(undefined);
    void load();
  }, [load]);

  if (addr === null) return null;
  const act = async (id: string, action: "toSchedule" | "done" | "dismiss") => {
    const r = await call("ai_commitment_action", { id, action });
    if (shown.current !== addr) return;
    if (!r.ok) setError(r.error);
    await load(!r.ok);
  };
  const extract = async (th: Thread) => {
    setExtracting(th.key);
    const r = await call("ai_extract_commitments", { addr, threadKey: th.key, accountId: threadAccount(th) });
    if (shown.current !== addr) return;
    setExtracting(undefined);
    if (!r.ok) setError(r.error);
    await load(!r.ok);
  };
  // The code's text, and beneath it the native detail when the text carries one on a line of its own.
  const [errorText, ...errorDetail] = error ? failText(error, locale).split("\n") : [];
  const weekly = profile?.weekly ?? [];
  const max = Math.max(1, ...weekly.map((w) => w.count));
  const badge = profile ? dormantBadge(profile) : undefined;
  const pending = (profile?.commitments ?? []).filter((c) => !c.status || c.status === "pending" || c.status === "Pending");
  return (
    <Modal open wide title={t("ai.profile.title")} onClose={onClose}>
      {!addr && <p className="ai-hint">{t("ai.profile.noData")}</p>}
      {addr && (
        <div className="ai-review" data-testid="ai-profile">
          <div className="ai-row">
            <strong>{profile?.stat?.displayName || addr.split("@")[0]}</strong>
            <span className="ai-hint">{addr}</span>
            {badge && <span className="ai-badge">{t(badge.key, { days: badge.days })}</span>}
          </div>
          {profile && (
            <p className="ai-hint">
              {t("ai.profile.stats", { received: profile.stat?.receivedCount ?? 0, sent: profile.stat?.sentCount ?? 0 })} · {t("ai.profile.threads", { n: profile.stat?.threadCount ?? 0 })} ·{" "}
              {t("ai.profile.attachments", { n: profile.stat?.attachmentCount ?? 0 })}
            </p>
          )}
          {weekly.length > 0 && (
            <section aria-label={t("ai.profile.timeline")}>
              <h4>{t("ai.profile.timeline")}</h4>
              <div className="ai-profile__bars">
                {weekly.map((w) => (
                  <span key={w.weekStart} style={{ height: `${Math.max(8, (w.count / max) * 100)}%` }} title={String(w.count)} />
                ))}
              </div>
            </section>
          )}
          <section>
            <h4>{t("ai.profile.commitments")}</h4>
            {pending.length === 0 ? (
              <p className="ai-hint">{t("ai.profile.noCommitments")}</p>
            ) : (
              <ul className="ai-list">
                {pending.map((c) => (
                  <li key={c.id} className="ai-row">
                    <span className="ai-badge">{c.who === "me" ? t("ai.profile.fromMe") : t("ai.profile.fromThem")}</span>
                    <span>{c.what}</span>
                    {c.dueHint && <small>{c.dueHint}</small>}
                    <Button size="sm" onClick={() => void act(c.id, "toSchedule")}>{t("ai.profile.toSchedule")}</Button>
                    <Button size="sm" onClick={() => void act(c.id, "done")}>{t("ai.profile.done")}</Button>
                    <Button size="sm" onClick={() => void act(c.id, "dismiss")}>{t("ai.profile.dismiss")}</Button>
                  </li>
                ))}
              </ul>
            )}
          </section>
          {(profile?.threads ?? []).length > 0 && (
            <section>
              <h4>{t("ai.profile.threads", { n: profile!.threads!.length })}</h4>
              <ul className="ai-list">
                {profile!.threads!.map((th) => (
                  <li key={th.key} className="ai-row">
                    <span>{th.subject}</span>
                    <small>{th.count}</small>
                    {assistant === true && (
                      <Button size="sm" disabled={extracting !== undefined} onClick={() => void extract(th)}>
                        {extracting === th.key ? t("ai.profile.extracting") : t("ai.profile.extract")}
                      </Button>
                    )}
                  </li>
                ))}
              </ul>
              {assistant === false && (
                <p className="ai-hint" role="status" data-testid="ai-unavailable">
                  {t("ai.panel.notInstalled")}
                </p>
              )}
            </section>
          )}
          {error && (
            <p className="ai-notice ai-notice--error" role="alert">
              {errorText}
              {errorDetail.length > 0 && (
                <small className="ai-error-card__detail" style={{ display: "block" }} data-testid="ai-profile-error-detail">
                  {errorDetail.join("\n")}
                </small>
              )}
            </p>
          )}
        </div>
      )}
    </Modal>
  );
}
