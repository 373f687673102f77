// Inputs of the composer form and the state the main window keeps for its local composer.
import type { ReactNode, Ref } from "react";
import type { AssistantScope } from "../reader/types";

export type ComposerAccount = { id: string; email: string };

export type ComposerAttachment = { id: string; filename: string; mime: string; size: number; [field: string]: unknown };

export type ComposerCapabilities = {
  bcc?: boolean;
  richText?: boolean;
  maxAttachmentBytes?: number;
  maxAttachments?: number;
  /**
   * Whether sending first checks every recipient's address and names a malformed one (default
   * true); an owner that words its own refusal of malformed recipients turns it off.
   */
  recipientCheck?: boolean;
};

export type ComposerSnapshot = {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  html: boolean;
  attachments: ComposerAttachment[];
};

export type SendOutcome = { ok: boolean; error?: string; uncertain?: boolean };

/** What the owner can ask of a mounted form. */
export type ComposerFormHandle = {
  /** Saves the draft; true when it is safely stored. */
  save: () => Promise<boolean>;
};

export type ComposerFormProps = {
  accounts: ComposerAccount[];
  accountId: string;
  initialTo?: string;
  initialCc?: string;
  initialBcc?: string;
  initialAttachments?: ComposerAttachment[];
  initialSubject?: string;
  initialBody?: string;
  initialHtml?: boolean;
  capabilities?: ComposerCapabilities;
  /** Attachments present outside the form; they count for the attachment reminder. */
  attachmentCount?: number;
  /** Without it the assistant bar is hidden. */
  assistantScope?: AssistantScope;
  /** Renders the assistant bar for the scope, given the body and a way to replace it. */
  renderAssistantBar?: (ctx: { scope: AssistantScope; body: string; html: boolean; setBody: (body: string) => void }) => ReactNode;
  extraControls?: ReactNode;
  onAccountChange?: (id: string) => void;
  onAddAttachments?: (files: File[]) => Promise<ComposerAttachment[]>;
  onRemoveAttachment?: (id: string) => void;
  onSaveDraft: (snapshot: ComposerSnapshot) => Promise<boolean> | boolean;
  onSend: (snapshot: ComposerSnapshot) => Promise<SendOutcome | void> | SendOutcome | void;
  onClose?: () => void;
  ref?: Ref<ComposerFormHandle>;
};

/** The main window's local composer state; a new form is made for every draft id. */
export type ComposeState = {
  accountId: string;
  draftId: string;
  inReplyTo?: string;
  originMessageId?: string;
  to: string;
  cc: string;
  bcc: string;
  attachments: ComposerAttachment[];
  html: boolean;
  subject: string;
  body: string;
};

/** What an entry point asks the local composer to open with. */
export type ComposeSeed = {
  accountId?: string;
  to?: string;
  cc?: string;
  subject?: string;
  body?: string;
  inReplyTo?: string;
  originMessageId?: string;
};

/** A stored local draft as `draft_list` returns it. */
export type LocalDraft = {
  id: string;
  accountId: string;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  html: boolean;
  attachments: ComposerAttachment[];
  inReplyTo?: string | null;
  originMessageId?: string | null;
  updatedAt?: string;
};
