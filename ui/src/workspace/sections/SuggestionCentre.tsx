// The suggestion centre: a digest of the folder's unread mail (with the characters it sent to the
// model), the conversations waiting for an answer (with the promises made in them, which open the
// contact profile, and a reply), and the senders worth unsubscribing from, several at once. The
// page gathers the rows the native side filters; nothing reaches the model before the user asks. A
// part whose mail could not be read says so, with a way to try again, instead of reading as empty.
// Rows follow the mail they came from: a conversation whose sent message left its folder goes, and a
// sender's unread count is what the groups still list of it.
import { useEffect, useMemo, useRef, useState } from "react";
import { MailMinus, Reply } from "lucide-react";
import { Button } from "../../components";
import { useLocale } from "../../i18n";
import { invokeCommand, openExternalUrl, type CommandError } from "../../ipc/client";
import { mailtoSeed, unsubscribeHost, type UnsubscribeInfo } from "../../reader/Unsubscribe";
import type { ComposeSeed } from "../../composer";
import type { MailChangeListener } from "../state";
import type { FolderRecord, MessageEnvelope } from "../types";
import type { EnvelopeCache } from "./envelopes";
import { followUpRows, liveUnsubRows, readSuggestions, unsubCandidates, type Bucket, type FollowUpSource, type Suggestions } from "./model";
import { Notice, type NoticeState } from "./Notice";
import { markAnswer } from "./timing";

/** The digest reads at most this many unread messages (the command's own bound). */
export const DIGEST_LIMIT = 200;

export type SuggestionCentreProps = {
  folder: FolderRecord;
  accountFolders: readonly FolderRecord[];
  messages: readonly MessageEnvelope[];
  buckets: readonly Bucket[] | null;
  cache: EnvelopeCache;
  onOpenProfile: (addr: string) => void;
  onCompose: (seed: ComposeSeed) => void;
  /** The workspace's news of messages that left their folders. */
  onMailChange?: (listener: MailChangeListener) => () => void;
};

/** What a run found, and the failed read behind a part that could not be made (shown instead of that part). */
type Loaded = {
  data: Suggestions;
  sources: Map<string, FollowUpSource>;
  unsub: Map<string, UnsubscribeInfo>;
  /** Each offered sender's unread messages the rows were counted from. */
  counted: Map<string, string[]>;
  followError?: CommandError;
  unsubError?: CommandError;
};

const web = (i: UnsubscribeInfo | undefined) => (typeof i?.http === "string" && i.http ? i.http : undefined);
const byMail = (i: UnsubscribeInfo | undefined) => (typeof i?.mailto === "string" && i.mailto ? i.mailto : undefined);

type Listed = { ok: true; list: MessageEnvelope[] } | { ok: false; error: CommandError };

async function listFolder(f: FolderRecord | undefined, limit: number): Promise<Listed> {
  if (!f) return { ok: true, list: [] };
  const r = await invokeCommand<MessageEnvelope[]>("mail_list", { accountId: f.accountId, folderId: f.id, offset: 0, limit });
  if (!r.ok) return { ok: false, error: r.error };
  return { ok: true, list: Array.isArray(r.data) ? r.data : [] };
}

/**
 * Gathers the three inputs and asks for the suggestions. A part whose mail could not be read is
 * sent empty and answered with its failure: an incomplete list would read as the whole truth.
 */
export async function gatherSuggestions(p: Pick<SuggestionCentreProps, "folder" | "accountFolders" | "messages" | "buckets" | "cache">) {
  const sentFolder = p.accountFolders.find((f) => f.specialUse === "sent");
  const inboxFolder = p.accountFolders.find((f) => f.specialUse === "inbox");
  const [sent, inbox] = await Promise.all([
    listFolder(sentFolder, 100),
    inboxFolder && inboxFolder.id !== p.folder.id ? listFolder(inboxFolder, 200) : Promise.resolve<Listed>({ ok: true, list: [] }),
  ]);
  const followError = !sent.ok ? sent.error : !inbox.ok ? inbox.error : undefined;
  const follow = sent.ok && inbox.ok ? followUpRows(sent.list, [...p.messages, ...inbox.list]) : [];
  const digestIds = p.messages.filter((m) => !m.flags.seen && !m.flags.deleted).slice(0, DIGEST_LIMIT).map((m) => m.id);

  // Without the smart groups (not read yet, or their read failed) the senders to offer are unknown.
  const buckets = p.buckets ?? [];
  const fetched = await p.cache.ensure(buckets.filter((b) => b.cls === "newsletter" || b.cls === "promotion").flatMap((b) => b.ids));
  let unsubError = p.buckets ? fetched.error : { code: "INTERNAL", message: "" };
  const found = unsubError ? [] : unsubCandidates(buckets, p.cache.map);
  const infos = await Promise.all(
    found.map(async (c) => {
      const r = await invokeCommand<UnsubscribeInfo | null>("ai_unsubscribe_info", { messageId: c.sampleId });
      if (!r.ok) unsubError ??= r.error;
      return r.ok && r.data && typeof r.data === "object" ? r.data : undefined;
    }),
  );
  const candidates = unsubError ? [] : found;
  const unsub = new Map<string, UnsubscribeInfo>();
  candidates.forEach((c, i) => {
    const info = infos[i];
    if (info && (web(info) || byMail(info))) unsub.set(c.fromAddr, info);
  });

  const r = await invokeCommand("ai_suggestions", {
    digestMessageIds: digestIds,
    follow: follow.map(({ threadKey, withAddr, subject, lastSentAt }) => ({ threadKey, withAddr, subject, lastSentAt })),
    unsubscribe: candidates.map((c) => ({ fromAddr: c.fromAddr, hasUnsubscribe: unsub.has(c.fromAddr), class: c.cls, unread: c.unread })),
  });
  const counted = new Map(candidates.map((c) => [c.fromAddr, c.unreadIds]));
  return { r, sources: new Map(follow.map((f) => [`${f.threadKey}\u0000${f.withAddr}`, f])), unsub, counted, followError, unsubError };
}

