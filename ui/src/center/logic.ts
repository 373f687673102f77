// The mail-center views' pure rules: reply targets and subjects, recipient lists, synthetic
// folders, and the error text of a failure.
import type { OutboundDraft, DraftMode } from "./drafts";

export const CENTER_VIEWS = ["inbox", "sent", "drafts", "archive", "spam", "trash"] as const;
export type CenterView = (typeof CENTER_VIEWS)[number];

/** The address of "Name <a@b>" (inside the first angle brackets), else the text trimmed. */
export function bareAddress(text: string): string {
  const open = text.indexOf("<");
  if (open >= 0) {
    const close = text.indexOf(">", open + 1);
    if (close > open) return text.slice(open + 1, close).trim();
  }
  return text.trim();
}

/** Splits an address field at ",", ";" and line breaks; trimmed, empties dropped. */
export function splitAddresses(text: string): string[] {
  return text
    .split(/[,;\r\n]+/)
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
}

export interface IncomingMessage {
  id: string;
  subject?: string;
  sender?: string;
  recipients?: string[];
  cc?: string[];
  reply_to?: string[];
}

function subjectFor(mode: DraftMode, subject: string): string {
  if (/^(re|fw|fwd):/i.test(subject)) return subject;
  return `${mode === "forward" ? "Fw" : "Re"}: ${subject}`;
}

/**
 * The targets of a reply: reply_to when it names anyone, else the sender; the account's own
 * address never; reply all adds the recipients and cc not named yet (case-insensitive, the first
 * spelling kept).
 */
export function replyTargets(message: IncomingMessage, own: string, all: boolean): { to: string[]; cc: string[] } {
  const seen = new Set<string>([own.toLowerCase()]);
  const take = (list: string[], out: string[]) => {
    for (const raw of list) {
      const a = bareAddress(raw);
      const key = a.toLowerCase();
      if (!a || seen.has(key)) continue;
      seen.add(key);
      out.push(a);
    }
  };
  const to: string[] = [];
  const cc: string[] = [];
  const replyTo = (message.reply_to ?? []).filter((a) => bareAddress(a) !== "");
  take(replyTo.length > 0 ? replyTo : message.sender ? [message.sender] : [], to);
  if (all) take([...(message.recipients ?? []), ...(message.cc ?? [])], cc);
  return { to, cc };
}

/** A new reply or forward of `message` (id and mailbox given by the caller). */
export function draftFor(
  message: IncomingMessage,
  mode: Exclude<DraftMode, "new">,
  own: string,
  id: string,
  hasAttachments: boolean,
): OutboundDraft {
  const targets = mode === "forward" ? { to: [], cc: [] } : replyTargets(message, own, mode === "reply_all");
  return {
    id,
    mailbox: own,
    mode,
    parent: message.id,
    to: targets.to,
    cc: targets.cc,
    subject: subjectFor(mode, message.subject ?? ""),
    text: "",
    include_original: true,
    include_attachments: mode === "forward" && hasAttachments,
    attachments: [],
    revision: "new",
  };
}

/** The six synthetic folders of one account. */
export function centerFolders(accountId: string, counts: Record<string, number> | undefined, totals: Record<string, number>) {
  return CENTER_VIEWS.map((view) => {
    const id = `${accountId}:${view}`;
    return {
      id,
      accountId,
      name: view,
      path: view,
      role: view === "spam" ? "junk" : view,
      unreadCount: counts === undefined ? -1 : (counts[view] ?? 0),
      totalCount: totals[id] ?? -1,
    };
  });
}

const KNOWN_ERRORS = new Set([
  "MAIL_AUTH_REQUIRED",
  "MAIL_ACCESS_DENIED",
  "MAIL_NETWORK",
  "MAIL_CONFLICT",
  "MAIL_NOT_FOUND",
  "MAIL_UNAVAILABLE",
  "INVALID_ARGUMENT",
  "MAIL_PROTOCOL",
]);

/** The dictionary key of a failure's text, or none (then the failure's own message is shown). */
export function errorKey(code: string): string | undefined {
  return KNOWN_ERRORS.has(code) ? `center.errors.${code}` : undefined;
}

export function accessLost(code: string): boolean {
  return code === "MAIL_AUTH_REQUIRED" || code === "MAIL_ACCESS_DENIED";
}
