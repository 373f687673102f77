// The main window's composer dialog for local accounts: drafts, attachments and sending through the
// native commands. Saves run one after another; closing waits for a successful save.
import { useMemo, useRef } from "react";
import { Modal, useToast } from "../components";
import { useLocale, translateError } from "../i18n";
import { invokeCommand } from "../ipc/client";
import { ComposerForm, isEmptySnapshot } from "./ComposerForm";
import { badRecipientText, refusedRecipient } from "./recipients";
import type { ComposeState, ComposerAccount, ComposerFormProps, ComposerAttachment, ComposerFormHandle, ComposerSnapshot, SendOutcome } from "./types";

export type LocalComposerAccount = ComposerAccount & { enabled?: boolean };

export type LocalComposerDialogProps = {
  state: ComposeState;
  /** Local accounts offered as senders (enabled ones). */
  accounts: LocalComposerAccount[];
  /** Whether an account may use the assistant; gives the composer its assistant scope. */
  isAiEligible?: (accountId: string) => boolean;
  onAccountChange: (accountId: string) => void;
  onClose: () => void;
  /** Re-reads the pending sent-archive count shown in the status bar. */
  onArchivePendingChanged?: () => void;
  /** The assistant bar, shown when the composer has an assistant scope. */
  renderAssistantBar?: ComposerFormProps["renderAssistantBar"];
};

const UNCERTAIN_CODES = new Set(["SMTP_SEND_UNCERTAIN", "GMAIL_SEND_UNCERTAIN"]);
export const SENT_ARCHIVE_TOAST_MS = 8000;
export const SEND_FAILED_TOAST_MS = 6000;

/** The base64 content of a file (the part of its data URL after the first comma). */
export function readFileBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.onload = () => {
      const url = String(reader.result ?? "");
      const comma = url.indexOf(",");
      resolve(comma < 0 ? "" : url.slice(comma + 1));
    };
    reader.readAsDataURL(file);
  });
}

/** The assistant scope of the local composer, or undefined when the composer gets no assistant bar. */
export function localComposerScope(
  state: Pick<ComposeState, "accountId" | "originMessageId">,
  accounts: readonly { id: string }[],
  eligible: ((accountId: string) => boolean) | undefined,
) {
  if (!eligible || !eligible(state.accountId)) return undefined;
  const origin = state.originMessageId ?? "";
  if (accounts.some((a) => !eligible(a.id) && origin.startsWith(`${a.id}:`))) return undefined;
  return { kind: "composer", accountId: state.accountId, originMessageId: state.originMessageId };
}

