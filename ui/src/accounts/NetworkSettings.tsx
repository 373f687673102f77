// The network settings panel (proxy address), its dialog, and the per-account proxy control that
// shows the panel inline.
import { useEffect, useId, useRef, useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { invokeCommand } from "../ipc/client";
import { useLocale } from "../i18n";
import { Button, Modal } from "../components";
import type { NetworkSettings } from "./types";

export type NetworkSettingsPanelProps = {
  /** Called after a successful save, with the address as stored. */
  onSaved?: (proxyUrl: string) => void;
};

type Notice = { key: string; tone: "info" | "error" } | null;

export function NetworkSettingsPanel({ onSaved }: NetworkSettingsPanelProps) {
  const { t } = useLocale();
  const fieldId = useId();
  const [text, setText] = useState("");
  const [stored, setStored] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const alive = useRef(true);
  const onSavedRef = useRef(onSaved);
  onSavedRef.current = onSaved;

  useEffect(() => {
    alive.current = true;
    void (async () => {
      const r = await invokeCommand<NetworkSettings>("network_settings_get");
      if (!alive.current) return;
      if (r.ok && r.data && typeof r.data.proxyUrl === "string") {
        setStored(r.data.proxyUrl);
        setText(r.data.proxyUrl);
      } else {
        setNotice({ key: "settings.network.loadFailed", tone: "error" });
      }
    })();
    return () => {
      alive.current = false;
    };
  }, []);

  const loaded = stored !== null;
  const canSave = loaded && !saving && text.trim() !== stored;

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    const r = await invokeCommand<NetworkSettings>("network_settings_save", { settings: { proxyUrl: text.trim() } });
    if (!alive.current) return;
    setSaving(false);
    if (r.ok) {
      const url = typeof r.data?.proxyUrl === "string" ? r.data.proxyUrl : text.trim();
      setStored(url);
      setText(url);
      setNotice({ key: "settings.network.saved", tone: "info" });
      onSavedRef.current?.(url);
    } else {
      setNotice({
        key: r.error.code === "INVALID_ARGUMENT" ? "settings.network.invalid" : "settings.network.saveFailed",
        tone: "error",
      });
    }
  };

  return (
    // A plain block, not a form: it is also shown inside the wizard's and the edit dialog's forms.
    <div className="acc-network">
      <p className="acc-hint">{t("settings.network.scope")}</p>
      <label className="vyr-field__label" htmlFor={fieldId}>
        {t("settings.network.address")}
      </label>
      <div className="acc-network__row">
        <input
          id={fieldId}
          name="proxyUrl"
          className="vyr-field__control acc-network__input"
          type="url"
          placeholder="http://127.0.0.1:7897"
          autoComplete="off"
          spellCheck={false}
          autoCapitalize="off"
          autoCorrect="off"
          value={text}
          disabled={!loaded}
          onChange={(e) => {
            setText(e.target.value);
            setNotice(null);
          }}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            void save();
          }}
        />
        <Button variant="primary" disabled={!canSave} onClick={() => void save()}>
          {t("settings.network.save")}
        </Button>
      </div>
      <div className={`acc-notice acc-notice--${notice?.tone ?? "info"}`} role="status" aria-live="polite">
        {notice ? t(notice.key) : ""}
      </div>
    </div>
  );
}

export type NetworkSettingsDialogProps = { open: boolean; onClose: () => void };

export function NetworkSettingsDialog({ open, onClose }: NetworkSettingsDialogProps) {
  const { t } = useLocale();
  return (
    <Modal open={open} title={t("settings.network.title")} onClose={onClose}>
      {open && <NetworkSettingsPanel />}
    </Modal>
  );
}

export type SwitchProps = { checked: boolean; onChange: (on: boolean) => void; label: string; disabled?: boolean };

export function Switch({ checked, onChange, label, disabled }: SwitchProps) {
  return (
    <label className={`acc-switch${disabled ? " acc-switch--disabled" : ""}`}>
      <input
        type="checkbox"
        role="switch"
        className="acc-switch__input"
        checked={checked}
        disabled={disabled}
        aria-checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="acc-switch__track" aria-hidden="true">
        <span className="acc-switch__thumb" />
      </span>
      <span className="acc-switch__label">{label}</span>
    </label>
  );
}

export type ProxyControlProps = {
  useProxy: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  /** The inline network panel saved an address. */
  onNetworkSaved?: () => void;
};

/** The proxy switch; while it is on, a disclosure shows the network settings panel inline. */
export function ProxyControl({ useProxy, onChange, disabled, onNetworkSaved }: ProxyControlProps) {
  const { t } = useLocale();
  const [expanded, setExpanded] = useState(false);
  const panelId = useId();
  return (
    <div className="acc-proxy">
      <Switch
        checked={useProxy}
        disabled={disabled}
        label={t("settings.network.enable")}
        onChange={(on) => {
          onChange(on);
          if (on) setExpanded(true);
        }}
      />
      {useProxy && (
        <>
          <button
            type="button"
            className="acc-disclosure"
            aria-expanded={expanded}
            aria-controls={panelId}
            onClick={() => setExpanded((v) => !v)}
          >
            {expanded ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
            {t("settings.network.title")}
          </button>
          {expanded && (
            <div id={panelId} className="acc-proxy__panel">
              <NetworkSettingsPanel onSaved={() => onNetworkSaved?.()} />
            </div>
          )}
        </>
      )}
    </div>
  );
}
