// One view of one mail-center mailbox: the shared list pane over the view's items, the reader of
// the open item, the delete question and the composer. A fresh instance serves every account,
// connection and view; answers of older loads and openings are dropped.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import { Button, EmptyState, Modal } from "../components";
import { useLocale } from "../i18n";
import { CenterError, invokeCenter, openExternalUrl, type CommandError, type CommandResponse } from "../ipc/client";
import { ListPane } from "../workspace/ListPane";
import { routeListKey } from "../workspace/keyboard";
import { stepSelection } from "../workspace/list";
import type { Density, ListFilter, MessageEnvelope } from "../workspace/types";
import { Reader } from "../reader";
import { DraftSaver, emptyDraft, type OutboundDraft } from "./drafts";
import { accessLost, bareAddress, draftFor, errorKey, type CenterView } from "./logic";
import { envelopeOf, type OutboundItem, type ViewItem } from "./views";
import { CenterComposer } from "./CenterComposer";
import { centerPort, draftFromItem, fetchMessage, fetchOutbound, loadPage, runAction, type CenterAction, type CenterPort, type MessageDetail } from "./ops";
import type { CenterAccount } from "./useMailCenter";
import "./center.css";

export const RELOAD_MS = 60_000;

export type CenterWorkspaceProps = {
  account: CenterAccount;
  view: CenterView;
  /** The commands of the account (a port over the native commands unless given). */
  port?: CenterPort;
  query: string;
  composeSignal: number;
  refreshSignal: number;
  unreadCount: number;
  density: Density;
  /** Counts changed: re-read the accounts' unread counts. */
  onChanged: () => void;
  onReportTotal: (folderId: string, total: number) => void;
  /** Access was lost: re-read the mail-center accounts. */
  onAccessLost: () => void;
  /** Opens the add-account dialog on the connect screen. */
  onReconnect: () => void;
  onHelp: () => void;
  /** Whether this build runs with its assistant: without it the readers offer no summary or translation. */
  assistantAvailable?: boolean;
};

const received = (view: CenterView) => view !== "sent" && view !== "drafts";

/** A failure as the list pane's command error: the code and message a `CenterError` carries. */
function commandErrorOf(e: unknown): CommandError {
  if (e instanceof CenterError) return { code: e.code, message: e.message };
  return { code: "", message: e instanceof Error ? e.message : String(e) };
}

/**
 * Unread under the list's unread filter: an unseen row. Rows of the trash view are all marked
 * deleted, yet they stay readable mail there, so the deleted mark does not hide them.
 */
const unseen = (m: MessageEnvelope) => !m.flags.seen;

/** A list item as the shared list's envelope. */
export function listEnvelope(item: ViewItem, accountId: string, own: string, view: CenterView): MessageEnvelope {
  const e = envelopeOf(item, accountId, own, view);
  return {
    id: e.id,
    accountId,
    folderId: e.folderId,
    uid: 0,
    messageId: null,
    subject: e.subject,
    fromName: "",
    fromAddr: e.fromAddr,
    to: e.toAddrs,
    date: e.date,
    flags: { seen: e.seen, flagged: e.flagged, deleted: e.deleted, draft: e.draft },
    size: 0,
    hasAttachments: e.hasAttachments,
    preview: e.preview,
    oversized: false,
  };
}

type Opened = { kind: "in"; detail: MessageDetail } | { kind: "out"; item: OutboundItem } | { kind: "pending" } | null;

