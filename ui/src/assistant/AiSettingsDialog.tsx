// The assistant settings dialog: the account, the translation preference, the Gmail consent, the
// model slots, autonomy with its whitelist, the glossary, label rules with the notification filter
// and the semantic index. Every section reads its own data and shows its own failures.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Modal } from "../components";
import { textSeparator, useLocale } from "../i18n";
import { GMAIL_CONSENT_CHANGED, useGmailAiConsent, useTranslationPreference } from "../ipc/hooks";
import { migrateLocalGlossary, readGlossary, saveGlossary, type GlossaryPair } from "../ipc/glossary";
import { openExternalUrl } from "../ipc/client";
import { PROVIDERS, PRESETS, offeredPresets } from "./catalogue";
import {
  EMPTY_SLOT,
  LEVELS,
  MANAGED_ID,
  consentReady,
  isConfigured,
  managedSlot,
  pageLevel,
  readAutonomy,
  readConfig,
  readManagedStatus,
  reviewsAccepted,
  shownPreset,
  slotFromPreset,
  whitelistEntry,
  type AiConfig,
  type AutonomyConfig,
  type ManagedStatus,
  type SlotName,
} from "./settingsModel";
import { call, failText } from "./ai";
import { AccountSignIn } from "./AccountSignIn";
import "./assistant.css";

export const POLICY_URL = "https://vyrmail.com/legal/ai-use-policy";

type Notice = { kind: "ok" | "error"; text: string } | undefined;

/** The error inside a failed probe's detail, written as its code, ": " and its message. */
export function probeError(detail: unknown): { code: string; message: string } {
  const text = typeof detail === "string" ? detail : "";
  const at = text.indexOf(": ");
  return at > 0 && /^[A-Z0-9_]+$/.test(text.slice(0, at)) ? { code: text.slice(0, at), message: text.slice(at + 2) } : { code: "", message: text };
}

function NoticeLine({ notice, testId }: { notice: Notice; testId?: string }) {
  if (!notice) return null;
  return (
    <p className={`ai-notice ai-notice--${notice.kind}`} role={notice.kind === "error" ? "alert" : "status"} data-testid={testId}>
      {notice.text}
    </p>
  );
}

/** The dialog; `initialTab` names the model slot whose tab shows first (the assistant's otherwise). */
export function AiSettingsDialog({ open, onClose, initialTab }: { open: boolean; onClose: () => void; initialTab?: SlotName }) {
  const { t } = useLocale();
  return (
    <Modal open={open} wide stickyHeader title={t("ai.title")} onClose={onClose}>
      {open && (
        <div className="ai-settings" data-testid="ai-settings">
          <AiSettingsPanel initialTab={initialTab} />
          <SemanticIndexSection />
        </div>
      )}
    </Modal>
  );
}

