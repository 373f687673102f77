// Recipient fields as typed: their entries, the address each names, and what keeps an address from
// being one. The same address check serves the account wizard (an account's own address).
import type { CommandError } from "../ipc/client";
import { displayLine, echoVisible } from "../i18n/translate";
import type { TranslateValues } from "../i18n/types";
import { bareAddress } from "../center/logic";

export type AddressProblem = "noAt" | "manyAt" | "noLocal" | "noDomain" | "blank" | "domainDot" | "brackets";
export type RecipientField = "to" | "cc" | "bcc";
/**
 * A malformed recipient: its field and the entry as the refusal names it (control characters as
 * escapes, a long entry cut as the native side cuts it), with what is wrong when the page found it.
 */
export type BadRecipient = { field: RecipientField; entry: string; problem?: AddressProblem };

/**
 * What keeps a bare address from the shape of an e-mail address: one "@" with something before it,
 * no blanks, and a domain holding a "." with a character on each side. Undefined when it has it.
 */
export function addressProblem(address: string): AddressProblem | undefined {
  const at = address.indexOf("@");
  if (at < 0) return "noAt";
  if (at !== address.lastIndexOf("@")) return "manyAt";
  if (at === 0) return "noLocal";
  if (/\s/u.test(address)) return "blank";
  const domain = address.slice(at + 1);
  if (domain === "") return "noDomain";
  for (let i = 1; i < domain.length - 1; i++) if (domain[i] === ".") return undefined;
  return "domainDot";
}

/**
 * The entries of a recipient field: split at ",", ";" and their full-width forms outside double
 * quotes (a quoted display name may hold them), trimmed, empties dropped. The native sender splits
 * the same way.
 */
export function recipientEntries(text: string): string[] {
  const out: string[] = [];
  let cur = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted && c === "\\" && i + 1 < text.length) {
      cur += c + text[++i];
      continue;
    }
    if (c === '"') quoted = !quoted;
    if (!quoted && (c === "," || c === ";" || c === "，" || c === "；")) {
      out.push(cur);
      cur = "";
    } else cur += c;
  }
  out.push(cur);
  return out.map((e) => e.trim()).filter((e) => e !== "");
}

/** What is wrong with one entry ("Name <address>" or a bare address), or undefined. */
export function entryProblem(entry: string): AddressProblem | undefined {
  if (/[<>]/.test(entry) && !/<[^<>]*>/.test(entry)) return "brackets";
  return addressProblem(bareAddress(entry));
}

/**
 * The first entry of To, then Cc, then Bcc whose address is malformed, or undefined. It is named as
 * the native send names one, so the user reads the same text whichever side refuses it.
 */
export function firstBadRecipient(fields: Record<RecipientField, string>): BadRecipient | undefined {
  for (const field of ["to", "cc", "bcc"] as const) {
    for (const entry of recipientEntries(fields[field])) {
      const problem = entryProblem(entry);
      if (problem) return { field, entry: echoVisible(entry), problem };
    }
  }
  return undefined;
}

const NATIVE_FIELDS: Record<string, RecipientField> = { 收件人: "to", 抄送: "cc", 密送: "bcc" };

/**
 * The recipient the native send refused as malformed: its refusal names the field and the entry
 * ("收件人地址格式不正确：lisi@@example.com"; control characters as escapes, a long entry cut to its
 * head and length). No problem is named: the page's own check found none before sending, and the
 * sender reads addresses more strictly.
 */
export function refusedRecipient(error: Pick<CommandError, "code" | "message"> | undefined): BadRecipient | undefined {
  if (error?.code !== "INVALID_ARGUMENT") return undefined;
  const m = /^(收件人|抄送|密送)地址格式不正确：([\s\S]+)$/u.exec(String(error.message ?? ""));
  if (!m) return undefined;
  return { field: NATIVE_FIELDS[m[1]], entry: m[2] };
}

/** The sentence naming a malformed recipient: its field, the entry as named, and what is wrong. */
export function badRecipientText(t: (key: string, values?: TranslateValues) => string, bad: BadRecipient): string {
  return t("composer.recipientInvalid", {
    field: t(`composer.${bad.field}`),
    addr: displayLine(bad.entry),
    why: t(`composer.recipientWhy.${bad.problem ?? "unreadable"}`),
  });
}