export function CenterWorkspace(p: CenterWorkspaceProps) {
  const { t, locale } = useLocale();
  const { account, view } = p;
  // One port for the workspace's life: a new one would start every load over.
  const givenPort = p.port;
  const port = useMemo(() => givenPort ?? centerPort(account.id), [givenPort, account.id]);
  const own = account.email;
  const folderId = `${account.id}:${view}`;
  const saver = useMemo(() => new DraftSaver(port), [port]);

  const [items, setItems] = useState<ViewItem[]>([]);
  const [page, setPage] = useState(1);
  const [hasMore, setHasMore] = useState(false);
  const [unreadOnly, setUnreadOnly] = useState(false);
  const [opened, setOpened] = useState<Opened>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [offlineAt, setOfflineAt] = useState<string | null>(null);
  const [composer, setComposer] = useState<OutboundDraft | null>(null);
  const [confirmIds, setConfirmIds] = useState<string[] | null>(null);
  const [lost, setLost] = useState(false);

  const alive = useRef(true);
  const loadSeq = useRef(0);
  const openSeq = useRef(0);
  const busyRef = useRef(false);
  const lostRef = useRef(false);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const live = useRef({ query: p.query, unreadOnly });
  live.current = { query: p.query, unreadOnly };
  const handlers = useRef(p);
  handlers.current = p;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const errorText = useCallback(
    (e: unknown) => {
      if (e instanceof CenterError) {
        const key = errorKey(e.code);
        return key ? t(key) : e.message;
      }
      return e instanceof Error ? e.message : String(e);
    },
    [t],
  );

  /** Access is lost once: pending answers are dropped, the list, open item and composer cleared. */
  const loseAccess = useCallback(() => {
    if (lostRef.current) return;
    lostRef.current = true;
    loadSeq.current += 1;
    openSeq.current += 1;
    setLost(true);
    setItems([]);
    setOpened(null);
    setSelectedId(null);
    setComposer(null);
    handlers.current.onAccessLost();
  }, []);

  const fail = useCallback(
    (e: unknown) => {
      if (!alive.current) return;
      if (e instanceof CenterError && accessLost(e.code)) loseAccess();
      else setError(errorText(e));
    },
    [errorText, loseAccess],
  );

  const load = useCallback(
    async (pageNo: number, append: boolean): Promise<boolean> => {
      if (lostRef.current || account.blocked) return false;
      const seq = ++loadSeq.current;
      setLoading(true);
      try {
        const { query, unreadOnly: unread } = live.current;
        const r = await loadPage(port, view, pageNo, query, unread);
        if (!alive.current || seq !== loadSeq.current) return false;
        setOfflineAt(r.offline ? r.cachedAt : null);
        if (r.total !== undefined && !query && !unread) handlers.current.onReportTotal(folderId, r.total);
        setItems((prev) => (append ? [...prev, ...r.items.filter((i) => !prev.some((x) => x.value.id === i.value.id))] : r.items));
        setPage(pageNo);
        setHasMore(r.hasMore);
        setError("");
        return true;
      } catch (e) {
        if (seq === loadSeq.current) fail(e);
        return false;
      } finally {
        if (alive.current && seq === loadSeq.current) setLoading(false);
      }
    },
    [port, view, account.blocked, folderId, fail],
  );

  // Opening, query and filter changes load page 1; so does the refresh signal; and every 60 s.
  useEffect(() => {
    void load(1, false);
  }, [load, p.query, unreadOnly]);
  const firstRefresh = useRef(p.refreshSignal);
  useEffect(() => {
    if (p.refreshSignal !== firstRefresh.current) void load(1, false);
  }, [p.refreshSignal, load]);
  useEffect(() => {
    const timer = setInterval(() => {
      if (!busyRef.current && !lostRef.current) void load(1, false);
    }, RELOAD_MS);
    return () => clearInterval(timer);
  }, [load]);

  const newDraft = useCallback(() => emptyDraft(port.newId(), own), [port, own]);
  const firstCompose = useRef(p.composeSignal);
  useEffect(() => {
    if (p.composeSignal !== firstCompose.current && p.composeSignal > 0 && !lostRef.current) setComposer(newDraft());
  }, [p.composeSignal, newDraft]);

  /**
   * Runs one action at a time; afterwards page 1 and the counts are read again. Answers the count of
   * handled ids or the failure (already shown), or nothing when the action was ignored.
   */
  const act = useCallback(
    async (action: CenterAction, ids: string[]): Promise<CommandResponse<number> | undefined> => {
      if (busyRef.current || (ids.length === 0 && action !== "folder_read")) return undefined;
      busyRef.current = true;
      setBusy(true);
      try {
        const n = await runAction(port, view, itemsRef.current, action, ids, (id) => {
          setOpened((o) => (o && o.kind !== "pending" && (o.kind === "in" ? o.detail.message.id : o.item.id) === id ? null : o));
        });
        await load(1, false);
        handlers.current.onChanged();
        return { ok: true, data: n };
      } catch (e) {
        fail(e);
        return { ok: false, error: commandErrorOf(e) };
      } finally {
        busyRef.current = false;
        if (alive.current) setBusy(false);
      }
    },
    [port, view, load, fail],
  );

  const openItem = useCallback(
    async (id: string) => {
      const item = itemsRef.current.find((i) => i.value.id === id);
      if (!item) return;
      setSelectedId(id);
      const seq = ++openSeq.current;
      const current = () => alive.current && seq === openSeq.current;
      try {
        if (item.kind === "local") {
          setComposer(item.value);
          return;
        }
        if (item.kind === "out") {
          if (view === "drafts") {
            const local = (await port.listLocal()).find((d) => d.id === id);
            const draft = local ?? draftFromItem(item.value as never, own);
            if (current() && draft) setComposer(draft);
            return;
          }
          const found = await fetchOutbound(port, id, view === "trash");
          if (current()) setOpened(found ? { kind: "out", item: found } : null);
          return;
        }
        if (item.value.parse_state !== "parsed") {
          setOpened({ kind: "pending" });
          return;
        }
        const reply = await fetchMessage(port, id);
        if (!current()) return;
        setOpened({ kind: "in", detail: reply.data });
        if (!reply.offline && item.value.is_read === false) {
          await port.request("PATCH", `/messages/${id}`, {}, { is_read: true });
          if (!alive.current) return;
          setItems((prev) =>
            live.current.unreadOnly
              ? prev.filter((i) => i.value.id !== id)
              : prev.map((i) => (i.kind === "in" && i.value.id === id ? { kind: "in", value: { ...i.value, is_read: true } } : i)),
          );
          handlers.current.onChanged();
        }
      } catch (e) {
        if (current()) fail(e);
      }
    },
    [port, view, own, fail],
  );

  const reply = useCallback(
    (mode: "reply" | "reply_all" | "forward") => {
      if (opened?.kind !== "in") return;
      const d = opened.detail;
      setComposer(draftFor(d.message, mode, own, port.newId(), d.attachments.length > 0));
    },
    [opened, own, port],
  );

  // Keys act on this view's items while the mailbox is usable and no action runs. The listener
  // reads everything through a ref set while rendering, so a key right after a change already sees it.
  const keyState = useRef({ items, selectedId, lost, composer, blocked: account.blocked, openItem, act, reply });
  keyState.current = { items, selectedId, lost, composer, blocked: account.blocked, openItem, act, reply };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = keyState.current;
      if (s.lost || s.blocked || busyRef.current || s.composer) return;
      const dialogOpen = !!document.querySelector('[aria-modal="true"], [role="menu"]');
      const selected = s.selectedId !== null && s.items.some((i) => i.value.id === s.selectedId);
      const action = routeListKey(e, { dialogOpen, hasSelection: selected });
      if (!action || action === "compose") return;
      if (action === "enter" && (e.target as Element | null)?.closest?.("button, a, summary, [role^=menuitem]")) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      const ids = s.items.map((i) => i.value.id);
      switch (action) {
        case "next":
        case "prev": {
          const next = stepSelection(ids, selected ? s.selectedId : null, action === "next" ? 1 : -1);
          if (next !== null && next !== s.selectedId) void s.openItem(next);
          break;
        }
        case "enter":
          if (s.selectedId) void s.openItem(s.selectedId);
          break;
        case "star": {
          const item = s.items.find((i) => i.value.id === s.selectedId);
          if (item?.kind === "in") void s.act("star", [item.value.id]);
          break;
        }
        case "trash":
          if (s.selectedId) setConfirmIds([s.selectedId]);
          break;
        case "reply":
          s.reply("reply");
          break;
        case "replyAll":
          s.reply("reply_all");
          break;
        case "forward":
          s.reply("forward");
          break;
        case "help":
          handlers.current.onHelp();
          break;
      }
    };
    // Capture: the main window's own list keys must not see keys meant for this view.
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, []);

  if (lost || account.blocked) {
    return (
      <section className="center-lost" data-testid="center-access-lost">
        <EmptyState
          size="lg"
          title={t("center.permissionChanged")}
          action={
            <Button variant="primary" onClick={p.onReconnect}>
              {t("center.reconnect")}
            </Button>
          }
        />
      </section>
    );
  }

  const envelopes = items.map((i) => listEnvelope(i, account.id, own, view));
  const kinds = new Map(items.map((i) => [i.value.id, i.kind]));
  // A failed mark or delete reads as a list that changed under the user (the count differs).
  const toResponse = (r: CommandResponse<number> | undefined, expected: number): CommandResponse<number> =>
    r?.ok ? { ok: true, data: expected } : { ok: true, data: -1 };
  // Folder read and restore report the failure itself, in the mail-center's own words.
  const ignored: CommandResponse<number> = { ok: false, error: { code: "", message: t("mail.messagesChanged") } };
  const listErrorText = (e: CommandError) => errorText(e.code ? new CenterError(e.code, e.message) : new Error(e.message));
  const reload = () => load(1, false);
  const filter: ListFilter = unreadOnly ? "unread" : "all";
  const cachedTime = offlineAt ? new Date(offlineAt).toLocaleString(locale) : "";

  return (
    <>
      <section className="list-col center-list" aria-label={t("mail.listAria")} data-testid="center-list" data-view={view} data-busy={busy}>
        <header className="list-head">
          <h2 className="list-head__title" title={t(`center.views.${view}`)}>
            {t(`center.views.${view}`)}
          </h2>
          <span className="list-head__count">{p.unreadCount > 0 ? t("mail.unread", { n: p.unreadCount }) : ""}</span>
        </header>
        {offlineAt !== null && (
          <div className="list-status center-offline" role="status" data-testid="center-offline">
            {t("center.offline", { time: cachedTime })}
          </div>
        )}
        {notice && (
          <div className="list-status center-notice" role="status" data-testid="center-notice">
            {notice}
          </div>
        )}
        {error && (
          <div className="list-status center-error" role="alert" data-testid="center-error">
            {error}{" "}
            <Button size="sm" onClick={() => void reload()}>
              <RefreshCw size={14} strokeWidth={1.5} aria-hidden /> {t("center.refresh")}
            </Button>
          </div>
        )}
        <ListPane
          folder={{ id: folderId, accountId: account.id, unreadCount: p.unreadCount }}
          messages={envelopes}
          filter={filter}
          onFilterChange={received(view) ? (f) => setUnreadOnly(f === "unread") : undefined}
          loading={loading && items.length === 0}
          flagsSupported={received(view)}
          canMark={(m) => kinds.get(m.id) === "in"}
          ops={{
            mark: async (ids, flags) => {
              const action: CenterAction =
                flags.flagged !== undefined ? (flags.flagged ? "flag" : "unstar") : flags.seen ? "read" : "unread";
              return toResponse(await act(action, ids), ids.length);
            },
            markFolderRead: received(view) ? async () => (await act("folder_read", [])) ?? ignored : undefined,
            restore: view === "trash" ? async (ids) => (await act("restore", ids)) ?? ignored : undefined,
          }}
          errorText={listErrorText}
          isUnread={unseen}
          invoke={async <T,>(name: string, args?: Record<string, unknown>) => {
            // The list's delete: the view's trash action.
            if (name === "mail_move" && args?.destination === "trash") {
              const ids = (args.messageIds as string[]) ?? [];
              return toResponse(await act("trash", ids), ids.length) as CommandResponse<T>;
            }
            return { ok: false, error: { code: "NOT_SUPPORTED", message: name } } as CommandResponse<T>;
          }}
          selectedId={selectedId}
          onSelect={(id) => void openItem(id)}
          density={p.density}
          onSync={() => void reload()}
          onRowsFlagged={() => undefined}
          reloadFolder={reload}
          reloadAccountFolders={p.onChanged}
        />
        {hasMore && (
          <div className="center-more">
            <Button size="sm" disabled={busy || loading} onClick={() => void load(page + 1, true)}>
              {t("center.loadMore")}
            </Button>
          </div>
        )}
      </section>
      <section className="reader-col" data-testid="center-reader">
        {opened?.kind === "in" ? (
          <Reader
            key={opened.detail.message.id}
            messageId={`center:${account.id}:${opened.detail.message.id}`}
            aiAllowed={p.assistantAvailable === true}
            message={{
              subject: opened.detail.message.subject ?? "",
              fromName: "",
              fromAddr: bareAddress(opened.detail.message.sender ?? ""),
              to: (opened.detail.message.recipients ?? []).join(", "),
              date: opened.detail.message.received_at ?? "",
            }}
            body={{
              text: opened.detail.message.text_body ?? "",
              html: null,
              truncated: false,
              remoteImagesBlocked: false,
              attachments: opened.detail.attachments.map((a) => ({
                id: String(a.part_index),
                filename: a.filename ?? "",
                size: a.byte_size ?? 0,
                mime: a.content_type ?? "",
                dangerous: a.scan_status !== "clean",
              })),
            }}
            onSaveAttachmentPart={(part) => {
              const a = opened.detail.attachments.find((x) => String(x.part_index) === part);
              void invokeCenter("center_attachment_save", {
                accountId: account.id,
                request: { method: "GET", path: `/messages/${opened.detail.message.id}/attachments/${part}`, query: {}, body: null },
                filename: a?.filename ?? "",
              }).catch(fail);
            }}
            onReply={() => reply("reply")}
            onReplyAll={() => reply("reply_all")}
            onForward={() => reply("forward")}
            onStar={() => void act("star", [opened.detail.message.id])}
            onDelete={() => setConfirmIds([opened.detail.message.id])}
            onOpenLink={(url) => void openExternalUrl(url)}
          />
        ) : opened?.kind === "out" ? (
          <div className="center-outbound">
            <div className="list-status center-outbound__status" data-testid="center-outbound-status">
              {t(`center.status.${opened.item.status ?? "unknown"}`)}
              {opened.item.last_error ? ` · ${t("center.verifySending")}` : ""}
            </div>
            <Reader
              key={opened.item.id}
              outgoingScope={{ kind: "composer", accountId: `center:${account.id}` }}
              aiAllowed={p.assistantAvailable === true}
              message={{
                subject: opened.item.payload?.subject ?? "",
                fromName: account.displayName ?? "",
                fromAddr: opened.item.mailbox ?? own,
                to: (opened.item.payload?.to ?? []).join(", "),
                date: opened.item.created_at ?? "",
              }}
              body={{
                text: opened.item.payload?.text ?? "",
                html: null,
                truncated: false,
                remoteImagesBlocked: false,
                attachments: ((opened.item.payload?.attachments ?? []) as Array<{ filename?: string; content_type?: string; byte_size?: number }>).map(
                  (a, i) => ({ id: String(i), filename: a.filename ?? "", size: a.byte_size ?? 0, mime: a.content_type ?? "", dangerous: false }),
                ),
              }}
              onSaveAttachmentPart={(index) => {
                const a = (opened.item.payload?.attachments ?? [])[Number(index)] as { filename?: string } | undefined;
                const query: Record<string, string> = { id: opened.item.id, attachment: index };
                if (view === "trash") query.trash = "true";
                void invokeCenter("center_attachment_save", {
                  accountId: account.id,
                  request: { method: "GET", path: "/outbound", query, body: null },
                  filename: a?.filename ?? "",
                }).catch(fail);
              }}
              onDelete={() => setConfirmIds([opened.item.id])}
            />
          </div>
        ) : opened?.kind === "pending" ? (
          <EmptyState size="lg" title={t("center.parsePending")} />
        ) : (
          <EmptyState size="lg" title={t("mail.selectPrompt")} description={t("center.readerHint")} />
        )}
      </section>
      <Modal open={confirmIds !== null} title={t("mail.deleteTitle")} onClose={() => setConfirmIds(null)}>
        <p className="confirm-text">{t("mail.deleteConfirm", { n: confirmIds?.length ?? 0 })}</p>
        <div className="dialog-actions">
          <Button
            variant="danger"
            disabled={busy}
            onClick={() => {
              const ids = confirmIds ?? [];
              setConfirmIds(null);
              void act("trash", ids);
            }}
          >
            {t("common.delete")}
          </Button>
        </div>
      </Modal>
      {composer && (
        <CenterComposer
          key={composer.id}
          accountId={account.id}
          draft={composer}
          saver={saver}
          onAccessLost={loseAccess}
          onClose={() => {
            setComposer(null);
            void reload();
          }}
          onQueued={() => {
            setComposer(null);
            setNotice(t("center.queued"));
            void reload();
          }}
        />
      )}
    </>
  );
}
