// The reader pane's content for the open local message.
import { useT } from "../i18n";
import { Avatar, Button } from "../components";
import type { MessageBody, MessageEnvelope, PhishScore } from "./types";

export type ReaderSlotProps = {
  message: MessageEnvelope;
  body: MessageBody | null;
  phish: PhishScore | null;
  onAllowRemote: () => void;
  onReply: () => void;
  onReplyAll: () => void;
  onForward: () => void;
  onDelete: () => void;
  onStar: () => void;
};

/** A plain reader used until the full reader component is mounted here. */
export function ReaderSlot(p: ReaderSlotProps) {
  const t = useT();
  const m = p.message;
  const sender = m.fromName || m.fromAddr;
  return (
    <article className="reader-basic" data-slot="reader">
      <h1 className="reader-basic__subject">{m.subject || t("reader.noSubject")}</h1>
      <div className="reader-basic__from">
        <Avatar name={sender} />
        <div>
          <div>
            {m.fromName} &lt;{m.fromAddr}&gt;
          </div>
          <div className="reader-basic__meta">{m.to ? `${t("reader.to", { who: m.to })} · ` : ""}{m.date ?? ""}</div>
        </div>
      </div>
      <div className="reader-basic__actions">
        <Button size="sm" onClick={p.onReply}>{t("actions.reply")}</Button>
        <Button size="sm" onClick={p.onReplyAll}>{t("actions.replyAll")}</Button>
        <Button size="sm" onClick={p.onForward}>{t("actions.forward")}</Button>
        <Button size="sm" onClick={p.onStar}>{t("actions.star")}</Button>
        <Button size="sm" variant="danger" onClick={p.onDelete}>{t("common.delete")}</Button>
      </div>
      {p.body?.remoteImagesBlocked && (
        <div className="reader-basic__notice">
          {t("reader.remoteBlocked")} <Button size="sm" onClick={p.onAllowRemote}>{t("reader.show")}</Button>
        </div>
      )}
      <pre className="reader-basic__body">{p.body ? p.body.text || t("reader.noBody") : t("reader.noBody")}</pre>
    </article>
  );
}
