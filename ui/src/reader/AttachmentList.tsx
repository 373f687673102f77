// The attachments of a message; a dangerous one is saved only after a second confirmation.
import { useState } from "react";
import { AlertTriangle, Paperclip } from "lucide-react";
import { Button, Modal } from "../components";
import { useT } from "../i18n";
import { formatSize } from "./format";
import type { ReaderAttachment } from "./types";

export type AttachmentListProps = {
  attachments: ReaderAttachment[];
  onSaveAttachment?: (filename: string) => void;
  onSaveAttachmentPart?: (id: string) => void;
};

/** The parser's name for a part that names no file. */
const UNNAMED = "attachment";

/** The shown name: a part without a file name is named in the interface's language, by its kind. */
export function attachmentLabel(a: Pick<ReaderAttachment, "filename" | "mime">, t: (key: string) => string): string {
  if (a.filename !== UNNAMED) return a.filename;
  return a.mime.toLowerCase().startsWith("text/calendar") ? t("reader.calendarAttachment") : t("reader.unnamedAttachment");
}

export function AttachmentList({ attachments, onSaveAttachment, onSaveAttachmentPart }: AttachmentListProps) {
  const t = useT();
  const [pending, setPending] = useState<ReaderAttachment | null>(null);
  const save = (a: ReaderAttachment) => {
    if (a.id !== undefined && onSaveAttachmentPart) onSaveAttachmentPart(a.id);
    else onSaveAttachment?.(a.filename);
  };
  return (
    <footer className="vyr-reader__attachments">
      {attachments.map((a, i) => (
        <button
          key={`${a.id ?? a.filename}-${i}`}
          type="button"
          className={`vyr-attachment${a.dangerous ? " vyr-attachment--danger" : ""}`}
          title={attachmentLabel(a, t)}
          onClick={() => (a.dangerous ? setPending(a) : save(a))}
        >
          <Paperclip size={14} aria-hidden />
          <span className="vyr-attachment__name">{attachmentLabel(a, t)}</span>
          <span className="vyr-attachment__size">{formatSize(a.size)}</span>
          {a.dangerous && <AlertTriangle size={14} aria-hidden className="vyr-attachment__warn" />}
        </button>
      ))}
      <Modal open={pending !== null} title={t("reader.dangerousAttachment")} onClose={() => setPending(null)}>
        <p className="vyr-reader__dialog-text">{t("reader.dangerousFileDesc", { filename: pending ? attachmentLabel(pending, t) : "" })}</p>
        <div className="vyr-reader__dialog-actions">
          <Button onClick={() => setPending(null)}>{t("reader.cancel")}</Button>
          <Button
            variant="danger"
            onClick={() => {
              const a = pending;
              setPending(null);
              if (a) save(a);
            }}
          >
            {t("reader.downloadAnyway")}
          </Button>
        </div>
      </Modal>
    </footer>
  );
}
