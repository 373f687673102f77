// What the folder tree's assistant sections compute from the native answers, kept apart from the
// components so each rule can be checked on its own: the smart-inbox groups and a correction's
// effect on them, the clean-up choices of one group, the schedule's three parts, and the rows the
// suggestion centre hands to the native side.
import type { MessageEnvelope } from "../types";

export const MAIL_CLASSES = ["important", "notification", "newsletter", "promotion"] as const;
export type MailClass = (typeof MAIL_CLASSES)[number];

export const isMailClass = (v: unknown): v is MailClass => typeof v === "string" && (MAIL_CLASSES as readonly string[]).includes(v);

/** One smart-inbox group: its class, its message ids newest first, and whether the folder still holds unlabelled mail. */
export type Bucket = { cls: MailClass; ids: string[]; hasUnclassified: boolean };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The four groups in class order from an `ai_inbox_buckets` answer; a group the answer lacks is empty. */
export function readBuckets(data: unknown): Bucket[] {
  const rows = Array.isArray(data) ? data.filter(isObject) : [];
  return MAIL_CLASSES.map((cls) => {
    const row = rows.find((r) => r.class === cls);
    const ids = Array.isArray(row?.messageIds) ? (row.messageIds as unknown[]).filter((x): x is string => typeof x === "string") : [];
    return { cls, ids, hasUnclassified: row?.hasUnclassified === true };
  });
}

/** A message's date as milliseconds, 0 when it has none that reads. */
export function dateMs(e: Pick<MessageEnvelope, "date"> | undefined): number {
  const t = e?.date ? Date.parse(e.date) : NaN;
  return Number.isFinite(t) ? t : 0;
}

/**
 * The groups with one message listed under exactly the given classes: it leaves every other group
 * and joins each of these in date order, newest first. The groups' order and the other messages'
 * order stay; a group the message's membership does not change is returned as it was.
 */
export function withMembership(buckets: readonly Bucket[], id: string, classes: readonly MailClass[], dateOf: (id: string) => number): Bucket[] {
  return buckets.map((b) => {
    const has = b.ids.includes(id);
    const wants = classes.includes(b.cls);
    if (has === wants) return b;
    const rest = b.ids.filter((x) => x !== id);
    if (!wants) return { ...b, ids: rest };
    const at = dateOf(id);
    let i = 0;
    while (i < rest.length && dateOf(rest[i]) >= at) i++;
    return { ...b, ids: [...rest.slice(0, i), id, ...rest.slice(i)] };
  });
}

/** The groups without the given messages (they left the folder); a group that held none of them is returned as it was. */
export function withoutMessages(buckets: readonly Bucket[], ids: Iterable<string>): Bucket[] {
  const gone = new Set(ids);
  return buckets.map((b) => (b.ids.some((id) => gone.has(id)) ? { ...b, ids: b.ids.filter((id) => !gone.has(id)) } : b));
}

/**
 * The groups a read answered, numbered in the order reads started, less the messages that left the
 * folder before it could know: `departed` holds each such message with the number of reads started
 * when the page learned that it left. A read started after that answers from a store without it, and
 * is taken as it stands (a message that comes back is listed again).
 */
export function groupsFromRead(data: unknown, read: number, departed: ReadonlyMap<string, number>): Bucket[] {
  const groups = readBuckets(data);
  const stale = [...departed].filter(([, before]) => read <= before).map(([id]) => id);
  return stale.length > 0 ? withoutMessages(groups, stale) : groups;
}

/** The groups after the user moved one message to another class: the user's label replaces the others. */
export const moveToClass = (buckets: readonly Bucket[], id: string, to: MailClass, dateOf: (id: string) => number): Bucket[] =>
  withMembership(buckets, id, [to], dateOf);

/** The classes a message is listed under. */
export const classesOf = (buckets: readonly Bucket[], id: string): MailClass[] => buckets.filter((b) => b.ids.includes(id)).map((b) => b.cls);

