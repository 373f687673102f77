// Small helpers the assistant screens share: a command call and the text a failure shows.
import { invokeCommand, type CommandError, type CommandResponse } from "../ipc/client";
import { errorValues, needsSummarizerModel, translate, translateError, type Locale } from "../i18n";

export function call<T = unknown>(name: string, args?: Record<string, unknown>): Promise<CommandResponse<T>> {
  return invokeCommand<T>(name, args);
}

const HAN = /[\p{Script=Han}]/u;
// Requests whose outcome is open: the reply names, last in full-width brackets, the reference the
// receipt can be looked up by.
const REFERENCED = new Set(["VYR_MANAGED_PENDING", "AI_SEND_PENDING", "AI_SEND_ALREADY_DISPATCHED"]);

/**
 * The text a failed command shows in its section: the dictionary's text for a known code, else the
 * reply's own message when it is written in the interface's language, else the generic "failed, try
 * again" text. On the English interface a refused input or a missing item that the native side
 * explains in Chinese reads as the code's text with the native message on a line of its own beneath
 * it, as the assistant's error cards show it: retrying never helps those, so the generic text would
 * mislead. A raw code or an English message never reaches the Chinese interface.
 */
export function failText(error: CommandError | undefined, locale: Locale): string {
  const code = String(error?.code ?? "");
  const message = String(error?.message ?? "").trim();
  const key = `errors.${code}`;
  if (code === "RECIPIENT_REFUSED" || needsSummarizerModel(error)) return translateError({ code, message }, locale);
  if (code && code !== "INVALID_ARGUMENT" && code !== "NOT_FOUND" && code !== "INTERNAL") {
    const known = translate(locale, key, errorValues(error));
    if (known !== key) {
      // An unconfirmed request keeps the reference its receipt can be looked up by.
      const reference = REFERENCED.has(code) ? /（([^）]+)）\s*$/u.exec(message)?.[1] : undefined;
      return reference ? `${known} (${reference})` : known;
    }
  }
  if (message && (locale === "zh-CN" ? HAN.test(message) : !HAN.test(message))) return message;
  if (locale === "en-US" && HAN.test(message) && (code === "INVALID_ARGUMENT" || code === "NOT_FOUND")) {
    return `${translateError({ code, message }, locale)}\n${message}`;
  }
  return translate(locale, "errors.INTERNAL");
}

/** A session or operation id: "s-", the time in milliseconds, "-" and six random base-36 characters. */
export function newId(now: () => number = Date.now, random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36);
  return `s-${now()}-${tail}`;
}
