// Message-list logic: paging, filters, arrival merging, search queries and the status-bar counts.
import type { CommandResponse } from "../ipc/client";
import type { FolderRecord, ListFilter, MessageEnvelope } from "./types";

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<CommandResponse<T>>;

export const FOLDER_PAGE = 100;
export const UNREAD_PAGE = 500;
export const ARRIVAL_MAX = 500;
export const FLAG_CHUNK = 1000;
export const SEARCH_LIMIT = 60;

/** Splits ids into chunks of at most `size` (the flag commands accept 1000 at a time). */
export function chunk<T>(items: readonly T[], size: number = FLAG_CHUNK): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

/** Drops later duplicates by id, keeping the first occurrence's position. */
export function uniqueById<T extends { id: string }>(items: readonly T[]): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const m of items) {
    if (seen.has(m.id)) continue;
    seen.add(m.id);
    out.push(m);
  }
  return out;
}

export function isUnread(m: MessageEnvelope): boolean {
  return !m.flags?.seen && !m.flags?.deleted;
}

/** What the list shows for a filter: every loaded message, or only the unread ones (by default unseen, undeleted ones). */
export function applyFilter(
  messages: readonly MessageEnvelope[],
  filter: ListFilter,
  unread: (m: MessageEnvelope) => boolean = isUnread,
): MessageEnvelope[] {
  return filter === "unread" ? messages.filter(unread) : (messages as MessageEnvelope[]);
}

/**
 * Every page of a folder until a page is shorter than the page size (`pageSize` 500), or the first
 * page alone (`pageSize` 100 for "all"). Fails with the first failed reply.
 */
export async function loadFolderPages(
  invoke: Invoke,
  accountId: string,
  folderId: string,
  filter: ListFilter,
): Promise<CommandResponse<MessageEnvelope[]>> {
  const limit = filter === "unread" ? UNREAD_PAGE : FOLDER_PAGE;
  const all: MessageEnvelope[] = [];
  for (let offset = 0; ; offset += limit) {
    const r = await invoke<MessageEnvelope[]>("mail_list", { accountId, folderId, offset, limit });
    if (!r.ok) return r;
    const page = Array.isArray(r.data) ? r.data : [];
    all.push(...page);
    if (filter === "all" || page.length < limit) break;
  }
  const unique = uniqueById(all);
  return { ok: true, data: filter === "unread" ? unique.filter(isUnread) : unique };
}

/** Ids of every unseen message of a folder, paging 500 at a time. */
export async function collectUnseenIds(invoke: Invoke, accountId: string, folderId: string): Promise<CommandResponse<string[]>> {
  const ids: string[] = [];
  for (let offset = 0; ; offset += UNREAD_PAGE) {
    const r = await invoke<MessageEnvelope[]>("mail_list", { accountId, folderId, offset, limit: UNREAD_PAGE });
    if (!r.ok) return r;
    const page = Array.isArray(r.data) ? r.data : [];
    for (const m of page) if (!m.flags?.seen) ids.push(m.id);
    if (page.length < UNREAD_PAGE) break;
  }
  return { ok: true, data: [...new Set(ids)] };
}

/** The instant a message's date names, or -Infinity when it names none. */
const instants = new WeakMap<object, number>();

export function instantOf(m: Pick<MessageEnvelope, "date">): number {
  const cached = instants.get(m);
  if (cached !== undefined) return cached;
  const parsed = m.date ? Date.parse(m.date) : NaN;
  const t = Number.isNaN(parsed) ? -Infinity : parsed;
  instants.set(m, t);
  return t;
}

/**
 * Newest first by the instant of the date (dates keep each sender's time zone, so their text does
 * not order them), then by uid, newest first.
 */
export function compareNewestFirst(a: MessageEnvelope, b: MessageEnvelope): number {
  const ta = instantOf(a);
  const tb = instantOf(b);
  if (ta !== tb) return ta > tb ? -1 : 1;
  return (b.uid ?? 0) - (a.uid ?? 0);
}

/** The loaded list with a fresh page merged in by id (the fresh version wins), newest first. */
export function mergeArrivals(loaded: readonly MessageEnvelope[], fresh: readonly MessageEnvelope[]): MessageEnvelope[] {
  const byId = new Map<string, MessageEnvelope>();
  for (const m of loaded) byId.set(m.id, m);
  for (const m of fresh) byId.set(m.id, m);
  return [...byId.values()].sort(compareNewestFirst);
}

/** Page size of an arrival refresh: the loaded count, kept between 100 and 500. */
export function arrivalLimit(loadedCount: number): number {
  return Math.min(ARRIVAL_MAX, Math.max(FOLDER_PAGE, loadedCount));
}

/** The unread page of a jump, without messages the user already deleted. */
export function visibleUnreadPage(messages: readonly MessageEnvelope[]): MessageEnvelope[] {
  return messages.filter((m) => !m.flags?.deleted);
}

export type ParsedQuery = { query: string; semantic: boolean };

const SEMANTIC_PREFIXES = ["语义:", "语义：", "semantic:"];

/** The search box's text as a query: a semantic prefix forces semantics when a query follows it. */
export function parseSearchQuery(text: string, toggle: boolean): ParsedQuery {
  const trimmed = text.trim();
  const lower = trimmed.toLowerCase();
  for (const p of SEMANTIC_PREFIXES) {
    if (lower.startsWith(p)) {
      const rest = trimmed.slice(p.length).trim();
      return { query: rest, semantic: rest !== "" };
    }
  }
  return { query: trimmed, semantic: toggle };
}

/** Key of a search notice's text, or the notice itself when it has no text of its own. */
export function noticeKey(notice: string): { key?: string; text?: string } {
  const map: Record<string, string> = {
    "semantic-off": "search.notice.semanticOff",
    "index-not-ready": "search.notice.indexNotReady",
    "index-rebuild-needed": "search.notice.indexRebuildNeeded",
    "semantic-query-failed": "search.notice.queryFailed",
    "empty-query": "search.noResult",
    "storage-unavailable": "search.notice.storageUnavailable",
  };
  return Object.hasOwn(map, notice) ? { key: map[notice] } : { text: notice };
}

export type StatusCounts = { unread: number; total: number; loaded?: number };

/**
 * The status bar's numbers for a local folder: unread as in the list title, the folder's total
 * when it covers the loaded messages (else the loaded count), and the loaded count when the folder
 * holds more than is loaded.
 */
export function statusCounts(folder: FolderRecord | undefined, loaded: readonly MessageEnvelope[], shown: number): StatusCounts {
  const unread = titleUnread(folder, loaded);
  const folderTotal = folder && typeof folder.totalCount === "number" ? folder.totalCount : -1;
  const total = folderTotal >= loaded.length ? folderTotal : loaded.length;
  return folderTotal > loaded.length ? { unread, total, loaded: shown } : { unread, total };
}

/** The list title's unread number: the folder's count, or unseen loaded messages without a folder. */
export function titleUnread(folder: FolderRecord | undefined, loaded: readonly MessageEnvelope[]): number {
  if (folder) return Math.max(0, folder.unreadCount ?? 0);
  return loaded.filter((m) => !m.flags?.seen).length;
}

/** Next selection for j/k: with no valid selection the first message; at either end stay. */
export function stepSelection(ids: readonly string[], selected: string | null, dir: 1 | -1): string | null {
  if (ids.length === 0) return null;
  const i = selected === null ? -1 : ids.indexOf(selected);
  if (i < 0) return ids[0];
  const j = Math.min(ids.length - 1, Math.max(0, i + dir));
  return ids[j];
}
