// Smart-inbox groups of the selected folder: the four classes with their messages, read at once,
// classified again in the background and read once more; a message dragged (or moved with the
// selected row's "move to" choice) to another group is corrected natively, and a rule the
// correction suggests can be kept. Promotion and newsletter groups offer the sender clean-up. A read
// that fails says so with a way to read again, and never paints as an empty or blank group. A message
// that leaves the folder (deleted, moved, cleaned up) leaves its group and its count at once, and the
// groups are read again after it and after every sync; a row is opened only once the store confirms
// that its message is still there.
import { memo, useCallback, useEffect, useMemo, useReducer, useRef, useState, type DragEvent } from "react";
import { ChevronDown, ChevronRight, Eraser } from "lucide-react";
import { Button } from "../../components";
import { needsSummarizerModel, useLocale } from "../../i18n";
import { invokeCommand, type CommandError } from "../../ipc/client";
import type { MailChangeListener } from "../state";
import type { MessageEnvelope } from "../types";
import type { EnvelopeCache } from "./envelopes";
import { CleanupDialog, type GroupSenders } from "./CleanupDialog";
import {
  MAIL_CLASSES,
  classesOf,
  dateMs,
  groupsFromRead,
  isMailClass,
  readSuggestion,
  sendersOf,
  withMembership,
  withoutMessages,
  type Bucket,
  type CleanedSenders,
  type MailClass,
  type RuleSuggestion,
} from "./model";
import { Notice, type NoticeState } from "./Notice";
import { Windowed } from "./Windowed";
import { markAnswer } from "./timing";

export const BUCKET_LIMIT = 200;
/** Heights of a group's row and of the selected row's move-to line (the stylesheet keeps them). */
export const ROW_HEIGHT = 40;
const MOVE_HEIGHT = 30;
const ROWS_MAX_HEIGHT = 320;
const DRAG_TYPE = "application/x-vyr-message";

export type SmartInboxProps = {
  folderId: string;
  cache: EnvelopeCache;
  selectedId: string | null;
  /** Opens a message once the store confirms it is there; answers why not (NOT_FOUND: it is gone). */
  onOpen: (id: string) => Promise<CommandError | undefined>;
  /** The groups as last shown (none while they could not be read), for the suggestion centre. */
  onBuckets?: (b: Bucket[] | null) => void;
  /**
   * Messages left the folder (clean-up of these senders): the folder's list and counts are read
   * again. `left`: the ids of the groups' messages known to have gone.
   */
  onFolderChanged: (cleaned: CleanedSenders, left: string[]) => void;
  /** The workspace's news of messages that left their folders, and of syncs. */
  onMailChange?: (listener: MailChangeListener) => () => void;
  /** Opens the assistant settings (classification needs its summary model). */
  onOpenAiSettings?: () => void;
};

