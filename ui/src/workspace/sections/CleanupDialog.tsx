// The clean-up of one smart-inbox group: its senders with enough mail in the folder, protected ones
// marked and left unticked, a confirmation, then the native clean-up and what it did, protected
// messages left in place included.
import { useEffect, useState } from "react";
import { Button, Modal } from "../../components";
import { useLocale } from "../../i18n";
import { invokeCommand } from "../../ipc/client";
import { failText } from "../../assistant/ai";
import { cleanupChoices, initialCleanupPick, readCleanupOutcome, type CleanupGroup, type CleanupOutcome, type MailClass } from "./model";
import { Notice } from "./Notice";

export type CleanupDialogProps = {
  folderId: string;
  cls: MailClass;
  /** The senders of the group's messages. */
  senders: () => Promise<ReadonlySet<string>>;
  onClose: () => void;
  /** Messages were cleaned up. */
  onDone: () => void;
};

type Step = "loading" | "choose" | "confirm" | "running" | "done";

export function CleanupDialog({ folderId, cls, senders, onClose, onDone }: CleanupDialogProps) {
  const { t, locale } = useLocale();
  const [step, setStep] = useState<Step>("loading");
  const [groups, setGroups] = useState<CleanupGroup[]>([]);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | undefined>();
  const [outcome, setOutcome] = useState<CleanupOutcome | null>(null);

  useEffect(() => {
    let alive = true;
    void (async () => {
      const [who, r] = await Promise.all([senders(), invokeCommand("ai_cleanup_candidates", { folderId })]);
      if (!alive) return;
      if (!r.ok) {
        setError(t("sections.cleanup.failed", { msg: failText(r.error, locale) }));
        setStep("choose");
        return;
      }
      const g = cleanupChoices(r.data, who);
      setGroups(g);
      setPicked(initialCleanupPick(g));
      setStep("choose");
    })();
    return () => {
      alive = false;
    };
    // One read per opening of the dialog.
  }, []);

  const run = async () => {
    setStep("running");
    setError(undefined);
    const r = await invokeCommand("ai_cleanup_execute", { folderId, senders: [...picked] });
    if (!r.ok) {
      // Nothing was moved: the choice stays as it was.
      setError(t("sections.cleanup.failed", { msg: failText(r.error, locale) }));
      setStep("confirm");
      return;
    }
    setOutcome(readCleanupOutcome(r.data));
    setStep("done");
    onDone();
  };

  const flip = (key: string) =>
    setPicked((p) => {
      const n = new Set(p);
      if (!n.delete(key)) n.add(key);
      return n;
    });

  return (
    <Modal open title={`${t("ai.cleanup.title")} · ${t(`ai.smartInbox.class.${cls}`)}`} onClose={onClose}>
      <div className="sec-cleanup" data-testid="cleanup-dialog">
        {step === "loading" && <p className="sec-hint">{t("sections.cleanup.loading")}</p>}
        {step === "choose" && (
          <>
            {groups.length === 0 ? (
              !error && <p className="sec-hint">{t("sections.cleanup.none")}</p>
            ) : (
              <>
                <p className="sec-hint">{t("ai.cleanup.choose")}</p>
                <ul className="sec-cleanup__list">
                  {groups.map((g) => (
                    <li key={g.key}>
                      <label>
                        <input type="checkbox" className="vyr-check" checked={picked.has(g.key)} onChange={() => flip(g.key)} />
                        <span className="sec-cleanup__who">{g.key}</span>
                        <span className="sec-hint">{t("ai.cleanup.groupStat", { count: g.count })}</span>
                        {g.protected > 0 && (
                          <span className="sec-tag sec-tag--warn" title={t("ai.cleanup.protectedStat", { count: g.protected })}>
                            {t("sections.cleanup.protectedTag")}
                          </span>
                        )}
                      </label>
                    </li>
                  ))}
                </ul>
              </>
            )}
            {error && <Notice notice={{ kind: "error", text: error }} />}
            <div className="sec-actions sec-actions--end">
              <Button onClick={onClose}>{t("common.cancel")}</Button>
              <Button variant="primary" disabled={picked.size === 0} onClick={() => setStep("confirm")}>
                {t("ai.cleanup.next")}
              </Button>
            </div>
          </>
        )}
        {(step === "confirm" || step === "running") && (
          <>
            <p>{t("ai.cleanup.confirmPrompt")}</p>
            <p className="sec-hint">{[...picked].join(", ")}</p>
            <p className="sec-hint">{t("sections.cleanup.localNote")}</p>
            {error && <Notice notice={{ kind: "error", text: error }} />}
            <div className="sec-actions sec-actions--end">
              <Button disabled={step === "running"} onClick={() => setStep("choose")}>
                {t("common.back")}
              </Button>
              <Button variant="danger" disabled={step === "running"} onClick={() => void run()}>
                {t("ai.cleanup.execute")}
              </Button>
            </div>
          </>
        )}
        {step === "done" && outcome && (
          <>
            <p role="status">
              <strong>{t("ai.cleanup.done")}</strong> {t("sections.cleanup.moved", { n: outcome.moved })}
            </p>
            {outcome.skippedProtected > 0 && <p className="sec-hint" data-testid="cleanup-protected">{t("sections.cleanup.protectedKept", { n: outcome.skippedProtected })}</p>}
            <div className="sec-actions sec-actions--end">
              <Button variant="primary" onClick={onClose}>
                {t("common.close")}
              </Button>
            </div>
          </>
        )}
      </div>
    </Modal>
  );
}
