// Actions on one message: opening it (marking it seen, its body and phishing score), remote images,
// saving an attachment, the star and the trash.
import type { Loading } from "./loading";
import type { Shown } from "./shown";
import type { WorkspaceContext } from "./state";
import type { MessageBody, PhishScore } from "./types";

export function createMessageActions(ctx: WorkspaceContext, shown: Shown, loading: Loading) {
  const { get, set, env } = ctx;

  async function openMessage(id: string): Promise<void> {
    const at = ++ctx.gen.open;
    set({ selectedId: id, body: null, phish: null, bodyLoading: true, focusTargetId: null });
    const wasUnseen =
      get().messages.some((m) => m.id === id && !m.flags.seen) ||
      !!get().search?.results.hits.some((h) => h.envelope.id === id && !h.envelope.flags.seen);
    if (wasUnseen) shown.patchFlags(new Set([id]), { seen: true });
    const accountId = shown.accountOf(id);
    void env.invoke("mail_mark", { messageIds: [id], seen: true }).then(() => {
      if (!ctx.closed && accountId) void loading.loadFolders(accountId, false);
    });
    const r = await env.invoke<MessageBody>("mail_get_body", { messageId: id, allowRemote: false });
    if (ctx.closed || at !== ctx.gen.open) return;
    set({ bodyLoading: false });
    if (!r.ok) {
      ctx.loadFailed("body", r.error);
      return;
    }
    set({ body: r.data });
    const p = await env.invoke<PhishScore | null>("ai_phish_score", { messageId: id });
    if (ctx.closed || at !== ctx.gen.open) return;
    set({ phish: p.ok && p.data && typeof p.data === "object" ? p.data : null });
  }

  /** Shows remote images of the open message. */
  async function allowRemote(): Promise<void> {
    const id = get().selectedId;
    if (!id) return;
    const at = ctx.gen.open;
    set({ bodyLoading: true });
    const r = await env.invoke<MessageBody>("mail_get_body", { messageId: id, allowRemote: true });
    if (ctx.closed || at !== ctx.gen.open) return;
    set({ bodyLoading: false });
    if (r.ok) set({ body: r.data });
    else ctx.loadFailed("body", r.error);
  }

  /** Saves one attachment of the open message through the native save dialog. */
  async function saveAttachment(filename: string): Promise<void> {
    const id = get().selectedId;
    if (!id) return;
    const r = await env.invoke<string | null>("mail_attachment_save", { messageId: id, filename });
    if (ctx.closed) return;
    if (!r.ok) env.toast(env.t("reader.attachmentSaveFailed", { filename, msg: env.errorText(r.error) }));
    else if (r.data !== null && r.data !== undefined) env.toast(env.t("reader.attachmentSaved", { filename }));
  }

  /** e / s: toggles the star of a message of the loaded folder list. */
  async function toggleStar(id: string): Promise<void> {
    const m = get().messages.find((x) => x.id === id);
    if (!m) return;
    const flagged = !m.flags.flagged;
    shown.patchFlags(new Set([id]), { flagged });
    const r = await env.invoke<number>("mail_mark", { messageIds: [id], flagged });
    if (ctx.closed) return;
    if (!r.ok) {
      // The store kept the old flag: show it again rather than a change that did not happen.
      shown.patchFlags(new Set([id]), { flagged: !flagged });
      env.toast(env.errorText(r.error));
    }
    void loading.loadFolders(m.accountId, false);
  }

  /** x: moves one message to the trash without confirmation. */
  async function trashMessage(id: string): Promise<void> {
    const accountId = shown.accountOf(id);
    const r = await env.invoke<number>("mail_move", { messageIds: [id], destination: "trash" });
    if (ctx.closed) return;
    if (!r.ok) {
      env.toast(env.errorText(r.error));
      return;
    }
    if (accountId) void loading.loadFolders(accountId, false);
    if (get().selectedId === id) shown.closeMessage();
    shown.messagesLeft(new Set([id]));
    env.toast(env.t("reader.movedToTrash"));
  }

  return { openMessage, allowRemote, saveAttachment, toggleStar, trashMessage };
}
