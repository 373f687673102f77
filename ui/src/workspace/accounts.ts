// Which accounts the assistant may use, and which mailbox it works on.
import type { AccountConfig } from "./types";
import type { GmailConsentStatus } from "../ipc/hooks";

const GMAIL_DOMAINS = ["gmail.com", "googlemail.com"];
const GMAIL_HOSTS = new Set(GMAIL_DOMAINS.flatMap((d) => [`imap.${d}`, `smtp.${d}`]));

function normalHost(h: unknown): string {
  return String(h ?? "").trim().toLowerCase().replace(/\.$/, "");
}

/** A Gmail account by address or by its configured hosts. */
export function isGmailByAddress(a: AccountConfig): boolean {
  const email = String(a.email ?? "");
  const at = email.lastIndexOf("@");
  const domain = at >= 0 ? email.slice(at + 1).toLowerCase() : "";
  if (GMAIL_DOMAINS.includes(domain)) return true;
  return GMAIL_HOSTS.has(normalHost(a.imapHost)) || GMAIL_HOSTS.has(normalHost(a.smtpHost));
}

/** Enabled local accounts the assistant may use, in list order. */
export function assistantEligible(accounts: readonly AccountConfig[], consent: GmailConsentStatus | undefined): AccountConfig[] {
  const active = new Set((consent?.accounts ?? []).filter((c) => c && c.active === true).map((c) => c.accountId));
  return accounts.filter((a) => {
    if (a.disabled) return false;
    if (active.has(a.id)) return true;
    if (a.authMethod === "gmailAppPassword") return false;
    if (a.oauth && a.oauth.provider === "gmail") return false;
    return !isGmailByAddress(a);
  });
}

export type CenterAccountRef = { id: string; email: string; disabled?: boolean; blocked?: boolean };
export type AssistantMailbox = { id: string; email: string };

export function assistantMailboxes(
  eligible: readonly AccountConfig[],
  centerAccounts: readonly CenterAccountRef[],
): AssistantMailbox[] {
  return [
    ...eligible.map((a) => ({ id: a.id, email: a.email })),
    ...centerAccounts.filter((c) => !c.disabled && !c.blocked).map((c) => ({ id: `center:${c.id}`, email: c.email })),
  ];
}

/** The account id that begins a message id ("account:folder:uid"); the longest matching account wins. */
export function accountOfMessage(accounts: readonly { id: string }[], messageId: string): string | undefined {
  let best: string | undefined;
  for (const a of accounts) if (messageId.startsWith(a.id + ":") && (!best || a.id.length > best.length)) best = a.id;
  return best;
}

/** The mailbox the assistant works on: the mail-center selection, the open message's or folder's account, or the only one. */
export function currentAssistantMailbox(opts: {
  centerAccountId?: string | null;
  openMessageAccount?: string | null;
  folderAccount?: string | null;
  mailboxes: readonly AssistantMailbox[];
}): string | undefined {
  if (opts.centerAccountId) return `center:${opts.centerAccountId}`;
  const local = opts.openMessageAccount ?? opts.folderAccount;
  if (local) return local;
  return opts.mailboxes.length === 1 ? opts.mailboxes[0].id : undefined;
}
