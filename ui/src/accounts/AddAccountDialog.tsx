// The add-account dialog: the wizard's preset list, then the account form with its connection
// test, SMTP-only warning and save, or the browser sign-in screen of a preset marked OAuth.
import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { AlertTriangle, ExternalLink, KeyRound, Mail, Server } from "lucide-react";
import { invokeCommand, openExternalUrl } from "../ipc/client";
import { useLocale, translateError } from "../i18n";
import { Button, Modal, Select, TextField, useToast } from "../components";
import { ProxyControl } from "./NetworkSettings";
import {
  APPLE_ACCOUNT_PAGE,
  GMAIL_APP_PASSWORD_PAGE,
  ICLOUD_MAIL_DOMAIN,
  WIZARD_PRESETS,
  passwordLabelKey,
  type AccountPreset,
} from "./presets";
import {
  buildAccountConfig,
  effectiveForm,
  formForPreset,
  readCheckReply,
  validateForm,
  type FieldErrors,
  type WizardForm,
} from "./wizardForm";
import type { AccountCheckReply, AccountConfig, AccountRecord, TlsMode } from "./types";
import { CenterConnect } from "../center/CenterConnect";

export type AddAccountDialogProps = {
  open: boolean;
  onClose: () => void;
  /** The local accounts now listed; their number picks the new account's colour. */
  accounts: readonly AccountRecord[];
  /** A new account was stored: add it to the list (unless its id is there) and load its folders without selecting. */
  onAdded: (account: AccountConfig) => void;
  /** Accounts changed in a way that needs a full reload. */
  onChanged?: () => void;
  /** Clock for the new account's id ("acc-" and the time in milliseconds). */
  now?: () => number;
  /** The presets listed (the wizard's list unless given). */
  presets?: readonly AccountPreset[];
  /** A browser sign-in stored a new account: sync it, reload and tell whether it can send. */
  onOAuthSignedIn?: (account: AccountConfig, sendingReady: boolean) => void;
  /** Opened for the mail center: the connect screen instead of the wizard. */
  center?: boolean;
  /** Mail-center mailboxes were added; the account whose inbox to select, if any. */
  onCenterAdded?: (accountId: string | undefined) => void;
};

type Stage =
  | { kind: "presets" }
  | { kind: "form"; preset: AccountPreset | undefined; form: WizardForm }
  | { kind: "oauth"; preset: AccountPreset }
  | { kind: "center" };

export type OAuthLoginReply = { account: AccountConfig; sendingReady: boolean };

/** What the user typed in a form left with "back", and for which preset ("" for the generic one). */
type Typed = { presetId: string; form: WizardForm };

/**
 * The form a preset opens with: what was typed before for the same preset; for another preset its
 * own servers with the name, address and password typed before; else the preset's start values.
 */
export function resumedForm(preset: AccountPreset | undefined, typed: Typed | null): WizardForm {
  if (typed && typed.presetId === (preset?.id ?? "")) return typed.form;
  const start = formForPreset(preset);
  if (!typed) return start;
  return { ...start, displayName: typed.form.displayName, email: typed.form.email, password: typed.form.password };
}

