// Page-wide state: the theme choice, persisted in local storage.
import { create } from "zustand";
import { readThemeChoice, setTheme as storeTheme, type Theme } from "./theme/theme";

type UiState = {
  theme: Theme;
  setTheme: (t: Theme) => void;
};

export const useUiStore = create<UiState>((set) => ({
  theme: readThemeChoice(),
  setTheme: (theme) => {
    storeTheme(theme);
    set({ theme });
  },
}));
