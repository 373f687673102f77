// The composer of a mail-center mailbox: the shared form in a wide dialog, saving and sending the
// draft through the draft saver (device first, then the service).
import { useRef, useState } from "react";
import { Modal } from "../components";
import { useLocale } from "../i18n";
import { CenterError } from "../ipc/client";
import { ComposerForm, type ComposerAttachment, type ComposerFormHandle, type ComposerSnapshot, type SendOutcome } from "../composer";
import { readFileBase64 } from "../composer/LocalComposer";
import { isEmailShaped } from "../accounts/wizardForm";
import { DraftSaver, isUntouchedNew, type DraftAttachment, type OutboundDraft, type SaveOutcome } from "./drafts";
import { accessLost, errorKey, splitAddresses } from "./logic";

export const CENTER_MAX_BYTES = 25 * 1024 * 1024;
export const CENTER_MAX_ATTACHMENTS = 100;

type Attached = ComposerAttachment & { draft: DraftAttachment };

function attachedOf(a: DraftAttachment, i: number): Attached {
  return {
    id: `att-${i}-${a.filename ?? ""}`,
    filename: a.filename ?? "",
    mime: a.content_type ?? "application/octet-stream",
    size: a.byte_size ?? 0,
    draft: a,
  };
}

/** The draft's fields from the form; a Bcc or html never travels to the service. */
export function fieldsOf(snap: ComposerSnapshot, includeOriginal: boolean, includeAttachments: boolean): Partial<OutboundDraft> {
  if (snap.bcc.trim() !== "" || snap.html) throw new CenterError("INVALID_RECIPIENTS", "INVALID_RECIPIENTS");
  return {
    to: splitAddresses(snap.to),
    cc: splitAddresses(snap.cc),
    subject: snap.subject,
    text: snap.body,
    include_original: includeOriginal,
    include_attachments: includeAttachments,
    attachments: snap.attachments.map((a) => (a as Attached).draft).filter(Boolean),
  };
}

export function sendable(fields: Partial<OutboundDraft>): boolean {
  const to = fields.to ?? [];
  return to.length > 0 && [...to, ...(fields.cc ?? [])].every(isEmailShaped);
}

export type CenterComposerProps = {
  accountId: string;
  draft: OutboundDraft;
  saver: DraftSaver;
  onClose: () => void;
  onQueued: () => void;
  onAccessLost: () => void;
};

export function CenterComposer({ accountId, draft, saver, onClose, onQueued, onAccessLost }: CenterComposerProps) {
  const { t } = useLocale();
  const form = useRef<ComposerFormHandle>(null);
  const current = useRef(draft);
  const [includeOriginal, setIncludeOriginal] = useState(draft.include_original);
  const [includeAttachments, setIncludeAttachments] = useState(draft.include_attachments);
  const flags = useRef({ includeOriginal, includeAttachments });
  flags.current = { includeOriginal, includeAttachments };
  const [status, setStatusText] = useState("");
  const statusRef = useRef("");
  const setStatus = (text: string) => {
    statusRef.current = text;
    setStatusText(text);
  };

  const failText = (e: unknown) => {
    if (e instanceof CenterError) {
      if (e.code === "INVALID_RECIPIENTS") return t("center.invalidRecipients");
      if (accessLost(e.code)) onAccessLost();
      const key = errorKey(e.code);
      return key ? t(key) : e.message;
    }
    return e instanceof Error ? e.message : String(e);
  };

  const run = async (snap: ComposerSnapshot, send: boolean): Promise<SaveOutcome | null> => {
    try {
      const fields = fieldsOf(snap, flags.current.includeOriginal, flags.current.includeAttachments);
      if (send && !sendable(fields)) {
        setStatus(t("center.invalidRecipients"));
        return null;
      }
      // An untouched new draft stays where it is: nothing stored, nothing posted, nothing said.
      if (!send && isUntouchedNew({ ...current.current, ...fields })) return { queued: false, offline: false };
      const outcome = await saver.save(current.current, fields, send);
      setStatus(outcome.queued ? t("center.queued") : outcome.offline ? t("center.savedOffline") : t("center.saved"));
      // A save can finish an earlier send whose answer was lost: that closes the composer as well.
      if (outcome.queued) onQueued();
      return outcome;
    } catch (e) {
      setStatus(failText(e));
      return null;
    }
  };

  const save = async (snap: ComposerSnapshot) => (await run(snap, false)) !== null;

  const send = async (snap: ComposerSnapshot): Promise<SendOutcome> => {
    const outcome = await run(snap, true);
    if (outcome?.queued) return { ok: true };
    return { ok: false, error: statusRef.current || undefined };
  };

  const addFiles = async (files: File[]): Promise<ComposerAttachment[]> => {
    const added: Attached[] = [];
    for (const file of files) {
      let content: string;
      try {
        content = await readFileBase64(file);
      } catch {
        throw new Error(t("composer.fileUnreadable", { name: file.name }));
      }
      const a: DraftAttachment = { filename: file.name, content_type: file.type || "application/octet-stream", byte_size: file.size, content };
      added.push({ ...attachedOf(a, Date.now() + added.length), draft: a });
    }
    return added;
  };

  // A check box change saves the draft with the new flag.
  const toggle = (which: "includeOriginal" | "includeAttachments", value: boolean) => {
    flags.current = { ...flags.current, [which]: value };
    if (which === "includeOriginal") setIncludeOriginal(value);
    else setIncludeAttachments(value);
    void form.current?.save();
  };

  // Closing saves first. A draft in conflict cannot be saved any more, but its content is kept on
  // the device, so it may still be closed.
  const close = async () => {
    const saved = form.current ? await form.current.save() : true;
    if (saved || current.current.conflict) onClose();
  };

  return (
    <Modal open wide title={t("window.writeMail")} onClose={() => void close()}>
      <div className="center-composer" data-testid="center-composer">
        <ComposerForm
          ref={form}
          accounts={[{ id: accountId, email: draft.mailbox }]}
          accountId={accountId}
          initialTo={draft.to.join(", ")}
          initialCc={draft.cc.join(", ")}
          initialSubject={draft.subject}
          initialBody={draft.text}
          initialAttachments={draft.attachments.map(attachedOf)}
          capabilities={{ bcc: false, richText: false, maxAttachmentBytes: CENTER_MAX_BYTES, maxAttachments: CENTER_MAX_ATTACHMENTS, recipientCheck: false }}
          assistantScope={{ kind: "composer", accountId: `center:${accountId}` }}
          extraControls={
            <div className="center-composer__extra">
              {draft.mode !== "new" && (
                <label>
                  <input type="checkbox" checked={includeOriginal} onChange={(e) => toggle("includeOriginal", e.target.checked)} />{" "}
                  {t("center.includeOriginal")}
                </label>
              )}
              {draft.mode === "forward" && (
                <label>
                  <input type="checkbox" checked={includeAttachments} onChange={(e) => toggle("includeAttachments", e.target.checked)} />{" "}
                  {t("center.includeAttachments")}
                </label>
              )}
              <span className="center-composer__status" role="status" data-testid="center-composer-status">
                {status}
              </span>
            </div>
          }
          onAddAttachments={addFiles}
          onSaveDraft={save}
          onSend={send}
          onClose={() => void close()}
        />
      </div>
    </Modal>
  );
}
