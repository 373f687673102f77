// Moving through a folder's messages: selecting a folder, the unread filter, jumping to the newest
// unread message, and merging arrivals into the shown list.
import { arrivalLimit, FOLDER_PAGE, loadFolderPages, mergeArrivals, visibleUnreadPage } from "./list";
import type { Shown } from "./shown";
import { folderById, type WorkspaceContext } from "./state";
import type { ListFilter, MessageEnvelope, UnreadPage } from "./types";

export function createNavigation(ctx: WorkspaceContext, shown: Shown) {
  const { get, set, env } = ctx;

  async function selectFolder(folderId: string): Promise<void> {
    const folder = folderById(ctx, folderId);
    const at = ++ctx.gen.nav;
    ctx.gen.search += 1;
    shown.closeMessage();
    set({
      filter: "all",
      filterLoading: false,
      search: null,
      searchLoading: false,
      searchText: "",
      focusTargetId: null,
      selectedFolderId: folderId,
      messages: [],
      folderLoading: !!folder,
      listError: null,
    });
    if (!folder) return;
    const r = await env.invoke<MessageEnvelope[]>("mail_list", {
      accountId: folder.accountId,
      folderId,
      offset: 0,
      limit: FOLDER_PAGE,
    });
    if (ctx.closed || at !== ctx.gen.nav) return;
    // A failed read is no empty folder: the list shows the failure and a way to read it again.
    if (!r.ok) set({ messages: [], folderLoading: false, listError: r.error });
    else set({ messages: Array.isArray(r.data) ? r.data : [], folderLoading: false, listError: null });
  }

  async function jumpToUnread(folderId: string): Promise<void> {
    await selectFolder(folderId);
    const folder = folderById(ctx, folderId);
    if (!folder) return;
    const at = ++ctx.gen.nav;
    set({ folderLoading: true });
    const r = await env.invoke<UnreadPage>("mail_unread_page", { accountId: folder.accountId, folderId });
    if (ctx.closed || at !== ctx.gen.nav) return;
    set({ folderLoading: false });
    if (!r.ok) {
      ctx.loadFailed("unreadPage", r.error);
      return;
    }
    // The page counts messages marked deleted; the user never sees those again.
    const messages = visibleUnreadPage(Array.isArray(r.data?.messages) ? r.data.messages : []);
    const target = r.data?.targetId ?? null;
    const focus = target !== null && messages.some((m) => m.id === target) ? target : null;
    set({ messages, focusTargetId: focus, listError: null });
    if (focus === null) env.toast(env.t("mail.noLocalUnread"));
  }

  /** Reloads the selected folder with the current filter; resolves whether it succeeded. */
  async function reloadFolder(): Promise<boolean> {
    const folder = folderById(ctx, get().selectedFolderId);
    if (!folder) return false;
    const at = ++ctx.gen.nav;
    const filter = get().filter;
    set({ filterLoading: true, folderLoading: false });
    const r = await loadFolderPages(env.invoke, folder.accountId, folder.id, filter);
    if (ctx.closed || at !== ctx.gen.nav) return r.ok;
    set({ filterLoading: false });
    if (!r.ok) {
      // The rows already loaded stay, but the filtered list is not what the folder holds: the
      // list says the read failed (never "no unread mail") and offers to read it again.
      set({ listError: r.error });
      return false;
    }
    set({ messages: r.data, listError: null });
    return true;
  }

  async function setFilter(filter: ListFilter): Promise<void> {
    if (!get().selectedFolderId) return;
    set({ filter });
    await reloadFolder();
  }

  async function refreshArrivals(): Promise<void> {
    const folder = folderById(ctx, get().selectedFolderId);
    if (!folder) return;
    if (get().filter === "unread") {
      await reloadFolder();
      return;
    }
    const at = ++ctx.gen.nav;
    const r = await env.invoke<MessageEnvelope[]>("mail_list", {
      accountId: folder.accountId,
      folderId: folder.id,
      offset: 0,
      limit: arrivalLimit(get().messages.length),
    });
    if (ctx.closed || at !== ctx.gen.nav) return;
    set({ folderLoading: false });
    if (!r.ok) {
      ctx.loadFailed("messages", r.error);
      return;
    }
    if (!Array.isArray(r.data)) return;
    // The arrivals read the folder from its newest message on: a first page that failed is read now.
    set({ messages: mergeArrivals(get().messages, r.data), listError: null });
  }

  return { selectFolder, jumpToUnread, reloadFolder, setFilter, refreshArrivals };
}

export type Navigation = ReturnType<typeof createNavigation>;
