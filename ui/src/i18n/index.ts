export { zhCN } from "./zh-CN";
export { enUS } from "./en-US";
export type { Dictionary, Locale, TranslateValues } from "./types";
export {
  DICTIONARIES,
  clockFormat,
  LOCALES,
  documentLocale,
  errorText,
  errorValues,
  fillPlaceholders,
  initialLocale,
  needsSummarizerModel,
  systemLocale,
  translate,
  translateError,
  textSeparator,
} from "./translate";
export { LocaleProvider, announceLocale, useLocale, useT, type LocaleContextValue } from "./LocaleProvider";
