// State of the local mail workspace and the operations on it. Replies that may arrive late are
// checked against counters taken when their request started; a stale reply is dropped.
import { createStore, type StoreApi } from "zustand/vanilla";
import type { CommandError } from "../ipc/client";
import type { SyncStatePayload } from "../ipc/mailEvents";
import type { ComposeState } from "../composer";
import { defaultFolder } from "./folders";
import { accountOfMessage } from "./accounts";
import {
  arrivalLimit,
  loadFolderPages,
  mergeArrivals,
  parseSearchQuery,
  SEARCH_LIMIT,
  visibleUnreadPage,
  FOLDER_PAGE,
  type Invoke,
} from "./list";
import type {
  AboutRecord,
  AccountConfig,
  Density,
  FolderRecord,
  ListFilter,
  MessageBody,
  MessageEnvelope,
  MessageFlags,
  PhishScore,
  SearchReply,
  UnreadPage,
} from "./types";


export type Dialogs = {
  addAccount: null | { center: boolean };
  manageAccounts: boolean;
  editAccount: string | null;
  network: boolean;
  aiSettings: boolean;
  shortcuts: boolean;
  about: AboutRecord | null;
  assistant: boolean;
  profile: string | null;
};

export const NO_DIALOGS: Dialogs = {
  addAccount: null,
  manageAccounts: false,
  editAccount: null,
  network: false,
  aiSettings: false,
  shortcuts: false,
  about: null,
  assistant: false,
  profile: null,
};

export type SearchState = { results: SearchReply; returnFolderId: string | null };

export type WorkspaceState = {
  accounts: AccountConfig[];
  folders: FolderRecord[];
  selectedFolderId: string | null;
  messages: MessageEnvelope[];
  filter: ListFilter;
  filterLoading: boolean;
  /** A folder was chosen and its first page has not arrived yet. */
  folderLoading: boolean;
  selectedId: string | null;
  focusTargetId: string | null;
  body: MessageBody | null;
  bodyLoading: boolean;
  phish: PhishScore | null;
  syncStates: Record<string, string>;
  syncProgress: string | null;
  syncing: boolean;
  loading: boolean;
  /** The start-up load has finished at least once. */
  started: boolean;
  archivePending: number;
  search: SearchState | null;
  searchLoading: boolean;
  searchText: string;
  semanticReady: boolean;
  density: Density;
  dialogs: Dialogs;
  composer: ComposeState | null;
};

export type WorkspaceEnv = {
  invoke: Invoke;
  t: (key: string, values?: Record<string, unknown>) => string;
  errorText: (e: CommandError) => string;
  toast: (message: string, durationMs?: number) => void;
};

export const FAILURE_TOAST_MS = 6000;
const OAUTH_ADDED_TOAST_MS = 4000;
const OAUTH_RECEIVING_ONLY_TOAST_MS = 12000;
const OAUTH_SYNC_FAILED_TOAST_MS = 8000;

export function initialWorkspace(): WorkspaceState {
  return {
    accounts: [],
    folders: [],
    selectedFolderId: null,
    messages: [],
    filter: "all",
    filterLoading: false,
    folderLoading: false,
    selectedId: null,
    focusTargetId: null,
    body: null,
    bodyLoading: false,
    phish: null,
    syncStates: {},
    syncProgress: null,
    syncing: false,
    loading: true,
    started: false,
    archivePending: 0,
    search: null,
    searchLoading: false,
    searchText: "",
    semanticReady: false,
    density: "comfortable",
    dialogs: NO_DIALOGS,
    composer: null,
  };
}

export type Workspace = ReturnType<typeof createWorkspace>;

