// Text rules of the composer: the attachment reminder, rich-text conversion, link checks and sizes.
import { clockFormat, documentLocale, type Locale } from "../i18n";
import { quoteStart } from "./seeds";

const NO_REMINDER = [
  "无需附件",
  "不需要附件",
  "不用附件",
  "没有附件",
  "无附件",
  "附件稍后",
  "附件后发",
  "附件另发",
  "附件稍后发",
  "附件稍后补",
  "附件随后发",
  "no attachment",
  "no attachments",
  "without attachment",
  "without attachments",
  "attachment to follow",
  "attachments to follow",
  "attachment will follow",
  "attachments will follow",
  "attachment to be sent",
  "attachments to be sent",
  "not attached",
  "yet to attach",
];

const KEYWORDS = ["please find attached", "find attached", "enclosed", "attached", "attach", "p.pdf", "见附件", "附件", "报告", "文件"];
const cpLength = (s: string) => Array.from(s).length;
// Longest first; the sort is stable, so equal lengths keep the order above.
const KEYWORDS_BY_LENGTH = [...KEYWORDS].sort((a, b) => cpLength(b) - cpLength(a));

/** What the user wrote in a plain body: the text above the original that a reply or forward quotes. */
export function ownText(plainBody: string): string {
  const q = quoteStart(plainBody);
  return q === undefined ? plainBody : plainBody.slice(0, q);
}

/**
 * The keyword that should remind the user of a missing attachment, or undefined. Only the user's own
 * text counts: the quoted original's "attached" speaks of the original's attachments.
 */
export function attachmentReminder(plainBody: string, attachmentCount: number): string | undefined {
  const own = ownText(plainBody);
  if (attachmentCount > 0 || own.trim() === "") return undefined;
  const body = own.toLowerCase();
  if (NO_REMINDER.some((p) => body.includes(p))) return undefined;
  return KEYWORDS_BY_LENGTH.find((k) => body.includes(k));
}

export function escapeText(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/** Plain text as rich-text html: escaped, every line break a br. */
export function plainToRich(text: string): string {
  return escapeText(text).replace(/\r\n|\n/g, "<br>");
}

/** Rich-text html as plain text: br and the ends of div, p and li become line breaks. */
export function richToPlain(html: string): string {
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  const root = tpl.content;
  const doc = root.ownerDocument;
  root.querySelectorAll("br").forEach((br) => br.replaceWith(doc.createTextNode("\n")));
  root.querySelectorAll("div,p,li").forEach((e) => e.after(doc.createTextNode("\n")));
  return root.textContent ?? "";
}

/** A link may be inserted only for http, https or mailto, and never with blanks or control characters. */
export function validLinkUrl(url: string): boolean {
  if (!/^(https?:\/\/|mailto:)/i.test(url)) return false;
  for (let i = 0; i < url.length; i++) if (url.charCodeAt(i) <= 32) return false;
  return true;
}

/** The size in the attachment list: kilobytes rounded up. */
export function attachmentKb(bytes: number): string {
  return `${Math.ceil(bytes / 1024)} KB`;
}

/** A byte limit in megabytes for the limit message ("50", "25.5"). */
export function limitMb(bytes: number): string {
  return String(Number((bytes / (1024 * 1024)).toFixed(1)));
}

export const LARGE_ATTACHMENT = 25 * 1024 * 1024;
export const DEFAULT_MAX_ATTACHMENT_BYTES = 50 * 1024 * 1024;
export const DEFAULT_MAX_ATTACHMENTS = 200;

/** Local hours and minutes by the interface language's clock. */
export function clockText(d: Date = new Date(), locale: Locale = documentLocale()): string {
  return clockFormat(locale).format(d);
}
