// Inputs of the reader: the message header, its loaded body and the caller's handlers.
import type { SlotName } from "../assistant/settingsModel";

export type ReaderMessage = {
  subject: string;
  fromName: string;
  fromAddr: string;
  /** The recipients as one text. */
  to: string;
  /** A date-time text. */
  date: string;
  /** Bytes, when known. */
  size?: number;
};

export type ReaderAttachment = {
  id?: string;
  filename: string;
  size: number;
  dangerous: boolean;
  mime: string;
};

export type ReaderBody = {
  text?: string | null;
  html?: string | null;
  truncated: boolean;
  remoteImagesBlocked: boolean;
  attachments: ReaderAttachment[];
};

export type PhishHit = { id: string; reason: string };
export type PhishScore = { level: string; score: number; hits: PhishHit[] };

/** Where assistant operations run: a stored message, a composer, or an outgoing item of the caller. */
export type AssistantScope = { kind: string; [field: string]: unknown };

/** What the reader asks the owner to open in the composer (unsubscribing by mail). */
export type ReaderComposeSeed = { to: string; subject: string; body: string; originMessageId?: string };

export type ReaderProps = {
  message: ReaderMessage;
  body: ReaderBody;
  /** A local message id, or "center:<accountId>:<service id>" for mail-center messages. */
  messageId?: string;
  /**
   * Whether the assistant's thread summary and translation are offered: the assistant runs in this
   * build and may read the message's mailbox (default allowed).
   */
  aiAllowed?: boolean;
  /** The assistant scope of an outgoing item, used when there is no messageId. */
  outgoingScope?: AssistantScope;
  phish?: PhishScore | null;
  /** Show the no-body placeholder when the body has neither text nor html (default true). */
  emptyBodyPlaceholder?: boolean;
  onAllowRemote?: () => void;
  onSaveAttachment?: (filename: string) => void;
  onSaveAttachmentPart?: (id: string) => void;
  onReply?: () => void;
  onReplyAll?: () => void;
  onForward?: () => void;
  onDelete?: () => void;
  onStar?: () => void;
  onCompose?: (seed: ReaderComposeSeed) => void;
  /** Opens the assistant settings, on a model slot's tab when one is named. */
  onOpenAiSettings?: (tab?: SlotName) => void;
  onOpenLink?: (url: string) => void;
  /** Opens what is known about the sender (the contact profile). */
  onOpenSender?: () => void;
};