export function createWorkspace(env: WorkspaceEnv) {
  const store: StoreApi<WorkspaceState> = createStore<WorkspaceState>(() => initialWorkspace());
  const get = store.getState;
  const set = store.setState;

  // Stale-reply counters.
  const folderGen = new Map<string, number>();
  let openGen = 0;
  let navGen = 0;
  let archiveGen = 0;
  let searchGen = 0;
  let closed = false;

  const enabledAccounts = () => get().accounts.filter((a) => !a.disabled);
  const folderById = (id: string | null) => (id === null ? undefined : get().folders.find((f) => f.id === id));

  function accountOf(messageId: string): string | undefined {
    const m = get().messages.find((x) => x.id === messageId) ?? get().search?.results.hits.find((h) => h.envelope.id === messageId)?.envelope;
    return m?.accountId ?? accountOfMessage(get().accounts, messageId);
  }

  /** Applies flags to a message wherever it is shown: the loaded list and the search hits. */
  function patchFlags(ids: ReadonlySet<string>, flags: Partial<MessageFlags>) {
    const patch = (m: MessageEnvelope) => (ids.has(m.id) ? { ...m, flags: { ...m.flags, ...flags } } : m);
    const s = get();
    set({
      messages: s.messages.map(patch),
      search: s.search
        ? { ...s.search, results: { ...s.search.results, hits: s.search.results.hits.map((h) => ({ ...h, envelope: patch(h.envelope) })) } }
        : null,
    });
  }

  function removeShown(ids: ReadonlySet<string>) {
    const s = get();
    set({
      messages: s.messages.filter((m) => !ids.has(m.id)),
      search: s.search
        ? { ...s.search, results: { ...s.search.results, hits: s.search.results.hits.filter((h) => !ids.has(h.envelope.id)) } }
        : null,
    });
  }

  async function refreshArchiveCount(): Promise<void> {
    const at = ++archiveGen;
    const accounts = enabledAccounts();
    const counts = await Promise.all(
      accounts.map(async (a) => {
        const r = await env.invoke<{ pending: number; uncertain: number }>("sent_archive_status", { accountId: a.id });
        if (!r.ok || !r.data) return 1;
        const n = Number(r.data.pending ?? 0) + Number(r.data.uncertain ?? 0);
        return Number.isFinite(n) && n > 0 ? n : 0;
      }),
    );
    if (closed || at !== archiveGen) return;
    set({ archivePending: counts.reduce((x, y) => x + y, 0) });
  }

  async function loadFolders(accountId: string, selecting: boolean): Promise<void> {
    const at = (folderGen.get(accountId) ?? 0) + 1;
    folderGen.set(accountId, at);
    const r = await env.invoke<FolderRecord[]>("folder_list", { accountId });
    if (closed || folderGen.get(accountId) !== at) return;
    const list = r.ok && Array.isArray(r.data) ? r.data : [];
    const others = get().folders.filter((f) => f.accountId !== accountId);
    set({ folders: [...others, ...list] });
    if (selecting && list.length > 0) {
      const target = defaultFolder(list);
      if (target) await selectFolder(target.id);
    } else {
      await autoSelect();
    }
  }

  /** With no folder selected after start-up, the first enabled account's inbox (else first folder). */
  async function autoSelect(): Promise<void> {
    const s = get();
    if (!s.started || s.loading || s.selectedFolderId !== null) return;
    const first = enabledAccounts()[0];
    if (!first) return;
    const target = defaultFolder(s.folders.filter((f) => f.accountId === first.id));
    if (target) await selectFolder(target.id);
  }

  function closeMessage() {
    openGen += 1;
    set({ selectedId: null, body: null, bodyLoading: false, phish: null });
  }

  async function startupLoad(): Promise<void> {
    set({ loading: true, syncing: true });
    try {
      const r = await env.invoke<AccountConfig[]>("account_list");
      if (closed) return;
      const accounts = r.ok && Array.isArray(r.data) ? r.data : [];
      const keep = new Set(accounts.filter((a) => !a.disabled).map((a) => a.id));
      const folders = get().folders.filter((f) => keep.has(f.accountId));
      set({ accounts, folders });
      const sel = get().selectedFolderId;
      if (sel !== null && !folders.some((f) => f.id === sel)) {
        navGen += 1;
        closeMessage();
        set({ selectedFolderId: null, messages: [], focusTargetId: null, folderLoading: false });
      }
      void refreshArchiveCount();
      let first = true;
      for (const a of accounts) {
        if (a.disabled) continue;
        await loadFolders(a.id, first);
        first = false;
        if (closed) return;
      }
    } finally {
      if (!closed) set({ loading: false, syncing: false, started: true });
    }
    if (!closed) await autoSelect();
  }

  /** Leaves search: drops results, the loading flag and the box's text, and closes the message. */
  function leaveSearch() {
    searchGen += 1;
    set({ search: null, searchLoading: false, searchText: "" });
    closeMessage();
  }

  async function selectFolder(folderId: string): Promise<void> {
    const folder = folderById(folderId);
    const at = ++navGen;
    searchGen += 1;
    closeMessage();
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
    });
    if (!folder) return;
    const r = await env.invoke<MessageEnvelope[]>("mail_list", {
      accountId: folder.accountId,
      folderId,
      offset: 0,
      limit: FOLDER_PAGE,
    });
    if (closed || at !== navGen) return;
    set({ messages: r.ok && Array.isArray(r.data) ? r.data : [], folderLoading: false });
  }

  async function jumpToUnread(folderId: string): Promise<void> {
    await selectFolder(folderId);
    const folder = folderById(folderId);
    if (!folder) return;
    const at = ++navGen;
    set({ folderLoading: true });
    const r = await env.invoke<UnreadPage>("mail_unread_page", { accountId: folder.accountId, folderId });
    if (closed || at !== navGen) return;
    set({ folderLoading: false });
    if (!r.ok) {
      env.toast(env.t("mail.jumpUnreadFailed", { msg: env.errorText(r.error) }));
      return;
    }
    // The page counts messages marked deleted; the user never sees those again.
    const messages = visibleUnreadPage(Array.isArray(r.data?.messages) ? r.data.messages : []);
    const target = r.data?.targetId ?? null;
    const shown = target !== null && messages.some((m) => m.id === target) ? target : null;
    set({ messages, focusTargetId: shown });
    if (shown === null) env.toast(env.t("mail.noLocalUnread"));
  }

  /** Reloads the selected folder with the current filter; resolves whether it succeeded. */
  async function reloadFolder(): Promise<boolean> {
    const folder = folderById(get().selectedFolderId);
    if (!folder) return false;
    const at = ++navGen;
    const filter = get().filter;
    set({ filterLoading: true, folderLoading: false });
    const r = await loadFolderPages(env.invoke, folder.accountId, folder.id, filter);
    if (closed || at !== navGen) return r.ok;
    set({ filterLoading: false });
    if (!r.ok) {
      env.toast(env.t("mail.listLoadFailed", { msg: env.errorText(r.error) }));
      return false;
    }
    set({ messages: r.data });
    return true;
  }

  async function setFilter(filter: ListFilter): Promise<void> {
    if (!get().selectedFolderId) return;
    set({ filter });
    await reloadFolder();
  }

  async function refreshArrivals(): Promise<void> {
    const folder = folderById(get().selectedFolderId);
    if (!folder) return;
    if (get().filter === "unread") {
      await reloadFolder();
      return;
    }
    const at = ++navGen;
    const r = await env.invoke<MessageEnvelope[]>("mail_list", {
      accountId: folder.accountId,
      folderId: folder.id,
      offset: 0,
      limit: arrivalLimit(get().messages.length),
    });
    if (closed || at !== navGen) return;
    set({ folderLoading: false });
    if (!r.ok || !Array.isArray(r.data)) return;
    set({ messages: mergeArrivals(get().messages, r.data) });
  }

  async function openMessage(id: string): Promise<void> {
    const at = ++openGen;
    set({ selectedId: id, body: null, phish: null, bodyLoading: true, focusTargetId: null });
    const wasUnseen =
      get().messages.some((m) => m.id === id && !m.flags.seen) ||
      !!get().search?.results.hits.some((h) => h.envelope.id === id && !h.envelope.flags.seen);
    if (wasUnseen) patchFlags(new Set([id]), { seen: true });
    const accountId = accountOf(id);
    void env.invoke("mail_mark", { messageIds: [id], seen: true }).then(() => {
      if (!closed && accountId) void loadFolders(accountId, false);
    });
    const r = await env.invoke<MessageBody>("mail_get_body", { messageId: id, allowRemote: false });
    if (closed || at !== openGen) return;
    set({ bodyLoading: false });
    if (!r.ok) {
      env.toast(env.t("reader.bodyLoadFailed", { msg: env.errorText(r.error) }));
      return;
    }
    set({ body: r.data });
    const p = await env.invoke<PhishScore | null>("ai_phish_score", { messageId: id });
    if (closed || at !== openGen) return;
    set({ phish: p.ok && p.data && typeof p.data === "object" ? p.data : null });
  }

  /** Shows remote images of the open message. */
  async function allowRemote(): Promise<void> {
    const id = get().selectedId;
    if (!id) return;
    const at = openGen;
    set({ bodyLoading: true });
    const r = await env.invoke<MessageBody>("mail_get_body", { messageId: id, allowRemote: true });
    if (closed || at !== openGen) return;
    set({ bodyLoading: false });
    if (r.ok) set({ body: r.data });
    else env.toast(env.t("reader.bodyLoadFailed", { msg: env.errorText(r.error) }));
  }

  /** Saves one attachment of the open message through the native save dialog. */
  async function saveAttachment(filename: string): Promise<void> {
    const id = get().selectedId;
    if (!id) return;
    const r = await env.invoke<string | null>("mail_attachment_save", { messageId: id, filename });
    if (closed) return;
    if (!r.ok) env.toast(env.t("reader.attachmentSaveFailed", { filename, msg: env.errorText(r.error) }));
    else if (r.data !== null && r.data !== undefined) env.toast(env.t("reader.attachmentSaved", { filename }));
  }

  /** A new account from the wizard: listed at once (unless listed), its folders loaded without selecting. */
  async function accountAdded(account: AccountConfig): Promise<void> {
    if (!account || typeof account.id !== "string") return;
    if (!get().accounts.some((a) => a.id === account.id)) set({ accounts: [...get().accounts, account] });
    void refreshArchiveCount();
    await loadFolders(account.id, false);
  }

  /**
   * An account stored by a browser sign-in: synced at once, then the window reloads and a toast
   * says whether it can send (or why the sync failed).
   */
  async function oauthSignedIn(account: AccountConfig, sendingReady: boolean): Promise<void> {
    if (!account || typeof account.id !== "string") return;
    set({ syncing: true });
    const r = await env.invoke("sync_account", { accountId: account.id });
    if (closed) return;
    await startupLoad(); // ends the syncing flag
    if (closed) return;
    if (!r.ok) env.toast(env.t("actions.syncFailed", { msg: env.errorText(r.error) }), OAUTH_SYNC_FAILED_TOAST_MS);
    else if (sendingReady) env.toast(env.t("account.manage.added", { email: account.email }), OAUTH_ADDED_TOAST_MS);
    else env.toast(env.t("account.oauth.receivingOnly", { email: account.email }), OAUTH_RECEIVING_ONLY_TOAST_MS);
  }

  async function syncAll(): Promise<void> {
    if (get().syncing) return;
    closeMessage();
    set({ syncing: true });
    try {
      let fresh = 0;
      const failures: string[] = [];
      for (const a of enabledAccounts()) {
        const r = await env.invoke<{ messages?: number }>("sync_account", { accountId: a.id });
        if (closed) return;
        if (r.ok) fresh += Number(r.data?.messages ?? 0) || 0;
        else failures.push(`${a.email}：${env.errorText(r.error)}`);
      }
      if (failures.length > 0) env.toast(env.t("actions.syncFailed", { msg: failures[0] }), FAILURE_TOAST_MS);
      else if (fresh > 0) env.toast(env.t("actions.syncDone", { n: fresh }));
      await startupLoad();
    } finally {
      if (!closed) set({ syncProgress: null, syncing: false });
    }
  }

  function onSyncState(payload: SyncStatePayload) {
    set({ syncStates: { ...get().syncStates, [payload.accountId]: payload.state } });
  }

  function onSettled() {
    set({ syncProgress: null });
    void refreshArchiveCount();
  }

  function onArrival(messageId: string) {
    const folder = folderById(get().selectedFolderId);
    if (!folder) return;
    if (messageId.startsWith(`${folder.accountId}:${folder.id}:`)) void refreshArrivals();
  }

  function onProgress(p: { fetched?: unknown; total?: unknown } | null | undefined) {
    const total = Number(p?.total);
    if (!(total > 0)) return;
    set({ syncProgress: env.t("actions.syncProgress", { fetched: Number(p?.fetched) || 0, total }) });
  }

  async function runSearch(text: string, toggle: boolean): Promise<void> {
    const { query, semantic } = parseSearchQuery(text, toggle);
    const at = ++searchGen;
    set({ searchLoading: true });
    const r = await env.invoke<SearchReply>("ai_search_unified", { query, semantic, limit: SEARCH_LIMIT });
    if (closed || at !== searchGen) return;
    set({ searchLoading: false });
    if (!r.ok || !r.data || !Array.isArray(r.data.hits)) return;
    const prev = get().search;
    set({ search: { results: r.data, returnFolderId: prev ? prev.returnFolderId : get().selectedFolderId } });
  }

  async function readSemanticStatus(): Promise<void> {
    const r = await env.invoke<{ state?: string }>("ai_semantic_status");
    if (closed) return;
    set({ semanticReady: r.ok && (r.data?.state === "partial" || r.data?.state === "ready") });
  }

  /** e / s: toggles the star of a message of the loaded folder list. */
  async function toggleStar(id: string): Promise<void> {
    const m = get().messages.find((x) => x.id === id);
    if (!m) return;
    const flagged = !m.flags.flagged;
    patchFlags(new Set([id]), { flagged });
    const r = await env.invoke<number>("mail_mark", { messageIds: [id], flagged });
    if (closed) return;
    if (!r.ok) {
      // The store kept the old flag: show it again rather than a change that did not happen.
      patchFlags(new Set([id]), { flagged: !flagged });
      env.toast(env.errorText(r.error));
    }
    void loadFolders(m.accountId, false);
  }

  /** x: moves one message to the trash without confirmation. */
  async function trashMessage(id: string): Promise<void> {
    const accountId = accountOf(id);
    const r = await env.invoke<number>("mail_move", { messageIds: [id], destination: "trash" });
    if (closed) return;
    if (!r.ok) {
      env.toast(env.errorText(r.error));
      return;
    }
    if (accountId) void loadFolders(accountId, false);
    if (get().selectedId === id) closeMessage();
    removeShown(new Set([id]));
    env.toast(env.t("reader.movedToTrash"));
  }

  return {
    store,
    closeMessage,
    startupLoad,
    loadFolders,
    refreshArchiveCount,
    selectFolder,
    jumpToUnread,
    reloadFolder,
    setFilter,
    refreshArrivals,
    openMessage,
    allowRemote,
    saveAttachment,
    accountAdded,
    oauthSignedIn,
    syncAll,
    onSyncState,
    onSettled,
    onArrival,
    onProgress,
    runSearch,
    leaveSearch,
    readSemanticStatus,
    toggleStar,
    trashMessage,
    patchFlags,
    removeShown,
    setSearchText: (searchText: string) => set({ searchText }),
    setDensity: (density: Density) => set({ density }),
    setDialogs: (patch: Partial<Dialogs>) => set({ dialogs: { ...get().dialogs, ...patch } }),
    setComposer: (composer: ComposeState | null) => set({ composer }),
    /** Replies are applied while the window is mounted (again, after a remount). */
    open: () => {
      closed = false;
    },
    close: () => {
      closed = true;
    },
  };
}
