// Provider presets of the add-account wizard: each provider's published IMAP and SMTP servers.
import type { TlsMode } from "./types";

export type AccountPreset = {
  id: string;
  labelKey: string;
  oauth: boolean;
  imapHost: string;
  imapPort: number;
  imapTls: TlsMode;
  smtpHost: string;
  smtpPort: number;
  smtpTls: TlsMode;
  /** The provider calls its password an authorisation code. */
  authCode: boolean;
  authGuideKey?: string;
};

export const GMAIL_APP_PASSWORD_PAGE = "https://myaccount.google.com/apppasswords";
export const APPLE_ACCOUNT_PAGE = "https://account.apple.com/account/manage";
export const ICLOUD_MAIL_DOMAIN = "icloud.com";

export const ACCOUNT_PRESETS: readonly AccountPreset[] = [
  {
    id: "gmail",
    labelKey: "provider.gmail",
    oauth: true,
    imapHost: "imap.gmail.com",
    imapPort: 993,
    imapTls: "ssl",
    smtpHost: "smtp.gmail.com",
    smtpPort: 465,
    smtpTls: "ssl",
    authCode: false,
  },
  {
    id: "outlook",
    labelKey: "provider.outlook",
    oauth: false,
    imapHost: "outlook.office365.com",
    imapPort: 993,
    imapTls: "ssl",
    smtpHost: "smtp.office365.com",
    smtpPort: 587,
    smtpTls: "startTls",
    authCode: false,
  },
  {
    id: "icloud",
    labelKey: "provider.icloud",
    oauth: false,
    imapHost: "imap.mail.me.com",
    imapPort: 993,
    imapTls: "ssl",
    smtpHost: "smtp.mail.me.com",
    smtpPort: 587,
    smtpTls: "startTls",
    authCode: false,
  },
  {
    id: "qq",
    labelKey: "provider.qq",
    oauth: false,
    imapHost: "imap.qq.com",
    imapPort: 993,
    imapTls: "ssl",
    smtpHost: "smtp.qq.com",
    smtpPort: 465,
    smtpTls: "ssl",
    authCode: true,
    authGuideKey: "account.authGuide.qq",
  },
  {
    id: "163",
    labelKey: "provider.163",
    oauth: false,
    imapHost: "imap.163.com",
    imapPort: 993,
    imapTls: "ssl",
    smtpHost: "smtp.163.com",
    smtpPort: 465,
    smtpTls: "ssl",
    authCode: true,
    authGuideKey: "account.authGuide.163",
  },
  {
    id: "126",
    labelKey: "provider.126",
    oauth: false,
    imapHost: "imap.126.com",
    imapPort: 993,
    imapTls: "ssl",
    smtpHost: "smtp.126.com",
    smtpPort: 465,
    smtpTls: "ssl",
    authCode: true,
    authGuideKey: "account.authGuide.126",
  },
];

/** The presets the wizard lists: Gmail only in its app-password form, with OAuth off. */
export const WIZARD_PRESETS: readonly AccountPreset[] = ACCOUNT_PRESETS.map((p) =>
  p.id === "gmail" ? { ...p, id: "gmailAppPassword", labelKey: "provider.gmailAppPassword", oauth: false } : p,
);

/** Dictionary key of the password field's label for a preset (none: the generic form). */
export function passwordLabelKey(preset: AccountPreset | undefined): string {
  if (!preset) return "account.wizard.password";
  if (preset.id === "gmailAppPassword") return "account.wizard.gmailAppPassword";
  if (preset.id === "icloud") return "account.wizard.icloudAppPassword";
  return preset.authCode ? "account.wizard.authCode" : "account.wizard.password";
}
