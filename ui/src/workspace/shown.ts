// What the workspace shows of messages: the open message, and flags or removals applied wherever a
// message is listed (the folder list and the search hits).
import { accountOfMessage } from "./accounts";
import type { MailChange, MailChangeListener, WorkspaceContext } from "./state";
import type { MessageEnvelope, MessageFlags } from "./types";

export function createShown(ctx: WorkspaceContext) {
  const { get, set } = ctx;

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

  function announce(change: MailChange) {
    if (ctx.closed) return;
    for (const listener of [...ctx.mailListeners]) listener(change);
  }

  /**
   * Messages left their folder (deleted, moved, cleaned up): the one place the workspace learns it.
   * They go from the folder list and the search hits at once, and every other list of messages hears it.
   */
  function messagesLeft(ids: ReadonlySet<string>) {
    removeShown(ids);
    announce({ left: [...ids] });
  }

  /** The store changed in ways not known message by message (a sync settled): other lists read it again. */
  function storeChanged() {
    announce({ left: [] });
  }

  /** Hears every change of the store's messages until the returned function is called. */
  function onMailChange(listener: MailChangeListener): () => void {
    ctx.mailListeners.add(listener);
    return () => void ctx.mailListeners.delete(listener);
  }

  function closeMessage() {
    ctx.gen.open += 1;
    set({ selectedId: null, body: null, bodyLoading: false, phish: null });
  }

  return { accountOf, patchFlags, removeShown, messagesLeft, storeChanged, onMailChange, closeMessage };
}

export type Shown = ReturnType<typeof createShown>;
