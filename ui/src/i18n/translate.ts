// Text lookup, the initial locale and the translation of command errors.
import { enUS } from "./en-US";
import { zhCN } from "./zh-CN";
import type { Dictionary, Locale, TranslateValues } from "./types";
import { readStored, STORAGE_KEYS } from "../ipc/storage";
import type { CommandError } from "../ipc/client";

export const DICTIONARIES: Readonly<Record<Locale, Dictionary>> = { "zh-CN": zhCN, "en-US": enUS };
export const LOCALES: readonly Locale[] = ["zh-CN", "en-US"];

/** The text at a dotted key, or undefined when the walk misses or stops on a group. */
function walk(dict: unknown, key: string): string | undefined {
  let node: unknown = dict;
  for (const part of key.split(".")) {
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, part)) return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  return typeof node === "string" ? node : undefined;
}

const COUNTED = /\{(\w+)\|([^{}|]*)\|([^{}|]*)\}/g;

/**
 * Replaces every "{name}" by its value. Split/join keeps "$" sequences in values literal. A counted
 * word "{name|one|other}" (English nouns after a count) reads "one" when the value is 1, else "other".
 */
export function fillPlaceholders(text: string, values?: TranslateValues): string {
  if (!values) return text;
  let out = text.replace(COUNTED, (whole, name: string, one: string, other: string) =>
    Object.hasOwn(values, name) ? (Number(values[name]) === 1 ? one : other) : whole,
  );
  for (const [name, value] of Object.entries(values)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

/** The text for a key in a locale, falling back to Chinese and then to the key itself. */
export function translate(locale: Locale, key: string, values?: TranslateValues): string {
  const text = walk(DICTIONARIES[locale] ?? zhCN, key) ?? walk(zhCN, key) ?? key;
  return fillPlaceholders(text, values);
}

type NavigatorLike = { languages?: readonly string[]; language?: string };

function currentNavigator(): NavigatorLike | null {
  return typeof navigator === "undefined" ? null : navigator;
}

/** The locale derived from the browser's preferred languages; null stands for a page without navigator. */
export function systemLocale(nav: NavigatorLike | null = currentNavigator()): Locale {
  if (!nav) return "zh-CN";
  const prefs = nav.languages && nav.languages.length > 0 ? nav.languages : nav.language ? [nav.language] : [];
  for (const lang of prefs) {
    const l = String(lang).toLowerCase();
    if (l.startsWith("zh")) return "zh-CN";
    if (l.startsWith("en")) return "en-US";
  }
  return "en-US";
}

/** The stored choice when it is one of the two locales, else the system's. */
export function initialLocale(nav: NavigatorLike | null = currentNavigator()): Locale {
  const stored = readStored(STORAGE_KEYS.locale);
  if (stored === "zh-CN" || stored === "en-US") return stored;
  return systemLocale(nav);
}

const HAN = /[\p{Script=Han}\u3000-\u303f\uff01-\uff60]/u;

/** The separator between a subject and its text in a sentence of the locale ("a@b.c：…" / "a@b.c: …"). */
export function textSeparator(locale: Locale): string {
  return locale === "en-US" ? ": " : "：";
}

/**
 * The values a code's text names, taken from the native message: an unreachable model provider's
 * host, which the message writes last in full-width brackets.
 */
export function errorValues(error: Pick<CommandError, "code" | "message"> | undefined): TranslateValues | undefined {
  if (String(error?.code ?? "") !== "AI_PROVIDER_UNREACHABLE") return undefined;
  const host = /（([^）]+)）\s*$/u.exec(String(error?.message ?? ""))?.[1];
  return { host: host ?? "" };
}

// Control characters and bidirectional formatting characters, which could break or reorder a line.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\s]+/gu;
const DISPLAY_LINE_MAX = 300;

/** Outside text (a server's words) shown in one line: hidden characters become one blank, cut with "…". */
export function displayLine(text: string): string {
  const chars = Array.from(text.replace(HIDDEN, " ").trim());
  return chars.length > DISPLAY_LINE_MAX ? `${chars.slice(0, DISPLAY_LINE_MAX).join("")}…` : chars.join("");
}

const ECHO_CHARS = 40;
const ESCAPES: Record<number, string> = { 0: "\\0", 9: "\\t", 10: "\\n", 13: "\\r" };

/**
 * A text the user typed as a refusal names it, the way the native side names a recipient it
 * refuses: its first 40 characters, then "…" and its length in bytes when it is longer, each control
 * character written as an escape ("\r", "\n", "\t", "\0", the others as "\u{1b}").
 */
export function echoVisible(text: string): string {
  const chars = Array.from(text);
  const head = chars
    .slice(0, ECHO_CHARS)
    .map((c) => {
      const cp = c.codePointAt(0) ?? 0;
      if (ESCAPES[cp]) return ESCAPES[cp];
      return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) ? `\\u{${cp.toString(16)}}` : c;
    })
    .join("");
  return chars.length > ECHO_CHARS ? `${head}… (${new TextEncoder().encode(text).length} bytes)` : head;
}

/**
 * Whether a failure is the assistant's missing summary model: the native side answers it as invalid
 * input with its own sentence, which is a set-up step for the user rather than a wrong input.
 */
export function needsSummarizerModel(error: Pick<CommandError, "code" | "message"> | undefined): boolean {
  return error?.code === "INVALID_ARGUMENT" && String(error.message ?? "").trim() === zhCN.errors.SUMMARIZER_MODEL_MISSING;
}

/** The user text for a command error; unknown codes give the generic text, never the raw message. */
export function translateError(error: Pick<CommandError, "code" | "message">, locale: Locale): string {
  const code = String(error?.code ?? "");
  if (needsSummarizerModel(error)) return translate(locale, "errors.SUMMARIZER_MODEL_MISSING");
  if (code === "RECIPIENT_REFUSED") {
    // The native message is the refused address, a line feed and the server's reply.
    const message = String(error.message ?? "");
    const nl = message.indexOf("\n");
    if (nl <= 0) return translate(locale, "errors.fallback");
    return translate(locale, "errors.RECIPIENT_REFUSED", { addr: displayLine(message.slice(0, nl)), reply: displayLine(message.slice(nl + 1)) });
  }
  if (code === "INVALID_ARGUMENT" || code === "NOT_FOUND") {
    const message = String(error.message ?? "");
    // The native side writes its own texts in Chinese: an English sentence keeps its own words and
    // leaves such a text out rather than glue another language into it.
    if (locale === "en-US" && HAN.test(message)) return translate(locale, `errors.${code}`, { msg: "" }).replace(/[:\s]+$/u, "");
    return translate(locale, `errors.${code}`, { msg: message });
  }
  const key = `errors.${code}`;
  const text = code ? translate(locale, key, errorValues(error)) : key;
  return text !== key ? text : translate(locale, "errors.fallback");
}

/**
 * Hours and minutes, two digits each, by the clock of the interface's language (the one its dates use
 * elsewhere, the reader's included): 24-hour in Chinese, 12-hour with AM/PM in English.
 */
export function clockFormat(locale: Locale): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" });
}

/** The locale the provider last announced on the root element. */
export function documentLocale(): Locale {
  return typeof document !== "undefined" && document.documentElement.dataset.locale === "en-US" ? "en-US" : "zh-CN";
}

/** `translateError` in the document's current locale. */
export function errorText(error: Pick<CommandError, "code" | "message">): string {
  return translateError(error, documentLocale());
}
