// The add-account wizard's form: start values, presets, validation, the configuration it builds
// and how a connection test's reply is read.
import type { CommandResponse } from "../ipc/client";
import { addressProblem } from "../composer/recipients";
import { isGmailAccount } from "./gmail";
import { ICLOUD_MAIL_DOMAIN, type AccountPreset } from "./presets";
import type { AccountCheckReply, AccountConfig, SmtpRoute, TlsMode } from "./types";

export type WizardForm = {
  displayName: string;
  email: string;
  password: string;
  imapHost: string;
  /** Ports are kept as typed; a text that is not a number counts as 0. */
  imapPort: string;
  imapTls: TlsMode;
  smtpHost: string;
  smtpPort: string;
  smtpTls: TlsMode;
  mode?: "gmailAppPassword";
  smtpRoute: SmtpRoute;
  useProxy: boolean;
};

export type WizardField = "email" | "password" | "imapHost" | "imapPort" | "smtpHost" | "smtpPort";
export type FieldErrors = Partial<Record<WizardField, string>>;

export const START_FORM: Readonly<WizardForm> = Object.freeze({
  displayName: "",
  email: "",
  password: "",
  imapHost: "",
  imapPort: "993",
  imapTls: "ssl",
  smtpHost: "",
  smtpPort: "465",
  smtpTls: "ssl",
  smtpRoute: "system",
  useProxy: false,
});

export function formForPreset(preset: AccountPreset | undefined): WizardForm {
  if (!preset) return { ...START_FORM };
  return {
    ...START_FORM,
    imapHost: preset.imapHost,
    imapPort: String(preset.imapPort),
    imapTls: preset.imapTls,
    smtpHost: preset.smtpHost,
    smtpPort: String(preset.smtpPort),
    smtpTls: preset.smtpTls,
    ...(preset.id === "gmailAppPassword" ? { mode: "gmailAppPassword" as const } : {}),
  };
}

/** The port a field's text stands for: its integer value, or 0 for anything that is not a number. */
export function portValue(text: string): number {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return 0;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : 0;
}

/** A run without blanks or "@", one "@", and a second such run holding a "." with a character on each side. */
export function isEmailShaped(email: string): boolean {
  return addressProblem(email) === undefined;
}

function isIcloudAddress(email: string): boolean {
  const suffix = `@${ICLOUD_MAIL_DOMAIN}`;
  if (email.length <= suffix.length || !email.toLowerCase().endsWith(suffix)) return false;
  const local = email.slice(0, email.length - suffix.length);
  return !/[\s@]/u.test(local);
}

/** The form the wizard goes on with: the iCloud preset uses its trimmed address and password. */
export function effectiveForm(form: WizardForm, presetId: string | undefined): WizardForm {
  return presetId === "icloud" ? { ...form, email: form.email.trim(), password: form.password.trim() } : form;
}

/** Field errors as dictionary keys; empty when the form may be tested. The first error of a field wins. */
export function validateForm(form: WizardForm, presetId: string | undefined): FieldErrors {
  const errors: FieldErrors = {};
  const put = (field: WizardField, key: string) => {
    if (!errors[field]) errors[field] = key;
  };
  if (!isEmailShaped(form.email)) put("email", "account.wizard.emailInvalid");
  if (!form.imapHost.trim()) put("imapHost", "account.wizard.imapHostRequired");
  if (!form.smtpHost.trim()) put("smtpHost", "account.wizard.smtpHostRequired");
  const imapPort = portValue(form.imapPort);
  if (imapPort < 1 || imapPort > 65535) put("imapPort", "account.wizard.portRange");
  const smtpPort = portValue(form.smtpPort);
  if (smtpPort < 1 || smtpPort > 65535) put("smtpPort", "account.wizard.portRange");
  if (presetId === "icloud") {
    if (!isIcloudAddress(form.email)) put("email", "account.wizard.icloudEmailRequired");
    if (!form.password) put("password", "account.wizard.icloudPasswordRequired");
  }
  if (form.mode !== "gmailAppPassword" && isGmailAccount({ email: form.email, imapHost: form.imapHost, smtpHost: form.smtpHost })) {
    put("email", "account.wizard.gmailUnavailable");
  }
  return errors;
}

export function buildAccountConfig(form: WizardForm, id: string, colorIndex: number): AccountConfig {
  return {
    id,
    displayName: form.displayName.trim() || form.email,
    email: form.email,
    imapHost: form.imapHost.trim(),
    imapPort: portValue(form.imapPort),
    imapTls: form.imapTls,
    smtpHost: form.smtpHost.trim(),
    smtpPort: portValue(form.smtpPort),
    smtpTls: form.smtpTls,
    smtpRoute: form.smtpRoute,
    useProxy: form.useProxy,
    authMethod: form.mode ?? "password",
    oauth: null,
    colorIndex,
    signature: null,
    disabled: false,
  };
}

export type CheckOutcome =
  | { kind: "ok" }
  | { kind: "fail"; code: string }
  | { kind: "warn"; error: { code: string; message: string } };

/** Reads `account_check`: an IMAP failure fails, an SMTP-only failure warns, anything else passes. */
export function readCheckReply(reply: CommandResponse<AccountCheckReply>): CheckOutcome {
  if (!reply.ok) return { kind: "fail", code: reply.error?.code || "INTERNAL" };
  const data = reply.data;
  if (data && typeof data === "object") {
    if (data.imap) return { kind: "fail", code: String(data.imap.code ?? "") };
    if (data.smtp) return { kind: "warn", error: { code: String(data.smtp.code ?? ""), message: String(data.smtp.message ?? "") } };
  }
  return { kind: "ok" };
}
