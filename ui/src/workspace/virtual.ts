// Layout of the virtualised message list: rows grouped under day headings, fixed heights per kind,
// and the window of items that intersects the viewport.
import type { Density, MessageEnvelope } from "./types";
import { instantOf } from "./list";

export const ROW_HEIGHT: Record<Density, number> = { compact: 56, comfortable: 72, relaxed: 88 };
export const HEADER_HEIGHT = 28;

export type ListItem = { kind: "header"; label: string; key: string } | { kind: "row"; index: number };

export type Layout = {
  items: ListItem[];
  /** offsets[i] is the top of item i; offsets[items.length] the total height. */
  offsets: Float64Array;
  /** Item position of each message row. */
  rowItem: Int32Array;
};

type DayLabel = (dayStart: number) => string;

function localDay(t: number): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/**
 * The day text of each message: "today", "yesterday" or the short date. Consecutive messages of
 * one day share a heading; the label function is called once per distinct day.
 */
export function dayKeyer(now: number, shortDate: DayLabel, today: string, yesterday: string) {
  const todayStart = localDay(now);
  const d = new Date(todayStart);
  const yesterdayStart = new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime();
  const cache = new Map<number, string>();
  // Lists come sorted by time, so most messages fall into the day of the one before: that day's
  // bounds are kept and checked first, without building dates.
  let lo = 0;
  let hi = -1;
  let last = "";
  return (m: Pick<MessageEnvelope, "date">): string => {
    const t = instantOf(m);
    if (!Number.isFinite(t)) return "";
    if (t >= lo && t < hi) return last;
    const day = localDay(t);
    const dd = new Date(day);
    lo = day;
    hi = new Date(dd.getFullYear(), dd.getMonth(), dd.getDate() + 1).getTime();
    if (day === todayStart) last = today;
    else if (day === yesterdayStart) last = yesterday;
    else {
      let s = cache.get(day);
      if (s === undefined) {
        s = shortDate(day);
        cache.set(day, s);
      }
      last = s;
    }
    return last;
  };
}

export function buildLayout(
  messages: readonly Pick<MessageEnvelope, "date">[],
  rowHeight: number,
  dayOf: ((m: Pick<MessageEnvelope, "date">) => string) | null,
): Layout {
  const items: ListItem[] = [];
  const rowItem = new Int32Array(messages.length);
  let prev: string | undefined;
  for (let i = 0; i < messages.length; i++) {
    if (dayOf) {
      const label = dayOf(messages[i]);
      if (label !== prev) {
        items.push({ kind: "header", label, key: `h${i}` });
        prev = label;
      }
    }
    rowItem[i] = items.length;
    items.push({ kind: "row", index: i });
  }
  const offsets = new Float64Array(items.length + 1);
  for (let i = 0; i < items.length; i++) offsets[i + 1] = offsets[i] + (items[i].kind === "row" ? rowHeight : HEADER_HEIGHT);
  return { items, offsets, rowItem };
}

/** First item whose bottom lies below y. */
function firstBelow(offsets: Float64Array, count: number, y: number): number {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Items [start, end) to render for a viewport, with `overscan` pixels above and below. */
export function visibleRange(layout: Layout, scrollTop: number, viewport: number, overscan = 400): { start: number; end: number } {
  const n = layout.items.length;
  if (n === 0) return { start: 0, end: 0 };
  const top = Math.max(0, scrollTop - overscan);
  const bottom = scrollTop + Math.max(0, viewport) + overscan;
  const start = firstBelow(layout.offsets, n, top);
  let end = start;
  while (end < n && layout.offsets[end] < bottom) end++;
  return { start, end: Math.max(end, Math.min(n, start + 1)) };
}

/** Scroll position that puts a message row in the middle of the viewport. */
export function centreOffset(layout: Layout, rowIndex: number, rowHeight: number, viewport: number): number {
  const item = layout.rowItem[rowIndex];
  if (item === undefined) return 0;
  const total = layout.offsets[layout.items.length];
  const want = layout.offsets[item] + rowHeight / 2 - viewport / 2;
  return Math.max(0, Math.min(want, Math.max(0, total - viewport)));
}
