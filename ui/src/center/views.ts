// What a mail-center view asks for and how its items become the shared list's envelopes.
import type { OutboundDraft } from "./drafts";
import type { CenterView } from "./logic";

export type ListRequest = { method: "GET"; path: string; query: Record<string, string> };

export type IncomingSummary = {
  id: string;
  subject?: string;
  sender?: string;
  received_at?: string;
  is_read?: boolean;
  starred?: boolean;
  parse_state?: string;
};
export type OutboundItem = {
  id: string;
  status?: string;
  last_error?: string | null;
  created_at?: string;
  mailbox?: string;
  payload?: { to?: string[]; subject?: string; text?: string; attachments?: unknown[] };
};
export type ViewItem =
  | { kind: "in"; value: IncomingSummary }
  | { kind: "out"; value: OutboundItem }
  | { kind: "local"; value: OutboundDraft };

export const PAGE_SIZE = 100;

const isReceived = (view: CenterView) => view !== "sent" && view !== "drafts";

/** The requests of page `page` of a view, in order. */
export function listRequests(view: CenterView, page: number, q: string, unreadOnly: boolean): ListRequest[] {
  if (isReceived(view)) {
    const query: Record<string, string> = { folder: view, page: String(page), page_size: String(PAGE_SIZE) };
    if (q) query.q = q;
    if (unreadOnly) query.is_read = "false";
    const out: ListRequest[] = [{ method: "GET", path: "/messages", query }];
    if (view === "trash") out.push({ method: "GET", path: "/outbound", query: { trash: "true", page: String(page) } });
    return out;
  }
  const query: Record<string, string> = { page: String(page) };
  if (view === "drafts") query.status = "draft";
  return [{ method: "GET", path: "/outbound", query }];
}

/** The "drafts" view's first page: local drafts first, service copies of them dropped. */
export function mergeDrafts(local: OutboundDraft[], remote: OutboundItem[]): ViewItem[] {
  const ids = new Set(local.map((d) => d.id));
  return [
    ...local.map((value) => ({ kind: "local" as const, value })),
    ...remote.filter((r) => !ids.has(r.id)).map((value) => ({ kind: "out" as const, value })),
  ];
}

/** Device-side search of the outgoing views: subject then text, lower-cased. */
export function matchesOutgoing(item: ViewItem, q: string): boolean {
  if (!q) return true;
  const subject = item.kind === "in" ? item.value.subject : item.kind === "out" ? item.value.payload?.subject : item.value.subject;
  const text = item.kind === "in" ? "" : item.kind === "out" ? item.value.payload?.text : item.value.text;
  return `${subject ?? ""}${text ?? ""}`.toLowerCase().includes(q.toLowerCase());
}

/** One item as an envelope of the shared list pane. */
export function envelopeOf(item: ViewItem, accountId: string, own: string, view: CenterView) {
  const common = { folderId: `${accountId}:${view}`, uid: 0, size: 0, deleted: view === "trash", draft: view === "drafts", oversized: false };
  if (item.kind === "in") {
    const m = item.value;
    return {
      ...common,
      id: m.id,
      subject: m.subject ?? "",
      fromAddr: m.sender ?? "",
      toAddrs: own,
      date: m.received_at ?? null,
      seen: m.is_read !== false,
      flagged: m.starred === true,
      hasAttachments: false,
      preview: "",
    };
  }
  if (item.kind === "out") {
    const o = item.value;
    return {
      ...common,
      id: o.id,
      subject: o.payload?.subject ?? "",
      fromAddr: own,
      toAddrs: (o.payload?.to ?? []).join(", "),
      date: o.created_at ?? null,
      seen: true,
      flagged: false,
      hasAttachments: (o.payload?.attachments?.length ?? 0) > 0,
      preview: [...(o.payload?.text ?? "")].slice(0, 160).join(""),
    };
  }
  const d = item.value;
  return {
    ...common,
    id: d.id,
    subject: d.subject,
    fromAddr: own,
    toAddrs: d.to.join(", "),
    date: null,
    seen: true,
    flagged: false,
    hasAttachments: d.attachments.length > 0,
    preview: [...d.text].slice(0, 160).join(""),
  };
}
