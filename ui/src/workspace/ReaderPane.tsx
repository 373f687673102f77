// The reader pane for the open local message: the reader with the main window's handlers.
import { Reader, type ReaderBody, type ReaderComposeSeed } from "../reader";
import type { MessageBody, MessageEnvelope, PhishScore } from "./types";
import type { SlotName } from "../assistant/settingsModel";

export type ReaderPaneProps = {
  message: MessageEnvelope;
  body: MessageBody | null;
  phish: PhishScore | null;
  /** Whether the assistant runs in this build and may read the message's mailbox. */
  aiAllowed: boolean;
  onAllowRemote: () => void;
  onSaveAttachment: (filename: string) => void;
  onReply: () => void;
  onReplyAll: () => void;
  onForward: () => void;
  onDelete: () => void;
  onStar: () => void;
  onCompose: (seed: ReaderComposeSeed) => void;
  onOpenAiSettings: (tab?: SlotName) => void;
  onOpenLink: (url: string) => void;
  onOpenSender?: () => void;
};

/** What the reader shows when the body could not be loaded: the header and the placeholder body. */
const NO_BODY: ReaderBody = { text: null, html: null, truncated: false, remoteImagesBlocked: false, attachments: [] };

export function ReaderPane(p: ReaderPaneProps) {
  const m = p.message;
  const body: ReaderBody = p.body
    ? {
        text: p.body.text,
        html: p.body.html,
        truncated: !!p.body.truncated,
        remoteImagesBlocked: !!p.body.remoteImagesBlocked,
        attachments: (p.body.attachments ?? []).map((a) => ({ filename: a.filename, size: a.size, dangerous: a.dangerous, mime: a.mime })),
      }
    : NO_BODY;
  return (
    <Reader
      message={{ subject: m.subject, fromName: m.fromName, fromAddr: m.fromAddr, to: m.to, date: m.date ?? "", size: m.size }}
      body={body}
      messageId={m.id}
      aiAllowed={p.aiAllowed}
      phish={p.phish}
      onAllowRemote={body.remoteImagesBlocked ? p.onAllowRemote : undefined}
      onSaveAttachment={p.onSaveAttachment}
      onReply={p.onReply}
      onReplyAll={p.onReplyAll}
      onForward={p.onForward}
      onDelete={p.onDelete}
      onStar={p.onStar}
      onCompose={p.onCompose}
      onOpenAiSettings={p.onOpenAiSettings}
      onOpenLink={p.onOpenLink}
      onOpenSender={p.onOpenSender}
    />
  );
}
