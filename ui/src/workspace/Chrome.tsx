// Window chrome: title bar with its tools and window buttons, the More menu, the status bar and
// the onboarding card.
import { useEffect, useState, type ReactNode } from "react";
import { Bot, CircleHelp, Minus, MoreHorizontal, PenSquare, RefreshCw, Square, Copy, X } from "lucide-react";
import { useLocale } from "../i18n";
import { Button, Dropdown, type DropdownItem } from "../components";
import type { Density } from "./types";
import type { Theme } from "../theme/theme";
import logo from "../assets/vyr-mail-logo.png";

const icon = { size: 18, strokeWidth: 1.5, "aria-hidden": true } as const;

export type Platform = "mac" | "other";

/** "mac" only inside the desktop shell on a Mac. */
export function detectPlatform(inShell: boolean, nav: { platform?: string; userAgent?: string } | undefined = globalThis.navigator): Platform {
  if (!inShell || !nav) return "other";
  const p = `${nav.platform ?? ""} ${nav.userAgent ?? ""}`;
  return /Mac/i.test(p) && !/iPhone|iPad/i.test(p) ? "mac" : "other";
}

type Bridge = { invoke(cmd: string, args?: unknown): Promise<unknown> } | undefined;
const bridge = (): Bridge => (typeof window === "undefined" ? undefined : window.__VYR_IPC__);

async function windowOp(op: string): Promise<unknown> {
  try {
    return await bridge()?.invoke(`plugin:window|${op}`);
  } catch {
    return undefined;
  }
}

function isInteractive(target: EventTarget | null): boolean {
  return !!(target as Element | null)?.closest?.("button, input, a, select, textarea, form, [role=menu], [role=menuitem]");
}

export function WindowControls() {
  const { t } = useLocale();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    const read = () => void windowOp("is_maximized").then((v) => setMaximized(v === true || v === "true"));
    read();
    window.addEventListener("resize", read);
    return () => window.removeEventListener("resize", read);
  }, []);
  return (
    <div className="win-controls">
      <button type="button" className="win-btn" aria-label={t("window.minimize")} title={t("window.minimize")} onClick={() => void windowOp("minimize")}>
        <Minus size={16} strokeWidth={1.5} aria-hidden />
      </button>
      <button
        type="button"
        className="win-btn"
        aria-label={maximized ? t("window.restore") : t("window.maximize")}
        title={maximized ? t("window.restore") : t("window.maximize")}
        onClick={() => void windowOp("toggle_maximize")}
      >
        {maximized ? <Copy size={14} strokeWidth={1.5} aria-hidden /> : <Square size={14} strokeWidth={1.5} aria-hidden />}
      </button>
      <button type="button" className="win-btn win-btn--close" aria-label={t("window.close")} title={t("window.close")} onClick={() => void windowOp("close")}>
        <X size={16} strokeWidth={1.5} aria-hidden />
      </button>
    </div>
  );
}

export function Brand() {
  return (
    <div className="brand">
      <img src={logo} alt="" width={32} height={32} />
      <span className="brand__name">VYR Mail</span>
    </div>
  );
}

export type MoreMenuProps = {
  theme: Theme;
  density: Density;
  onSelect: (id: string) => void;
};

export function MoreMenu({ theme, density, onSelect }: MoreMenuProps) {
  const { t, locale } = useLocale();
  const items: DropdownItem[] = [
    { type: "header", label: t("settings.theme") },
    { id: "theme-light", label: t("settings.themeLight"), checked: theme === "light" },
    { id: "theme-dark", label: t("settings.themeDark"), checked: theme === "dark" },
    { id: "theme-system", label: t("settings.themeSystem"), checked: theme === "system" },
    { type: "separator" },
    { type: "header", label: t("settings.density") },
    { id: "density-compact", label: t("settings.densityCompact"), checked: density === "compact" },
    { id: "density-comfortable", label: t("settings.densityComfortable"), checked: density === "comfortable" },
    { id: "density-relaxed", label: t("settings.densityRelaxed"), checked: density === "relaxed" },
    { type: "separator" },
    { type: "header", label: t("settings.language") },
    { id: "lang-zh-CN", label: "简体中文", checked: locale === "zh-CN" },
    { id: "lang-en-US", label: "English", checked: locale === "en-US" },
    { type: "separator" },
    { id: "compose", label: t("menu.compose"), shortcut: "N" },
    { id: "accounts", label: t("menu.accounts") },
    { id: "network-settings", label: t("settings.network.title") },
    { id: "help", label: t("menu.help"), shortcut: "?" },
    { id: "ai-assistant", label: t("ai.assistantMenu") },
    { id: "ai-settings", label: t("ai.menu") },
    { id: "ping", label: t("menu.ping") },
    { id: "updates", label: t("updates.check") },
    { id: "about", label: t("menu.about") },
  ];
  return <Dropdown label={t("common.more")} triggerLabel={t("common.more")} trigger={<MoreHorizontal {...icon} />} items={items} onSelect={onSelect} />;
}

