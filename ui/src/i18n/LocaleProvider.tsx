// Gives the page its active locale, the way to change it, and the lookup bound to it.
import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { STORAGE_KEYS, writeStored } from "../ipc/storage";
import { initialLocale, translate } from "./translate";
import type { Locale, TranslateValues } from "./types";

export type LocaleContextValue = {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: (key: string, values?: TranslateValues) => string;
};

const outside: LocaleContextValue = {
  locale: "zh-CN",
  setLocale: () => {},
  t: (key, values) => translate("zh-CN", key, values),
};

const LocaleContext = createContext<LocaleContextValue>(outside);

/** Announces the locale on the root element, where `errorText` and assistive technology read it. */
export function announceLocale(locale: Locale): void {
  const root = document.documentElement;
  root.lang = locale;
  root.dataset.locale = locale;
}

export function LocaleProvider({ children, initial }: { children: ReactNode; initial?: Locale }) {
  const [locale, setActive] = useState<Locale>(() => initial ?? initialLocale());
  const setLocale = useCallback((next: Locale) => {
    if (next !== "zh-CN" && next !== "en-US") return;
    setActive(next);
    writeStored(STORAGE_KEYS.locale, next);
  }, []);
  useLayoutEffect(() => announceLocale(locale), [locale]);
  const value = useMemo<LocaleContextValue>(
    () => ({ locale, setLocale, t: (key, values) => translate(locale, key, values) }),
    [locale, setLocale],
  );
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useLocale(): LocaleContextValue {
  return useContext(LocaleContext);
}

/** The lookup alone, for screens that only read texts. */
export function useT(): LocaleContextValue["t"] {
  return useContext(LocaleContext).t;
}
