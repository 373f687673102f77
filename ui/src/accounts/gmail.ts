// Whether an account is a Gmail account: by its address, its server hosts or its OAuth provider.
import type { AccountRecord } from "./types";

const GMAIL_DOMAINS = ["gmail.com", "googlemail.com"];
const GMAIL_HOSTS = GMAIL_DOMAINS.flatMap((d) => [`imap.${d}`, `smtp.${d}`]);

function normalHost(host: string | undefined): string {
  return (host ?? "").trim().toLowerCase().replace(/\.$/, "");
}

/** The domain part of the address (after the last "@"), lower-cased, is one of Gmail's domains. */
export function isGmailAddress(email: string | undefined): boolean {
  const at = (email ?? "").lastIndexOf("@");
  if (at < 0) return false;
  return GMAIL_DOMAINS.includes((email ?? "").slice(at + 1).toLowerCase());
}

export function isGmailAccount(cfg: Pick<AccountRecord, "email" | "imapHost" | "smtpHost">): boolean {
  return (
    isGmailAddress(cfg.email) || GMAIL_HOSTS.includes(normalHost(cfg.imapHost)) || GMAIL_HOSTS.includes(normalHost(cfg.smtpHost))
  );
}

export function isGmailOAuthAccount(cfg: Pick<AccountRecord, "oauth">): boolean {
  return cfg.oauth?.provider === "gmail";
}

/**
 * Re-authentication by password is offered for Gmail app-password accounts, and for accounts that
 * are neither Gmail OAuth accounts nor Gmail accounts by address or host.
 */
export function canReauthenticate(cfg: AccountRecord): boolean {
  if (cfg.authMethod === "gmailAppPassword") return true;
  return !isGmailOAuthAccount(cfg) && !isGmailAccount(cfg);
}
