// What one mail-center view does with the service: load a page of items, run an action over ids,
// open an item. Everything goes through the account's port (the native commands), so the rules can
// run against a scripted port in tests.
import { CenterError, invokeCenter } from "../ipc/client";
import type { CenterReply, DraftAttachment, DraftPort, OutboundDraft } from "./drafts";
import type { CenterView, IncomingMessage } from "./logic";
import { PAGE_SIZE, listRequests, matchesOutgoing, mergeDrafts, type IncomingSummary, type OutboundItem, type ViewItem } from "./views";

export interface CenterPort extends DraftPort {
  listLocal(): Promise<OutboundDraft[]>;
}

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

/** The port of one mail-center account over the native commands. */
export function centerPort(accountId: string): CenterPort {
  return {
    request: (method, path, query = {}, body = null) =>
      invokeCenter("center_request", { accountId, request: { method, path, query, body: body ?? null } }),
    listLocal: async () => {
      const list = await invokeCenter<unknown>("center_local_draft", { accountId, action: "list", value: null });
      return Array.isArray(list) ? (list as OutboundDraft[]) : [];
    },
    putLocal: async (draft) => {
      await invokeCenter("center_local_draft", { accountId, action: "put", value: draft });
    },
    removeLocal: async (id) => {
      await invokeCenter("center_local_draft", { accountId, action: "remove", value: { id } });
    },
    newId: randomId,
  };
}

export type LoadedPage = {
  items: ViewItem[];
  hasMore: boolean;
  /** The view's total as the service reports it (received views only). */
  total?: number;
  offline: boolean;
  cachedAt: string;
};

const protocol = () => new CenterError("MAIL_PROTOCOL", "MAIL_PROTOCOL");

/** Page `page` of a view: received mail (plus outgoing trash), or outgoing mail with local drafts. */
export async function loadPage(port: CenterPort, view: CenterView, page: number, q: string, unreadOnly: boolean): Promise<LoadedPage> {
  const [first, second] = listRequests(view, page, q, unreadOnly);
  const reply = await port.request<Record<string, unknown>>(first.method, first.path, first.query);
  const data = (reply.data ?? {}) as { items?: unknown; total?: unknown; has_more?: unknown };
  if (!Array.isArray(data.items)) throw protocol();
  let items: ViewItem[];
  let hasMore: boolean;
  let total: number | undefined;
  if (first.path === "/messages") {
    items = (data.items as IncomingSummary[]).map((value) => ({ kind: "in" as const, value }));
    total = typeof data.total === "number" ? data.total : undefined;
    hasMore = total !== undefined && page * PAGE_SIZE < total;
    if (second) {
      const out = await port.request<{ items?: unknown; has_more?: unknown }>(second.method, second.path, second.query);
      const outItems = Array.isArray(out.data?.items) ? (out.data.items as OutboundItem[]) : [];
      items = [...items, ...outItems.map((value) => ({ kind: "out" as const, value }))];
      hasMore = hasMore || out.data?.has_more === true;
    }
  } else {
    const remote = data.items as OutboundItem[];
    hasMore = data.has_more === true;
    if (view === "drafts") {
      const local = await port.listLocal();
      items = mergeDrafts(page === 1 ? local : [], remote.filter((r) => !local.some((d) => d.id === r.id)));
    } else {
      items = remote.map((value) => ({ kind: "out" as const, value }));
    }
    if (q) items = items.filter((i) => matchesOutgoing(i, q));
  }
  return { items, hasMore, total, offline: reply.offline === true, cachedAt: reply.cachedAt ?? "" };
}

export type CenterAction = "folder_read" | "trash" | "restore" | "star" | "flag" | "unstar" | "read" | "unread";

/**
 * Runs an action over ids, one after another; answers the number of ids handled. An id that is not
 * in the list fails with MAIL_NOT_FOUND. `onClosed` hears of items that were open and went away.
 */
