// The schedule view: today and the next two days from the stored events, tentative ones first.
// Each card shows its time, title and tags; the chosen card offers its actions (confirm as a
// reminder, mute, source message, open, read its message again). Events in the folder's mail are
// read into the calendar once per message and run of the window, after the first paint. A failed
// read (the events, or a message's calendar data) says so with a way to read again.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { BellOff, BellRing, Bell, Eye, Mail, Plus, RefreshCw } from "lucide-react";
import { Button, Modal } from "../../components";
import { useLocale } from "../../i18n";
import { invokeCommand, type CommandError } from "../../ipc/client";
import type { MessageEnvelope } from "../types";
import { eventTime, readEvents, scheduleWindow, splitSchedule, type CalendarEvent } from "./model";
import { Notice, type NoticeState } from "./Notice";
import { Windowed } from "./Windowed";
import { markAnswer } from "./timing";

export const SCHEDULE_LIMIT = 500;
// Heights the stylesheet keeps: a part's title, a card (its tag line, its action line) and the gap.
const PART_HEIGHT = 30;
const CARD_HEIGHT = 32;
const TAGS_HEIGHT = 20;
const ACTIONS_HEIGHT = 34;
/** A tentative event's "add reminder" gets a line of its own, so the icons beside it are never squeezed. */
const CONFIRM_HEIGHT = 30;
const CARD_GAP = 4;
const LIST_MAX_HEIGHT = 420;

type PartName = "tentative" | "today" | "next";
type Item = { kind: "part"; part: PartName; title: string; count: number } | { kind: "card"; part: PartName; e: CalendarEvent };

const hasTags = (e: CalendarEvent) => !!e.rrule || e.approximate || e.muted;
const SCAN_PARALLEL = 6;

/** Messages whose calendar data this run of the window has read already. */
const scanned = new Set<string>();

export function forgetScans(): void {
  scanned.clear();
}

export type ScheduleViewProps = {
  /** The folder's loaded messages, whose calendar data is read into the schedule. */
  messages: readonly MessageEnvelope[];
  /** Opens a message in the reader; answers why it could not (NOT_FOUND: the store no longer holds it). */
  onOpenSource: (messageId: string) => Promise<CommandError | undefined>;
  now?: () => Date;
};

