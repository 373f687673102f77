// The clean-up of one smart-inbox group: its senders with enough mail in the folder, those with
// protected messages marked (a sender whose mail is all protected left unticked), a confirmation,
// then the native clean-up and what it did, protected messages left in place included. Protection is
// decided per message: a sender's unprotected messages move while its protected ones stay. The
// clean-up moves a sender's mail to Trash from the whole folder, not only from the group: each sender
// shows how much of its mail is in the group and how much elsewhere, and the confirmation names the
// whole number that moves and the number that stays. With nothing to move among the chosen senders
// (their mail is all protected) the clean-up is not offered, and the dialog says why.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Modal } from "../../components";
import { useLocale } from "../../i18n";
import { invokeCommand, type CommandError } from "../../ipc/client";
import {
  cleanableOf,
  cleanedSenders,
  cleanupChoices,
  cleanupTotal,
  initialCleanupPick,
  readCleanupOutcome,
  type CleanedSenders,
  type CleanupGroup,
  type CleanupOutcome,
  type MailClass,
} from "./model";
import { Notice, type NoticeState } from "./Notice";

/** The group's senders, each with its number of messages in the group, or the failure of that read. */
export type GroupSenders = { ok: true; senders: ReadonlyMap<string, number> } | { ok: false; error: CommandError };

export type CleanupDialogProps = {
  folderId: string;
  cls: MailClass;
  /** The senders of the group's messages. */
  senders: () => Promise<GroupSenders>;
  onClose: () => void;
  /** Messages were cleaned up: the senders whose mail left the folder, and those of them whose protected mail stayed. */
  onDone: (cleaned: CleanedSenders) => void;
};

type Step = "loading" | "failed" | "choose" | "confirm" | "running" | "done";

