// A sheet of every shared control, opened by the test driver (page hash "#controls") to look at
// the visual system in the real engine. Not reachable in normal use.
import { useEffect, useRef, useState } from "react";
import { Archive, Inbox, Mail, RefreshCw, Search, Settings, Sparkles, Star, Trash2 } from "lucide-react";
import { useLocale } from "../i18n";
import { useUiStore } from "../store";
import { Avatar, Button, CountBadge, Dropdown, EmptyState, Modal, Select, Skeleton, TextField, useToast } from ".";

export function ControlSheet() {
  const { t, locale, setLocale } = useLocale();
  const theme = useUiStore((s) => s.theme);
  const setTheme = useUiStore((s) => s.setTheme);
  const toast = useToast();
  const [modal, setModal] = useState(false);
  const [density, setDensity] = useState("comfortable");

  const shown = useRef(false);
  useEffect(() => {
    if (shown.current) return;
    shown.current = true;
    toast.show({ message: t("composer.sent"), duration: 600_000 });
    toast.show({ message: t("mail.batchDone", { n: 3 }), actionLabel: t("actions.undo"), onAction: () => {}, duration: 600_000 });
  }, [t, toast]);

  const icon = { size: 16, strokeWidth: 1.5, "aria-hidden": true } as const;
  return (
    <div className="sheet">
      <h1 className="sheet__title">VYR Mail · {t("settings.appearance")}</h1>
      <section className="sheet__row">
        <Button variant="primary">{t("composer.send")}</Button>
        <Button>{t("actions.reply")}</Button>
        <Button variant="danger">{t("common.delete")}</Button>
        <Button disabled>{t("common.disabled")}</Button>
        <Button size="sm">{t("common.edit")}</Button>
        <Button size="lg" variant="primary">
          <Mail {...icon} /> {t("window.writeMail")}
        </Button>
        <Button icon aria-label={t("actions.syncNow")}>
          <RefreshCw {...icon} />
        </Button>
        <Button icon aria-label={t("common.search")}>
          <Search {...icon} />
        </Button>
        <Button id="open-modal" onClick={() => setModal(true)}>
          {t("settings.aboutTitle")}
        </Button>
      </section>
      <section className="sheet__grid">
        <TextField label={t("account.wizard.email")} placeholder="name@example.com" defaultValue="li.lei@example.com" />
        <TextField label={t("account.wizard.imapPort")} defaultValue="99999" error={t("account.wizard.portRange")} />
        <Select
          label={t("settings.density")}
          value={density}
          onChange={setDensity}
          options={[
            { value: "compact", label: t("settings.densityCompact") },
            { value: "comfortable", label: t("settings.densityComfortable") },
            { value: "relaxed", label: t("settings.densityRelaxed") },
          ]}
        />
      </section>
      <section className="sheet__row">
        <Dropdown
          label={t("settings.theme")}
          triggerLabel={t("settings.theme")}
          trigger={<Settings {...icon} />}
          align="left"
          items={[
            { type: "header", label: t("settings.theme") },
            { id: "light", label: t("settings.themeLight"), checked: theme === "light" },
            { id: "dark", label: t("settings.themeDark"), checked: theme === "dark" },
            { id: "system", label: t("settings.themeSystem"), checked: theme === "system" },
            { type: "separator" },
            { type: "header", label: t("settings.language") },
            { id: "lang-zh-CN", label: "简体中文", checked: locale === "zh-CN" },
            { id: "lang-en-US", label: "English", checked: locale === "en-US" },
            { type: "separator" },
            { id: "compose", label: t("menu.compose"), shortcut: "N" },
            { id: "del", label: t("common.delete"), danger: true },
          ]}
          onSelect={(id) => {
            if (id === "light" || id === "dark" || id === "system") setTheme(id);
            else if (id.startsWith("lang-")) setLocale(id === "lang-en-US" ? "en-US" : "zh-CN");
          }}
        />
        <span className="sheet__chip"><Inbox {...icon} /> {t("mail.inbox")} <CountBadge count={7} /></span>
        <span className="sheet__chip"><Star {...icon} /> {t("mail.starred")} <CountBadge count={128} /></span>
        <span className="sheet__chip"><Archive {...icon} /> {t("mail.archive")}</span>
        <span className="sheet__chip"><Trash2 {...icon} /> {t("mail.trash")}</span>
        <span className="sheet__chip"><Sparkles {...icon} /> {t("ai.title")}</span>
      </section>
      <section className="sheet__row">
        {["李雷", "Han Meimei", "Zoë Adams", "ops@example.org", "王芳", "Bob", "", "陈静"].map((n) => (
          <Avatar key={n || "empty"} name={n} />
        ))}
        <Avatar name="Small" size="sm" />
      </section>
      <section className="sheet__grid sheet__grid--2">
        <div className="sheet__card">
          <Skeleton lines={4} />
        </div>
        <div className="sheet__card">
          <EmptyState title={t("mail.noUnreadTitle")} description={t("mail.noUnreadHint")} action={<Button size="sm">{t("mail.showAll")}</Button>} />
        </div>
      </section>
      <Modal open={modal} title={t("settings.aboutTitle")} onClose={() => setModal(false)}>
        <p className="sheet__text">{t("onboarding.desc")}</p>
        <div className="sheet__row sheet__row--end">
          <Button onClick={() => setModal(false)}>{t("common.cancel")}</Button>
          <Button variant="primary" onClick={() => setModal(false)}>{t("common.save")}</Button>
        </div>
      </Modal>
    </div>
  );
}
