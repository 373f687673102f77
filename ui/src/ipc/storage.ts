// Local storage, guarded: when storage is missing or throws, reads give the default and writes are
// skipped silently.

export const STORAGE_KEYS = {
  theme: "vyr-mail-theme",
  locale: "vyr-mail-locale",
  glossary: "vyr-mail-ai-glossary-v1",
} as const;

function storage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

export function readStored(key: string, fallback: string): string;
export function readStored(key: string, fallback?: string): string | undefined;
export function readStored(key: string, fallback?: string): string | undefined {
  try {
    const v = storage()?.getItem(key);
    return v === null || v === undefined ? fallback : v;
  } catch {
    return fallback;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    /* skipped */
  }
}

export function removeStored(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    /* skipped */
  }
}

export type Theme = "light" | "dark" | "system";
export type Locale = "zh-CN" | "en-US";

export function readTheme(): Theme {
  const v = readStored(STORAGE_KEYS.theme, "system");
  return v === "light" || v === "dark" ? v : "system";
}

export function readLocale(): Locale {
  return readStored(STORAGE_KEYS.locale, "zh-CN") === "en-US" ? "en-US" : "zh-CN";
}