export function AddAccountDialog({
  open,
  onClose,
  accounts,
  onAdded,
  now = Date.now,
  presets = WIZARD_PRESETS,
  onOAuthSignedIn,
  center = false,
  onCenterAdded,
}: AddAccountDialogProps) {
  const { t } = useLocale();
  const [stage, setStage] = useState<Stage>({ kind: center ? "center" : "presets" });
  const busy = useRef(false);
  // Stops the form's connection test, if one runs; false while something that may not be cut
  // short runs (a save).
  const stopTest = useRef<(() => boolean) | null>(null);
  // What was typed in a form left with "back", kept while the dialog stays open.
  const typed = useRef<Typed | null>(null);
  // Every opening starts at the preset list, or at the connect screen when opened for the mail center.
  const wasOpen = useRef(open);
  const first: Stage["kind"] = center ? "center" : "presets";
  if (open && !wasOpen.current) {
    typed.current = null;
    if (stage.kind !== first) setStage({ kind: first });
  }
  wasOpen.current = open;

  const openForm = (preset: AccountPreset | undefined) => setStage({ kind: "form", preset, form: resumedForm(preset, typed.current) });

  // The close button, Escape and a click outside: a running connection test is stopped first, as
  // "back" stops it; a save under way keeps the dialog open.
  const close = () => {
    if (busy.current && !(stopTest.current?.() ?? false)) return;
    typed.current = null;
    setStage({ kind: "presets" });
    onClose();
  };

  return (
    <Modal open={open} wide title={t("account.add.title")} onClose={close}>
      {stage.kind === "center" ? (
        <CenterConnect
          onBack={() => setStage({ kind: "presets" })}
          onAdded={(id) => {
            setStage({ kind: "presets" });
            onClose();
            onCenterAdded?.(id);
          }}
        />
      ) : stage.kind === "presets" ? (
        <PresetList
          presets={presets}
          centerOffered={onCenterAdded !== undefined}
          onChoose={(preset) => (preset?.oauth ? setStage({ kind: "oauth", preset }) : openForm(preset))}
          onCenter={() => setStage({ kind: "center" })}
        />
      ) : stage.kind === "oauth" ? (
        <OAuthScreen
          preset={stage.preset}
          onBusy={(b) => {
            busy.current = b;
          }}
          onBack={() => setStage({ kind: "presets" })}
          onAdvanced={() => openForm(stage.preset)}
          onSignedIn={(account, sendingReady) => {
            setStage({ kind: "presets" });
            onClose();
            onOAuthSignedIn?.(account, sendingReady);
          }}
        />
      ) : (
        <AccountForm
          key={stage.preset?.id ?? "generic"}
          preset={stage.preset}
          initialForm={stage.form}
          accounts={accounts}
          now={now}
          stopRef={stopTest}
          onBusy={(b) => {
            busy.current = b;
          }}
          onBack={(form) => {
            typed.current = { presetId: stage.preset?.id ?? "", form };
            setStage({ kind: "presets" });
          }}
          onAdded={(account) => {
            setStage({ kind: "presets" });
            onClose();
            onAdded(account);
          }}
        />
      )}
    </Modal>
  );
}

// A short mark and colour per provider for the preset buttons.
const PRESET_MARKS: Record<string, { mark: string; color: string }> = {
  gmailAppPassword: { mark: "G", color: "var(--palette-3)" },
  outlook: { mark: "O", color: "var(--palette-0)" },
  icloud: { mark: "i", color: "var(--palette-7)" },
  qq: { mark: "QQ", color: "var(--palette-5)" },
  "163": { mark: "163", color: "var(--palette-6)" },
  "126": { mark: "126", color: "var(--palette-4)" },
};

function PresetList({
  presets,
  centerOffered,
  onChoose,
  onCenter,
}: {
  presets: readonly AccountPreset[];
  centerOffered: boolean;
  onChoose: (preset: AccountPreset | undefined) => void;
  onCenter: () => void;
}) {
  const { t } = useLocale();
  return (
    <div className="acc-wizard">
      {/* The dialog's own title names the step; the list adds only its line. */}
      <p className="acc-wizard__sub">{t("account.wizard.sub")}</p>
      <div className="acc-presets" role="list">
        {centerOffered && (
          <button type="button" role="listitem" className="acc-preset" data-preset="vyr" onClick={onCenter}>
            <span className="acc-preset__icon" aria-hidden="true" style={{ background: "var(--palette-1)" }}>
              V
            </span>
            <span className="acc-preset__label">{t("provider.vyr")}</span>
            <span className="acc-preset__hint">{t("account.wizard.oneClick")}</span>
          </button>
        )}
        {presets.map((p) => (
          <button key={p.id} type="button" role="listitem" className="acc-preset" data-preset={p.id} onClick={() => onChoose(p)}>
            <span className="acc-preset__icon" aria-hidden="true" style={{ background: PRESET_MARKS[p.id]?.color }}>
              {PRESET_MARKS[p.id]?.mark ?? <Mail size={18} strokeWidth={1.5} />}
            </span>
            <span className="acc-preset__label">{t(p.labelKey)}</span>
            {p.oauth && <span className="acc-preset__hint">{t("account.wizard.oneClick")}</span>}
          </button>
        ))}
        <button type="button" role="listitem" className="acc-preset" data-preset="generic" onClick={() => onChoose(undefined)}>
          <span className="acc-preset__icon" aria-hidden="true">
            <Server size={18} strokeWidth={1.5} />
          </span>
          <span className="acc-preset__label">{t("account.wizard.generic")}</span>
        </button>
      </div>
    </div>
  );
}