/** The suggestion an `ai_classify_correct` answer carries, unchanged, or undefined. */
export type RuleSuggestion = { kind: string; value: string; class: MailClass; count: number; sampleMessageIds: string[] };

export function readSuggestion(data: unknown): RuleSuggestion | undefined {
  const s = isObject(data) ? data.suggestion : undefined;
  if (!isObject(s) || typeof s.value !== "string" || !isMailClass(s.class)) return undefined;
  return s as unknown as RuleSuggestion;
}

// ---- clean-up ------------------------------------------------------------------------------------

/**
 * One sender of the clean-up: its messages in the whole folder (`count`, which the clean-up removes),
 * how many of them the smart-inbox group holds and how many are elsewhere in the folder.
 */
export type CleanupGroup = { key: string; count: number; bytes: number; unreadPercent: number; protected: number; inGroup: number; elsewhere: number };

/**
 * The clean-up groups (senders with enough mail in the folder) of the senders found in one
 * smart-inbox group, given with their number of messages in that group, in the native order
 * (largest first). Protected senders are kept, marked.
 */
export function cleanupChoices(data: unknown, senders: ReadonlyMap<string, number>): CleanupGroup[] {
  const groups = isObject(data) && Array.isArray(data.groups) ? data.groups.filter(isObject) : [];
  return groups
    .filter((g) => typeof g.key === "string" && senders.has(g.key))
    .map((g) => {
      const count = Number(g.count) || 0;
      // The group's ids come from a bounded read: never more in the group than in the folder.
      const inGroup = Math.min(senders.get(g.key as string) ?? 0, count);
      return {
        key: g.key as string,
        count,
        bytes: Number(g.bytes) || 0,
        unreadPercent: Number(g.unreadPercent) || 0,
        protected: Number(g.protected) || 0,
        inGroup,
        elsewhere: count - inGroup,
      };
    });
}

/** Each sender's number of messages among the given ids (ids without a known envelope are not counted). */
export function sendersOf(ids: readonly string[], envelopes: ReadonlyMap<string, MessageEnvelope>): Map<string, number> {
  const by = new Map<string, number>();
  for (const id of new Set(ids)) {
    const a = envelopes.get(id)?.fromAddr;
    if (a) by.set(a, (by.get(a) ?? 0) + 1);
  }
  return by;
}

/** A sender's messages the clean-up moves: those not protected. Protection is decided per message. */
export const cleanableOf = (g: Pick<CleanupGroup, "count" | "protected">): number => Math.max(0, g.count - g.protected);

/** The senders ticked at first: every one with mail to clean; one whose mail is all protected is not. */
export const initialCleanupPick = (groups: readonly CleanupGroup[]): Set<string> => new Set(groups.filter((g) => cleanableOf(g) > 0).map((g) => g.key));

/**
 * What the confirmation counts over the chosen senders: all their mail in the folder, how much of it
 * the group holds and how much is elsewhere, the messages that move and the protected ones that stay.
 */
export type CleanupTotal = { all: number; inGroup: number; rest: number; moving: number; kept: number };

export function cleanupTotal(groups: readonly CleanupGroup[], picked: ReadonlySet<string>): CleanupTotal {
  const t: CleanupTotal = { all: 0, inGroup: 0, rest: 0, moving: 0, kept: 0 };
  for (const g of groups) {
    if (!picked.has(g.key)) continue;
    t.all += g.count;
    t.inGroup += g.inGroup;
    t.moving += cleanableOf(g);
    t.kept += Math.min(g.protected, g.count);
  }
  t.rest = t.all - t.inGroup;
  return t;
}

/**
 * The chosen senders whose mail left the folder (`senders`: each with at least one unprotected
 * message), and among them those whose protected messages stayed (`partly`).
 */
export type CleanedSenders = { senders: string[]; partly: string[] };

