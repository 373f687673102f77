// The review dialog for a draft the assistant prepared: the user edits it and sends it with their
// approval, or discards it. The native side decides whether the send may go out.
import { useRef, useState } from "react";
import { Button, Modal } from "../components";
import { textSeparator, useLocale } from "../i18n";
import type { CommandError } from "../ipc/client";
import { badRecipientText, firstBadRecipient, refusedRecipient, type BadRecipient } from "../composer/recipients";
import { AccountSignIn } from "./AccountSignIn";
import { call, failText } from "./ai";
import { isAccountError, isMailboxReauth, isSignedOutSend, readOutcome, sendRequest, type PendingDraft } from "./chatModel";
import { pageLevel, type AutonomyLevel } from "./settingsModel";
import type { MailboxRef } from "./AssistantPanel";

export type ReviewResult = "approved" | "queued" | "discarded";

const REASONS: Record<string, string> = {
  recipientChanged: "ai.review.recipientChanged",
  notWhitelisted: "ai.review.reasonNotWhitelisted",
  autonomySendConfirm: "ai.review.reasonSendConfirm",
};

export function DraftReview({
  draft,
  mailboxes,
  mailboxId,
  level,
  onClose,
}: {
  draft: PendingDraft;
  mailboxes: readonly MailboxRef[];
  mailboxId: string;
  level: AutonomyLevel;
  onClose: (result?: ReviewResult) => void;
}) {
  const { t, locale } = useLocale();
  const [from, setFrom] = useState(mailboxId);
  const [to, setTo] = useState(draft.to);
  const [subject, setSubject] = useState(draft.subject);
  const [body, setBody] = useState(draft.body);
  const [changed, setChanged] = useState(false);
  const [showQuote, setShowQuote] = useState(false);
  const [notice, setNotice] = useState<string | undefined>();
  // A malformed recipient, found by the composer's rule or named by the native refusal.
  const [badRecipient, setBadRecipient] = useState<BadRecipient | undefined>();
  // A send that needs the VYR account: the account's own section is offered under it.
  const [accountError, setAccountError] = useState<CommandError | undefined>();
  // A send whose mailbox's own authorization lapsed: the address of that mailbox.
  const [mailboxReauth, setMailboxReauth] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const toInput = useRef<HTMLInputElement>(null);
  const page = pageLevel(level);

  const markBadRecipient = (bad: BadRecipient) => {
    setBadRecipient(bad);
    toInput.current?.focus();
  };

  const showFailure = (error: CommandError) => {
    const refused = refusedRecipient(error);
    if (refused) markBadRecipient(refused);
    else if (isMailboxReauth(error)) setMailboxReauth(mailboxes.find((m) => m.id === from)?.email || from);
    else if (isAccountError(error)) setAccountError(error);
    else setNotice(failText(error, locale));
  };

  const send = async () => {
    if (busy) return;
    setNotice(undefined);
    setAccountError(undefined);
    setMailboxReauth(undefined);
    // Nothing is confirmed while a recipient is malformed: the dialog names it as the composer does.
    const bad = firstBadRecipient({ to, cc: "", bcc: "" });
    setBadRecipient(bad);
    if (bad) {
      toInput.current?.focus();
      return;
    }
    setBusy(true);
    const req = sendRequest(draft.id, from, to, subject, body, level);
    const c = await call<unknown>("ai_confirm_draft", { req });
    if (!c.ok) {
      setBusy(false);
      showFailure(c.error);
      return;
    }
    const token = typeof c.data === "string" ? c.data : String((c.data as { confirmationToken?: unknown } | null)?.confirmationToken ?? "");
    const r = await call<unknown>("ai_send_draft", { req: { ...req, confirmationToken: token } });
    setBusy(false);
    if (!r.ok) {
      showFailure(r.error);
      return;
    }
    const outcome = readOutcome(r.data);
    if (!outcome) {
      setNotice(failText(undefined, locale));
      return;
    }
    if (outcome.kind === "approved" || outcome.kind === "queued") {
      onClose(outcome.kind);
      return;
    }
    if (outcome.kind === "blocked") {
      setNotice(outcome.reason === "emptyRecipients" ? t("ai.review.blockedEmpty") : t("ai.review.blockedMissing"));
      return;
    }
    if (outcome.reason === "recipientChanged") setChanged(true);
    setNotice(t(REASONS[outcome.reason] ?? "ai.review.reasonFullConfirm"));
    setTo(outcome.draft.to);
    setSubject(outcome.draft.subject);
    setBody(outcome.draft.body);
  };

  const discard = async () => {
    const r = await call("ai_draft_discard", { draftId: draft.id });
    if (!r.ok) {
      setNotice(failText(r.error, locale));
      return;
    }
    onClose("discarded");
  };

  const only = mailboxes.find((m) => m.id === from) ?? mailboxes[0];
  return (
    <Modal open wide title={t("ai.review.title")} onClose={() => onClose()}>
      <div className="ai-review" data-testid="ai-review">
        <p className="ai-hint">{t(`ai.review.level${page}`)}</p>
        {page === "L3" && (
          <p className="ai-notice ai-notice--error" role="alert">
            {t("ai.review.l3Irreversible")}
          </p>
        )}
        {mailboxes.length > 1 ? (
          <label className="ai-field">
            <span>{t("composer.from")}</span>
            <select
              data-testid="ai-review-from"
              value={from}
              onChange={(e) => {
                setFrom(e.target.value);
                setChanged(true);
              }}
            >
              {mailboxes.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.email}
                </option>
              ))}
            </select>
          </label>
        ) : (
          <p>
            {t("composer.from")}
            {textSeparator(locale)}
            {only?.email ?? "-"}
          </p>
        )}
        <label className="ai-field">
          <span>{t("composer.to")}</span>
          <input
            ref={toInput}
            data-testid="ai-review-to"
            value={to}
            aria-invalid={badRecipient ? true : undefined}
            onChange={(e) => {
              setTo(e.target.value);
              setChanged(true);
              setBadRecipient(undefined);
            }}
          />
        </label>
        <label className="ai-field">
          <span>{t("composer.subject")}</span>
          <input data-testid="ai-review-subject" value={subject} onChange={(e) => setSubject(e.target.value)} />
        </label>
        <label className="ai-field">
          <span>{t("composer.body")}</span>
          <textarea data-testid="ai-review-body" rows={10} value={body} onChange={(e) => setBody(e.target.value)} />
        </label>
        {draft.quoted && (
          <>
            <Button size="sm" onClick={() => setShowQuote((s) => !s)}>
              {showQuote ? t("ai.review.hideQuote") : t("ai.review.showQuote")}
            </Button>
            {showQuote && <pre>{draft.quoted}</pre>}
          </>
        )}
        {changed && <p className="ai-notice ai-notice--error">{t("ai.review.recipientChanged")}</p>}
        {badRecipient && (
          <p className="ai-notice ai-notice--error" role="alert" data-testid="ai-review-bad-recipient">
            {badRecipientText(t, badRecipient)}
          </p>
        )}
        {notice && (
          <p className="ai-notice ai-notice--error" role="alert" data-testid="ai-review-notice">
            {notice}
          </p>
        )}
        {accountError && <AccountFailure error={accountError} />}
        {mailboxReauth !== undefined && (
          <div className="ai-error-card" role="alert" data-testid="ai-review-mailbox-auth">
            <strong>{t("ai.panel.accountError")}</strong>
            <small className="ai-error-card__detail">
              {t("ai.review.mailboxReauth", { email: mailboxReauth, accounts: t("menu.accounts"), action: t("account.manage.reauthenticate") })}
            </small>
          </div>
        )}
        <div className="ai-row">
          <Button data-testid="ai-review-discard" disabled={busy} onClick={() => void discard()}>
            {t("ai.review.discard")}
          </Button>
          <span style={{ flex: 1 }} />
          <Button data-testid="ai-review-send-edited" disabled={busy || !to.trim()} onClick={() => void send()}>
            {t("ai.review.sendEdited")}
          </Button>
          <Button variant="primary" data-testid="ai-review-send" disabled={busy || changed || !to.trim()} onClick={() => void send()}>
            {t("ai.review.sendDirect")}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

/**
 * A send refused for the missing or lapsed VYR account, as the panel's error cards show it: the
 * account text with the native side's own words beneath, then the account's sign-in section. A
 * draft made while nobody was signed in cannot be sent after the sign-in (it belongs to this
 * installation, not to the account): that refusal says so in the page's language.
 */
function AccountFailure({ error }: { error: CommandError }) {
  const { t } = useLocale();
  const detail = isSignedOutSend(error) ? t("ai.review.signInRedraft") : String(error.message ?? "").trim();
  return (
    <div className="ai-error-card" role="alert" data-testid="ai-review-account">
      <strong>{t("ai.panel.accountError")}</strong>
      {detail && (
        <small className="ai-error-card__detail" data-testid="ai-review-account-detail">
          {detail}
        </small>
      )}
      <AccountSignIn />
    </div>
  );
}
