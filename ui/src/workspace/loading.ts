// Loading accounts and their folders: the start-up load (also the reload after any account change),
// one account's folder load, the automatic first selection and the pending sent-archive count.
import { defaultFolder } from "./folders";
import type { Navigation } from "./navigation";
import type { Shown } from "./shown";
import { enabledAccounts, type WorkspaceContext } from "./state";
import type { AccountConfig, FolderRecord } from "./types";

const OAUTH_ADDED_TOAST_MS = 4000;
const OAUTH_RECEIVING_ONLY_TOAST_MS = 12000;
const OAUTH_SYNC_FAILED_TOAST_MS = 8000;

export function createLoading(ctx: WorkspaceContext, shown: Shown, nav: Navigation) {
  const { get, set, env } = ctx;

  async function refreshArchiveCount(): Promise<void> {
    const at = ++ctx.gen.archive;
    const accounts = enabledAccounts(ctx);
    const counts = await Promise.all(
      accounts.map(async (a) => {
        const r = await env.invoke<{ pending: number; uncertain: number }>("sent_archive_status", { accountId: a.id });
        if (!r.ok || !r.data) return 1;
        const n = Number(r.data.pending ?? 0) + Number(r.data.uncertain ?? 0);
        return Number.isFinite(n) && n > 0 ? n : 0;
      }),
    );
    if (ctx.closed || at !== ctx.gen.archive) return;
    set({ archivePending: counts.reduce((x, y) => x + y, 0) });
  }

  /** Replaces one account's folders; a failed list removes them (the sidebar then shows the account's sync state). */
  async function loadFolders(accountId: string, selecting: boolean): Promise<void> {
    const at = (ctx.gen.folders.get(accountId) ?? 0) + 1;
    ctx.gen.folders.set(accountId, at);
    const r = await env.invoke<FolderRecord[]>("folder_list", { accountId });
    if (ctx.closed || ctx.gen.folders.get(accountId) !== at) return;
    const list = r.ok && Array.isArray(r.data) ? r.data : [];
    const others = get().folders.filter((f) => f.accountId !== accountId);
    set({ folders: [...others, ...list] });
    if (!r.ok) ctx.loadFailed("folders", r.error);
    if (selecting && list.length > 0) {
      const target = defaultFolder(list);
      if (target) await nav.selectFolder(target.id);
    } else {
      await autoSelect();
    }
  }

  /** With no folder selected after start-up, the first enabled account's inbox (else first folder). */
  async function autoSelect(): Promise<void> {
    const s = get();
    if (!s.started || s.loading || s.selectedFolderId !== null) return;
    const first = enabledAccounts(ctx)[0];
    if (!first) return;
    const target = defaultFolder(s.folders.filter((f) => f.accountId === first.id));
    if (target) await nav.selectFolder(target.id);
  }

  /** Loads the accounts, then each enabled account's folders in turn; a failed account list counts as none. */
  async function startupLoad(): Promise<void> {
    performance.mark("vyr-load");
    set({ loading: true, syncing: true });
    try {
      const r = await env.invoke<AccountConfig[]>("account_list");
      if (ctx.closed) return;
      const accounts = r.ok && Array.isArray(r.data) ? r.data : [];
      if (!r.ok) ctx.loadFailed("accounts", r.error);
      const keep = new Set(accounts.filter((a) => !a.disabled).map((a) => a.id));
      const folders = get().folders.filter((f) => keep.has(f.accountId));
      set({ accounts, folders });
      const sel = get().selectedFolderId;
      if (sel !== null && !folders.some((f) => f.id === sel)) {
        ctx.gen.nav += 1;
        shown.closeMessage();
        set({ selectedFolderId: null, messages: [], focusTargetId: null, folderLoading: false, listError: null });
      }
      void refreshArchiveCount();
      let first = true;
      for (const a of accounts) {
        if (a.disabled) continue;
        await loadFolders(a.id, first);
        first = false;
        if (ctx.closed) return;
      }
    } finally {
      if (!ctx.closed) set({ loading: false, syncing: false, started: true });
      performance.mark("vyr-loaded");
    }
    if (!ctx.closed) await autoSelect();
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
    if (ctx.closed) return;
    await startupLoad(); // ends the syncing flag
    if (ctx.closed) return;
    if (!r.ok) env.toast(env.t("actions.syncFailed", { msg: env.errorText(r.error) }), OAUTH_SYNC_FAILED_TOAST_MS);
    else if (sendingReady) env.toast(env.t("account.manage.added", { email: account.email }), OAUTH_ADDED_TOAST_MS);
    else env.toast(env.t("account.oauth.receivingOnly", { email: account.email }), OAUTH_RECEIVING_ONLY_TOAST_MS);
  }

  return { refreshArchiveCount, loadFolders, startupLoad, accountAdded, oauthSignedIn };
}

export type Loading = ReturnType<typeof createLoading>;
