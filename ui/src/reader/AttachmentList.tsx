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
          title={a.filename}
          onClick={() => (a.dangerous ? setPending(a) : save(a))}
        >
          <Paperclip size={14} aria-hidden />
          <span className="vyr-attachment__name">{a.filename}</span>
          <span className="vyr-attachment__size">{formatSize(a.size)}</span>
          {a.dangerous && <AlertTriangle size={14} aria-hidden className="vyr-attachment__warn" />}
        </button>
      ))}
      <Modal open={pending !== null} title={t("reader.dangerousAttachment")} onClose={() => setPending(null)}>
        <p className="vyr-reader__dialog-text">{t("reader.dangerousFileDesc", { filename: pending?.filename ?? "" })}</p>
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
