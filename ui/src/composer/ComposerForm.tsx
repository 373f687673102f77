// The message form: sender, recipients, subject, body, attachments, draft saving and sending. It
// knows nothing of where drafts and messages go; the owner's handlers decide.
import { useCallback, useEffect, useId, useImperativeHandle, useRef, useState, type DragEvent, type ReactNode } from "react";
import { AlertTriangle, Paperclip, X } from "lucide-react";
import { Button } from "../components";
import { useT } from "../i18n";
import { RichEditor } from "./RichEditor";
import {
  DEFAULT_MAX_ATTACHMENTS,
  DEFAULT_MAX_ATTACHMENT_BYTES,
  LARGE_ATTACHMENT,
  attachmentKb,
  attachmentReminder,
  clockText,
  limitMb,
  plainToRich,
  richToPlain,
} from "./text";
import { badRecipientText, firstBadRecipient, type BadRecipient, type RecipientField } from "./recipients";
import type { ComposerAttachment, ComposerFormProps, ComposerSnapshot, SendOutcome } from "./types";
import "./composer.css";

export const AUTOSAVE_MS = 800;

export function isEmptySnapshot(s: ComposerSnapshot): boolean {
  return !s.to && !s.cc && !s.bcc && !s.subject && !s.body && s.attachments.length === 0;
}

function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : "";
}