export function SmartInbox({ folderId, cache, selectedId, onOpen, onBuckets, onFolderChanged, onMailChange, onOpenAiSettings }: SmartInboxProps) {
  const { t } = useLocale();
  const [buckets, setBucketsState] = useState<Bucket[] | null>(null);
  const [open, setOpen] = useState<ReadonlySet<MailClass>>(() => new Set<MailClass>(["important"]));
  const [classifying, setClassifying] = useState(false);
  const [watching, setWatching] = useState(true);
  const [notice, setNotice] = useState<NoticeState | null>(null);
  // A failed read of the groups or of their messages, with the way to read again.
  const [readFailure, setReadFailure] = useState<NoticeState | null>(null);
  const [round, nextRound] = useReducer((x: number) => x + 1, 0);
  const [envelopeTry, retryEnvelopes] = useReducer((x: number) => x + 1, 0);
  const [envelopesFailed, setEnvelopesFailed] = useState(false);
  const onOpenAiSettingsRef = useRef(onOpenAiSettings);
  onOpenAiSettingsRef.current = onOpenAiSettings;
  const [suggestion, setSuggestion] = useState<RuleSuggestion | null>(null);
  const [cleanup, setCleanup] = useState<MailClass | null>(null);
  const [dropOn, setDropOn] = useState<MailClass | null>(null);
  const [envelopesSeen, envelopesArrived] = useReducer((x: number) => x + 1, 0);
  const bucketsRef = useRef<Bucket[] | null>(null);
  // Corrections sent and not answered yet: a read of the groups that crosses one keeps the move.
  const pending = useRef(new Map<string, MailClass>());
  const dragging = useRef<string | null>(null);
  const gen = useRef(0);
  // Reads of the groups started, and the newest one painted: an answer older than the one shown is
  // dropped, so a slow read never brings back what a newer one no longer lists.
  const readsStarted = useRef(0);
  const readPainted = useRef(0);
  // Messages that left the folder, each with the number of reads started before the page learned it:
  // those reads may still list it, later ones answer from a store without it.
  const departed = useRef(new Map<string, number>());
  const onBucketsRef = useRef(onBuckets);
  onBucketsRef.current = onBuckets;

  const dateOf = useCallback((id: string) => dateMs(cache.map.get(id)), [cache]);
  const setBuckets = useCallback((next: Bucket[] | null) => {
    bucketsRef.current = next;
    setBucketsState(next);
    onBucketsRef.current?.(next);
  }, []);
  const applyRead = useCallback(
    (data: unknown, read: number) => {
      if (read < readPainted.current) return;
      readPainted.current = read;
      let next = groupsFromRead(data, read, departed.current);
      for (const [id, cls] of pending.current) next = withMembership(next, id, [cls], dateOf);
      setBuckets(next);
    },
    [dateOf, setBuckets],
  );

  const readGroups = useCallback(async () => {
    const read = ++readsStarted.current;
    const r = await invokeCommand("ai_inbox_buckets", { folderId, limit: BUCKET_LIMIT });
    return { ...r, read };
  }, [folderId]);

  /** Messages left the folder: out of their groups and counts at once, and out of any read still on its way. */
  const leave = useCallback(
    (ids: readonly string[]) => {
      for (const id of ids) {
        departed.current.set(id, readsStarted.current);
        pending.current.delete(id);
      }
      if (ids.length > 0 && bucketsRef.current) setBuckets(withoutMessages(bucketsRef.current, ids));
    },
    [setBuckets],
  );

  /**
   * Reads the groups again after a change (a classification round, a clean-up) and paints them. A
   * failed read says so and offers to read again; after a clean-up (`stale`) the groups shown before
   * hold removed mail, so they are taken away until a read succeeds.
   */
  const reread = useCallback(
    async (stale: boolean) => {
      const my = gen.current;
      const r = await readGroups();
      if (gen.current !== my) return;
      if (r.ok) {
        setReadFailure(null);
        applyRead(r.data, r.read);
        return;
      }
      // A newer read already painted the groups: this failure says nothing about them.
      if (r.read < readPainted.current) return;
      if (stale) setBuckets(null);
      setReadFailure({ kind: "error", key: "sections.smartInbox.rereadFailed", error: r.error, action: { label: "common.retry", run: () => void reread(stale) } });
    },
    [readGroups, applyRead, setBuckets],
  );

  // Showing a folder: its groups at once, then one classification round, then the groups again.
  useEffect(() => {
    const my = ++gen.current;
    const live = () => gen.current === my;
    setNotice(null);
    setReadFailure(null);
    setWatching(true);
    void (async () => {
      const first = await readGroups();
      if (!live()) return;
      markAnswer("groups");
      if (!first.ok) {
        // "Retry" starts the whole round again: this read, the classification, the second read.
        setReadFailure({ kind: "error", key: "sections.smartInbox.loadFailed", error: first.error, action: { label: "common.retry", run: nextRound } });
        return;
      }
      applyRead(first.data, first.read);
      setClassifying(true);
      const run = await invokeCommand<number>("ai_classify_now", { folderId });
      if (!live()) return;
      setClassifying(false);
      if (!run.ok) {
        // A summary model not set up yet is a step to take, not a failure: say what to set up and
        // offer the way there.
        if (needsSummarizerModel(run.error))
          setNotice({
            kind: "info",
            error: run.error,
            action: onOpenAiSettingsRef.current ? { label: "ai.translate.openSettings", run: () => onOpenAiSettingsRef.current?.() } : undefined,
          });
        else setNotice({ kind: "error", key: "sections.smartInbox.classifyFailed", error: run.error, action: { label: "common.retry", run: nextRound } });
      }
      // Labels the rules wrote stand even when the model failed: the groups are read either way.
      await reread(false);
    })();
    return () => {
      // Leaving the folder (or the window) drops every late answer of this round.
      gen.current++;
    };
  }, [folderId, round, readGroups, applyRead, reread]);

  // The workspace learned that messages left their folder (the reader's delete, the list's, a
  // restore), or a sync settled: the groups drop those messages at once and are read again. News the
  // groups already had (their own clean-up) is not read twice.
  useEffect(() => {
    if (!onMailChange) return;
    return onMailChange(({ left }) => {
      const fresh = left.filter((id) => !departed.current.has(id));
      if (left.length > 0 && fresh.length === 0) return;
      leave(fresh);
      void reread(false);
    });
  }, [onMailChange, leave, reread]);

  // A row opens only once the store confirms its message: one that is gone leaves its group and the
  // notice says so, instead of the reader showing a deleted message.
  const openRow = useCallback(
    async (e: MessageEnvelope) => {
      const my = gen.current;
      const error = await onOpen(e.id);
      if (gen.current !== my || !error) return;
      if (error.code === "NOT_FOUND") {
        leave([e.id]);
        setNotice({ kind: "error", key: "sections.smartInbox.messageGone" });
      } else setNotice({ kind: "error", key: "sections.smartInbox.openFailed", error });
    },
    [onOpen, leave],
  );

  // The envelopes of the open groups' messages, fetched once.
  const openIds = useMemo(() => (buckets ?? []).filter((b) => open.has(b.cls)).flatMap((b) => b.ids), [buckets, open]);
  // A failed fetch leaves no blank rows: the rows it could not bring are left out and the notice offers
  // to fetch them again.
  useEffect(() => {
    let alive = true;
    void cache.ensure(openIds).then(({ added, error }) => {
      if (!alive) return;
      if (added) envelopesArrived();
      setEnvelopesFailed(!!error);
      if (error) setReadFailure({ kind: "error", key: "sections.smartInbox.envelopesFailed", error, action: { label: "common.retry", run: retryEnvelopes } });
      else setReadFailure((f) => (f?.key === "sections.smartInbox.envelopesFailed" ? null : f));
    });
    return () => {
      alive = false;
    };
  }, [cache, openIds, envelopeTry]);

  const correct = useCallback(
    async (id: string, to: MailClass) => {
      const before = bucketsRef.current;
      const env = cache.map.get(id);
      if (!before || !env) return;
      const was = classesOf(before, id);
      if (was.length === 1 && was[0] === to) return;
      const my = gen.current;
      pending.current.set(id, to);
      setBuckets(withMembership(before, id, [to], dateOf));
      setNotice(null);
      const r = await invokeCommand("ai_classify_correct", { messageId: id, fromAddr: env.fromAddr, class: to });
      if (pending.current.get(id) === to) pending.current.delete(id);
      if (gen.current !== my) return;
      if (!r.ok) {
        // Nothing changed natively: the message goes back where it was, unless it left the folder meanwhile.
        if (bucketsRef.current && !departed.current.has(id)) setBuckets(withMembership(bucketsRef.current, id, was, dateOf));
        setNotice({ kind: "error", key: "sections.smartInbox.correctFailed", error: r.error });
        return;
      }
      const s = readSuggestion(r.data);
      if (s) setSuggestion(s);
    },
    [cache, dateOf, setBuckets],
  );

  const keepRule = async (s: RuleSuggestion) => {
    setSuggestion(null);
    const r = await invokeCommand("ai_apply_rule_suggestion", { suggestion: s });
    setNotice(r.ok ? { kind: "info", key: "sections.smartInbox.ruleSaved" } : { kind: "error", key: "sections.smartInbox.ruleFailed", error: r.error });
  };

  // The senders of a group's messages with their number there; the group's envelopes are fetched
  // first, and a failed fetch is the dialog's failure, never "no sender".
  const groupSenders = useCallback(
    async (cls: MailClass): Promise<GroupSenders> => {
      const ids = bucketsRef.current?.find((b) => b.cls === cls)?.ids ?? [];
      const { error } = await cache.ensure(ids);
      if (error) return { ok: false, error };
      return { ok: true, senders: sendersOf(ids, cache.map) };
    },
    [cache],
  );

  const toggle = useCallback(
    (cls: MailClass) =>
      setOpen((o) => {
        const n = new Set(o);
        if (!n.delete(cls)) n.add(cls);
        return n;
      }),
    [],
  );

  // Stable handlers: a group and its rows paint again only when their own data changes.
  const onDragStart = useCallback((id: string) => {
    dragging.current = id;
  }, []);
  const onDragEnd = useCallback(() => {
    dragging.current = null;
    setDropOn(null);
  }, []);
  const onDragOver = useCallback((cls: MailClass, e: DragEvent) => {
    if (!dragging.current && !e.dataTransfer.types.includes(DRAG_TYPE)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    setDropOn((d) => (d === cls ? d : cls));
  }, []);
  const onDragLeave = useCallback((cls: MailClass) => setDropOn((d) => (d === cls ? null : d)), []);
  const onDrop = useCallback(
    (cls: MailClass, e: DragEvent) => {
      e.preventDefault();
      const id = dragging.current ?? e.dataTransfer.getData(DRAG_TYPE);
      dragging.current = null;
      setDropOn(null);
      if (id) void correct(id, cls);
    },
    [correct],
  );

  const classText = (cls: string) => (isMailClass(cls) ? t(`ai.smartInbox.class.${cls}`) : cls);

  return (
    <div className="sec-smart" data-testid="smart-inbox">
      {classifying && watching && (
        <div className="sec-progress" role="status" data-testid="smart-progress">
          <span className="sec-progress__bar" aria-hidden />
          <span>{t("sections.smartInbox.classifying")}</span>
          <button type="button" className="sec-link" onClick={() => setWatching(false)}>
            {t("sections.smartInbox.background")}
          </button>
        </div>
      )}
      {readFailure && <Notice notice={readFailure} />}
      {notice && <Notice notice={notice} onDismiss={() => setNotice(null)} />}
      {suggestion && (
        <div className="sec-suggest" role="group" data-testid="rule-suggestion">
          <p>{t("mail.smartInbox.ruleSuggest", { count: suggestion.count, value: suggestion.value, cls: classText(suggestion.class) })}</p>
          <div className="sec-actions">
            <Button size="sm" onClick={() => setSuggestion(null)}>
              {t("mail.smartInbox.ruleSuggestLater")}
            </Button>
            <Button size="sm" variant="primary" onClick={() => void keepRule(suggestion)}>
              {t("mail.smartInbox.ruleSuggestKeep")}
            </Button>
          </div>
        </div>
      )}
      {buckets &&
        buckets.map((b) => (
          <Group
            key={b.cls}
            bucket={b}
            open={open.has(b.cls)}
            dropTarget={dropOn === b.cls}
            cache={cache}
            envelopesSeen={envelopesSeen}
            selectedId={selectedId}
            knownOnly={envelopesFailed}
            onToggle={toggle}
            onOpen={openRow}
            onMove={correct}
            onCleanup={setCleanup}
            onDragStart={onDragStart}
            onDragEnd={onDragEnd}
            onDragOver={onDragOver}
            onDragLeave={onDragLeave}
            onDrop={onDrop}
          />
        ))}
      {cleanup && (
        <CleanupDialog
          folderId={folderId}
          cls={cleanup}
          senders={() => groupSenders(cleanup)}
          onClose={() => setCleanup(null)}
          onDone={(cleaned) => {
            // The messages of a sender whose mail all went leave at once; those of a sender that kept
            // protected mail wait for the store's answer.
            const all = new Set(cleaned.senders.filter((a) => !cleaned.partly.includes(a)));
            const left = [...new Set((bucketsRef.current ?? []).flatMap((b) => b.ids))].filter((id) => {
              const from = cache.map.get(id)?.fromAddr;
              return from !== undefined && all.has(from);
            });
            leave(left);
            onFolderChanged(cleaned, left);
            void reread(true);
          }}
        />
      )}
    </div>
  );
}

type GroupProps = {
  bucket: Bucket;
  open: boolean;
  dropTarget: boolean;
  cache: EnvelopeCache;
  envelopesSeen: number;
  selectedId: string | null;
  /** The messages' envelopes could not all be read: only the rows that have one are listed. */
  knownOnly: boolean;
  onToggle: (cls: MailClass) => void;
  onOpen: (e: MessageEnvelope) => void;
  onMove: (id: string, to: MailClass) => void;
  onCleanup: (cls: MailClass) => void;
  onDragStart: (id: string) => void;
  onDragEnd: () => void;
  onDragOver: (cls: MailClass, e: DragEvent) => void;
  onDragLeave: (cls: MailClass) => void;
  onDrop: (cls: MailClass, e: DragEvent) => void;
};

/** One group: its head (class, count, unclassified badge) and, open, its messages or its empty text. */
const Group = memo(function Group(p: GroupProps) {
  const { t } = useLocale();
  const { bucket: b, selectedId } = p;
  const headId = `smart-${b.cls}`;
  const heightOf = useCallback((id: string) => (id === selectedId ? ROW_HEIGHT + MOVE_HEIGHT : ROW_HEIGHT), [selectedId]);
  const keyOf = useCallback((id: string) => id, []);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const items = useMemo(() => (p.knownOnly ? b.ids.filter((id) => p.cache.map.has(id)) : b.ids), [b.ids, p.knownOnly, p.cache, p.envelopesSeen]);
  return (
    <section
      className={`sec-group${p.dropTarget ? " sec-group--drop" : ""}`}
      data-class={b.cls}
      aria-labelledby={headId}
      onDragOver={(e) => p.onDragOver(b.cls, e)}
      onDragLeave={() => p.onDragLeave(b.cls)}
      onDrop={(e) => p.onDrop(b.cls, e)}
    >
      <div className="sec-group__head">
        <button type="button" id={headId} className="sec-group__toggle" aria-expanded={p.open} onClick={() => p.onToggle(b.cls)}>
          {p.open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          <span className="sec-group__label">
            <span className="sec-group__name">{t(`ai.smartInbox.class.${b.cls}`)}</span>
            <span className="sec-count" data-testid="group-count">
              {b.ids.length}
            </span>
            {b.hasUnclassified && <span className="sec-tag">{t("mail.smartInbox.unclassified")}</span>}
          </span>
        </button>
        {(b.cls === "promotion" || b.cls === "newsletter") && b.ids.length > 0 && (
          <button
            type="button"
            className="sec-icon"
            aria-label={t("mail.smartInbox.cleanupThis")}
            title={t("mail.smartInbox.cleanupThis")}
            onClick={() => p.onCleanup(b.cls)}
          >
            <Eraser size={14} aria-hidden />
          </button>
        )}
      </div>
      {p.open &&
        (b.ids.length === 0 ? (
          <p className="sec-empty">{t(`ai.smartInbox.empty.${b.cls}`)}</p>
        ) : (
          <Windowed
            className="sec-rows"
            role="listbox"
            label={t(`ai.smartInbox.class.${b.cls}`)}
            items={items}
            heightOf={heightOf}
            keyOf={keyOf}
            maxHeight={ROWS_MAX_HEIGHT}
            render={(id) => {
              const e = p.cache.map.get(id);
              return e ? (
                <Row e={e} cls={b.cls} selected={id === selectedId} onOpen={p.onOpen} onMove={p.onMove} onDragStart={p.onDragStart} onDragEnd={p.onDragEnd} />
              ) : (
                <div className="sec-row sec-row--loading" aria-hidden />
              );
            }}
          />
        ))}
    </section>
  );
});

type RowProps = {
  e: MessageEnvelope;
  cls: MailClass;
  selected: boolean;
  onOpen: (e: MessageEnvelope) => void;
  onMove: (id: string, to: MailClass) => void;
  onDragStart: (id: string) => void;
  onDragEnd: () => void;
};

const Row = memo(function Row({ e, cls, selected, onOpen, onMove, onDragStart, onDragEnd }: RowProps) {
  const { t } = useLocale();
  const subject = e.subject.trim() ? e.subject : t("reader.noSubject");
  return (
    <div
      className={`sec-row${selected ? " sec-row--selected" : ""}${e.flags.seen ? "" : " sec-row--unread"}`}
      role="option"
      aria-selected={selected}
      data-id={e.id}
      draggable
      title={t("sections.smartInbox.moveHint")}
      onDragStart={(ev) => {
        ev.dataTransfer.setData(DRAG_TYPE, e.id);
        ev.dataTransfer.setData("text/plain", e.subject);
        ev.dataTransfer.effectAllowed = "move";
        onDragStart(e.id);
      }}
      onDragEnd={onDragEnd}
    >
      <button type="button" className="sec-row__open" onClick={() => onOpen(e)}>
        <span className="sec-row__from" title={e.fromName || e.fromAddr}>
          {e.fromName || e.fromAddr}
        </span>
        <span className="sec-row__subject" title={subject}>
          {subject}
        </span>
      </button>
      {selected && (
        <label className="sec-row__move">
          <span>{t("mail.smartInbox.correctTo")}</span>
          {/* Uncontrolled: a render flushed while the choice is being delivered must not undo it. */}
          <select
            defaultValue={cls}
            onChange={(ev) => {
              const to = ev.target.value;
              if (isMailClass(to) && to !== cls) onMove(e.id, to);
            }}
          >
            {MAIL_CLASSES.map((c) => (
              <option key={c} value={c}>
                {t(`ai.smartInbox.class.${c}`)}
              </option>
            ))}
          </select>
        </label>
      )}
    </div>
  );
});