export function LocalComposerDialog({
  state,
  accounts,
  isAiEligible,
  onAccountChange,
  onClose,
  onArchivePendingChanged,
  renderAssistantBar,
}: LocalComposerDialogProps) {
  const { t, locale } = useLocale();
  const toast = useToast();
  const form = useRef<ComposerFormHandle>(null);
  const chain = useRef<Promise<unknown>>(Promise.resolve());
  const latest = useRef({ state, onClose, onArchivePendingChanged });
  latest.current = { state, onClose, onArchivePendingChanged };

  /** Runs one step after every earlier one has finished, whatever their outcome. */
  const serial = <T,>(step: () => Promise<T>): Promise<T> => {
    const next = chain.current.then(step, step);
    chain.current = next.catch(() => undefined);
    return next;
  };

  const saveDraft = (snap: ComposerSnapshot): Promise<boolean> =>
    serial(async () => {
      const s = latest.current.state;
      try {
        if (isEmptySnapshot(snap)) return (await invokeCommand("draft_delete", { id: s.draftId })).ok;
        const r = await invokeCommand("draft_save", {
          draft: {
            id: s.draftId,
            accountId: s.accountId,
            to: snap.to,
            cc: snap.cc,
            bcc: snap.bcc,
            subject: snap.subject,
            body: snap.body,
            html: snap.html,
            attachments: snap.attachments.map(({ id, filename, mime, size }) => ({ id, filename, mime, size })),
            inReplyTo: s.inReplyTo ?? "",
            originMessageId: s.originMessageId ?? null,
            updatedAt: "",
          },
        });
        return r.ok;
      } catch {
        return false;
      }
    });

  const afterSend = async (accountId: string) => {
    const r = await invokeCommand<{ pending?: number; uncertain?: number }>("sent_archive_status", { accountId });
    const waiting = r.ok ? Number(r.data?.pending ?? 0) + Number(r.data?.uncertain ?? 0) : 1;
    if (waiting > 0) toast.show({ message: t("composer.sentArchivePending"), duration: SENT_ARCHIVE_TOAST_MS });
    else toast.show({ message: t("composer.sent") });
    latest.current.onArchivePendingChanged?.();
    void invokeCommand("sync_account", { accountId });
  };

  const send = async (snap: ComposerSnapshot): Promise<SendOutcome> => {
    const s = latest.current.state;
    if (!(await saveDraft(snap))) return { ok: false, error: t("composer.draftSaveFailed") };
    const r = await invokeCommand<unknown>("compose_send", {
      accountId: s.accountId,
      to: snap.to,
      cc: snap.cc,
      subject: snap.subject,
      body: snap.body,
      options: { inReplyTo: s.inReplyTo ?? "", bcc: snap.bcc, html: snap.html, attachmentIds: snap.attachments.map((a) => a.id) },
    });
    if (r.ok && r.data === true) {
      await serial(() => invokeCommand("draft_delete", { id: s.draftId }));
      latest.current.onClose();
      void afterSend(s.accountId);
      return { ok: true };
    }
    // A malformed address the sender refused is named with its field, in the page's language.
    const refused = r.ok ? undefined : refusedRecipient(r.error);
    const reason = r.ok ? t("composer.sendUnknown") : refused ? badRecipientText(t, refused) : translateError(r.error, locale);
    const error = t("composer.sendFailed", { msg: reason });
    // The toast of an earlier failed send of this window gives way to the newest one.
    toast.show({ message: error, duration: SEND_FAILED_TOAST_MS, key: `send-failed:${s.draftId}` });
    return { ok: false, error, uncertain: !r.ok && UNCERTAIN_CODES.has(r.error.code) };
  };

  const addAttachments = async (files: File[]): Promise<ComposerAttachment[]> => {
    const accountId = latest.current.state.accountId;
    const added: ComposerAttachment[] = [];
    try {
      for (const file of files) {
        const content = await readFileBase64(file).catch(() => {
          throw new Error(t("composer.fileUnreadable", { name: file.name }));
        });
        const r = await invokeCommand<ComposerAttachment>("compose_attachment_add", { accountId, filename: file.name, content });
        if (!r.ok) throw new Error(translateError(r.error, locale));
        added.push(r.data);
      }
      return added;
    } catch (e) {
      // A batch is all or nothing: what this call stored is taken back.
      for (const a of added) void invokeCommand("compose_attachment_remove", { accountId, id: a.id });
      throw e;
    }
  };

  const removeAttachment = (id: string) => {
    void invokeCommand("compose_attachment_remove", { accountId: latest.current.state.accountId, id });
  };

  const close = async () => {
    const ok = form.current ? await form.current.save() : true;
    if (ok) latest.current.onClose();
  };

  const scope = useMemo(() => localComposerScope(state, accounts, isAiEligible), [state, accounts, isAiEligible]);
  return (
    <Modal open wide title={t("composer.title")} onClose={() => void close()}>
      <ComposerForm
        key={state.draftId}
        ref={form}
        accounts={accounts}
        accountId={state.accountId}
        initialTo={state.to}
        initialCc={state.cc}
        initialBcc={state.bcc}
        initialSubject={state.subject}
        initialBody={state.body}
        initialHtml={state.html}
        initialAttachments={state.attachments}
        assistantScope={scope}
        renderAssistantBar={renderAssistantBar}
        onAccountChange={onAccountChange}
        onAddAttachments={addAttachments}
        onRemoveAttachment={removeAttachment}
        onSaveDraft={saveDraft}
        onSend={send}
        onClose={() => void close()}
      />
    </Modal>
  );
}
