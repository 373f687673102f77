// Search: running a query, leaving the results, and whether semantic search is available.
import { parseSearchQuery, SEARCH_LIMIT } from "./list";
import type { Shown } from "./shown";
import type { WorkspaceContext } from "./state";
import type { SearchReply } from "./types";

export function createSearching(ctx: WorkspaceContext, shown: Shown) {
  const { get, set, env } = ctx;

  async function runSearch(text: string, toggle: boolean): Promise<void> {
    const { query, semantic } = parseSearchQuery(text, toggle);
    const at = ++ctx.gen.search;
    set({ searchLoading: true });
    const r = await env.invoke<SearchReply>("ai_search_unified", { query, semantic, limit: SEARCH_LIMIT });
    if (ctx.closed || at !== ctx.gen.search) return;
    set({ searchLoading: false });
    if (!r.ok || !r.data || !Array.isArray(r.data.hits)) return;
    const prev = get().search;
    set({ search: { results: r.data, returnFolderId: prev ? prev.returnFolderId : get().selectedFolderId } });
  }

  /** Leaves search: drops results, the loading flag and the box's text, and closes the message. */
  function leaveSearch() {
    ctx.gen.search += 1;
    set({ search: null, searchLoading: false, searchText: "" });
    shown.closeMessage();
  }

  async function readSemanticStatus(): Promise<void> {
    const r = await env.invoke<{ state?: string }>("ai_semantic_status");
    if (ctx.closed) return;
    set({ semanticReady: r.ok && (r.data?.state === "partial" || r.data?.state === "ready") });
  }

  return { runSearch, leaveSearch, readSemanticStatus };
}
