// The update panel: inline in the about dialog, or floating at the window's corner.
import { useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronUp, Download, Minus, X } from "lucide-react";
import { useLocale } from "../i18n";
import { Button } from "../components";
import { updateController as defaultController, type UpdateController, type UpdateStatus } from "../updates/controller";
import { useStore } from "zustand";
import { formatBytes, noticeWanted, updateView } from "./updateModel";

const icon = { size: 16, strokeWidth: 1.5, "aria-hidden": true } as const;

export type UpdatePanelProps = { floating?: boolean; controller?: UpdateController };

export function UpdatePanel({ floating = false, controller = defaultController }: UpdatePanelProps) {
  const { t, locale } = useLocale();
  const s: UpdateStatus = useStore(controller.store);
  const v = updateView(s);
  const [collapsedFor, setCollapsedFor] = useState("");
  const chip = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLElement>(null);
  const collapsed = floating && collapsedFor !== "" && collapsedFor === s.latestVersion;
  const status = t(`updates.${v.statusKey}`, { version: s.latestVersion });
  const knownTotal = s.totalBytes > 0;
  const byteText = knownTotal
    ? `${formatBytes(Math.min(s.receivedBytes, s.totalBytes), locale)} / ${formatBytes(s.totalBytes, locale)}`
    : t("updates.unknownSize");

  const wasCollapsed = useRef(collapsed);
  useEffect(() => {
    if (wasCollapsed.current && !collapsed) panel.current?.focus();
    if (!wasCollapsed.current && collapsed) chip.current?.focus();
    wasCollapsed.current = collapsed;
  }, [collapsed]);

  if (collapsed) {
    return (
      <button ref={chip} type="button" className="upd-chip" aria-label={t("updates.expand")} onClick={() => setCollapsedFor("")}>
        <Download {...icon} />
        <span>{v.transferring ? t("updates.compactProgress", { percent: v.percent }) : status}</span>
        <ChevronUp {...icon} />
      </button>
    );
  }

  const badge = s.channel === "dev" ? "Dev" : s.channel === "beta" ? "Beta" : null;
  const showStatus = s.stage !== "idle" && (floating || s.stage !== "available");
  const installLabel =
    s.installMode === "installer" ? t("updates.startInstaller") : s.installMode === "manual" ? t("updates.openFolder") : t("updates.install");

  return (
    <section
      ref={panel}
      tabIndex={-1}
      className={`upd-panel ${floating ? "upd-panel--floating" : "upd-panel--inline"}`}
      aria-label={t("updates.title")}
      data-stage={s.stage}
    >
      <header className="upd-head">
        {floating && <Download {...icon} />}
        <h3 className="upd-title">{t("updates.title")}</h3>
        {badge && <span className="upd-badge">{badge}</span>}
        <span className="upd-spacer" />
        {floating && (
          <button type="button" className="upd-iconbtn" aria-label={t("updates.minimize")} title={t("updates.minimize")} onClick={() => setCollapsedFor(s.latestVersion)}>
            <Minus {...icon} />
          </button>
        )}
        {floating && !v.busy && (
          <button type="button" className="upd-iconbtn" aria-label={t("updates.later")} title={t("updates.later")} onClick={() => controller.dismiss()}>
            <X {...icon} />
          </button>
        )}
      </header>
      <dl className={`upd-versions ${floating ? "upd-versions--column" : ""}`}>
        {s.currentVersion && (
          <div>
            <dt>{t("updates.currentLabel")}</dt>
            <dd>{s.currentVersion}</dd>
          </div>
        )}
        {v.hasUpdate && (
          <div>
            <dt>{t("updates.latestLabel")}</dt>
            <dd className="upd-latest">{s.latestVersion}</dd>
          </div>
        )}
      </dl>
      {showStatus && (
        <div className="upd-status">
          <span className={s.stage === "failed" ? "upd-status__text upd-status__text--failed" : "upd-status__text"} role={s.stage === "failed" ? "alert" : undefined}>
            {status}
          </span>
          {v.transferring && knownTotal && <span className="upd-percent">{v.percent}%</span>}
        </div>
      )}
      {v.transferring && (
        <div className="upd-progress-wrap">
          <div
            className={`upd-progress ${knownTotal ? "" : "upd-progress--indeterminate"}`}
            role="progressbar"
            aria-label={t("updates.progress")}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={knownTotal ? v.percent : undefined}
            aria-valuetext={knownTotal ? `${v.percent}%, ${byteText}` : t("updates.unknownSize")}
          >
            <div className="upd-progress__bar" style={knownTotal ? { width: `${v.percent}%` } : undefined} />
          </div>
          <div className="upd-bytes">{byteText}</div>
        </div>
      )}
      {v.resumable && <p className="upd-saved">{t("updates.savedProgress")}</p>}
      {!floating && v.hasUpdate && s.releaseNotes.length > 0 && (
        <details className="upd-notes">
          <summary>
            {t("updates.notes")} <ChevronDown {...icon} />
          </summary>
          <ul>
            {s.releaseNotes.map((n, i) => (
              <li key={i}>{n}</li>
            ))}
          </ul>
        </details>
      )}
      <footer className="upd-foot">
        {v.offersCheck && (
          <Button size="sm" disabled={s.stage === "disabled"} onClick={() => void controller.refresh()}>
            {s.stage === "failed" ? t("updates.retryCheck") : t("updates.check")}
          </Button>
        )}
        {v.canDownload && (
          <Button size="sm" variant="primary" onClick={() => void controller.action("update_download")}>
            {v.resumable ? t("updates.resume") : t("updates.download")}
          </Button>
        )}
        {v.transferring && (
          <Button size="sm" onClick={() => void controller.action("update_cancel")}>
            {t("updates.cancel")}
          </Button>
        )}
        {s.stage === "ready" && (
          <Button size="sm" variant="primary" onClick={() => void controller.action("update_install")}>
            {installLabel}
          </Button>
        )}
      </footer>
    </section>
  );
}

/** The floating notice: starts the controller with the window and shows the panel when wanted. */
export function UpdateNotice({ suppressed, controller = defaultController }: { suppressed: boolean; controller?: UpdateController }) {
  const s = useStore(controller.store);
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);
  if (suppressed || !noticeWanted(s)) return null;
  return (
    <div className="upd-notice">
      <UpdatePanel floating controller={controller} />
    </div>
  );
}