export function ComposerForm(props: ComposerFormProps) {
  const t = useT();
  const caps = props.capabilities ?? {};
  const allowBcc = caps.bcc ?? true;
  const allowRich = caps.richText ?? true;
  const maxBytes = caps.maxAttachmentBytes ?? DEFAULT_MAX_ATTACHMENT_BYTES;
  const maxCount = caps.maxAttachments ?? DEFAULT_MAX_ATTACHMENTS;
  const checkRecipients = caps.recipientCheck ?? true;

  const [to, setTo] = useState(props.initialTo ?? "");
  const [cc, setCc] = useState(props.initialCc ?? "");
  const [bcc, setBcc] = useState(props.initialBcc ?? "");
  const [showBcc, setShowBcc] = useState((props.initialBcc ?? "") !== "");
  const [subject, setSubject] = useState(props.initialSubject ?? "");
  const [body, setBody] = useState(props.initialBody ?? "");
  const [html, setHtml] = useState(props.initialHtml ?? false);
  const [attachments, setAttachments] = useState<ComposerAttachment[]>(props.initialAttachments ?? []);
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [uncertain, setUncertain] = useState(false);
  const [adding, setAdding] = useState(false);
  const [sendError, setSendError] = useState<string | undefined>();
  const [reminder, setReminder] = useState<string | undefined>();
  const [saveFailed, setSaveFailed] = useState(false);
  const [savedAt, setSavedAt] = useState<string | undefined>();
  const [attachError, setAttachError] = useState<string | undefined>();
  // A malformed recipient found when sending; it goes away once a recipient field changes.
  const [badRecipient, setBadRecipient] = useState<BadRecipient | undefined>();

  // Synchronous mirrors: handlers read the current values without waiting for a render.
  const live = useRef({ to, cc, bcc, subject, body, html, attachments, sending, sent, uncertain, adding });
  live.current = { ...live.current, to, cc, bcc, subject, body, html, attachments };
  const setFlag = (name: "sending" | "sent" | "uncertain" | "adding", value: boolean) => {
    live.current[name] = value;
    ({ sending: setSending, sent: setSent, uncertain: setUncertain, adding: setAdding })[name](value);
  };
  const changes = useRef(0);
  const handlers = useRef(props);
  handlers.current = props;
  const fileInput = useRef<HTMLInputElement>(null);
  const idBase = useId();

  const snapshot = (): ComposerSnapshot => {
    const c = live.current;
    return { to: c.to, cc: c.cc, bcc: c.bcc, subject: c.subject, body: c.body, html: c.html, attachments: c.attachments };
  };

  // A save answered after the form closed changes nothing on screen.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const save = useCallback(async (): Promise<boolean> => {
    const c = live.current;
    if (c.sending || c.sent || c.adding) return false;
    const snap = snapshot();
    const at = changes.current;
    let ok = false;
    try {
      ok = (await handlers.current.onSaveDraft(snap)) === true;
    } catch {
      ok = false;
    }
    const empty = isEmptySnapshot(snap);
    const unchanged = at === changes.current;
    if (!mounted.current) return ok && unchanged;
    setSaveFailed(!ok && !empty);
    if (ok && unchanged && !empty) setSavedAt(clockText());
    return ok && unchanged;
  }, []);

  useImperativeHandle(props.ref, () => ({ save }), [save]);

  // Every change clears the saved hint and restarts the autosave timer. The values are compared
  // with the last seen ones, so the first render (and a re-run of the effect) saves nothing.
  const seen = useRef([to, cc, bcc, subject, body, html, attachments, props.accountId] as unknown[]);
  useEffect(() => {
    const now = [to, cc, bcc, subject, body, html, attachments, props.accountId];
    if (now.every((v, i) => v === seen.current[i])) return;
    seen.current = now;
    changes.current += 1;
    setSavedAt(undefined);
    const timer = setTimeout(() => {
      if (!live.current.sending && !live.current.sent) void save();
    }, AUTOSAVE_MS);
    return () => clearTimeout(timer);
  }, [to, cc, bcc, subject, body, html, attachments, props.accountId, save]);

  const addFiles = async (files: File[]) => {
    const onAdd = handlers.current.onAddAttachments;
    const c = live.current;
    if (!onAdd || c.adding || c.sending || files.length === 0) return;
    const total = [...c.attachments.map((a) => a.size), ...files.map((f) => f.size)].reduce((x, y) => x + y, 0);
    if (total > maxBytes || c.attachments.length + files.length > maxCount) {
      setAttachError(t("composer.providerAttachmentLimit", { size: limitMb(maxBytes), count: maxCount }));
      return;
    }
    setAttachError(undefined);
    setFlag("adding", true);
    try {
      const added = await onAdd(files);
      setAttachments((list) => [...list, ...added]);
    } catch (e) {
      setAttachError(errorMessage(e) || t("composer.attachmentFailed"));
    } finally {
      setFlag("adding", false);
    }
  };

  const removeAttachment = (id: string) => {
    setAttachments((list) => list.filter((a) => a.id !== id));
    handlers.current.onRemoveAttachment?.(id);
  };

  /** Nothing is sent while a recipient is malformed: the form names it and goes to its field. */
  const recipientsWellFormed = (): boolean => {
    const c = live.current;
    const bad = checkRecipients ? firstBadRecipient({ to: c.to, cc: c.cc, bcc: c.bcc }) : undefined;
    setBadRecipient(bad);
    if (bad) document.getElementById(`${idBase}-${bad.field}`)?.focus();
    return !bad;
  };

  const doSend = async () => {
    if (live.current.sending || live.current.uncertain) return;
    setReminder(undefined);
    // A new try drops the error of the last one: the form only ever says why the newest try failed.
    setSendError(undefined);
    if (!recipientsWellFormed()) return;
    setFlag("sending", true);
    try {
      let outcome: SendOutcome | void;
      try {
        outcome = await handlers.current.onSend(snapshot());
      } catch (e) {
        outcome = { ok: false, error: errorMessage(e) };
      }
      if (outcome && outcome.ok === false) {
        setSendError(outcome.error || t("composer.sendUnknown"));
        if (outcome.uncertain) setFlag("uncertain", true);
      } else {
        setFlag("sent", true);
        setSavedAt(undefined);
      }
    } finally {
      setFlag("sending", false);
    }
  };

  const recipients = [to, cc, bcc].some((v) => v.trim() !== "");
  const onSendClick = () => {
    const c = live.current;
    if (c.sending || c.adding || !recipients) return;
    // The reason of an unconfirmed send stays while sending is locked by it.
    if (!c.uncertain) setSendError(undefined);
    if (!recipientsWellFormed()) return;
    const plain = c.html ? richToPlain(c.body) : c.body;
    const kw = attachmentReminder(plain, c.attachments.length + (props.attachmentCount ?? 0));
    if (kw) {
      setReminder(kw);
      return;
    }
    void doSend();
  };

  const toggleRich = () => {
    if (html) {
      setBody((b) => richToPlain(b));
      setHtml(false);
    } else {
      setBody((b) => plainToRich(b));
      setHtml(true);
    }
  };

  const onDrop = (e: DragEvent) => {
    if (e.dataTransfer.files.length === 0) return;
    e.preventDefault();
    void addFiles(Array.from(e.dataTransfer.files));
  };

  const blurSave = () => void save();
  const field = (id: string, label: string, value: string, set: (v: string) => void, extra?: ReactNode, placeholder?: string, recipient?: RecipientField) => (
    <div className="vyr-composer__row">
      <label className="vyr-composer__label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className="vyr-composer__input"
        value={value}
        placeholder={placeholder}
        disabled={sending}
        aria-invalid={recipient !== undefined && badRecipient?.field === recipient ? true : undefined}
        onChange={(e) => {
          set(e.target.value);
          if (recipient) setBadRecipient(undefined);
        }}
        onBlur={blurSave}
      />
      {extra}
    </div>
  );

  const large = attachments.some((a) => a.size > LARGE_ATTACHMENT);
  const scope = props.assistantScope;
  return (
    <form
      className="vyr-composer"
      onSubmit={(e) => e.preventDefault()}
      onDragOver={(e) => {
        if (e.dataTransfer.types.includes("Files")) e.preventDefault();
      }}
      onDrop={onDrop}
      onPaste={(e) => {
        if (e.clipboardData.files.length === 0) return;
        e.preventDefault();
        void addFiles(Array.from(e.clipboardData.files));
      }}
    >
      {props.accounts.length > 1 && (
        <div className="vyr-composer__row">
          <label className="vyr-composer__label" htmlFor={`${idBase}-from`}>
            {t("composer.from")}
          </label>
          <select
            id={`${idBase}-from`}
            className="vyr-composer__input vyr-composer__select"
            value={props.accountId}
            disabled={sending || adding || attachments.length > 0}
            onChange={(e) => props.onAccountChange?.(e.target.value)}
          >
            {props.accounts.map((a) => (
              <option key={a.id} value={a.id}>
                {a.email}
              </option>
            ))}
          </select>
        </div>
      )}
      {field(
        `${idBase}-to`,
        t("composer.to"),
        to,
        setTo,
        allowBcc && !showBcc ? (
          <button type="button" className="vyr-composer__bcc-toggle" disabled={sending} onClick={() => setShowBcc(true)}>
            {t("composer.bcc")}
          </button>
        ) : undefined,
        t("composer.toPlaceholder"),
        "to",
      )}
      {allowBcc && showBcc && field(`${idBase}-bcc`, t("composer.bcc"), bcc, setBcc, undefined, undefined, "bcc")}
      {field(`${idBase}-cc`, t("composer.cc"), cc, setCc, undefined, undefined, "cc")}
      {field(`${idBase}-subject`, t("composer.subject"), subject, setSubject)}

      <div className="vyr-composer__toolbar">
        {allowRich && (
          <Button size="sm" disabled={sending} aria-pressed={html} onClick={toggleRich}>
            {html ? t("composer.plainText") : t("composer.richText")}
          </Button>
        )}
        <Button
          size="sm"
          disabled={sending || adding || !props.onAddAttachments}
          onClick={() => fileInput.current?.click()}
        >
          <Paperclip size={14} aria-hidden />
          {adding ? t("composer.addingAttachment") : t("composer.addAttachment")}
        </Button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          data-testid="composer-files"
          onChange={(e) => {
            const files = Array.from(e.target.files ?? []);
            e.target.value = "";
            void addFiles(files);
          }}
        />
        {scope && props.renderAssistantBar?.({ scope, body, html, setBody })}
      </div>

      {props.extraControls}

      {badRecipient && (
        <div className="vyr-composer__alert" role="alert" data-testid="composer-bad-recipient">
          {badRecipientText(t, badRecipient)}
        </div>
      )}
      {saveFailed && (
        <div className="vyr-composer__alert" role="alert">
          {t("composer.draftSaveFailed")}
        </div>
      )}
      {attachError && (
        <div className="vyr-composer__alert" role="alert">
          {attachError}
        </div>
      )}

      {attachments.length > 0 && (
        <div className="vyr-composer__attachments" aria-label={t("composer.attachment")}>
          {attachments.map((a) => (
            <span key={a.id} className="vyr-composer__attachment">
              <Paperclip size={12} aria-hidden />
              <span className="vyr-composer__attachment-name" title={`${a.filename} (${attachmentKb(a.size)})`}>
                {a.filename} ({attachmentKb(a.size)})
              </span>
              <button
                type="button"
                className="vyr-composer__attachment-remove"
                aria-label={t("composer.removeAttachment", { name: a.filename })}
                title={t("common.delete")}
                disabled={sending || adding}
                onClick={() => removeAttachment(a.id)}
              >
                <X size={12} aria-hidden />
              </button>
            </span>
          ))}
          {large && (
            <div className="vyr-composer__status" role="status">
              {t("composer.attachmentLarge")}
            </div>
          )}
        </div>
      )}

      {sendError && (
        <div className="vyr-composer__alert vyr-composer__alert--send" role="alert">
          <span>{sendError}</span>
          <Button size="sm" onClick={() => setSendError(undefined)}>
            {t("common.close")}
          </Button>
        </div>
      )}

      {reminder && (
        <div className="vyr-composer__reminder" role="alertdialog" aria-label={t("composer.attachmentIntentTitle")}>
          <AlertTriangle size={16} aria-hidden className="vyr-composer__reminder-icon" />
          <div className="vyr-composer__reminder-text">
            <strong>{t("composer.attachmentIntentTitle")}</strong>
            <span>{t("composer.attachmentIntentBody", { kw: reminder })}</span>
          </div>
          <Button size="sm" onClick={() => setReminder(undefined)}>
            {t("composer.attachmentIntentCancel")}
          </Button>
          <Button size="sm" variant="primary" onClick={() => void doSend()}>
            {t("composer.attachmentIntentSend")}
          </Button>
        </div>
      )}

      {html ? (
        <RichEditor value={body} disabled={sending} onChange={setBody} onBlur={blurSave} />
      ) : (
        <textarea
          className="vyr-composer__body"
          rows={12}
          aria-label={t("composer.body")}
          placeholder={t("composer.bodyPlaceholder")}
          value={body}
          disabled={sending}
          onChange={(e) => setBody(e.target.value)}
          onBlur={blurSave}
        />
      )}

      <footer className="vyr-composer__footer">
        <span className="vyr-composer__saved" aria-live="polite">
          {savedAt ? t("composer.draftSavedAt", { time: savedAt }) : ""}
        </span>
        {props.onClose && (
          <Button disabled={sending} onClick={props.onClose}>
            {t("common.close")}
          </Button>
        )}
        <Button variant="primary" disabled={sending || adding || uncertain || !recipients} onClick={onSendClick}>
          {sending ? t("composer.sending") : t("composer.send")}
        </Button>
      </footer>
    </form>
  );
}
