// The message list: rows grouped by day, rendered only where the viewport shows them.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Mail, MailOpen, Paperclip, Star, Trash2 } from "lucide-react";
import { clockFormat, useLocale } from "../i18n";
import type { Density, MessageEnvelope } from "./types";
import { buildLayout, centreOffset, dayKeyer, ROW_HEIGHT, visibleRange } from "./virtual";
import { instantOf } from "./list";

export type MessageListProps = {
  messages: readonly MessageEnvelope[];
  selectedId: string | null;
  onSelect: (id: string) => void;
  busy?: boolean;
  density: Density;
  /** Check boxes: the checked ids and the toggle. */
  checked?: ReadonlySet<string>;
  onToggleCheck?: (id: string) => void;
  flagsSupported?: boolean;
  canMark?: (m: MessageEnvelope) => boolean;
  onToggleRead?: (m: MessageEnvelope) => void;
  onToggleStar?: (m: MessageEnvelope) => void;
  onDelete?: (m: MessageEnvelope) => void;
  badges?: (m: MessageEnvelope) => ReactNode;
  focusTargetId?: string | null;
  /** Changing this value scrolls the list back to the top. */
  resetKey?: unknown;
  /** Day headings between the rows; only for a list in date order (default on). */
  dayHeadings?: boolean;
  label?: string;
};

const icon = { size: 14, strokeWidth: 1.75, "aria-hidden": true } as const;

function useNow(): number {
  // The day headings are computed against the time of the render that built the layout.
  return Date.now();
}

type Formatters = { time: (t: number) => string; today: number; tomorrow: number };

function rowTime(m: MessageEnvelope, f: Formatters): string {
  const t = instantOf(m);
  if (!Number.isFinite(t)) return "";
  return f.time(t);
}

type RowProps = {
  m: MessageEnvelope;
  top: number;
  height: number;
  selected: boolean;
  highlighted: boolean;
  density: Density;
  fmt: Formatters;
  checked: boolean | undefined;
  flagsSupported: boolean;
  markable: boolean;
  busy: boolean;
  badges?: ReactNode;
  onSelect: (id: string) => void;
  onToggleCheck?: (id: string) => void;
  onToggleRead?: (m: MessageEnvelope) => void;
  onToggleStar?: (m: MessageEnvelope) => void;
  onDelete?: (m: MessageEnvelope) => void;
  t: (key: string, values?: Record<string, unknown>) => string;
};

const Row = memo(function Row(p: RowProps) {
  const { m, t } = p;
  const unseen = !m.flags?.seen;
  const sender = m.fromName || m.fromAddr;
  const subject = m.subject || t("reader.noSubject");
  const time = rowTime(m, p.fmt);
  const aria = [unseen ? t("mail.unreadAria") : "", m.flags?.flagged ? t("actions.star") : "", sender, subject, time, m.hasAttachments ? t("mail.hasAttachments") : ""]
    .filter(Boolean)
    .join(", ");
  const cls = ["msg-row", `msg-row--${p.density}`, unseen ? "msg-row--unseen" : "", p.selected ? "msg-row--selected" : "", p.highlighted ? "msg-row--target" : "", p.checked ? "msg-row--checked" : ""]
    .filter(Boolean)
    .join(" ");
  return (
    <div
      role="option"
      id={`msg-${m.id}`}
      data-id={m.id}
      aria-selected={p.selected}
      aria-label={aria}
      tabIndex={p.selected ? 0 : -1}
      className={cls}
      style={{ transform: `translateY(${p.top}px)`, height: p.height }}
      onClick={() => {
        if (!p.busy) p.onSelect(m.id);
      }}
    >
      <span className="msg-row__dot" aria-hidden="true" />
      {p.checked !== undefined && (
        <input
          type="checkbox"
          className="vyr-check msg-row__check"
          checked={p.checked}
          aria-label={t("mail.selectMessage", { subject })}
          onClick={(e) => e.stopPropagation()}
          onChange={() => p.onToggleCheck?.(m.id)}
        />
      )}
      <div className="msg-row__main">
        <div className="msg-row__line">
          <span className="msg-row__from" title={sender}>
            {sender}
          </span>
          {m.flags?.flagged && <Star className="msg-row__star" {...icon} fill="currentColor" />}
          <span className="msg-row__time">{time}</span>
        </div>
        <div className="msg-row__line">
          <span className="msg-row__subject" title={subject}>
            {subject}
          </span>
          {m.hasAttachments && <Paperclip className="msg-row__clip" {...icon} />}
          {p.badges}
          {m.oversized && <span className="msg-badge msg-badge--warn">{t("mail.oversized")}</span>}
        </div>
        {p.density !== "compact" && (
          <div className="msg-row__preview" title={m.preview}>
            {m.preview}
          </div>
        )}
      </div>
      <div className="msg-row__actions" onClick={(e) => e.stopPropagation()}>
        {p.flagsSupported && p.markable && p.onToggleRead && (
          <button type="button" disabled={p.busy} aria-label={unseen ? t("mail.markRead") : t("mail.markUnread")} title={unseen ? t("mail.markRead") : t("mail.markUnread")} onClick={() => p.onToggleRead!(m)}>
            {unseen ? <MailOpen {...icon} /> : <Mail {...icon} />}
          </button>
        )}
        {p.flagsSupported && p.markable && p.onToggleStar && (
          <button type="button" disabled={p.busy} aria-label={m.flags?.flagged ? t("mail.unstar") : t("actions.star")} title={m.flags?.flagged ? t("mail.unstar") : t("actions.star")} onClick={() => p.onToggleStar!(m)}>
            <Star {...icon} />
          </button>
        )}
        {p.onDelete && (
          <button type="button" className="msg-row__del" disabled={p.busy} aria-label={t("common.delete")} title={t("common.delete")} onClick={() => p.onDelete!(m)}>
            <Trash2 {...icon} />
          </button>
        )}
      </div>
    </div>
  );
});

