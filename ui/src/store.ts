// Page-wide state: theme and locale, persisted in local storage.
import { create } from "zustand";
import { readLocale, readTheme, STORAGE_KEYS, writeStored, type Locale, type Theme } from "./ipc/storage";

type UiState = {
  theme: Theme;
  locale: Locale;
  setTheme: (t: Theme) => void;
  setLocale: (l: Locale) => void;
};

export const useUiStore = create<UiState>((set) => ({
  theme: readTheme(),
  locale: readLocale(),
  setTheme: (theme) => {
    writeStored(STORAGE_KEYS.theme, theme);
    set({ theme });
  },
  setLocale: (locale) => {
    writeStored(STORAGE_KEYS.locale, locale);
    set({ locale });
  },
}));
