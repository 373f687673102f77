// The about dialog with the inline update panel.
import { ExternalLink } from "lucide-react";
import { Modal } from "../components";
import { useT } from "../i18n";
import { openExternalUrl } from "../ipc/client";
import type { AboutRecord } from "../workspace/types";
import { UpdatePanel } from "./UpdatePanel";
import logo from "../assets/vyr-mail-logo.png";

export function AboutDialog({ about, onClose }: { about: AboutRecord | null; onClose: () => void }) {
  const t = useT();
  const dash = (v: unknown) => (typeof v === "string" && v !== "" ? v : "–");
  return (
    <Modal open={about !== null} title={t("settings.aboutTitle")} onClose={onClose}>
      {about && (
        <div className="about">
          <img className="about__logo" src={logo} alt="" width={64} height={64} />
          <div className="about__name">{about.name || "VYR Mail"}</div>
          <div className="about__version">{t("settings.version", { v: dash(about.version), commit: dash(about.commit) })}</div>
          {about.copyright && <div className="about__legal">{about.copyright}</div>}
          {about.website && (
            <button type="button" className="about__link" onClick={() => void openExternalUrl(about.website!)}>
              {t("settings.website")} <ExternalLink size={14} strokeWidth={1.5} aria-hidden />
            </button>
          )}
          <UpdatePanel />
        </div>
      )}
    </Modal>
  );
}
