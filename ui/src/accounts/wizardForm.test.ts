import { describe, expect, it } from "vitest";
import { WIZARD_PRESETS } from "./presets";
import { buildAccountConfig, effectiveForm, formForPreset, isEmailShaped, portValue, readCheckReply, validateForm, type WizardForm } from "./wizardForm";
import { canReauthenticate, isGmailAccount } from "./gmail";
import type { AccountConfig } from "./types";

const preset = (id: string) => WIZARD_PRESETS.find((p) => p.id === id)!;

function generic(over: Partial<WizardForm> = {}): WizardForm {
  return { ...formForPreset(undefined), email: "me@example.org", password: "pw", imapHost: "imap.example.org", smtpHost: "smtp.example.org", ...over };
}

describe("wizard presets", () => {
  it("lists Gmail only in its app-password form, then the five providers, with their ports", () => {
    expect(WIZARD_PRESETS.map((p) => [p.id, p.labelKey, p.oauth, p.imapPort, p.imapTls, p.smtpPort, p.smtpTls])).toEqual([
      ["gmailAppPassword", "provider.gmailAppPassword", false, 993, "ssl", 465, "ssl"],
      ["outlook", "provider.outlook", false, 993, "ssl", 587, "startTls"],
      ["icloud", "provider.icloud", false, 993, "ssl", 587, "startTls"],
      ["qq", "provider.qq", false, 993, "ssl", 465, "ssl"],
      ["163", "provider.163", false, 993, "ssl", 465, "ssl"],
      ["126", "provider.126", false, 993, "ssl", 465, "ssl"],
    ]);
  });

  it("choosing the Gmail app-password preset sets the mode; the others leave it absent", () => {
    expect(formForPreset(preset("gmailAppPassword")).mode).toBe("gmailAppPassword");
    expect(formForPreset(preset("qq")).mode).toBeUndefined();
    expect(formForPreset(undefined)).toMatchObject({ imapPort: "993", imapTls: "ssl", smtpPort: "465", smtpTls: "ssl", imapHost: "", smtpRoute: "system", useProxy: false });
  });
});

describe("validation", () => {
  it.each([
    ["a well-formed generic form", undefined, generic(), {}],
    ["an address without a dot in its domain", undefined, generic({ email: "me@localhost" }), { email: "account.wizard.emailInvalid" }],
    ["a dot at the domain's end", undefined, generic({ email: "me@example." }), { email: "account.wizard.emailInvalid" }],
    ["a dot at the domain's start", undefined, generic({ email: "me@.org" }), { email: "account.wizard.emailInvalid" }],
    ["two @", undefined, generic({ email: "a@b@example.org" }), { email: "account.wizard.emailInvalid" }],
    ["a blank inside", undefined, generic({ email: "m e@example.org" }), { email: "account.wizard.emailInvalid" }],
    ["blank hosts", undefined, generic({ imapHost: "  ", smtpHost: "" }), { imapHost: "account.wizard.imapHostRequired", smtpHost: "account.wizard.smtpHostRequired" }],
    ["an IMAP port typed as abc", undefined, generic({ imapPort: "abc" }), { imapPort: "account.wizard.portRange" }],
    ["ports 0 and 65536", undefined, generic({ imapPort: "0", smtpPort: "65536" }), { imapPort: "account.wizard.portRange", smtpPort: "account.wizard.portRange" }],
    ["port 65535", undefined, generic({ smtpPort: "65535" }), {}],
    ["a Gmail address in the generic form", undefined, generic({ email: "Me@GMail.com" }), { email: "account.wizard.gmailUnavailable" }],
    ["a Gmail host in the generic form", undefined, generic({ imapHost: "IMAP.gmail.com." }), { email: "account.wizard.gmailUnavailable" }],
    ["a Gmail address under the app-password preset", "gmailAppPassword", { ...formForPreset(preset("gmailAppPassword")), email: "me@gmail.com", password: "x" }, {}],
    ["iCloud outside the iCloud domain", "icloud", { ...formForPreset(preset("icloud")), email: "me@example.org", password: "x" }, { email: "account.wizard.icloudEmailRequired" }],
    ["iCloud in capitals", "icloud", { ...formForPreset(preset("icloud")), email: "Me@ICLOUD.COM", password: "x" }, {}],
    ["iCloud with a blank password", "icloud", { ...formForPreset(preset("icloud")), email: "me@icloud.com", password: "" }, { password: "account.wizard.icloudPasswordRequired" }],
  ])("%s", (_name, presetId, form, expected) => {
    expect(validateForm(form, presetId)).toEqual(expected);
  });

  it("iCloud goes on with the trimmed address and password; other presets keep what was typed", () => {
    const typed = { ...formForPreset(preset("icloud")), email: "  me@icloud.com ", password: " secret  " };
    const f = effectiveForm(typed, "icloud");
    expect([f.email, f.password]).toEqual(["me@icloud.com", "secret"]);
    expect(validateForm(f, "icloud")).toEqual({});
    expect(effectiveForm(generic({ password: " pw " }), undefined).password).toBe(" pw ");
    // A password of blanks is empty once trimmed.
    expect(validateForm(effectiveForm({ ...typed, password: "   " }, "icloud"), "icloud")).toEqual({
      password: "account.wizard.icloudPasswordRequired",
    });
  });

  it.each([
    ["12", 12],
    [" 993 ", 993],
    ["abc", 0],
    ["", 0],
    ["9.5", 0],
    ["-1", 0],
    ["1e3", 0],
  ])("port text %j counts as %d", (text, n) => expect(portValue(text)).toBe(n));

  it("email shape needs a character on both sides of a dot in the domain", () => {
    expect(isEmailShaped("a@b.c")).toBe(true);
    expect(isEmailShaped("a@b..c")).toBe(true);
    expect(isEmailShaped("@b.c")).toBe(false);
    expect(isEmailShaped("a@.")).toBe(false);
  });
});

