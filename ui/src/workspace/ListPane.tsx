// The list pane: toolbar, batch bar, the list or its empty state, and the batch operations.
import { useEffect, useMemo, useRef, useState } from "react";
import { CheckCheck, Filter, MailOpen, Mail, RefreshCw, RotateCcw, Star, StarOff, Trash2, X } from "lucide-react";
import { useLocale } from "../i18n";
import { Button, EmptyState, Modal, useToast } from "../components";
import { invokeCommand } from "../ipc/client";
import { translateError } from "../i18n";
import { failText } from "../assistant/ai";
import { MessageList } from "./MessageList";
import { runBatch, runRestore, type BatchChange, type FlagChange, type MarkOperation } from "./batch";
import { applyFilter, collectUnseenIds, type Invoke } from "./list";
import type { Density, ListFilter, MessageEnvelope } from "./types";
import type { CommandError, CommandResponse } from "../ipc/client";
import { FAILURE_TOAST_MS } from "./store";

export type ListPaneOps = {
  mark?: MarkOperation;
  /** Marks the whole folder read; answers how many messages changed. */
  markFolderRead?: () => Promise<CommandResponse<number>>;
  restore?: (ids: string[]) => Promise<CommandResponse<number>>;
};

export type ListPaneProps = {
  folder: { id: string; accountId: string; unreadCount: number } | null;
  messages: readonly MessageEnvelope[];
  filter: ListFilter;
  /** Present when the caller supports the unread-only filter. */
  onFilterChange?: (f: ListFilter) => void;
  filterLoading?: boolean;
  /** The folder's first page is on its way: no empty state yet. */
  loading?: boolean;
  /** The folder's messages could not be read: the list says why, never that the folder is empty. */
  loadError?: CommandError | null;
  /** Reads the folder again after a failed read. */
  onRetry?: () => void;
  flagsSupported: boolean;
  ops?: ListPaneOps;
  canMark?: (m: MessageEnvelope) => boolean;
  selectedId: string | null;
  onSelect: (id: string) => void;
  focusTargetId?: string | null;
  density: Density;
  /** Present when the caller offers syncing from the empty state. */
  onSync?: () => void;
  /** Accepted flag changes go onto the caller's loaded rows. */
  onRowsFlagged: (ids: string[], flags: FlagChange) => void;
  /** Messages left the folder (deleted to Trash, restored from it): the caller drops them wherever it lists them. */
  onRowsLeft?: (ids: string[]) => void;
  /** Reloads the folder with the current filter; resolves whether it succeeded. */
  reloadFolder: () => Promise<boolean>;
  /** Reloads the folders of the folder's account without selecting. */
  reloadAccountFolders: () => void;
  invoke?: Invoke;
  /** The user text of a failed operation, when the caller's commands have texts of their own. */
  errorText?: (e: CommandError) => string;
  /** Who counts as unread under the unread filter; by default unseen messages not marked deleted. */
  isUnread?: (m: MessageEnvelope) => boolean;
};

const icon = { size: 16, strokeWidth: 1.5, "aria-hidden": true } as const;

