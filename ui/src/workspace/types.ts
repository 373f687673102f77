// The records the workspace receives from the native side, as the page reads them.

// One lenient account record for the whole page, defined with the account screens.
import type { AccountRecord } from "../accounts/types";
export type AccountConfig = AccountRecord;
export type OAuthMeta = NonNullable<AccountRecord["oauth"]>;

export type SpecialUse = "inbox" | "sent" | "drafts" | "trash" | "junk" | "archive";

export type FolderRecord = {
  id: string;
  accountId: string;
  name: string;
  path?: string;
  specialUse: string | null;
  uidValidity?: number;
  lastSeenUid?: number;
  unreadCount: number;
  totalCount: number;
  subscribed?: boolean;
};

export type MessageFlags = { seen: boolean; flagged: boolean; deleted: boolean; draft: boolean };

export type MessageEnvelope = {
  id: string;
  accountId: string;
  folderId: string;
  uid: number;
  messageId: string | null;
  subject: string;
  fromName: string;
  fromAddr: string;
  to: string;
  date: string | null;
  flags: MessageFlags;
  size: number;
  hasAttachments: boolean;
  preview: string;
  oversized: boolean;
};

export type AttachmentInfo = {
  id: string;
  messageId: string;
  filename: string;
  mime: string;
  size: number;
  cid: string | null;
  path: string | null;
  dangerous: boolean;
};

export type MessageBody = {
  text: string;
  html: string | null;
  truncated: boolean;
  attachments: AttachmentInfo[];
  remoteImagesBlocked: boolean;
};

export type UnreadPage = { targetId: string | null; offset: number; messages: MessageEnvelope[] };

export type PhishScore = { level: string; score: number; hits: Array<{ id: string; reason: string }> };

export type SearchHit = { envelope: MessageEnvelope; folderName: string; sources: string[] };

export type SearchReply = {
  hits: SearchHit[];
  query: string;
  requestedSemantic: boolean;
  semanticUsed: boolean;
  notice?: string | null;
};

export type SyncState = "idle" | "syncing" | "offline" | "error";

export type ListFilter = "all" | "unread";

export type Density = "compact" | "comfortable" | "relaxed";

export type AboutRecord = { name?: string; version?: string; commit?: string; copyright?: string; website?: string };