/**
 * One request at a time: `active` for the screen, and `run`, which refuses a second task while one
 * runs and tells the dialog (which may not close meanwhile). `abandon` frees the screen at once from
 * a task still waiting: the task's `current()` turns false, so whatever it gets later is dropped.
 */
function useSingleRun(onBusy: (busy: boolean) => void) {
  const [active, setActive] = useState(false);
  const running = useRef(false);
  const generation = useRef(0);
  const run = async (task: (current: () => boolean) => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    const mine = ++generation.current;
    const current = () => generation.current === mine;
    setActive(true);
    onBusy(true);
    try {
      await task(current);
    } finally {
      if (current()) {
        running.current = false;
        setActive(false);
        onBusy(false);
      }
    }
  };
  const abandon = () => {
    if (!running.current) return;
    generation.current += 1;
    running.current = false;
    setActive(false);
    onBusy(false);
  };
  return { active, running, run, abandon };
}

/** A name for one connection test, by which it can be stopped. */
function newCheckId(): string {
  return `wizard-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

type OAuthProps = {
  preset: AccountPreset;
  onBusy: (busy: boolean) => void;
  onBack: () => void;
  onAdvanced: () => void;
  onSignedIn: (account: AccountConfig, sendingReady: boolean) => void;
};

/** The browser sign-in: authorising hands over to the browser and waits for the stored account. */
function OAuthScreen({ preset, onBusy, onBack, onAdvanced, onSignedIn }: OAuthProps) {
  const { t, locale } = useLocale();
  const [useProxy, setUseProxy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { active: waiting, running, run } = useSingleRun(onBusy);

  const authorize = async () => {
    let signedIn = null as OAuthLoginReply | null;
    await run(async () => {
      setError(null);
      const r = await invokeCommand<OAuthLoginReply>("oauth_gmail_login", useProxy ? { clientId: null, useProxy: true } : { clientId: null });
      if (!r.ok) setError(r.error?.code ? translateError(r.error, locale) : t("account.oauth.failed"));
      else if (r.data && typeof r.data === "object" && r.data.account && typeof r.data.account.id === "string") signedIn = r.data;
      else setError(t("account.oauth.failed"));
    });
    // After the run has ended: the dialog closes and this screen goes away.
    if (signedIn) onSignedIn(signedIn.account, signedIn.sendingReady === true);
  };

  return (
    <div className="acc-wizard acc-oauth">
      <h3 className="acc-wizard__title">{t("account.oauth.title", { provider: t(preset.labelKey) })}</h3>
      <p className="acc-wizard__sub">{t("account.oauth.sub")}</p>
      <div className="acc-guide" role="note">
        <KeyRound size={16} strokeWidth={1.5} aria-hidden className="acc-guide__icon" />
        <div className="acc-guide__body">
          <p>{t("account.oauth.permissions")}</p>
        </div>
      </div>
      <ProxyControl useProxy={useProxy} disabled={waiting} onChange={setUseProxy} onNetworkSaved={() => setError(null)} />
      {error && (
        <div className="acc-error" role="alert">
          {error}
        </div>
      )}
      <div className="acc-actions">
        <button type="button" className="acc-text-button" disabled={waiting} onClick={() => !running.current && onAdvanced()}>
          {t("account.oauth.advanced")}
        </button>
        <Button disabled={waiting} onClick={() => !running.current && onBack()}>
          {t("common.back")}
        </Button>
        <Button variant="primary" disabled={waiting} onClick={() => void authorize()}>
          {waiting ? t("account.oauth.waiting") : t("account.oauth.authorize")}
        </Button>
      </div>
    </div>
  );
}

const TLS_OPTIONS_IMAP = [
  { value: "ssl", label: "SSL (993)" },
  { value: "startTls", label: "STARTTLS (143)" },
];
const TLS_OPTIONS_SMTP = [
  { value: "ssl", label: "SSL (465)" },
  { value: "startTls", label: "STARTTLS (587)" },
];
const GMAIL_SMTP_OPTIONS = [
  { value: "465", label: "465 TLS" },
  { value: "587", label: "587 STARTTLS" },
];

type FormProps = {
  preset: AccountPreset | undefined;
  /** The values the form opens with. */
  initialForm: WizardForm;
  accounts: readonly AccountRecord[];
  now: () => number;
  /** Set to the form's way of stopping its connection test, for the dialog's own close. */
  stopRef: MutableRefObject<(() => boolean) | null>;
  onBusy: (busy: boolean) => void;
  /** Back to the preset list, with what the form holds. */
  onBack: (form: WizardForm) => void;
  onAdded: (account: AccountConfig) => void;
};

function AccountForm({ preset, initialForm, accounts, now, stopRef, onBusy, onBack, onAdded }: FormProps) {
  const { t, locale } = useLocale();
  const toast = useToast();
  const [form, setForm] = useState<WizardForm>(initialForm);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [testError, setTestError] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const { active: testing, running, run, abandon } = useSingleRun(onBusy);
  // The connection test under way, if any: "back" stops it (the save after a passed test is not).
  const [checking, setChecking] = useState(false);
  const checkId = useRef<string | null>(null);

  const presetId = preset?.id;
  const isGmailApp = presetId === "gmailAppPassword";
  const isIcloud = presetId === "icloud";
  const set = <K extends keyof WizardForm>(key: K, value: WizardForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const err = (field: keyof FieldErrors) => (errors[field] ? t(errors[field]!) : undefined);

  const save = async (f: WizardForm) => {
    const cfg = buildAccountConfig(f, `acc-${now()}`, accounts.length % 8);
    const r = await invokeCommand<AccountConfig>("account_add", { cfg, password: f.password });
    if (!r.ok) {
      toast.show({ message: t("account.manage.addFailed", { msg: translateError(r.error, locale) }) });
      return;
    }
    const added = r.data && typeof r.data === "object" ? r.data : cfg;
    toast.show({ message: t("account.manage.added", { email: added.email }) });
    onAdded(added);
  };

  const testAndSave = async () => {
    if (warning !== null) return;
    const f = effectiveForm(form, presetId);
    if (f !== form) setForm(f);
    const found = validateForm(f, presetId);
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    await run(async (current) => {
      setTestError(null);
      try {
        const probe = buildAccountConfig(f, "wizard-probe", 0);
        const id = newCheckId();
        checkId.current = id;
        setChecking(true);
        const reply = await invokeCommand<AccountCheckReply>("account_check", { cfg: probe, password: f.password, checkId: id }).finally(
          () => {
            if (checkId.current !== id) return;
            checkId.current = null;
            setChecking(false);
          },
        );
        // Left with "back" meanwhile: the answer of the stopped test is dropped.
        if (!current()) return;
        const outcome = readCheckReply(reply);
        if (outcome.kind === "fail") {
          setTestError(translateError({ code: outcome.code, message: "" }, locale));
          return;
        }
        if (outcome.kind === "warn") {
          setWarning(translateError(outcome.error, locale));
          return;
        }
        await save(f);
      } catch {
        if (current()) setTestError(translateError({ code: "INTERNAL", message: "" }, locale));
      }
    });
  };

  /**
   * Stops a running connection test on the native side (its late answer is dropped) and frees the
   * screen at once; true when nothing runs any more, false while a save runs (not stopped halfway).
   */
  const stopCheck = (): boolean => {
    if (!running.current) return true;
    const id = checkId.current;
    if (id === null) return false;
    checkId.current = null;
    setChecking(false);
    abandon();
    void invokeCommand("account_check_cancel", { checkId: id });
    return true;
  };
  const latestStop = useRef(stopCheck);
  latestStop.current = stopCheck;
  useEffect(() => {
    const stop = () => latestStop.current();
    stopRef.current = stop;
    return () => {
      if (stopRef.current === stop) stopRef.current = null;
    };
  }, [stopRef]);

  // "Back" stops a running test and leaves at once, keeping what was typed.
  const back = () => {
    if (stopCheck()) onBack(form);
  };

  const saveAnyway = () => run(() => save(effectiveForm(form, presetId)));

  const guide = (() => {
    if (isGmailApp) return { text: t("account.wizard.gmailAppPasswordHelp"), open: t("account.wizard.gmailAppPasswordOpen"), url: GMAIL_APP_PASSWORD_PAGE };
    if (isIcloud) return { text: t("account.wizard.icloudAppPasswordHelp"), open: t("account.wizard.icloudAppPasswordOpen"), url: APPLE_ACCOUNT_PAGE };
    if (preset?.authGuideKey) return { text: t(preset.authGuideKey) };
    return null;
  })();

  const noSavedPassword = isGmailApp || isIcloud;

  return (
    <form
      className="acc-wizard acc-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void testAndSave();
      }}
    >
      <h3 className="acc-wizard__title">
        {t("account.wizard.configTitle")}
        {preset && <span className="acc-wizard__provider">{t(preset.labelKey)}</span>}
      </h3>
      {guide && (
        <div className="acc-guide" role="note">
          <KeyRound size={16} strokeWidth={1.5} aria-hidden className="acc-guide__icon" />
          <div className="acc-guide__body">
            <p>{guide.text}</p>
            {guide.url && (
              <Button size="sm" onClick={() => void openExternalUrl(guide.url!)}>
                <ExternalLink size={14} strokeWidth={1.5} aria-hidden /> {guide.open}
              </Button>
            )}
          </div>
        </div>
      )}
      <fieldset className="acc-fields" disabled={testing}>
        <TextField
          id="acc-displayName"
          label={t("account.wizard.displayName")}
          value={form.displayName}
          autoComplete="name"
          onChange={(e) => set("displayName", e.target.value)}
        />
        <TextField
          id="acc-email"
          label={t("account.wizard.email")}
          type="email"
          value={form.email}
          autoComplete="email"
          placeholder={isIcloud ? `name@${ICLOUD_MAIL_DOMAIN}` : undefined}
          error={err("email")}
          onChange={(e) => set("email", e.target.value)}
        />
        <TextField
          id="acc-password"
          label={t(passwordLabelKey(preset))}
          type="password"
          value={form.password}
          autoComplete={noSavedPassword ? "new-password" : "current-password"}
          error={err("password")}
          onChange={(e) => set("password", e.target.value)}
        />
        {isGmailApp && (
          <div className="acc-grid">
            <Select
              id="acc-smtpPortMode"
              label={t("account.wizard.smtpPort")}
              value={form.smtpPort === "587" ? "587" : "465"}
              options={GMAIL_SMTP_OPTIONS}
              disabled={testing}
              onChange={(v) => setForm((f) => ({ ...f, smtpPort: v, smtpTls: v === "587" ? "startTls" : "ssl" }))}
            />
            <Select
              id="acc-smtpRoute"
              label={t("account.wizard.smtpRoute")}
              value={form.smtpRoute}
              options={[
                { value: "system", label: t("account.wizard.smtpRouteSystem") },
                { value: "gmailDirect", label: t("account.wizard.smtpRouteGmailDirect") },
              ]}
              disabled={testing || form.useProxy}
              onChange={(v) => set("smtpRoute", v === "gmailDirect" ? "gmailDirect" : "system")}
            />
          </div>
        )}
        {!isGmailApp && !isIcloud && (
          <>
            <div className="acc-grid acc-grid--server">
              <TextField
                id="acc-imapHost"
                label={t("account.wizard.imapHost")}
                value={form.imapHost}
                autoComplete="off"
                spellCheck={false}
                error={err("imapHost")}
                onChange={(e) => set("imapHost", e.target.value)}
              />
              <TextField
                id="acc-imapPort"
                label={t("account.wizard.imapPort")}
                inputMode="numeric"
                autoComplete="off"
                value={form.imapPort}
                error={err("imapPort")}
                onChange={(e) => set("imapPort", e.target.value)}
              />
              <Select
                id="acc-imapTls"
                label="IMAP TLS"
                value={form.imapTls}
                options={TLS_OPTIONS_IMAP}
                disabled={testing}
                onChange={(v) => set("imapTls", v as TlsMode)}
              />
            </div>
            <div className="acc-grid acc-grid--server">
              <TextField
                id="acc-smtpHost"
                label={t("account.wizard.smtpHost")}
                value={form.smtpHost}
                autoComplete="off"
                spellCheck={false}
                error={err("smtpHost")}
                onChange={(e) => set("smtpHost", e.target.value)}
              />
              <TextField
                id="acc-smtpPort"
                label={t("account.wizard.smtpPort")}
                inputMode="numeric"
                autoComplete="off"
                value={form.smtpPort}
                error={err("smtpPort")}
                onChange={(e) => set("smtpPort", e.target.value)}
              />
              <Select
                id="acc-smtpTls"
                label="SMTP TLS"
                value={form.smtpTls}
                options={TLS_OPTIONS_SMTP}
                disabled={testing}
                onChange={(v) => set("smtpTls", v as TlsMode)}
              />
            </div>
          </>
        )}
      </fieldset>
      {testError && (
        <div className="acc-error" role="alert">
          {testError}
        </div>
      )}
      {warning !== null && (
        <div className="acc-warning" role="alertdialog" aria-labelledby="acc-warning-title">
          <div className="acc-warning__head">
            <AlertTriangle size={16} strokeWidth={1.5} aria-hidden />
            <strong id="acc-warning-title">{t(isGmailApp ? "account.wizard.gmailReceiveOnly" : "account.wizard.smtpWarningTitle")}</strong>
          </div>
          <p className="acc-warning__text">{warning}</p>
          <div className="acc-warning__actions">
            <Button size="sm" disabled={testing} onClick={() => setWarning(null)}>
              {t("account.wizard.smtpBackToFix")}
            </Button>
            <Button size="sm" variant="primary" disabled={testing} onClick={() => void saveAnyway()}>
              {t("account.wizard.smtpSaveAnyway")}
            </Button>
          </div>
        </div>
      )}
      <ProxyControl
        useProxy={form.useProxy}
        disabled={testing}
        onChange={(on) => set("useProxy", on)}
        onNetworkSaved={() => {
          setTestError(null);
          setWarning(null);
        }}
      />
      <div className="acc-actions">
        <Button disabled={testing && !checking} onClick={back}>
          {t("common.back")}
        </Button>
        <Button type="submit" variant="primary" disabled={testing || warning !== null}>
          {testing ? t("account.wizard.testing") : t("account.wizard.testSave")}
        </Button>
      </div>
    </form>
  );
}