const replySubject = (s: string) => (/^re\s*[:：]/i.test(s.trim()) ? s.trim() : `Re: ${s.trim()}`);

export function SuggestionCentre(p: SuggestionCentreProps) {
  const { t } = useLocale();
  const [running, setRunning] = useState(false);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [notice, setNotice] = useState<NoticeState | null>(null);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [confirming, setConfirming] = useState(false);
  // Messages that left their folders since the rows were made.
  const [left, setLeft] = useState<ReadonlySet<string>>(new Set());
  const onMailChange = p.onMailChange;
  useEffect(() => {
    if (!onMailChange) return;
    return onMailChange(({ left: ids }) => {
      if (ids.length > 0) setLeft((s) => new Set([...s, ...ids]));
    });
  }, [onMailChange]);

  const run = async () => {
    setRunning(true);
    setNotice(null);
    const { r, sources, unsub, counted, followError, unsubError } = await gatherSuggestions(p);
    markAnswer("suggestions");
    setRunning(false);
    if (!r.ok) {
      // The suggestions shown before, if any, stay.
      setNotice({ kind: "error", key: "sections.suggest.loadFailed", error: r.error, action: { label: "common.retry", run: () => void runRef.current() } });
      return;
    }
    const data = readSuggestions(r.data);
    setLoaded({ data, sources, unsub, counted, followError, unsubError });
    setPicked(new Set(data.unsubscribe.filter((u) => web(unsub.get(u.fromAddr))).map((u) => u.fromAddr)));
    setConfirming(false);
  };

  const bulk = async (urls: string[]) => {
    setConfirming(false);
    const failures: string[] = [];
    for (const url of urls) {
      const err = await openExternalUrl(url);
      if (err !== undefined) failures.push(err);
    }
    setNotice(
      failures.length > 0
        ? { kind: "error", key: "reader.linkOpenFailed", values: { msg: failures[0] } }
        : { kind: "info", key: "sections.suggest.unsubOpened", values: { n: urls.length } },
    );
  };
  const runRef = useRef(run);
  runRef.current = run;
  // A part that could not be read: its failure and the way to run again, in place of its rows.
  const partFailure = (key: string, error: CommandError) => (
    <Notice notice={{ kind: "error", key, error, action: { label: "common.retry", run: () => void runRef.current() } }} />
  );

  const d = loaded?.data;
  const followUp = useMemo(
    () => (loaded ? loaded.data.followUp.filter((f) => !left.has(loaded.sources.get(`${f.threadKey}\u0000${f.withAddr}`)?.sentMessageId ?? "")) : []),
    [loaded, left],
  );
  const unsubRows = useMemo(() => (loaded ? liveUnsubRows(loaded.data.unsubscribe, loaded.counted, p.buckets) : []), [loaded, p.buckets]);
  const pickedUrls = loaded
    ? unsubRows
        .filter((u) => picked.has(u.fromAddr))
        .map((u) => web(loaded.unsub.get(u.fromAddr)))
        .filter((u): u is string => !!u)
    : [];
  return (
    <div className="sec-suggestions" data-testid="suggestion-centre">
      <div className="sec-toolbar sec-toolbar--run">
        <Button size="sm" variant={loaded ? "secondary" : "primary"} disabled={running} onClick={() => void run()}>
          {running ? t("sections.suggest.running") : t("sections.suggest.run")}
        </Button>
      </div>
      {!loaded && <p className="sec-hint">{t("ai.suggest.egress")}</p>}
      {notice && <Notice notice={notice} onDismiss={() => setNotice(null)} />}
      {d && loaded && (
        <>
          <section className="sec-part" aria-label={t("ai.suggest.digest")} data-testid="suggest-digest">
            <h4 className="sec-part__title">
              {t("ai.suggest.digest")}
              {d.partial && <span className="sec-tag sec-tag--warn">{t("ai.suggest.partial")}</span>}
            </h4>
            <p className="sec-digest">{d.digest.text.trim() || t("sections.suggest.digestEmpty")}</p>
            <p className="sec-hint" data-testid="suggest-egress">
              {t("sections.suggest.egressCount", { chars: d.digest.egressChars })}
            </p>
          </section>
          <section className="sec-part" aria-label={t("ai.suggest.followUp")} data-testid="suggest-follow">
            <h4 className="sec-part__title">
              {t("ai.suggest.followUp")} {!loaded.followError && <span className="sec-count">{followUp.length}</span>}
            </h4>
            {loaded.followError ? (
              partFailure("sections.suggest.followFailed", loaded.followError)
            ) : followUp.length === 0 ? (
              <p className="sec-empty">{t("ai.suggest.noFollowUp")}</p>
            ) : (
              <ul className="sec-cards">
                {followUp.map((f) => {
                  const source = loaded.sources.get(`${f.threadKey}\u0000${f.withAddr}`);
                  return (
                    <li key={`${f.threadKey}|${f.withAddr}`} className="sec-card sec-follow">
                      <span className="sec-card__title" title={f.subject.trim() || f.withAddr}>
                        {f.subject.trim() || f.withAddr}
                      </span>
                      <span className="sec-hint" title={f.withAddr}>
                        {f.withAddr}
                      </span>
                      <span className="sec-card__tags">
                        <span className="sec-tag">{t("ai.suggest.waiting", { days: f.waitingDays })}</span>
                        {f.pendingCommitments > 0 && (
                          <button type="button" className="sec-tag sec-tag--link" title={t("ai.suggest.promiseHint")} onClick={() => p.onOpenProfile(f.withAddr)}>
                            {t("ai.suggest.promiseBadge", { count: f.pendingCommitments })}
                          </button>
                        )}
                        <Button
                          size="sm"
                          className="sec-follow__reply"
                          onClick={() => p.onCompose({ accountId: p.folder.accountId, to: f.withAddr, subject: replySubject(f.subject), inReplyTo: source?.sentMessageId })}
                        >
                          <Reply size={14} aria-hidden />
                          {t("actions.reply")}
                        </Button>
                      </span>
                    </li>
                  );
                })}
              </ul>
            )}
          </section>
          <section className="sec-part" aria-label={t("ai.suggest.unsub")} data-testid="suggest-unsub">
            <h4 className="sec-part__title">
              {t("ai.suggest.unsub")} {!loaded.unsubError && <span className="sec-count">{unsubRows.length}</span>}
            </h4>
            {loaded.unsubError ? (
              partFailure("sections.suggest.unsubFailed", loaded.unsubError)
            ) : unsubRows.length === 0 ? (
              <p className="sec-empty">{t("ai.suggest.noUnsub")}</p>
            ) : (
              <>
                <ul className="sec-unsub">
                  {unsubRows.map((u) => {
                    const info = loaded.unsub.get(u.fromAddr);
                    const url = web(info);
                    const mailto = byMail(info);
                    return (
                      <li key={u.fromAddr}>
                        <label>
                          <input
                            type="checkbox"
                            className="vyr-check"
                            disabled={!url}
                            checked={picked.has(u.fromAddr)}
                            onChange={() =>
                              setPicked((s) => {
                                const n = new Set(s);
                                if (!n.delete(u.fromAddr)) n.add(u.fromAddr);
                                return n;
                              })
                            }
                          />
                          <span className="sec-unsub__who" title={u.fromAddr}>
                            {u.fromAddr}
                          </span>
                          <span className="sec-hint">{t("sections.suggest.unread", { n: u.unread })}</span>
                        </label>
                        {!url && mailto && (
                          <button type="button" className="sec-link" onClick={() => p.onCompose({ ...mailtoSeed(mailto), accountId: p.folder.accountId })}>
                            <MailMinus size={12} aria-hidden /> {t("sections.suggest.byMail")}
                          </button>
                        )}
                      </li>
                    );
                  })}
                </ul>
                {confirming ? (
                  <div className="sec-suggest" role="group" data-testid="unsub-confirm">
                    <p>{t("sections.suggest.unsubConfirm", { n: pickedUrls.length, hosts: [...new Set(pickedUrls.map(unsubscribeHost))].join(", ") })}</p>
                    <div className="sec-actions">
                      <Button size="sm" onClick={() => setConfirming(false)}>
                        {t("common.cancel")}
                      </Button>
                      <Button size="sm" variant="primary" onClick={() => void bulk(pickedUrls)}>
                        {t("reader.unsubscribe.confirmOk")}
                      </Button>
                    </div>
                  </div>
                ) : (
                  <Button size="sm" disabled={pickedUrls.length === 0} onClick={() => setConfirming(true)}>
                    <MailMinus size={14} aria-hidden />
                    {t("ai.suggest.bulkUnsub")}
                  </Button>
                )}
              </>
            )}
          </section>
        </>
      )}
    </div>
  );
}