export async function runAction(
  port: CenterPort,
  view: CenterView,
  items: readonly ViewItem[],
  action: CenterAction,
  ids: readonly string[],
  onRemoved?: (id: string) => void,
): Promise<number> {
  if (action === "folder_read") {
    const reply = await port.request<{ updated?: unknown }>("POST", "/message-actions", {}, { action: "mark_read", folder: view });
    const updated = reply.data?.updated;
    if (typeof updated !== "number") throw protocol();
    return updated;
  }
  for (const id of ids) {
    const item = items.find((i) => i.value.id === id);
    if (!item) throw new CenterError("MAIL_NOT_FOUND", "MAIL_NOT_FOUND");
    if (action === "trash" || action === "restore") {
      const neverSent = item.kind === "local" && item.value.revision === "new" && !item.value.attempt;
      if (!neverSent) {
        if (item.kind === "in") await port.request("POST", "/message-actions", {}, { action, ids: [id] });
        else await port.request("POST", "/outbound-actions", {}, { action: `${action}_outbound`, ids: [id] });
      }
      if (item.kind === "local") await port.removeLocal(id);
      onRemoved?.(id);
      continue;
    }
    if (item.kind !== "in") continue;
    const path = `/messages/${id}`;
    if (action === "star" || action === "flag" || action === "unstar") {
      const starred = action === "star" ? item.value.starred !== true : action === "flag";
      await port.request("PATCH", path, {}, { starred });
    } else {
      await port.request("PATCH", path, {}, { is_read: action === "read" });
    }
  }
  return ids.length;
}

export type MessageDetail = {
  message: IncomingMessage & { received_at?: string; text_body?: string };
  attachments: Array<{ part_index: number; filename?: string; byte_size?: number; content_type?: string; scan_status?: string }>;
};

/** The full record of an incoming message. */
export async function fetchMessage(port: CenterPort, id: string): Promise<CenterReply<MessageDetail>> {
  const reply = await port.request<MessageDetail>("GET", `/messages/${id}`);
  if (!reply.data || typeof reply.data !== "object" || !reply.data.message) throw protocol();
  return { ...reply, data: { message: reply.data.message, attachments: Array.isArray(reply.data.attachments) ? reply.data.attachments : [] } };
}

/** One outgoing item, looked up by id (in the trash view among the trashed ones). */
export async function fetchOutbound(port: CenterPort, id: string, trash: boolean): Promise<OutboundItem | undefined> {
  const query: Record<string, string> = { id };
  if (trash) query.trash = "true";
  const reply = await port.request<{ items?: OutboundItem[] }>("GET", "/outbound", query);
  return Array.isArray(reply.data?.items) ? reply.data.items[0] : undefined;
}

type ComposeRecord = Omit<OutboundDraft, "attachments"> & { attachments?: Array<Record<string, unknown> & { index?: number }> };

/**
 * The draft an outgoing item of the drafts view opens: the service's compose record, whose
 * attachment references are each merged over the payload's attachment at their index.
 */
export function draftFromItem(item: OutboundItem & { compose?: ComposeRecord | null }, mailbox: string): OutboundDraft | undefined {
  const c = item.compose;
  if (!c) return undefined;
  const payloadAtt = (item.payload?.attachments ?? []) as Array<Record<string, unknown>>;
  const attachments = (c.attachments ?? []).map((ref) => {
    const base = typeof ref.index === "number" ? (payloadAtt[ref.index] ?? {}) : {};
    return { ...base, ...ref } as unknown as DraftAttachment;
  });
  return {
    ...c,
    id: c.id ?? item.id,
    mailbox: c.mailbox ?? item.mailbox ?? mailbox,
    to: c.to ?? [],
    cc: c.cc ?? [],
    subject: c.subject ?? "",
    text: c.text ?? "",
    include_original: c.include_original ?? true,
    include_attachments: c.include_attachments ?? false,
    attachments,
    revision: c.revision ?? "new",
  };
}
