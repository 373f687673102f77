// Sync as the workspace sees it: the Sync-all action and the background sync's events.
import { documentLocale, textSeparator } from "../i18n/translate";
import type { SyncStatePayload } from "../ipc/mailEvents";
import type { Loading } from "./loading";
import type { Navigation } from "./navigation";
import type { Shown } from "./shown";
import { enabledAccounts, FAILURE_TOAST_MS, folderById, type WorkspaceContext } from "./state";

export function createSyncing(ctx: WorkspaceContext, shown: Shown, nav: Navigation, loading: Loading) {
  const { get, set, env } = ctx;

  async function syncAll(): Promise<void> {
    if (get().syncing) return;
    shown.closeMessage();
    set({ syncing: true });
    try {
      let fresh = 0;
      const failures: string[] = [];
      for (const a of enabledAccounts(ctx)) {
        const r = await env.invoke<{ messages?: number }>("sync_account", { accountId: a.id });
        if (ctx.closed) return;
        if (r.ok) fresh += Number(r.data?.messages ?? 0) || 0;
        else failures.push(`${a.email}${textSeparator(documentLocale())}${env.errorText(r.error)}`);
      }
      if (failures.length > 0) env.toast(env.t("actions.syncFailed", { msg: failures[0] }), FAILURE_TOAST_MS);
      else if (fresh > 0) env.toast(env.t("actions.syncDone", { n: fresh }));
      await loading.startupLoad();
      shown.storeChanged();
    } finally {
      if (!ctx.closed) set({ syncProgress: null, syncing: false });
    }
  }

  function onSyncState(payload: SyncStatePayload) {
    set({ syncStates: { ...get().syncStates, [payload.accountId]: payload.state } });
  }

  function onSettled() {
    set({ syncProgress: null });
    void loading.refreshArchiveCount();
    // A sync may have removed mail deleted or moved elsewhere: lists kept outside the workspace read again.
    shown.storeChanged();
  }

  function onArrival(messageId: string) {
    const folder = folderById(ctx, get().selectedFolderId);
    if (!folder) return;
    if (messageId.startsWith(`${folder.accountId}:${folder.id}:`)) void nav.refreshArrivals();
  }

  function onProgress(p: { fetched?: unknown; total?: unknown } | null | undefined) {
    const total = Number(p?.total);
    if (!(total > 0)) return;
    set({ syncProgress: env.t("actions.syncProgress", { fetched: Number(p?.fetched) || 0, total }) });
  }

  return { syncAll, onSyncState, onSettled, onArrival, onProgress };
}