export function cleanedSenders(groups: readonly CleanupGroup[], picked: ReadonlySet<string>): CleanedSenders {
  const going = groups.filter((g) => picked.has(g.key) && cleanableOf(g) > 0);
  return { senders: going.map((g) => g.key), partly: going.filter((g) => g.protected > 0).map((g) => g.key) };
}

/**
 * What a clean-up did to an open message, matched on its folder and its sender's address as stored:
 * "removed" when every message of its sender in that folder went, "kept" when it is untouched, and
 * "unknown" when its sender kept protected messages there: whether this one is among them only the
 * store can tell.
 */
export function removedByCleanup(
  m: Pick<MessageEnvelope, "folderId" | "fromAddr"> | undefined,
  folderId: string,
  cleaned: CleanedSenders,
): "removed" | "kept" | "unknown" {
  if (!m || m.folderId !== folderId || !cleaned.senders.includes(m.fromAddr)) return "kept";
  return cleaned.partly.includes(m.fromAddr) ? "unknown" : "removed";
}

export type CleanupOutcome = { moved: number; skippedProtected: number };

export function readCleanupOutcome(data: unknown): CleanupOutcome {
  return isObject(data) ? { moved: Number(data.moved) || 0, skippedProtected: Number(data.skippedProtected) || 0 } : { moved: 0, skippedProtected: 0 };
}

// ---- schedule ------------------------------------------------------------------------------------

export type CalendarEvent = {
  id: string;
  title: string;
  startAt: number;
  endAt: number | null;
  allDay: boolean;
  location: string;
  description: string;
  rrule: string;
  source: string;
  sourceMessage: string;
  confirmed: boolean;
  muted: boolean;
  approximate: boolean;
};

export function readEvents(data: unknown): CalendarEvent[] {
  if (!Array.isArray(data)) return [];
  return data.filter(isObject).map((e) => ({
    id: String(e.id ?? ""),
    title: typeof e.title === "string" ? e.title : "",
    startAt: Number(e.startAt) || 0,
    endAt: typeof e.endAt === "number" ? e.endAt : null,
    allDay: e.allDay === true,
    location: typeof e.location === "string" ? e.location : "",
    description: typeof e.description === "string" ? e.description : "",
    rrule: typeof e.rrule === "string" ? e.rrule : "",
    source: typeof e.source === "string" ? e.source : "",
    sourceMessage: typeof e.sourceMessage === "string" ? e.sourceMessage : "",
    confirmed: e.confirmed === true,
    muted: e.muted === true,
    approximate: e.approximate === true,
  }));
}

/** Local midnight of the day `days` after the day of `now`, in Unix seconds. */
export function dayStart(now: Date, days = 0): number {
  return Math.floor(new Date(now.getFullYear(), now.getMonth(), now.getDate() + days).getTime() / 1000);
}

/** The window the schedule asks for: today and the next two days, local time. */
export function scheduleWindow(now: Date): { from: number; until: number } {
  return { from: dayStart(now), until: dayStart(now, 3) - 1 };
}

export type ScheduleParts = { tentative: CalendarEvent[]; today: CalendarEvent[]; next: CalendarEvent[] };

/**
 * Unconfirmed events are tentative; confirmed ones start today or in the next two days. Each part
 * is in start order (a recurring event's start is its next occurrence, which the answer's order
 * does not follow).
 */
export function splitSchedule(events: readonly CalendarEvent[], now: Date): ScheduleParts {
  const { from, until } = scheduleWindow(now);
  const tomorrow = dayStart(now, 1);
  const parts: ScheduleParts = { tentative: [], today: [], next: [] };
  for (const e of events) {
    if (e.startAt < from || e.startAt > until) continue;
    if (!e.confirmed) parts.tentative.push(e);
    else if (e.startAt < tomorrow) parts.today.push(e);
    else parts.next.push(e);
  }
  const byStart = (a: CalendarEvent, b: CalendarEvent) => a.startAt - b.startAt;
  parts.tentative.sort(byStart);
  parts.today.sort(byStart);
  parts.next.sort(byStart);
  return parts;
}

const two = (n: number) => String(n).padStart(2, "0");

