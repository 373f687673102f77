// The phishing warning above the actions: an alert for likely phishing, a collapsed note otherwise.
import { useState } from "react";
import { AlertTriangle, ChevronDown, ChevronRight, ShieldAlert } from "lucide-react";
import { useT } from "../i18n";
import type { PhishScore } from "./types";

export function PhishingBanner({ score }: { score?: PhishScore | null }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const level = score?.level ?? "none";
  if (!score || level === "none") return null;
  const hits = Array.isArray(score.hits) ? score.hits : [];
  if (level === "alert") {
    return (
      <div className="vyr-phish vyr-phish--alert" role="alert">
        <div className="vyr-phish__title">
          <ShieldAlert size={16} aria-hidden />
          <span>{t("reader.phishAlertTitle", { score: score.score })}</span>
        </div>
        {hits.length > 0 && (
          <ul className="vyr-phish__hits">
            {hits.map((h, i) => (
              <li key={`${h.id}-${i}`}>{h.reason}</li>
            ))}
          </ul>
        )}
        <section className="vyr-phish__tips" aria-label={t("reader.phishActionsLabel")}>
          <div className="vyr-phish__tips-title">{t("reader.phishActionsLabel")}</div>
          <ul>
            <li>{t("reader.phishActionNoLink")}</li>
            <li>{t("reader.phishActionCheckDomain")}</li>
            <li>{t("reader.phishActionNoTransfer")}</li>
          </ul>
        </section>
      </div>
    );
  }
  return (
    <div className="vyr-phish vyr-phish--warn" role="status">
      <button type="button" className="vyr-phish__toggle" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <AlertTriangle size={16} aria-hidden />
        <span>{t("reader.phishWarnTitle", { score: score.score })}</span>
        {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
      </button>
      {open && hits.length > 0 && (
        <ul className="vyr-phish__hits">
          {hits.map((h, i) => (
            <li key={`${h.id}-${i}`}>{h.reason}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