export type TitleBarProps = {
  platform: Platform;
  search: ReactNode;
  assistantOpen: boolean;
  onCompose: () => void;
  onHelp: () => void;
  onAssistant: () => void;
  menu: ReactNode;
  accountButton?: ReactNode;
};

export function TitleBar(p: TitleBarProps) {
  const { t } = useLocale();
  const onMouseDown = (e: React.MouseEvent) => {
    if (e.button !== 0 || isInteractive(e.target) || !bridge()) return;
    if (e.detail === 2) void windowOp("toggle_maximize");
    else void windowOp("start_dragging");
  };
  return (
    <header className={`titlebar titlebar--${p.platform}`} data-drag-region onMouseDown={onMouseDown}>
      {p.platform === "other" && <Brand />}
      <div className="titlebar__search">{p.search}</div>
      <div className="titlebar__tools">
        <Button icon aria-label={t("window.writeMail")} title={t("window.writeMailShortcut")} onClick={p.onCompose}>
          <PenSquare {...icon} />
        </Button>
        <Button icon aria-label={t("settings.shortcutsHelp")} title={`${t("settings.shortcutsHelp")} (?)`} onClick={p.onHelp}>
          <CircleHelp {...icon} />
        </Button>
        <Button
          icon
          className={p.assistantOpen ? "is-pressed" : ""}
          aria-pressed={p.assistantOpen}
          aria-controls="mail-assistant"
          aria-label={t("ai.title")}
          title={t("ai.title")}
          onClick={p.onAssistant}
        >
          <Bot {...icon} />
        </Button>
        {p.menu}
        {p.accountButton}
      </div>
      {p.platform === "other" && <WindowControls />}
    </header>
  );
}

export type StatusBarProps = {
  syncing: boolean;
  archivePending: number;
  counts: ReactNode;
  onSync: () => void;
};

export function StatusBar(p: StatusBarProps) {
  const { t } = useLocale();
  return (
    <footer className="statusbar">
      <span className={`statusbar__dot ${p.syncing ? "statusbar__dot--syncing" : ""}`} aria-hidden="true" />
      <span className="statusbar__state" role="status">
        {p.syncing ? t("actions.syncing") : t("actions.ready")}
      </span>
      {p.archivePending > 0 && <span className="statusbar__archive">{t("composer.archivePendingCount", { n: p.archivePending })}</span>}
      <span className="statusbar__spacer" />
      <span className="statusbar__counts">{p.counts}</span>
      <button
        type="button"
        className={`statusbar__sync ${p.syncing ? "is-spinning" : ""}`}
        aria-label={t("actions.syncNow")}
        title={t("actions.syncNow")}
        disabled={p.syncing}
        onClick={p.onSync}
      >
        <RefreshCw size={14} strokeWidth={1.75} aria-hidden />
      </button>
    </footer>
  );
}

export const ONBOARDING_PROVIDERS = ["gmailAppPassword", "outlook", "icloud", "qq", "163", "126", "generic"] as const;

export function Onboarding({ onAdd }: { onAdd: () => void }) {
  const { t } = useLocale();
  return (
    <div className="onboarding">
      <div className="onboarding__card">
        <img className="onboarding__mascot" src={logo} alt="" width={96} height={96} />
        <h1 className="onboarding__title">{t("onboarding.title")}</h1>
        <p className="onboarding__desc">{t("onboarding.desc")}</p>
        <Button variant="primary" size="lg" onClick={onAdd}>
          {t("onboarding.addFirst")}
        </Button>
        <div className="onboarding__caption">{t("onboarding.providers")}</div>
        <div className="onboarding__chips">
          {ONBOARDING_PROVIDERS.map((p) => (
            <span key={p} className="onboarding__chip">
              {t(`provider.${p}`)}
            </span>
          ))}
        </div>
      </div>
    </div>
  );
}