/** A card's time: the all-day text, else hours:minutes, with month-day in front for another day. */
export function eventTime(e: Pick<CalendarEvent, "startAt" | "allDay">, now: Date, allDayText: string): string {
  const d = new Date(e.startAt * 1000);
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  const day = sameDay ? "" : `${two(d.getMonth() + 1)}-${two(d.getDate())} `;
  return e.allDay ? `${day}${allDayText}` : `${day}${two(d.getHours())}:${two(d.getMinutes())}`;
}

// ---- suggestion centre ---------------------------------------------------------------------------

/** The conversation key of a subject: reply and forward prefixes removed, trimmed, lower-cased. */
export function conversationKey(subject: string): string {
  let s = subject.trim();
  for (;;) {
    const next = s.replace(/^(re|fwd?|aw|wg|回复|答复|转发)\s*[:：]\s*/i, "");
    if (next === s) break;
    s = next;
  }
  return s.toLowerCase();
}

/** The first address of a recipient text ("Name <a@b>, c@d" gives "a@b"), lower-cased, or "". */
export function firstAddress(to: string | null | undefined): string {
  const first = (to ?? "").split(/[,;]/)[0] ?? "";
  const m = /<([^>]+)>/.exec(first) ?? /([^\s"<>]+@[^\s"<>]+)/.exec(first);
  return m ? m[1].trim().toLowerCase() : "";
}

export type FollowUpRow = { threadKey: string; withAddr: string; subject: string; lastSentAt: number };
export type FollowUpSource = FollowUpRow & { sentMessageId: string };

/**
 * Conversations the user wrote last: per conversation and correspondent, the newest sent message,
 * unless mail from that correspondent in the same conversation arrived after it. At most `limit`
 * rows, newest first.
 */
export function followUpRows(sent: readonly MessageEnvelope[], received: readonly MessageEnvelope[], limit = 50): FollowUpSource[] {
  const answered = new Map<string, number>();
  for (const m of received) {
    const k = `${conversationKey(m.subject)}\u0000${m.fromAddr.trim().toLowerCase()}`;
    answered.set(k, Math.max(answered.get(k) ?? 0, dateMs(m)));
  }
  const seen = new Set<string>();
  const rows: FollowUpSource[] = [];
  for (const m of [...sent].sort((a, b) => dateMs(b) - dateMs(a))) {
    if (m.flags?.deleted) continue;
    const withAddr = firstAddress(m.to);
    const threadKey = conversationKey(m.subject);
    const at = dateMs(m);
    if (!withAddr || at === 0) continue;
    const k = `${threadKey}\u0000${withAddr}`;
    // Only the newest sent message of a conversation counts, and only while no answer came after it.
    if (seen.has(k)) continue;
    seen.add(k);
    if ((answered.get(k) ?? 0) > at) continue;
    rows.push({ threadKey, withAddr, subject: m.subject, lastSentAt: Math.floor(at / 1000), sentMessageId: m.id });
    if (rows.length >= limit) break;
  }
  return rows;
}

/** A sender is worth unsubscribing from with at least this many unread messages in the bulk groups. */
export const UNSUB_MIN_UNREAD = 3;

export type UnsubCandidate = { fromAddr: string; cls: MailClass; unread: number; sampleId: string; unreadIds: string[] };

/**
 * Senders of the newsletter and promotion groups with more than two unread messages, busiest first,
 * each with its newest message (whose headers tell whether and how it can be unsubscribed).
 */
