import { useLayoutEffect, useState } from "react";
import { Activity, Moon, Sun } from "lucide-react";
import { invokeCommand, isInShell } from "./ipc/client";
import { useUiStore } from "./store";
import { useLocale, translateError } from "./i18n";
import { Button, EmptyState } from "./components";
import { ControlSheet } from "./components/ControlSheet";
import { applyTheme, watchSystemTheme } from "./theme/theme";
import logo from "./assets/vyr-mail-logo.png";

function TitleBar() {
  const onMouseDown = (e: React.MouseEvent) => {
    if (e.button !== 0 || !isInShell()) return;
    if (e.detail === 2) void invokeCommand("plugin:window|toggle_maximize");
    else void invokeCommand("plugin:window|start_dragging");
  };
  return (
    <header className="titlebar" data-drag-region onMouseDown={onMouseDown}>
      <img className="titlebar-logo" src={logo} alt="" width={18} height={18} />
      <span className="titlebar-name">VYR Mail</span>
    </header>
  );
}

/** Applies the theme choice whenever it changes, and again on system changes while it is "system". */
function useThemeChoice() {
  const theme = useUiStore((s) => s.theme);
  // Before the first paint, so a dark choice never flashes light.
  useLayoutEffect(() => {
    applyTheme(theme);
    if (theme !== "system") return;
    return watchSystemTheme(() => applyTheme("system"));
  }, [theme]);
  return theme;
}

export default function App() {
  const setTheme = useUiStore((s) => s.setTheme);
  useThemeChoice();
  const { t, locale } = useLocale();
  const [diag, setDiag] = useState<string>("");

  const runDiagnostics = async () => {
    const r = await invokeCommand("ping");
    setDiag(
      r.ok
        ? t("settings.diagOk", { data: JSON.stringify(r.data) })
        : t("settings.diagFail", { msg: translateError(r.error, locale) }),
    );
  };
  const dark = document.documentElement.dataset.theme === "dark";
  if (window.__VYR_IPC__?.automation && window.location.hash === "#controls") return <ControlSheet />;

  return (
    <div className="app">
      <TitleBar />
      <main className="workspace">
        <aside className="sidebar" />
        <section className="list" />
        <section className="reader">
          <EmptyState title={t("mail.selectPrompt")} description={t("mail.selectHint")} size="lg" />
          <div className="actions">
            <Button id="diagnostics" onClick={runDiagnostics}>
              <Activity size={16} strokeWidth={1.5} aria-hidden /> {t("menu.ping")}
            </Button>
            <Button
              id="theme"
              icon
              aria-label={t("settings.theme")}
              title={t("settings.theme")}
              onClick={() => setTheme(dark ? "light" : "dark")}
            >
              {dark ? <Sun size={16} strokeWidth={1.5} aria-hidden /> : <Moon size={16} strokeWidth={1.5} aria-hidden />}
            </Button>
          </div>
          <output id="diagnostics-result">{diag}</output>
        </section>
      </main>
    </div>
  );
}
