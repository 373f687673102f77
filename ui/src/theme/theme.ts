// Theme choice: stored as "light", "dark" or "system"; the root element's data-theme always holds
// the resolved "light" or "dark".
import { readStored, STORAGE_KEYS, writeStored, type Theme } from "../ipc/storage";

export type { Theme };
export type ResolvedTheme = "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

/** The stored choice; anything unknown, missing or unreadable is "system". */
export function readThemeChoice(): Theme {
  const v = readStored(STORAGE_KEYS.theme);
  return v === "light" || v === "dark" || v === "system" ? v : "system";
}

function darkQuery(): MediaQueryList | undefined {
  try {
    return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : undefined;
  } catch {
    return undefined;
  }
}

export function resolveTheme(choice: Theme): ResolvedTheme {
  if (choice === "light" || choice === "dark") return choice;
  return darkQuery()?.matches ? "dark" : "light";
}

export function applyTheme(choice: Theme): ResolvedTheme {
  const resolved = resolveTheme(choice);
  document.documentElement.dataset.theme = resolved;
  return resolved;
}

export function setTheme(choice: Theme): ResolvedTheme {
  writeStored(STORAGE_KEYS.theme, choice);
  return applyTheme(choice);
}

/**
 * Calls `onChange` whenever the system's colour-scheme preference changes. Returns the unsubscribe
 * function; without media queries nothing is watched.
 */
export function watchSystemTheme(onChange: () => void): () => void {
  const q = darkQuery();
  if (!q) return () => {};
  const handler = () => onChange();
  if (typeof q.addEventListener === "function") {
    q.addEventListener("change", handler);
    return () => q.removeEventListener("change", handler);
  }
  q.addListener?.(handler);
  return () => q.removeListener?.(handler);
}

/** Re-applies "system" whenever the preference changes while the stored choice is "system". */
export function followSystemTheme(): () => void {
  return watchSystemTheme(() => {
    if (readThemeChoice() === "system") applyTheme("system");
  });
}