export function ListPane(props: ListPaneProps) {
  const { t, locale } = useLocale();
  const toast = useToast();
  const invoke = props.invoke ?? invokeCommand;
  const [checked, setChecked] = useState<ReadonlySet<string>>(new Set());
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const [confirmDelete, setConfirmDelete] = useState<string[] | null>(null);
  const unreadTest = props.isUnread;
  const shown = useMemo(() => applyFilter(props.messages, props.filter, unreadTest), [props.messages, props.filter, unreadTest]);
  const busy = running || !!props.filterLoading;

  // The checked set starts over whenever the filter changes; ids that left the list drop out.
  useEffect(() => setChecked(new Set()), [props.filter, props.folder?.id]);
  useEffect(() => {
    setChecked((prev) => {
      if (prev.size === 0) return prev;
      const ids = new Set(props.messages.map((m) => m.id));
      const next = new Set([...prev].filter((id) => ids.has(id)));
      return next.size === prev.size ? prev : next;
    });
  }, [props.messages]);

  const errorText = (e: CommandError) => (props.errorText ? props.errorText(e) : translateError(e, locale));

  async function exclusive(work: () => Promise<void>) {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      await work();
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  }

  function uncheck(ids: readonly string[]) {
    setChecked((prev) => {
      const next = new Set(prev);
      for (const id of ids) next.delete(id);
      return next;
    });
  }

  async function finish(outcome: { ok: true; n: number } | { ok: false; msg: string }) {
    if (outcome.ok) toast.show({ message: t("mail.batchDone", { n: outcome.n }) });
    else {
      toast.show({ message: t("mail.batchFailed", { msg: outcome.msg }), duration: FAILURE_TOAST_MS });
      await props.reloadFolder();
    }
    props.reloadAccountFolders();
  }

  function batch(ids: string[], change: BatchChange) {
    return exclusive(async () => {
      const outcome = await runBatch(ids, change, {
        invoke,
        mark: props.ops?.mark,
        onChunkDone: (part, c) => {
          if (c.kind === "flags") props.onRowsFlagged(part, c.flags);
          else props.onRowsLeft?.(part);
          uncheck(part);
        },
        reloadFolder: props.reloadFolder,
        errorText,
        changedText: t("mail.messagesChanged"),
      });
      await finish(outcome);
    });
  }

  function markFolderRead() {
    const folder = props.folder;
    if (!folder) return;
    return exclusive(async () => {
      if (props.ops?.markFolderRead) {
        const r = await props.ops.markFolderRead();
        await finish(r.ok ? { ok: true, n: typeof r.data === "number" ? r.data : 0 } : { ok: false, msg: errorText(r.error) });
        return;
      }
      const ids = await collectUnseenIds(invoke, folder.accountId, folder.id);
      if (!ids.ok) {
        await finish({ ok: false, msg: errorText(ids.error) });
        return;
      }
      const outcome = await runBatch(ids.data, { kind: "flags", flags: { seen: true } }, {
        invoke,
        mark: props.ops?.mark,
        onChunkDone: (part) => props.onRowsFlagged(part, { seen: true }),
        reloadFolder: props.reloadFolder,
        errorText,
        changedText: t("mail.messagesChanged"),
      });
      await finish(outcome);
    });
  }

  function restore(ids: string[]) {
    return exclusive(async () => {
      const op = props.ops?.restore;
      const outcome = op
        ? await op(ids).then((r) => (r.ok ? { ok: true as const, n: Number(r.data) || 0 } : { ok: false as const, msg: errorText(r.error) }))
        : await runRestore(ids, { invoke, errorText });
      if (outcome.ok) {
        uncheck(ids);
        props.onRowsLeft?.(ids);
        toast.show({ message: t("mail.batchDone", { n: outcome.n }) });
        await props.reloadFolder();
      } else toast.show({ message: t("mail.batchFailed", { msg: outcome.msg }), duration: FAILURE_TOAST_MS });
      props.reloadAccountFolders();
    });
  }

  const checkedIds = shown.filter((m) => checked.has(m.id)).map((m) => m.id);
  const checkedMsgs = shown.filter((m) => checked.has(m.id));
  const allChecked = shown.length > 0 && checkedIds.length === shown.length;
  const someChecked = checkedIds.length > 0 && !allChecked;
  const canMarkAll = props.flagsSupported && checkedMsgs.every((m) => (props.canMark ? props.canMark(m) : true));
  const selectAll = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (selectAll.current) selectAll.current.indeterminate = someChecked;
  }, [someChecked]);

  const flagIds = (flags: FlagChange) => batch(checkedIds, { kind: "flags", flags });

  // Row handlers keep their identity across renders, so rows that did not change are not drawn again.
  const batchRef = useRef(batch);
  batchRef.current = batch;
  const rowHandlers = useMemo(
    () => ({
      toggleCheck: (id: string) =>
        setChecked((prev) => {
          const next = new Set(prev);
          if (next.has(id)) next.delete(id);
          else next.add(id);
          return next;
        }),
      toggleRead: (m: MessageEnvelope) => void batchRef.current([m.id], { kind: "flags", flags: { seen: !m.flags.seen } }),
      toggleStar: (m: MessageEnvelope) => void batchRef.current([m.id], { kind: "flags", flags: { flagged: !m.flags.flagged } }),
      remove: (m: MessageEnvelope) => setConfirmDelete([m.id]),
    }),
    [],
  );

  return (
    <div className="list-pane">
      <div className="list-toolbar" role="toolbar" aria-label={t("mail.listActions")}>
        <input
          ref={selectAll}
          type="checkbox"
          className="vyr-check list-toolbar__all"
          aria-label={t("mail.selectAllListed")}
          title={t("mail.selectLoaded", { n: shown.length })}
          checked={allChecked}
          disabled={busy || shown.length === 0}
          onChange={() => setChecked(allChecked ? new Set() : new Set(shown.map((m) => m.id)))}
        />
        {checkedIds.length > 0 && (
          <Button size="sm" onClick={() => setChecked(new Set())}>
            <X {...icon} /> {t("mail.clearSelection")}
          </Button>
        )}
        <span className="list-toolbar__spacer" />
        {props.onFilterChange && (
          <Button
            size="sm"
            className={props.filter === "unread" ? "is-pressed" : ""}
            aria-pressed={props.filter === "unread"}
            title={t("mail.unreadOnlyHint")}
            disabled={busy || !props.folder}
            onClick={() => props.onFilterChange!(props.filter === "unread" ? "all" : "unread")}
          >
            <Filter {...icon} /> {t("mail.unreadOnly")}
          </Button>
        )}
        {props.ops?.restore !== undefined && checkedIds.length > 0 && (
          <Button size="sm" disabled={busy} onClick={() => void restore(checkedIds)}>
            <RotateCcw {...icon} /> {t("center.restore")}
          </Button>
        )}
        {props.flagsSupported && (
          <Button
            size="sm"
            icon
            aria-label={t("mail.markFolderRead")}
            title={t("mail.markFolderReadHint")}
            disabled={busy || !props.folder || (props.folder?.unreadCount ?? 0) <= 0}
            onClick={() => void markFolderRead()}
          >
            <CheckCheck {...icon} />
          </Button>
        )}
      </div>
      {checkedIds.length > 0 && (
        <div className="batch-bar" role="toolbar" aria-label={t("mail.batchAria")}>
          <span className="batch-bar__count">{t("mail.selected", { n: checkedIds.length })}</span>
          <span className="list-toolbar__spacer" />
          {canMarkAll && (
            <>
              <Button size="sm" icon disabled={busy} onClick={() => void flagIds({ seen: true })} aria-label={t("mail.markRead")} title={t("mail.markRead")}>
                <MailOpen {...icon} />
              </Button>
              <Button size="sm" icon disabled={busy} onClick={() => void flagIds({ seen: false })} aria-label={t("mail.markUnread")} title={t("mail.markUnread")}>
                <Mail {...icon} />
              </Button>
              <Button size="sm" icon disabled={busy} onClick={() => void flagIds({ flagged: true })} aria-label={t("actions.star")} title={t("actions.star")}>
                <Star {...icon} />
              </Button>
              <Button size="sm" icon disabled={busy} onClick={() => void flagIds({ flagged: false })} aria-label={t("mail.unstar")} title={t("mail.unstar")}>
                <StarOff {...icon} />
              </Button>
            </>
          )}
          <Button size="sm" variant="danger" disabled={busy} onClick={() => setConfirmDelete(checkedIds)}>
            <Trash2 {...icon} /> {t("common.delete")}
          </Button>
        </div>
      )}
      {props.filterLoading && (
        <div className="list-status" role="status">
          {t("mail.filterLoading")}
        </div>
      )}
      {props.loadError && !props.loading && <LoadFailure error={props.loadError} onRetry={props.onRetry} />}
      {shown.length === 0 && props.loading ? (
        <div className="list-pane__wait" aria-busy="true" />
      ) : shown.length === 0 && !props.filterLoading && !props.loadError ? (
        <EmptyState
          title={props.filter === "unread" ? t("mail.noUnreadTitle") : t("mail.noMail")}
          description={props.filter === "unread" ? t("mail.noUnreadHint") : t("mail.emptyFolder")}
          action={
            props.filter === "unread" && props.onFilterChange ? (
              <Button size="sm" onClick={() => props.onFilterChange!("all")}>
                {t("mail.showAll")}
              </Button>
            ) : props.onSync ? (
              <Button size="sm" onClick={props.onSync}>
                <RefreshCw {...icon} /> {t("actions.syncNow")}
              </Button>
            ) : undefined
          }
        />
      ) : (
        shown.length > 0 && (
          <MessageList
            messages={shown}
            selectedId={props.selectedId}
            onSelect={props.onSelect}
            busy={busy}
            density={props.density}
            checked={checked}
            onToggleCheck={rowHandlers.toggleCheck}
            flagsSupported={props.flagsSupported}
            canMark={props.canMark}
            onToggleRead={rowHandlers.toggleRead}
            onToggleStar={rowHandlers.toggleStar}
            onDelete={rowHandlers.remove}
            focusTargetId={props.focusTargetId}
            resetKey={`${props.folder?.id ?? ""}|${props.filter}`}
          />
        )
      )}
      <Modal open={confirmDelete !== null} title={t("mail.deleteTitle")} onClose={() => setConfirmDelete(null)}>
        <p className="confirm-text">{t("mail.deleteConfirm", { n: confirmDelete?.length ?? 0 })}</p>
        <div className="dialog-actions">
          <Button onClick={() => setConfirmDelete(null)}>{t("common.cancel")}</Button>
          <Button
            variant="danger"
            onClick={() => {
              const ids = confirmDelete ?? [];
              setConfirmDelete(null);
              void batch(ids, { kind: "delete" });
            }}
          >
            {t("common.delete")}
          </Button>
        </div>
      </Modal>
    </div>
  );
}

/**
 * A failed read of the folder's messages, in the page's language: the text with the error (a native
 * detail the page cannot word itself goes on a line beneath), and a way to read the folder again.
 */
function LoadFailure({ error, onRetry }: { error: CommandError; onRetry?: () => void }) {
  const { t, locale } = useLocale();
  const [text, ...detail] = t("mail.listLoadFailed", { msg: failText(error, locale) }).split("\n");
  return (
    <div className="list-failure" role="alert" data-testid="list-failure">
      <p className="list-failure__text">{text}</p>
      {detail.length > 0 && <small className="list-failure__detail">{detail.join("\n")}</small>}
      {onRetry && (
        <Button size="sm" onClick={onRetry}>
          <RefreshCw {...icon} /> {t("common.retry")}
        </Button>
      )}
    </div>
  );
}
