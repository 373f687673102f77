// The unsubscribe control: by mail through the composer, or by web after a confirmation in place.
import { useEffect, useState } from "react";
import { MailMinus } from "lucide-react";
import { Button } from "../components";
import { useT } from "../i18n";
import { invokeCommand, openExternalUrl } from "../ipc/client";
import type { ReaderComposeSeed } from "./types";

export type UnsubscribeInfo = { mailto?: string | null; http?: string | null; oneClick?: boolean };

/** The composer seed of a mailto unsubscribe address. */
export function mailtoSeed(mailto: string): ReaderComposeSeed {
  const rest = mailto.replace(/^mailto:/i, "");
  const q = rest.indexOf("?");
  const rawTo = q < 0 ? rest : rest.slice(0, q);
  let to = rawTo;
  try {
    to = decodeURIComponent(rawTo);
  } catch {
    /* keeps the raw text */
  }
  const params = new URLSearchParams(q < 0 ? "" : rest.slice(q + 1));
  return { to, subject: params.get("subject") ?? "Unsubscribe", body: params.get("body") ?? "" };
}

/** The host shown in the confirmation: the address without its scheme, up to the first "/". */
export function unsubscribeHost(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").split("/")[0];
}

export function UnsubscribeControl({ messageId, onCompose }: { messageId: string; onCompose?: (seed: ReaderComposeSeed) => void }) {
  const t = useT();
  const [info, setInfo] = useState<UnsubscribeInfo | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | undefined>();

  useEffect(() => {
    let alive = true;
    setInfo(null);
    setConfirming(false);
    setError(undefined);
    void Promise.all([
      invokeCommand<UnsubscribeInfo | null>("ai_unsubscribe_info", { messageId }),
      // Asked alongside; this reader shows nothing for it.
      invokeCommand<boolean>("ai_unsubscribe_needs_draft", { messageId }),
    ]).then(([r]) => {
      if (!alive || !r.ok || !r.data || typeof r.data !== "object") return;
      const d = r.data;
      if ((typeof d.mailto === "string" && d.mailto) || (typeof d.http === "string" && d.http)) setInfo(d);
    });
    return () => {
      alive = false;
    };
  }, [messageId]);

  if (!info) return null;
  const http = typeof info.http === "string" && info.http ? info.http : undefined;
  const mailto = typeof info.mailto === "string" && info.mailto ? info.mailto : undefined;
  return (
    <span className="vyr-unsub">
      {mailto && onCompose && (
        <Button size="sm" title={t("reader.unsubscribe.action")} onClick={() => onCompose({ ...mailtoSeed(mailto), originMessageId: messageId })}>
          <MailMinus size={14} aria-hidden />
          {t("reader.unsubscribe.action")}
        </Button>
      )}
      {http && !confirming && (
        <Button size="sm" title={info.oneClick ? t("reader.unsubscribe.oneClick") : t("reader.unsubscribe.action")} onClick={() => setConfirming(true)}>
          <MailMinus size={14} aria-hidden />
          {t("reader.unsubscribe.action")}
        </Button>
      )}
      {http && confirming && (
        <span className="vyr-unsub__confirm" role="group">
          <span className="vyr-unsub__question">{t("reader.unsubscribe.confirmBody", { host: unsubscribeHost(http) })}</span>
          <Button size="sm" onClick={() => setConfirming(false)}>
            {t("common.cancel")}
          </Button>
          <Button
            size="sm"
            variant="primary"
            onClick={async () => {
              setConfirming(false);
              const failure = await openExternalUrl(http);
              setError(failure);
            }}
          >
            {t("reader.unsubscribe.confirmOk")}
          </Button>
        </span>
      )}
      {error && (
        <span className="vyr-unsub__error" role="alert">
          {t("reader.linkOpenFailed", { msg: error })}
        </span>
      )}
    </span>
  );
}