export function unsubCandidates(buckets: readonly Bucket[], envelopes: ReadonlyMap<string, MessageEnvelope>, limit = 20): UnsubCandidate[] {
  const by = new Map<string, Omit<UnsubCandidate, "unread"> & { newest: number; n: Record<string, number> }>();
  for (const b of buckets) {
    if (b.cls !== "newsletter" && b.cls !== "promotion") continue;
    for (const id of b.ids) {
      const e = envelopes.get(id);
      if (!e || !e.fromAddr.trim()) continue;
      const c = by.get(e.fromAddr) ?? { fromAddr: e.fromAddr, cls: b.cls, sampleId: id, unreadIds: [], newest: -1, n: {} };
      c.n[b.cls] = (c.n[b.cls] ?? 0) + 1;
      if (!e.flags.seen && !c.unreadIds.includes(id)) c.unreadIds.push(id);
      if (dateMs(e) > c.newest) {
        c.newest = dateMs(e);
        c.sampleId = id;
      }
      by.set(e.fromAddr, c);
    }
  }
  return [...by.values()]
    .filter((c) => c.unreadIds.length >= UNSUB_MIN_UNREAD)
    .map((c) => ({
      fromAddr: c.fromAddr,
      cls: (c.n.promotion ?? 0) > (c.n.newsletter ?? 0) ? ("promotion" as const) : ("newsletter" as const),
      unread: c.unreadIds.length,
      sampleId: c.sampleId,
      unreadIds: c.unreadIds,
    }))
    .sort((a, b) => b.unread - a.unread || (a.fromAddr < b.fromAddr ? -1 : a.fromAddr > b.fromAddr ? 1 : 0))
    .slice(0, limit);
}

/**
 * The unsubscribe rows as the groups list the mail now: a sender's unread count is that of its
 * counted unread messages still in a newsletter or promotion group, and a sender left with fewer than
 * `UNSUB_MIN_UNREAD` is no longer offered. Without groups (not read, or their read failed) the rows
 * stay as they were made; so does a row whose messages were not counted by id.
 */
export function liveUnsubRows<T extends { fromAddr: string; unread: number }>(
  rows: readonly T[],
  counted: ReadonlyMap<string, readonly string[]>,
  buckets: readonly Bucket[] | null,
): T[] {
  if (!buckets) return [...rows];
  const bulk = new Set(buckets.filter((b) => b.cls === "newsletter" || b.cls === "promotion").flatMap((b) => b.ids));
  const out: T[] = [];
  for (const r of rows) {
    const ids = counted.get(r.fromAddr);
    if (!ids) {
      out.push(r);
      continue;
    }
    const unread = ids.filter((id) => bulk.has(id)).length;
    if (unread >= UNSUB_MIN_UNREAD) out.push(unread === r.unread ? r : { ...r, unread });
  }
  return out;
}

export type Suggestions = {
  digest: { text: string; unread: number; egressChars: number };
  partial: boolean;
  followUp: Array<{ threadKey: string; withAddr: string; subject: string; waitingDays: number; pendingCommitments: number }>;
  unsubscribe: Array<{ fromAddr: string; unread: number; cls: string; hasUnsubscribe: boolean }>;
};

export function readSuggestions(data: unknown): Suggestions {
  const d = isObject(data) ? data : {};
  const digest = isObject(d.digest) ? d.digest : {};
  const follow = isObject(d.followUp) ? d.followUp : {};
  const unsub = isObject(d.unsubscribe) ? d.unsubscribe : {};
  return {
    digest: { text: typeof digest.text === "string" ? digest.text : "", unread: Number(digest.unread) || 0, egressChars: Number(digest.egressChars) || 0 },
    partial: follow.partial === true,
    followUp: (Array.isArray(follow.items) ? follow.items.filter(isObject) : []).map((f) => ({
      threadKey: String(f.threadKey ?? ""),
      withAddr: String(f.withAddr ?? ""),
      subject: String(f.subject ?? ""),
      waitingDays: Number(f.waitingDays) || 0,
      pendingCommitments: Number(f.pendingCommitments) || 0,
    })),
    unsubscribe: (Array.isArray(unsub.items) ? unsub.items.filter(isObject) : []).map((u) => ({
      fromAddr: String(u.fromAddr ?? ""),
      unread: Number(u.unread) || 0,
      cls: String(u.class ?? ""),
      hasUnsubscribe: u.hasUnsubscribe === true,
    })),
  };
}