export function AiSettingsPanel({ initialTab }: { initialTab?: SlotName } = {}) {
  const { t, locale } = useLocale();
  const [cfg, setCfg] = useState<AiConfig | undefined>();
  const [status, setStatus] = useState<ManagedStatus | undefined>();
  const [statusLoading, setStatusLoading] = useState(true);
  // The embedding slot cannot be chosen (its tab is disabled), so it is never the first one shown.
  const [tab, setTab] = useState<SlotName>(initialTab && initialTab !== "embedding" ? initialTab : "assistant");
  // Opened for a slot: once the configuration is read (the cards above it are in place), its tab is
  // brought into view.
  const slotCard = useRef<HTMLElement>(null);
  const broughtIntoView = useRef(false);
  const [key, setKey] = useState("");
  const [notice, setNotice] = useState<Notice>();
  const [busy, setBusy] = useState(false);
  // The stored configuration could not be read: the slots stay closed (nothing to save over it)
  // and the failure stays shown until a read succeeds.
  const [readError, setReadError] = useState<string | undefined>();

  const readStatus = useCallback(async () => {
    setStatusLoading(true);
    const r = await call("ai_managed_status");
    setStatus(r.ok ? readManagedStatus(r.data) : undefined);
    setStatusLoading(false);
  }, []);

  const readCfg = useCallback(async () => {
    setReadError(undefined);
    const r = await call("ai_config_get");
    if (r.ok) setCfg(readConfig(r.data));
    else setReadError(failText(r.error, locale));
  }, [locale]);

  useEffect(() => {
    if (broughtIntoView.current || !cfg || !initialTab || initialTab === "embedding") return;
    broughtIntoView.current = true;
    slotCard.current?.scrollIntoView?.({ block: "start" });
  }, [cfg, initialTab]);

  useEffect(() => {
    void readCfg();
    void readStatus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [readStatus]);

  const slot = cfg ? cfg[tab] : EMPTY_SLOT;
  const managed = slot.providerId === MANAGED_ID;
  const model = managed ? status?.models.find((m) => m.id === slot.modelId) : undefined;
  const accepted = managed && cfg ? reviewsAccepted(model, cfg.cloudDataReviews) : true;

  const setSlot = (next: typeof slot) => setCfg((c) => (c ? { ...c, [tab]: next } : c));

  const chooseProvider = (providerId: string) => {
    setSlot({ ...EMPTY_SLOT, providerId });
    setKey("");
    setNotice(undefined);
  };

  const chooseModel = (value: string) => {
    if (!value) {
      setSlot({ ...slot, modelId: "", baseUrl: "", format: "" });
      return;
    }
    if (managed) {
      setSlot(managedSlot(value));
      return;
    }
    const preset = PRESETS.find((p) => p.id === value);
    if (!preset) return;
    const next = slotFromPreset(preset);
    if (!next) {
      setNotice({ kind: "error", text: t("ai.settings.endpointMissing") });
      return;
    }
    setNotice(undefined);
    setSlot(next);
  };

  const save = async (): Promise<AiConfig | undefined> => {
    if (!cfg) return undefined;
    if (key && !managed) {
      const r = await call("ai_secret_set", { slot: tab, providerId: slot.providerId, secret: key });
      if (!r.ok) {
        setNotice({ kind: "error", text: failText(r.error, locale) });
        return undefined;
      }
      setKey("");
    }
    const r = await call("ai_config_set", { cfg });
    if (!r.ok) {
      setNotice({ kind: "error", text: failText(r.error, locale) });
      return undefined;
    }
    const stored = readConfig(r.data);
    setCfg(stored);
    window.dispatchEvent(new Event(GMAIL_CONSENT_CHANGED));
    return stored;
  };

  const onSave = async () => {
    setBusy(true);
    const stored = await save();
    setBusy(false);
    if (!stored) return;
    const s = stored[tab];
    const m = status?.models.find((x) => x.id === s.modelId);
    setNotice({ kind: "ok", text: s.providerId === MANAGED_ID && !reviewsAccepted(m, stored.cloudDataReviews) ? t("ai.settings.cloudStopped") : t("ai.settings.saved") });
  };

  const onTest = async () => {
    if (managed && !accepted) {
      setNotice({ kind: "error", text: t("ai.settings.cloudConsentRequired") });
      return;
    }
    setBusy(true);
    const stored = await save();
    if (!stored) {
      setBusy(false);
      return;
    }
    const r = await call<{ ok?: boolean; latencyMs?: number; detail?: string }>("ai_test_connection", { slot: tab, cfg: stored[tab] });
    setBusy(false);
    if (!r.ok) {
      setNotice({ kind: "error", text: failText(r.error, locale) });
      return;
    }
    // A probe the provider refused is an ok reply whose data says ok false, with "CODE: message".
    if (r.data?.ok === false) {
      setNotice({ kind: "error", text: failText(probeError(r.data.detail), locale) });
      return;
    }
    setNotice({ kind: "ok", text: t("ai.settings.testOk", { ms: Number(r.data?.latencyMs ?? 0) }) });
  };

  const onAccept = async (checked: boolean) => {
    if (!cfg || !model) return;
    const ids = model.dataPolicy.map((p) => p.reviewId);
    if (checked) {
      setCfg({ ...cfg, cloudDataReviews: [...cfg.cloudDataReviews, ...ids.filter((id) => !cfg.cloudDataReviews.includes(id))] });
      return;
    }
    const r = await call("ai_cloud_reviews_revoke", { reviewIds: ids });
    if (!r.ok) {
      setNotice({ kind: "error", text: failText(r.error, locale) });
      return;
    }
    window.dispatchEvent(new Event(GMAIL_CONSENT_CHANGED));
    setCfg((c) => (c ? { ...c, cloudDataReviews: c.cloudDataReviews.filter((id) => !ids.includes(id)) } : c));
  };

  const providerOptions = [
    { value: "", label: t("ai.settings.placeholder.provider") },
    ...(tab !== "embedding" ? [{ value: MANAGED_ID, label: t("ai.managed.provider") }] : []),
    ...[...PROVIDERS].sort((a, b) => a.name.localeCompare(b.name)).map((p) => ({ value: p.id, label: p.name })),
  ];
  let modelOptions: Array<{ value: string; label: string }> = [{ value: "", label: t("ai.settings.placeholder.model") }];
  let modelValue = "";
  if (managed) {
    const offered = status?.models ?? [];
    if (slot.modelId && !offered.some((m) => m.id === slot.modelId)) {
      modelOptions.push({ value: slot.modelId, label: t("ai.managed.unavailableModel", { model: slot.modelId }) });
    }
    modelOptions = modelOptions.concat(offered.map((m) => ({ value: m.id, label: m.name })));
    modelValue = slot.modelId;
  } else if (slot.providerId) {
    modelOptions = modelOptions.concat(offeredPresets(slot.providerId).map((p) => ({ value: p.id, label: p.name })));
    modelValue = shownPreset(slot)?.id ?? "";
  }
  const testDisabled = busy || !cfg || (managed && (statusLoading || !status?.enabled || !model));

  return (
    <div className="ai-settings__panel">
      <section className="ai-card">
        <AccountSignIn onSignedInChanged={() => void readStatus()} />
      </section>
      <TranslationPreferenceSection />
      {cfg && <GmailConsentSection cfg={cfg} status={status} />}
      <section className="ai-card" aria-labelledby="ai-slot-tabs" ref={slotCard}>
        <div className="ai-tabs" role="tablist" id="ai-slot-tabs">
          {(["assistant", "summarizer", "embedding"] as const).map((s) => (
            <button
              key={s}
              type="button"
              role="tab"
              aria-selected={tab === s}
              className={`ai-tab${tab === s ? " is-active" : ""}`}
              disabled={s === "embedding"}
              title={s === "embedding" ? t("ai.settings.embeddingUnavailable") : undefined}
              onClick={() => {
                setTab(s);
                setKey("");
                setNotice(undefined);
              }}
            >
              {t(`ai.settings.slot.${s}`)}
            </button>
          ))}
        </div>
        <div className="ai-slot" role="tabpanel">
          <label className="ai-field">
            <span>{t("ai.settings.provider")}</span>
            <select data-testid="ai-provider" value={slot.providerId} disabled={!cfg} onChange={(e) => chooseProvider(e.target.value)}>
              {providerOptions.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          <label className="ai-field">
            <span>{t("ai.settings.model")}</span>
            <select data-testid="ai-model" value={modelValue} disabled={!slot.providerId} onChange={(e) => chooseModel(e.target.value)}>
              {modelOptions.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          {managed ? (
            <p className="ai-hint">{t("ai.managed.usageHint")}</p>
          ) : (
            <label className="ai-field">
              <span>{t("ai.settings.apiKey")}</span>
              <input
                data-testid="ai-key"
                type="password"
                autoComplete="off"
                spellCheck={false}
                autoCorrect="off"
                autoCapitalize="off"
                value={key}
                placeholder={t("ai.settings.placeholder.apiKey")}
                onChange={(e) => setKey(e.target.value)}
              />
              <small className="ai-hint">{t("ai.settings.keyHint")}</small>
            </label>
          )}
          <p className="ai-hint">{managed ? t("ai.managed.testCostHint") : t("ai.settings.testCostHint")}</p>
          {managed && (
            <CloudDisclosure
              entries={model?.dataPolicy ?? []}
              checked={!!cfg && reviewsAccepted(model, cfg.cloudDataReviews)}
              onChange={(c) => void onAccept(c)}
            />
          )}
          <div className="ai-actions">
            <Button variant="primary" disabled={testDisabled} onClick={() => void onTest()}>
              {t("ai.settings.test")}
            </Button>
            <Button disabled={busy || !cfg} onClick={() => void onSave()}>
              {t("ai.settings.save")}
            </Button>
          </div>
          {!cfg && readError !== undefined ? (
            <div className="ai-row">
              <NoticeLine notice={{ kind: "error", text: `${t("ai.settings.configUnreadable")}${locale === "en-US" ? " " : ""}${readError}` }} testId="ai-slot-notice" />
              <Button size="sm" onClick={() => void readCfg()}>
                {t("common.retry")}
              </Button>
            </div>
          ) : (
            <NoticeLine notice={notice} testId="ai-slot-notice" />
          )}
        </div>
      </section>
      <AutonomySection />
      <GlossarySection />
      <RulesSection />
    </div>
  );
}

function CloudDisclosure({ entries, checked, onChange }: { entries: ManagedStatus["models"][number]["dataPolicy"]; checked: boolean; onChange: (c: boolean) => void }) {
  const { t, locale } = useLocale();
  return (
    <section className="ai-disclosure" aria-label={t("ai.settings.cloudDisclosureTitle")}>
      <h4>{t("ai.settings.cloudDisclosureTitle")}</h4>
      <p>{t("ai.settings.cloudDisclosure")}</p>
      {entries.length === 0 ? (
        <p className="ai-hint">{t("ai.settings.cloudUnavailable")}</p>
      ) : (
        <>
          <ul>
            {entries.map((p) => (
              <li key={p.reviewId}>
                <a href={p.termsUrl} target="_blank" rel="noreferrer noopener" onClick={(e) => { e.preventDefault(); void openExternalUrl(p.termsUrl); }}>
                  {p.provider}
                </a>
                {p.processingRegion?.trim() ? <span> · {t("ai.settings.cloudRegion")}{textSeparator(locale)}{p.processingRegion}</span> : null}
                {p.retention?.trim() ? <span> · {t("ai.settings.cloudRetention")}{textSeparator(locale)}{p.retention}</span> : null}
                {p.deletion?.trim() ? <span> · {t("ai.settings.cloudDeletion")}{textSeparator(locale)}{p.deletion}</span> : null}
              </li>
            ))}
          </ul>
          <label className="ai-check">
            <input type="checkbox" data-testid="ai-cloud-accept" checked={checked} onChange={(e) => onChange(e.target.checked)} />
            {t("ai.settings.cloudAccept")}
          </label>
        </>
      )}
    </section>
  );
}

function TranslationPreferenceSection() {
  const { t, locale } = useLocale();
  const pref = useTranslationPreference();
  return (
    <section className="ai-card">
      <label className="ai-check">
        <input
          type="checkbox"
          role="switch"
          data-testid="ai-translate-pref"
          checked={pref.preference.enabled}
          disabled={!pref.preference.online || pref.pending}
          onChange={(e) => void pref.save(e.target.checked)}
        />
        {t("ai.translate.preference")}
      </label>
      <p className="ai-hint" data-testid="ai-translate-hint">
        {pref.preference.online ? t("ai.translate.preferenceHint") : pref.preference.available || pref.loading ? t("ai.translate.preferenceOffline") : t("ai.translate.signIn")}
      </p>
      {pref.error && (
        <p className="ai-notice ai-notice--error" role="alert" data-testid="ai-translate-error">
          {failText({ code: "", message: pref.error }, locale)}
        </p>
      )}
    </section>
  );
}

type ConsentAccount = { accountId: string; email?: string; granted?: boolean; active: boolean };

function GmailConsentSection({ cfg, status }: { cfg: AiConfig; status: ManagedStatus | undefined }) {
  const { t } = useLocale();
  const consent = useGmailAiConsent();
  const [error, setError] = useState(false);
  const accounts = (consent?.accounts ?? []) as ConsentAccount[];
  if (accounts.length === 0) return null;
  const ready = consentReady(cfg, status);
  const direct = [cfg.assistant, cfg.summarizer].filter((s) => isConfigured(s) && s.providerId !== MANAGED_ID);
  const seen = new Set<string>();
  const policies = [cfg.assistant, cfg.summarizer]
    .filter((s) => isConfigured(s) && s.providerId === MANAGED_ID)
    .flatMap((s) => status?.models.find((m) => m.id === s.modelId)?.dataPolicy ?? [])
    .filter((p) => cfg.cloudDataReviews.includes(p.reviewId) && !seen.has(p.reviewId) && !!seen.add(p.reviewId));
  const set = async (accountId: string, consentValue: AiConfig | null) => {
    setError(false);
    const r = await call("gmail_ai_consent_set", { accountId, consent: consentValue });
    if (r.ok) window.dispatchEvent(new Event(GMAIL_CONSENT_CHANGED));
    else setError(true);
  };
  return (
    <section className="ai-card" aria-label={t("ai.gmailConsent.title")} data-testid="ai-gmail-consent">
      <h3>{t("ai.gmailConsent.title")}</h3>
      <p>
        {t("ai.gmailConsent.data")}{" "}
        <a href={POLICY_URL} onClick={(e) => { e.preventDefault(); void openExternalUrl(POLICY_URL); }}>
          {t("ai.gmailConsent.policy")}
        </a>
      </p>
      {!ready && <p className="ai-notice ai-notice--error">{t("ai.gmailConsent.modelRequired")}</p>}
      <ul className="ai-list">
        {direct.map((s, i) => (
          <li key={`d${i}`}>
            {s.providerId} · {s.modelId}
            <br />
            <small>{s.baseUrl}</small>
          </li>
        ))}
        {policies.map((p) => (
          <li key={p.reviewId}>{p.provider}</li>
        ))}
      </ul>
      <ul className="ai-list">
        {accounts.map((a) => (
          <li key={a.accountId} className="ai-row">
            <span>{a.email ?? a.accountId}</span>
            {a.granted && <Button size="sm" onClick={() => void set(a.accountId, null)}>{t("ai.gmailConsent.revoke")}</Button>}
            {!a.active && (
              <Button size="sm" variant="primary" disabled={!ready} onClick={() => void set(a.accountId, cfg)}>
                {t("ai.gmailConsent.allow")}
              </Button>
            )}
          </li>
        ))}
      </ul>
      {error && (
        <p className="ai-notice ai-notice--error" role="alert">
          {t("ai.gmailConsent.failed")}
        </p>
      )}
    </section>
  );
}

function AutonomySection() {
  const { t, locale } = useLocale();
  const [cfg, setCfg] = useState<AutonomyConfig | undefined>();
  const [notice, setNotice] = useState<Notice>();
  const [entry, setEntry] = useState("");
  const [domain, setDomain] = useState(false);

  useEffect(() => {
    void (async () => {
      const r = await call("ai_autonomy_get");
      if (r.ok) setCfg(readAutonomy(r.data));
      else setNotice({ kind: "error", text: failText(r.error, locale) });
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const store = async (next: AutonomyConfig, savedText = true) => {
    setCfg(next);
    const r = await call("ai_autonomy_set", { cfg: next });
    setNotice(r.ok ? (savedText ? { kind: "ok", text: t("ai.autonomy.saved") } : undefined) : { kind: "error", text: failText(r.error, locale) });
  };

  const add = () => {
    if (!cfg) return;
    const e = whitelistEntry(entry, domain, cfg.whitelist);
    if (e === null) return;
    if (e === "dup") {
      setNotice({ kind: "error", text: t("ai.autonomy.dup") });
      return;
    }
    setEntry("");
    void store({ ...cfg, whitelist: [...cfg.whitelist, e] });
  };

  const level = cfg ? pageLevel(cfg.level) : undefined;
  return (
    <>
      <section className="ai-card" aria-label={t("ai.autonomy.title")} data-testid="ai-autonomy">
        <h3>{t("ai.autonomy.title")}</h3>
        <div role="radiogroup" aria-label={t("ai.autonomy.title")}>
          {LEVELS.map((l) => (
            <label key={l.page} className="ai-check">
              <input type="radio" name="ai-level" value={l.page} disabled={!cfg} checked={level === l.page} onChange={() => cfg && void store({ ...cfg, level: l.level })} />
              {t(`ai.autonomy.level.${l.page}.name`)}
            </label>
          ))}
        </div>
        {level && <p className="ai-hint">{t(`ai.autonomy.level.${level}.desc`)}</p>}
        {level === "L3" && (
          <p className="ai-notice ai-notice--error" role="alert">
            {t("ai.autonomy.l3Irreversible")}
          </p>
        )}
        <NoticeLine notice={notice} testId="ai-autonomy-notice" />
      </section>
      <section className="ai-card" aria-label={t("ai.autonomy.whitelist")} data-testid="ai-whitelist">
        <h3>{t("ai.autonomy.whitelist")}</h3>
        <div className="ai-row">
          <label className="ai-field ai-field--grow">
            <span>{t("ai.autonomy.entryLabel")}</span>
            <input
              data-testid="ai-whitelist-entry"
              value={entry}
              placeholder={domain ? "@example.com" : "name@example.com"}
              onChange={(e) => setEntry(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") add();
              }}
            />
          </label>
          <label className="ai-check">
            <input type="checkbox" data-testid="ai-whitelist-domain" checked={domain} onChange={(e) => setDomain(e.target.checked)} />
            {t("ai.autonomy.domainRule")}
          </label>
          <Button disabled={!cfg} onClick={add}>
            {t("ai.autonomy.add")}
          </Button>
        </div>
        <ul className="ai-list">
          {(cfg?.whitelist ?? []).map((e, i) => (
            <li key={`${e.value}-${e.domainRule}`} className="ai-row">
              <span>{e.value}</span>
              <small>{e.domainRule ? t("ai.autonomy.kindDomain") : t("ai.autonomy.kindAddress")}</small>
              <Button size="sm" onClick={() => cfg && void store({ ...cfg, whitelist: cfg.whitelist.filter((_, j) => j !== i) })}>
                {t("common.delete")}
              </Button>
            </li>
          ))}
        </ul>
      </section>
    </>
  );
}

function GlossarySection() {
  const { t, locale } = useLocale();
  const [terms, setTerms] = useState<GlossaryPair[]>([]);
  const [source, setSource] = useState("");
  const [target, setTarget] = useState("");
  useEffect(() => {
    let alive = true;
    void (async () => {
      await migrateLocalGlossary();
      const list = await readGlossary();
      if (alive) setTerms(list);
    })();
    return () => {
      alive = false;
    };
  }, []);
  const [failed, setFailed] = useState(false);
  const store = (next: GlossaryPair[]) => {
    setTerms(next);
    setFailed(false);
    void saveGlossary(next).then((ok) => setFailed(!ok));
  };
  return (
    <section className="ai-card" aria-label={t("ai.glossary.title")} data-testid="ai-glossary">
      <h3>{t("ai.glossary.title")}</h3>
      <p className="ai-hint">{t("ai.glossary.hint")}</p>
      <div className="ai-row">
        <input aria-label={t("ai.glossary.source")} placeholder={t("ai.glossary.source")} value={source} onChange={(e) => setSource(e.target.value)} />
        <input aria-label={t("ai.glossary.target")} placeholder={t("ai.glossary.target")} value={target} onChange={(e) => setTarget(e.target.value)} />
        <Button
          disabled={!source.trim() || !target.trim()}
          onClick={() => {
            store([...terms, { source: source.trim(), target: target.trim() }]);
            setSource("");
            setTarget("");
          }}
        >
          {t("ai.autonomy.add")}
        </Button>
      </div>
      <ul className="ai-list">
        {terms.map((p, i) => (
          <li key={`${p.source}-${i}`} className="ai-row">
            <span>
              {p.source} → {p.target}
            </span>
            <Button size="sm" onClick={() => store(terms.filter((_, j) => j !== i))}>
              {t("common.delete")}
            </Button>
          </li>
        ))}
      </ul>
      {failed && (
        <p className="ai-notice ai-notice--error" role="alert" data-testid="ai-glossary-error">
          {failText(undefined, locale)}
        </p>
      )}
    </section>
  );
}

type Rule = { id: string; value: string; kind: string; hits: number; builtin: boolean };
type Strictness = "all" | "smart" | "contactsOnly";

function RulesSection() {
  const { t, locale } = useLocale();
  const [rules, setRules] = useState<Rule[] | undefined>();
  const [notice, setNotice] = useState<Notice>();
  const [deleting, setDeleting] = useState(false);
  const [strictness, setStrictness] = useState<Strictness | undefined>();
  const [saving, setSaving] = useState(false);
  const [filterNotice, setFilterNotice] = useState<Notice>();

  const load = useCallback(async () => {
    const r = await call<unknown>("ai_list_rules");
    if (r.ok) setRules(Array.isArray(r.data) ? (r.data as Rule[]) : []);
    else setNotice({ kind: "error", text: failText(r.error, locale) });
  }, [locale]);

  useEffect(() => {
    void load();
    void (async () => {
      const r = await call<Strictness>("ai_notify_strictness_get");
      if (r.ok) setStrictness(r.data);
      else setFilterNotice({ kind: "error", text: failText(r.error, locale) });
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const remove = async (id: string) => {
    if (deleting) return;
    setDeleting(true);
    const r = await call<boolean>("ai_delete_rule", { ruleId: id });
    setNotice(r.ok ? { kind: "ok", text: r.data === true ? t("ai.rules.deleted") : t("ai.rules.builtinLocked") } : { kind: "error", text: failText(r.error, locale) });
    await load();
    setDeleting(false);
  };

  const setFilter = async (s: Strictness) => {
    setSaving(true);
    const r = await call<Strictness>("ai_notify_strictness_set", { strictness: s });
    setSaving(false);
    if (r.ok) {
      setStrictness(typeof r.data === "string" ? r.data : s);
      setFilterNotice({ kind: "ok", text: t("ai.notifyFilter.saved") });
    } else setFilterNotice({ kind: "error", text: failText(r.error, locale) });
  };

  // The native list answers the rule kinds by their wire names ("fromAddr", "fromDomain", "subjectRegex").
  const kindText = (k: string) => (k === "fromAddr" ? t("ai.rules.kindAddr") : k === "fromDomain" ? t("ai.rules.kindDomain") : t("ai.rules.kindRegex"));
  return (
    <section className="ai-card" aria-label={t("ai.rules.title")} data-testid="ai-rules">
      <h3>{t("ai.rules.title")}</h3>
      {rules && rules.length === 0 && <p className="ai-hint">{t("ai.rules.empty")}</p>}
      <ul className="ai-list">
        {(rules ?? []).map((r) => (
          <li key={r.id} className="ai-row" data-testid="ai-rule">
            <span>{r.value}</span>
            <small>{kindText(r.kind)}</small>
            <small>{t("ai.rules.hits", { n: r.hits })}</small>
            {r.builtin ? (
              <span className="ai-badge">{t("ai.rules.builtin")}</span>
            ) : (
              <Button size="sm" disabled={deleting} onClick={() => void remove(r.id)}>
                {t("ai.rules.delete")}
              </Button>
            )}
          </li>
        ))}
      </ul>
      <NoticeLine notice={notice} testId="ai-rules-notice" />
      <h3>{t("ai.notifyFilter.title")}</h3>
      <div role="radiogroup" aria-label={t("ai.notifyFilter.title")}>
        {(["all", "smart", "contactsOnly"] as const).map((s) => (
          <label key={s} className="ai-check">
            <input type="radio" name="ai-notify" value={s} checked={strictness === s} disabled={strictness === undefined || saving} onChange={() => void setFilter(s)} />
            {t(`ai.notifyFilter.${s}`)}
          </label>
        ))}
      </div>
      <p className="ai-hint">{t("ai.notifyFilter.hint")}</p>
      <NoticeLine notice={filterNotice} testId="ai-notify-notice" />
    </section>
  );
}

type SemanticStatus = { state: string; indexed?: number; total?: number; model?: string };
type Progress = { jobId: string; done: number; total: number; running: boolean; cancelled: boolean; lastError: string };
const NO_PROGRESS: Progress = { jobId: "", done: 0, total: 0, running: false, cancelled: false, lastError: "" };
export const REBUILD_POLL_MS = 1000;

function readProgress(v: unknown, prev: Progress): Progress {
  if (!v || typeof v !== "object") return prev;
  const o = v as Record<string, unknown>;
  return {
    jobId: typeof o.jobId === "string" ? o.jobId : "",
    done: Number(o.done ?? 0) || 0,
    total: Number(o.total ?? 0) || 0,
    running: o.running === true,
    cancelled: o.cancelled === true,
    lastError: typeof o.lastError === "string" ? o.lastError : "",
  };
}

export function SemanticIndexSection() {
  const { t } = useLocale();
  const [status, setStatus] = useState<SemanticStatus | undefined>();
  const [progress, setProgress] = useState<Progress>(NO_PROGRESS);
  const progressRef = useRef(progress);
  progressRef.current = progress;

  useEffect(() => {
    void (async () => {
      const r = await call<SemanticStatus>("ai_semantic_status");
      if (r.ok && r.data && typeof r.data === "object") setStatus(r.data);
    })();
  }, []);

  useEffect(() => {
    if (!progress.running) return;
    // The interval ends with the first reply that reports the job finished, not only after the render.
    const timer = setInterval(() => {
      void (async () => {
        const r = await call("ai_rebuild_progress");
        if (!r.ok) return;
        const next = readProgress(r.data, progressRef.current);
        progressRef.current = next;
        if (!next.running) clearInterval(timer);
        setProgress(next);
      })();
    }, REBUILD_POLL_MS);
    return () => clearInterval(timer);
  }, [progress.running]);

  const rebuild = async () => {
    const r = await call("ai_rebuild_index");
    if (r.ok) setProgress((p) => readProgress(r.data, p));
  };
  const cancel = async () => {
    const r = await call("ai_rebuild_cancel");
    if (r.ok && r.data && typeof r.data === "object") setProgress((p) => readProgress(r.data, p));
  };

  const state = status?.state;
  let line: string;
  if (!status || state === "noEndpoint") line = t("search.semanticOff");
  else if (state === "empty") line = t("search.semanticEmpty");
  else if (state === "partial") line = t("search.semanticPartial", { done: status.indexed ?? 0, total: status.total ?? 0 });
  else if (state === "ready") line = t("search.semanticReady", { total: status.total ?? 0 });
  else line = t("search.semanticStale");
  const noEndpoint = !status || state === "noEndpoint";
  return (
    <section className="ai-card" aria-label={t("search.semanticIndex")} data-testid="ai-semantic">
      <h3>{t("search.semanticIndex")}</h3>
      {status?.model && <p className="ai-hint">{status.model}</p>}
      <p data-testid="ai-semantic-line">{line}</p>
      {noEndpoint ? (
        <p className="ai-hint">{t("search.semanticUnavailable")}</p>
      ) : (
        <div className="ai-row">
          {progress.running ? (
            <>
              <span data-testid="ai-semantic-progress">{t("search.semanticRebuilding", { done: progress.done, total: progress.total })}</span>
              <Button onClick={() => void cancel()}>{t("search.semanticCancel")}</Button>
            </>
          ) : (
            <Button onClick={() => void rebuild()}>{t("search.semanticRebuild")}</Button>
          )}
          {!progress.running && progress.cancelled && <span>{t("search.semanticPartial", { done: progress.done, total: progress.total })}</span>}
          {progress.lastError && (
            <span className="ai-notice ai-notice--error" role="alert">
              {progress.lastError}
            </span>
          )}
        </div>
      )}
    </section>
  );
}