describe("the configuration sent", () => {
  it("falls back to the address for the name and takes the mode as the sign-in method", () => {
    const cfg = buildAccountConfig({ ...formForPreset(preset("gmailAppPassword")), email: "me@gmail.com", smtpPort: "587", smtpTls: "startTls" }, "acc-1", 3);
    expect(cfg).toEqual({
      id: "acc-1",
      displayName: "me@gmail.com",
      email: "me@gmail.com",
      imapHost: "imap.gmail.com",
      imapPort: 993,
      imapTls: "ssl",
      smtpHost: "smtp.gmail.com",
      smtpPort: 587,
      smtpTls: "startTls",
      smtpRoute: "system",
      useProxy: false,
      authMethod: "gmailAppPassword",
      oauth: null,
      colorIndex: 3,
      signature: null,
      disabled: false,
    });
    expect(buildAccountConfig(generic({ displayName: "Me" }), "x", 0)).toMatchObject({ displayName: "Me", authMethod: "password" });
  });
});

describe("reading the connection test", () => {
  const err = (code: string) => ({ code, message: "m" });
  it.each([
    ["an IMAP failure", { ok: true as const, data: { imap: err("AUTH_FAILED"), smtp: null } }, { kind: "fail", code: "AUTH_FAILED" }],
    ["IMAP and SMTP failures", { ok: true as const, data: { imap: err("TIMEOUT"), smtp: err("NETWORK") } }, { kind: "fail", code: "TIMEOUT" }],
    ["an SMTP-only failure", { ok: true as const, data: { imap: null, smtp: err("AUTH_FAILED") } }, { kind: "warn", error: err("AUTH_FAILED") }],
    ["both passed", { ok: true as const, data: { imap: null, smtp: null } }, { kind: "ok" }],
    ["a failed reply", { ok: false as const, error: err("INVALID_ARGUMENT") }, { kind: "fail", code: "INVALID_ARGUMENT" }],
    ["a failed reply without a code", { ok: false as const, error: err("") }, { kind: "fail", code: "INTERNAL" }],
  ])("%s", (_n, reply, outcome) => expect(readCheckReply(reply as never)).toEqual(outcome));
});

describe("Gmail test and re-authentication offer", () => {
  const base: AccountConfig = {
    id: "a", displayName: "", email: "me@example.org", imapHost: "imap.example.org", imapPort: 993, imapTls: "ssl",
    smtpHost: "smtp.example.org", smtpPort: 465, smtpTls: "ssl", authMethod: "password", colorIndex: 0, disabled: false,
  };
  it.each([
    ["a plain account", base, true],
    ["a Gmail app-password account", { ...base, email: "me@gmail.com", authMethod: "gmailAppPassword" as const }, true],
    ["a Gmail address with a password", { ...base, email: "me@googlemail.com" }, false],
    ["a Gmail host with a password", { ...base, smtpHost: " smtp.gmail.com. " }, false],
    ["a Gmail OAuth account", { ...base, authMethod: "oAuth2" as const, oauth: { provider: "gmail" as const, clientId: "c", scopes: [] } }, false],
    ["a Microsoft OAuth account", { ...base, authMethod: "oAuth2" as const, oauth: { provider: "microsoft" as const, clientId: "c", scopes: [] } }, true],
  ])("%s: offered %s", (_n, cfg, offered) => expect(canReauthenticate(cfg)).toBe(offered));

  it("a look-alike domain is not Gmail", () => {
    expect(isGmailAccount({ email: "me@notgmail.com", imapHost: "imap.gmail.com.evil.org", smtpHost: "" })).toBe(false);
  });
});