export function CleanupDialog({ folderId, cls, senders, onClose, onDone }: CleanupDialogProps) {
  const { t } = useLocale();
  const [step, setStep] = useState<Step>("loading");
  const [groups, setGroups] = useState<CleanupGroup[]>([]);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [error, setError] = useState<NoticeState | null>(null);
  const [outcome, setOutcome] = useState<CleanupOutcome | null>(null);
  const alive = useRef(true);
  const sendersRef = useRef(senders);
  sendersRef.current = senders;
  const group = t(`ai.smartInbox.class.${cls}`);

  // The group's senders and the folder's clean-up groups. A failed read shows no list and no "none"
  // text, only the failure and the way to read again.
  const load = useCallback(async () => {
    setStep("loading");
    setError(null);
    const [who, r] = await Promise.all([sendersRef.current(), invokeCommand("ai_cleanup_candidates", { folderId })]);
    if (!alive.current) return;
    if (!who.ok || !r.ok) {
      const failed = !who.ok ? who.error : !r.ok ? r.error : undefined;
      setError({ kind: "error", key: "sections.cleanup.sendersFailed", error: failed, action: { label: "common.retry", run: () => void load() } });
      setStep("failed");
      return;
    }
    const g = cleanupChoices(r.data, who.senders);
    setGroups(g);
    setPicked(initialCleanupPick(g));
    setStep("choose");
  }, [folderId]);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
    // One read per opening of the dialog (and per "retry").
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const run = async () => {
    setStep("running");
    setError(null);
    const chosen = [...picked];
    const r = await invokeCommand("ai_cleanup_execute", { folderId, senders: chosen });
    if (!alive.current) return;
    if (!r.ok) {
      // Nothing was moved: the choice stays as it was.
      setError({ kind: "error", key: "sections.cleanup.failed", error: r.error });
      setStep("confirm");
      return;
    }
    setOutcome(readCleanupOutcome(r.data));
    setStep("done");
    onDone(cleanedSenders(groups, new Set(chosen)));
  };

  const flip = (key: string) =>
    setPicked((p) => {
      const n = new Set(p);
      if (!n.delete(key)) n.add(key);
      return n;
    });

  const split = (g: CleanupGroup) => t("sections.cleanup.split", { count: g.count, inGroup: g.inGroup, rest: g.elsewhere, group });
  const total = cleanupTotal(groups, picked);
  const kept = (g: CleanupGroup) =>
    cleanableOf(g) === 0 ? t("ai.cleanup.protectedStat", { count: g.protected }) : `${split(g)} · ${t("sections.cleanup.rowKept", { n: cleanableOf(g), kept: g.protected })}`;

  return (
    <Modal open title={`${t("ai.cleanup.title")} · ${group}`} onClose={onClose}>
      <div className="sec-cleanup" data-testid="cleanup-dialog">
        {step === "loading" && <p className="sec-hint">{t("sections.cleanup.loading")}</p>}
        {step === "failed" && error && <Notice notice={error} />}
        {step === "choose" && (
          <>
            {groups.length === 0 ? (
              <p className="sec-hint">{t("sections.cleanup.none")}</p>
            ) : (
              <>
                <p className="sec-hint">{t("ai.cleanup.choose")}</p>
                <p className="sec-cleanup__scope" data-testid="cleanup-scope">
                  {t("sections.cleanup.scope", { group })}
                </p>
                <ul className="sec-cleanup__list">
                  {groups.map((g) => (
                    <li key={g.key}>
                      <label>
                        <input type="checkbox" className="vyr-check" checked={picked.has(g.key)} onChange={() => flip(g.key)} />
                        <span className="sec-cleanup__text">
                          <span className="sec-cleanup__who" title={g.key}>
                            {g.key}
                          </span>
                          <span className="sec-hint" data-testid="cleanup-split">
                            {split(g)}
                          </span>
                        </span>
                        {g.protected > 0 && (
                          <span className="sec-tag sec-tag--warn" data-testid="cleanup-protected-tag" title={t("ai.cleanup.protectedStat", { count: g.protected })}>
                            {cleanableOf(g) === 0 ? t("sections.cleanup.protectedTag") : t("ai.cleanup.protectedStat", { count: g.protected })}
                          </span>
                        )}
                      </label>
                    </li>
                  ))}
                </ul>
              </>
            )}
            {picked.size > 0 && total.moving === 0 && (
              <p className="sec-hint" role="status" data-testid="cleanup-nothing">
                {t("sections.cleanup.nothingToMove")}
              </p>
            )}
            <div className="sec-actions sec-actions--end">
              <Button onClick={onClose}>{t("common.cancel")}</Button>
              <Button variant="primary" disabled={total.moving === 0} onClick={() => setStep("confirm")}>
                {t("ai.cleanup.next")}
              </Button>
            </div>
          </>
        )}
        {(step === "confirm" || step === "running") && (
          <>
            <p>{t("ai.cleanup.confirmPrompt")}</p>
            <ul className="sec-cleanup__chosen">
              {groups
                .filter((g) => picked.has(g.key))
                .map((g) => (
                  <li key={g.key}>
                    <span className="sec-cleanup__who" title={g.key}>
                      {g.key}
                    </span>
                    <span className="sec-hint" data-testid="cleanup-row">
                      {g.protected > 0 ? kept(g) : split(g)}
                    </span>
                  </li>
                ))}
            </ul>
            {total.moving > 0 && (
              <p className="sec-cleanup__scope" data-testid="cleanup-total">
                {total.kept === 0
                  ? t("sections.cleanup.confirmAll", { n: total.moving, inGroup: total.inGroup, rest: total.rest, group })
                  : t("sections.cleanup.confirmSome", { all: total.all, inGroup: total.inGroup, rest: total.rest, n: total.moving, kept: total.kept, group })}
              </p>
            )}
            <p className="sec-hint" data-testid="cleanup-trash-note">
              {t("sections.cleanup.trashNote")}
            </p>
            {error && <Notice notice={error} />}
            <div className="sec-actions sec-actions--end">
              <Button disabled={step === "running"} onClick={() => setStep("choose")}>
                {t("common.back")}
              </Button>
              <Button variant="danger" disabled={step === "running" || total.moving === 0} onClick={() => void run()}>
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
