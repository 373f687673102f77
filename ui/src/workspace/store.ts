// The local mail workspace: its state (./state) and the operations on it, one module per concern.
// Replies that may arrive late are checked against counters taken when their request started; a stale
// reply is dropped. Every failed load (accounts, folders, a message list or page, a body) is reported
// one way, the toast of the context's loadFailed, except a chosen folder's first page, whose failure
// the list itself shows.
import type { ComposeState } from "../composer";
import { createLoading } from "./loading";
import { createMessageActions } from "./messageActions";
import { createNavigation } from "./navigation";
import { createSearching } from "./searching";
import { createShown } from "./shown";
import { createContext, type Dialogs, type WorkspaceEnv } from "./state";
import { createSyncing } from "./syncing";
import type { Density } from "./types";

export * from "./state";

export type Workspace = ReturnType<typeof createWorkspace>;

export function createWorkspace(env: WorkspaceEnv) {
  const ctx = createContext(env);
  const { get, set } = ctx;
  const shown = createShown(ctx);
  const nav = createNavigation(ctx, shown);
  const loading = createLoading(ctx, shown, nav);
  const messages = createMessageActions(ctx, shown, loading);
  const syncing = createSyncing(ctx, shown, nav, loading);
  const searching = createSearching(ctx, shown);

  return {
    store: ctx.store,
    closeMessage: shown.closeMessage,
    patchFlags: shown.patchFlags,
    removeShown: shown.removeShown,
    messagesLeft: shown.messagesLeft,
    onMailChange: shown.onMailChange,
    ...loading,
    ...nav,
    ...messages,
    ...syncing,
    ...searching,
    setSearchText: (searchText: string) => set({ searchText }),
    setDensity: (density: Density) => set({ density }),
    setDialogs: (patch: Partial<Dialogs>) => set({ dialogs: { ...get().dialogs, ...patch } }),
    setComposer: (composer: ComposeState | null) => set({ composer }),
    /** Replies are applied while the window is mounted (again, after a remount). */
    open: () => {
      ctx.closed = false;
    },
    close: () => {
      ctx.closed = true;
    },
  };
}
