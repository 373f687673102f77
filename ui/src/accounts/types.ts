// The account configuration as the native side sends and accepts it (camelCase JSON).

export type TlsMode = "ssl" | "startTls";
export type SmtpRoute = "system" | "gmailDirect";
export type AuthMethod = "password" | "oAuth2" | "gmailAppPassword";

/** The mark of a mail-center mailbox in the account lists (local OAuth accounts carry "oAuth2"). */
export const CENTER_AUTH_MARK = "oauth2";

export type OAuthMeta = { provider: "gmail" | "microsoft"; clientId: string; scopes: string[] };

export type AccountConfig = {
  id: string;
  displayName: string;
  email: string;
  imapHost: string;
  imapPort: number;
  imapTls: TlsMode;
  smtpHost: string;
  smtpPort: number;
  smtpTls: TlsMode;
  smtpRoute?: SmtpRoute;
  useProxy?: boolean;
  authMethod: AuthMethod;
  oauth?: OAuthMeta | null;
  colorIndex: number;
  signature?: string | null;
  disabled: boolean;
};

/**
 * An account as the page's lists hold it: the stored configuration, read leniently. Everything but
 * the id and address may be missing, and members this page does not know are kept as they are.
 */
export type AccountRecord = {
  id: string;
  displayName?: string | null;
  email: string;
  imapHost?: string;
  imapPort?: number;
  imapTls?: string;
  smtpHost?: string;
  smtpPort?: number;
  smtpTls?: string;
  smtpRoute?: string;
  useProxy?: boolean;
  authMethod?: string;
  oauth?: { provider: string; clientId?: string; scopes?: string[] } | null;
  colorIndex?: number;
  signature?: string | null;
  disabled?: boolean;
  [k: string]: unknown;
};

/** Reply of `account_check`: each side null when it passed, else its error. */
export type AccountCheckReply = {
  imap: { code: string; message: string } | null;
  smtp: { code: string; message: string } | null;
};

export type NetworkSettings = { proxyUrl: string };