export function ScheduleView({ messages, onOpenSource, now = () => new Date() }: ScheduleViewProps) {
  const { t } = useLocale();
  const [events, setEvents] = useState<CalendarEvent[] | null>(null);
  const [notice, setNotice] = useState<NoticeState | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [shown, setShown] = useState<CalendarEvent | null>(null);
  const [adding, setAdding] = useState(false);
  const [scanning, setScanning] = useState(false);
  const alive = useRef(true);
  const loads = useRef(0);
  const nowRef = useRef(now);
  nowRef.current = now;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    const my = ++loads.current;
    const r = await invokeCommand("ai_events_list", { ...scheduleWindow(nowRef.current()), limit: SCHEDULE_LIMIT });
    if (!alive.current || my !== loads.current) return;
    markAnswer("events");
    if (!r.ok) {
      // The events shown before, if any, stay: they were read from the store.
      setNotice({ kind: "error", key: "sections.schedule.loadFailed", error: r.error, action: { label: "common.retry", run: () => void loadRef.current() } });
      return;
    }
    setNotice((n) => (n?.key === "sections.schedule.loadFailed" ? null : n));
    setEvents(readEvents(r.data));
  }, []);
  const loadRef = useRef(load);
  loadRef.current = load;

  /**
   * Reads the calendar data of the given messages; answers how many events were stored and the
   * messages whose read failed. A message without a downloaded body (NOT_FOUND) holds nothing to read
   * and is not a failure; a failed one is asked again on a later visit.
   */
  const scan = useCallback(async (ids: readonly string[]) => {
    let found = 0;
    const failed: string[] = [];
    let error: CommandError | undefined;
    const queue = [...ids];
    const worker = async () => {
      for (let id = queue.shift(); id !== undefined; id = queue.shift()) {
        const r = await invokeCommand<number>("ai_schedule_scan_message", { messageId: id });
        if (r.ok) found += Number(r.data) || 0;
        if (r.ok || r.error.code === "NOT_FOUND") {
          scanned.add(id);
          continue;
        }
        failed.push(id);
        error ??= r.error;
      }
    };
    await Promise.all(Array.from({ length: SCAN_PARALLEL }, worker));
    return { found, failed, error };
  }, []);

  /** Reads the messages' calendar data, then the schedule when that stored events (or `always`); a failure says so and offers to read the failed messages again. */
  const scanAndLoad = useCallback(
    async (ids: readonly string[], always: boolean): Promise<void> => {
      const { found, failed, error } = await scan(ids);
      if (!alive.current) return;
      if (failed.length > 0)
        setNotice({
          kind: "error",
          key: "sections.schedule.scanFailed",
          values: { n: failed.length },
          error,
          action: { label: "common.retry", run: () => void scanAndLoad(failed, true) },
        });
      else setNotice((n) => (n?.key === "sections.schedule.scanFailed" ? null : n));
      if (found > 0 || always) await load();
    },
    [scan, load],
  );

  // The list's flags change on every opened message; only another set of messages is read again.
  const idsKey = messages.map((m) => m.id).join("\n");
  const messageIds = useMemo(() => (idsKey ? idsKey.split("\n") : []), [idsKey]);
  useEffect(() => {
    void load();
  }, [load]);
  // Another folder's (or a longer) list: its messages not read yet are read for events, and the
  // schedule is read again only when they held some.
  useEffect(() => {
    const fresh = messageIds.filter((id) => !scanned.has(id));
    if (fresh.length === 0) return;
    void scanAndLoad(fresh, false);
  }, [messageIds, scanAndLoad]);

  const refreshAll = async () => {
    setScanning(true);
    setNotice(null);
    await scanAndLoad(messageIds, true);
    if (alive.current) setScanning(false);
  };

  /** Runs one event command; a success patches the card at once, a failure says why and changes nothing. */
  const act = async (name: string, args: Record<string, unknown>, patch?: Partial<CalendarEvent>, id?: string) => {
    setNotice(null);
    const r = await invokeCommand(name, args);
    if (!alive.current) return false;
    if (!r.ok) {
      setNotice({ kind: "error", key: "sections.schedule.actionFailed", error: r.error });
      return false;
    }
    if (patch && id) setEvents((list) => list && list.map((e) => (e.id === id ? { ...e, ...patch } : e)));
    return true;
  };

  const onAction = useCallback(
    (a: CardAction, e: CalendarEvent) => {
      switch (a) {
        case "confirm":
          void act("ai_event_confirm", { id: e.id, confirmed: true }, { confirmed: true }, e.id);
          break;
        case "mute":
          void act("ai_event_mute", { id: e.id, muted: !e.muted }, { muted: !e.muted }, e.id);
          break;
        case "source":
          void openSource(e.sourceMessage);
          break;
        case "open":
          setShown(e);
          break;
        case "refresh":
          void act("ai_schedule_scan_message", { messageId: e.sourceMessage }).then((ok) => {
            if (ok) void load();
          });
          break;
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [onOpenSource, load],
  );

  /** Opens an event's source message: a message the store no longer holds is named as not found. */
  async function openSource(id: string): Promise<void> {
    setNotice(null);
    const error = await onOpenSource(id);
    if (!error || !alive.current) return;
    setNotice(
      error.code === "NOT_FOUND"
        ? { kind: "error", key: "sections.schedule.sourceMissing" }
        : { kind: "error", key: "sections.schedule.sourceFailed", error, action: { label: "common.retry", run: () => void openSource(id) } },
    );
  }

  // The clock is read when the events change, so the cards keep their props between other renders.
  const at = useMemo(() => nowRef.current(), [events]);
  const parts = useMemo(() => (events ? splitSchedule(events, at) : null), [events, at]);
  const total = parts ? parts.tentative.length + parts.today.length + parts.next.length : 0;
  const items = useMemo(() => {
    const out: Item[] = [];
    if (!parts) return out;
    const titles: Record<PartName, string> = { tentative: t("ai.schedule.tentative"), today: t("ai.schedule.today"), next: t("ai.schedule.upcoming") };
    for (const part of ["tentative", "today", "next"] as const) {
      if (parts[part].length === 0) continue;
      out.push({ kind: "part", part, title: titles[part], count: parts[part].length });
      for (const e of parts[part]) out.push({ kind: "card", part, e });
    }
    return out;
  }, [parts, t]);
  const heightOf = useCallback(
    (it: Item) => (it.kind === "part" ? PART_HEIGHT : CARD_HEIGHT + (hasTags(it.e) ? TAGS_HEIGHT : 0) + (it.e.id === chosen ? ACTIONS_HEIGHT + (it.e.confirmed ? 0 : CONFIRM_HEIGHT) : 0) + CARD_GAP),
    [chosen],
  );
  const keyOf = useCallback((it: Item) => (it.kind === "part" ? `part:${it.part}` : `card:${it.e.id}`), []);

  return (
    <div className="sec-schedule" data-testid="schedule-view">
      <div className="sec-toolbar">
        <Button size="sm" icon aria-label={t("ai.schedule.add")} title={t("ai.schedule.add")} onClick={() => setAdding((x) => !x)}>
          <Plus size={14} aria-hidden />
        </Button>
        <Button size="sm" icon aria-label={t("sections.schedule.scan")} title={t("sections.schedule.scan")} disabled={scanning} onClick={() => void refreshAll()}>
          <RefreshCw size={14} aria-hidden className={scanning ? "sec-spin" : undefined} />
        </Button>
      </div>
      {notice && <Notice notice={notice} onDismiss={() => setNotice(null)} />}
      {adding && (
        <AddEvent
          now={at}
          onCancel={() => setAdding(false)}
          onSave={async (args) => {
            if (await act("ai_event_save", args)) {
              setAdding(false);
              await load();
            }
          }}
        />
      )}
      {parts && total === 0 && <p className="sec-empty">{t("ai.schedule.empty")}</p>}
      {items.length > 0 && (
        <Windowed
          className="sec-cards"
          items={items}
          heightOf={heightOf}
          keyOf={keyOf}
          maxHeight={LIST_MAX_HEIGHT}
          render={(it) =>
            it.kind === "part" ? (
              <h4 className="sec-part__title" data-part={it.part}>
                {it.title} <span className="sec-count">{it.count}</span>
              </h4>
            ) : (
              <Card e={it.e} part={it.part} now={at} chosen={it.e.id === chosen} onChoose={setChosen} onAction={onAction} />
            )
          }
        />
      )}
      {shown && <EventDialog event={shown} onClose={() => setShown(null)} />}
    </div>
  );
}

type CardAction = "confirm" | "mute" | "source" | "open" | "refresh";

type CardProps = { e: CalendarEvent; part: PartName; now: Date; chosen: boolean; onChoose: (id: string) => void; onAction: (a: CardAction, e: CalendarEvent) => void };

const Card = memo(function Card({ e, part, now, chosen, onChoose, onAction }: CardProps) {
  const { t } = useLocale();
  const title = e.title.trim() || t("reader.schedule.untitled");
  return (
    <div className={`sec-card${chosen ? " sec-card--chosen" : ""}${e.muted ? " sec-card--muted" : ""}`} data-id={e.id} data-part={part}>
      <button type="button" className="sec-card__main" aria-expanded={chosen} onClick={() => onChoose(e.id)}>
        <span className="sec-card__time">{eventTime(e, now, t("ai.schedule.allDay"))}</span>
        <span className="sec-card__title" title={title}>
          {title}
        </span>
        <span className="sec-card__tags">
          {e.rrule && <span className="sec-tag">{t("ai.schedule.recur")}</span>}
          {e.approximate && (
            <span className="sec-tag" title={t("reader.schedule.approxHint")}>
              {t("ai.schedule.approxShort")}
            </span>
          )}
          {e.muted && <span className="sec-tag">{t("ai.schedule.muted")}</span>}
        </span>
      </button>
      {chosen && !e.confirmed && (
        <div className="sec-card__confirm">
          <Button size="sm" variant="primary" onClick={() => onAction("confirm", e)}>
            <BellRing size={14} aria-hidden />
            {t("reader.schedule.addReminder")}
          </Button>
        </div>
      )}
      {chosen && (
        <div className="sec-card__actions">
          <Button size="sm" icon aria-label={e.muted ? t("sections.schedule.unmute") : t("ai.schedule.mute")} title={e.muted ? t("sections.schedule.unmute") : t("ai.schedule.mute")} onClick={() => onAction("mute", e)}>
            {e.muted ? <Bell size={14} aria-hidden /> : <BellOff size={14} aria-hidden />}
          </Button>
          {e.sourceMessage && (
            <Button size="sm" icon aria-label={t("sections.schedule.source")} title={t("sections.schedule.source")} onClick={() => onAction("source", e)}>
              <Mail size={14} aria-hidden />
            </Button>
          )}
          <Button size="sm" icon aria-label={t("reader.schedule.open")} title={t("reader.schedule.open")} onClick={() => onAction("open", e)}>
            <Eye size={14} aria-hidden />
          </Button>
          {e.sourceMessage && (
            <Button size="sm" icon aria-label={t("ai.schedule.refresh")} title={t("ai.schedule.refresh")} onClick={() => onAction("refresh", e)}>
              <RefreshCw size={14} aria-hidden />
            </Button>
          )}
        </div>
      )}
    </div>
  );
});

const two = (n: number) => String(n).padStart(2, "0");

/** The event's date as the reader writes it: the day for an all-day event, else month-day and time. */
function fullWhen(e: CalendarEvent): string {
  const d = new Date(e.startAt * 1000);
  const day = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  return e.allDay ? day : `${day} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

function EventDialog({ event, onClose }: { event: CalendarEvent; onClose: () => void }) {
  const { t } = useLocale();
  return (
    <Modal open title={event.title.trim() || t("reader.schedule.untitled")} onClose={onClose}>
      <div className="sec-event" data-testid="event-dialog">
        <p>{fullWhen(event)}</p>
        {event.location && <p>{t("sections.schedule.location", { place: event.location })}</p>}
        {event.approximate && <p className="sec-hint">{t("reader.schedule.approxHint")}</p>}
        {event.description && <p className="sec-event__text">{event.description}</p>}
      </div>
    </Modal>
  );
}

/** A local date and time for a datetime-local field. */
function localInput(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

function AddEvent({ now, onSave, onCancel }: { now: Date; onSave: (args: Record<string, unknown>) => Promise<void>; onCancel: () => void }) {
  const { t } = useLocale();
  const [title, setTitle] = useState("");
  const [start, setStart] = useState(() => localInput(new Date(Math.ceil(now.getTime() / 3_600_000) * 3_600_000)));
  const [place, setPlace] = useState("");
  const [busy, setBusy] = useState(false);
  const startAt = Math.floor(new Date(start).getTime() / 1000);
  const valid = title.trim() !== "" && Number.isFinite(startAt) && startAt > 0;
  return (
    <form
      className="sec-add"
      data-testid="event-add"
      onSubmit={async (ev) => {
        ev.preventDefault();
        if (!valid || busy) return;
        setBusy(true);
        await onSave({ title: title.trim(), startAt, location: place });
        setBusy(false);
      }}
    >
      <label>
        <span>{t("sections.schedule.fieldTitle")}</span>
        <input value={title} onChange={(e) => setTitle(e.target.value)} />
      </label>
      <label>
        <span>{t("sections.schedule.fieldStart")}</span>
        <input type="datetime-local" value={start} onChange={(e) => setStart(e.target.value)} />
      </label>
      <label>
        <span>{t("sections.schedule.fieldLocation")}</span>
        <input value={place} onChange={(e) => setPlace(e.target.value)} />
      </label>
      <div className="sec-actions sec-actions--end">
        <Button size="sm" onClick={onCancel}>
          {t("common.cancel")}
        </Button>
        <Button size="sm" variant="primary" type="submit" disabled={!valid || busy}>
          {t("common.save")}
        </Button>
      </div>
    </form>
  );
}