export function MessageList(props: MessageListProps) {
  const { t, locale } = useLocale();
  const { messages, density, selectedId, focusTargetId } = props;
  const rowHeight = ROW_HEIGHT[density] ?? ROW_HEIGHT.comfortable;
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(800);
  const now = useNow();

  const fmt = useMemo<Formatters>(() => {
    const d = new Date(now);
    const today = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
    const tomorrow = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
    const hm = clockFormat(locale);
    const md = new Intl.DateTimeFormat(locale, { month: "numeric", day: "numeric" });
    return { today, tomorrow, time: (x: number) => (x >= today && x < tomorrow ? hm.format(x) : md.format(x)) };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [locale, Math.floor(now / 60000)]);

  const dayHeadings = props.dayHeadings ?? true;
  const layout = useMemo(() => {
    const short = new Intl.DateTimeFormat(locale);
    const dayOf = dayHeadings ? dayKeyer(now, (day) => short.format(day), t("mail.today"), t("mail.yesterday")) : null;
    return buildLayout(messages, rowHeight, dayOf);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages, rowHeight, locale, t, fmt.today, dayHeadings]);

  const indexById = useMemo(() => {
    const map = new Map<string, number>();
    messages.forEach((m, i) => map.set(m.id, i));
    return map;
  }, [messages]);

  // Viewport height follows the element's size.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setViewport(el.clientHeight || 800);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const frame = useRef(0);
  const onScroll = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (scroller.current) setScrollTop(scroller.current.scrollTop);
    });
  }, []);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // Back to the top when the caller says so (a filter change, another folder).
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
    setScrollTop(0);
  }, [props.resetKey]);

  // Keep the selected row in view when the selection moves (keys j and k).
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || selectedId === null) return;
    const i = indexById.get(selectedId);
    if (i === undefined) return;
    const top = layout.offsets[layout.rowItem[i]];
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = top + rowHeight - el.clientHeight;
    else return;
    setScrollTop(el.scrollTop);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedId]);

  // A focus target is scrolled to the middle and focused, without opening it.
  const pendingFocus = useRef<string | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !focusTargetId) return;
    const i = indexById.get(focusTargetId);
    if (i === undefined) return;
    el.scrollTop = centreOffset(layout, i, rowHeight, el.clientHeight || viewport);
    setScrollTop(el.scrollTop);
    pendingFocus.current = focusTargetId;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusTargetId, layout]);
  useEffect(() => {
    const id = pendingFocus.current;
    if (!id || !scroller.current) return;
    const row = [...scroller.current.querySelectorAll<HTMLElement>("[data-id]")].find((el) => el.dataset.id === id);
    if (row) {
      row.focus({ preventScroll: true });
      pendingFocus.current = null;
    }
  });

  const { start, end } = visibleRange(layout, scrollTop, viewport);
  const total = layout.offsets[layout.items.length];
  const out: ReactNode[] = [];
  for (let k = start; k < end; k++) {
    const item = layout.items[k];
    const top = layout.offsets[k];
    if (item.kind === "header") {
      out.push(
        <div key={item.key} className="msg-day" role="presentation" style={{ transform: `translateY(${top}px)` }}>
          {item.label}
        </div>,
      );
      continue;
    }
    const m = messages[item.index];
    out.push(
      <Row
        key={m.id}
        m={m}
        top={top}
        height={rowHeight}
        selected={m.id === selectedId}
        highlighted={m.id === focusTargetId && !m.flags?.seen}
        density={density}
        fmt={fmt}
        checked={props.checked ? props.checked.has(m.id) : undefined}
        flagsSupported={!!props.flagsSupported}
        markable={props.canMark ? props.canMark(m) : true}
        busy={!!props.busy}
        badges={props.badges?.(m)}
        onSelect={props.onSelect}
        onToggleCheck={props.onToggleCheck}
        onToggleRead={props.onToggleRead}
        onToggleStar={props.onToggleStar}
        onDelete={props.onDelete}
        t={t}
      />,
    );
  }

  return (
    <div
      ref={scroller}
      className={props.checked && props.checked.size > 0 ? "msg-list msg-list--checking" : "msg-list"}
      role="listbox"
      aria-label={props.label ?? t("mail.listAria")}
      aria-multiselectable={props.checked ? true : undefined}
      aria-activedescendant={selectedId && indexById.has(selectedId) ? `msg-${selectedId}` : undefined}
      onScroll={onScroll}
    >
      <div className="msg-list__space" style={{ height: total }}>
        {out}
      </div>
    </div>
  );
}
