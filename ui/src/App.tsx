import { useEffect, useState } from "react";
import { Activity, Mail, Moon, Sun } from "lucide-react";
import { invokeCommand, isInShell } from "./ipc/client";
import { useUiStore } from "./store";
import logo from "./assets/vyr-mail-logo.png";

const TEXT = {
  "zh-CN": { empty: "选择一封邮件开始阅读", diag: "连接诊断", ok: "连接正常", fail: "连接失败" },
  "en-US": { empty: "Select a message to start reading", diag: "Diagnostics", ok: "Connected", fail: "Failed" },
} as const;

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

export default function App() {
  const { theme, locale, setTheme } = useUiStore();
  const t = TEXT[locale];
  const [diag, setDiag] = useState<string>("");

  useEffect(() => {
    const dark =
      theme === "dark" || (theme === "system" && window.matchMedia?.("(prefers-color-scheme: dark)").matches);
    document.documentElement.dataset.theme = dark ? "dark" : "light";
  }, [theme]);

  const runDiagnostics = async () => {
    const r = await invokeCommand("ping");
    setDiag(r.ok ? `${t.ok}: ${JSON.stringify(r.data)}` : `${t.fail}: ${r.error.message}`);
  };

  return (
    <div className="app">
      <TitleBar />
      <main className="workspace">
        <aside className="sidebar" />
        <section className="list" />
        <section className="reader">
          <Mail size={48} strokeWidth={1.2} aria-hidden />
          <p>{t.empty}</p>
          <div className="actions">
            <button type="button" id="diagnostics" onClick={runDiagnostics}>
              <Activity size={14} aria-hidden /> {t.diag}
            </button>
            <button
              type="button"
              id="theme"
              onClick={() => setTheme(document.documentElement.dataset.theme === "dark" ? "light" : "dark")}
            >
              {document.documentElement.dataset.theme === "dark" ? <Sun size={14} /> : <Moon size={14} />}
            </button>
          </div>
          <output id="diagnostics-result">{diag}</output>
        </section>
      </main>
    </div>
  );
}
