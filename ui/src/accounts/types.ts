// The account configuration as the native side sends and accepts it (camelCase JSON).

export type TlsMode = "ssl" | "startTls";
export type SmtpRoute = "system" | "gmailDirect";
export type AuthMethod = "password" | "oAuth2" | "gmailAppPassword";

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

/** Reply of `account_check`: each side null when it passed, else its error. */
export type AccountCheckReply = {
  imap: { code: string; message: string } | null;
  smtp: { code: string; message: string } | null;
};

export type NetworkSettings = { proxyUrl: string };
