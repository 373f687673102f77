// The envelopes the sections show, fetched by id once per folder and shared by the three sections.
import { invokeCommand, type CommandError } from "../../ipc/client";
import type { MessageEnvelope } from "../types";

/** Ids per `ai_search_envelopes` call: a group holds at most 200, the clean-up asks for two groups. */
const CHUNK = 500;

/** What a fetch brought: whether anything new arrived, and the failure of a read that failed. */
export type EnsureResult = { added: boolean; error?: CommandError };

export type EnvelopeCache = {
  readonly map: ReadonlyMap<string, MessageEnvelope>;
  /**
   * Fetches the ids not known yet. A failed fetch adds nothing and answers its error; its ids are
   * fetched again by the next call.
   */
  ensure: (ids: readonly string[]) => Promise<EnsureResult>;
  put: (list: readonly MessageEnvelope[]) => void;
};

export function createEnvelopeCache(): EnvelopeCache {
  const map = new Map<string, MessageEnvelope>();
  const asked = new Map<string, Promise<EnsureResult>>();
  const put = (list: readonly MessageEnvelope[]) => {
    for (const e of list) if (e && typeof e.id === "string") map.set(e.id, e);
  };
  async function fetchChunk(ids: string[]): Promise<EnsureResult> {
    const r = await invokeCommand<MessageEnvelope[]>("ai_search_envelopes", { ids });
    if (!r.ok) return { added: false, error: r.error };
    if (!Array.isArray(r.data)) return { added: false, error: { code: "INTERNAL", message: "" } };
    put(r.data);
    return { added: r.data.length > 0 };
  }
  async function ensure(ids: readonly string[]): Promise<EnsureResult> {
    const missing = [...new Set(ids)].filter((id) => !map.has(id) && !asked.has(id));
    const waits: Promise<EnsureResult>[] = [];
    for (let i = 0; i < missing.length; i += CHUNK) {
      const chunk = missing.slice(i, i + CHUNK);
      const p = fetchChunk(chunk).finally(() => chunk.forEach((id) => asked.delete(id)));
      chunk.forEach((id) => asked.set(id, p));
      waits.push(p);
    }
    // Ids another call is already fetching are waited for, not fetched twice.
    for (const id of ids) {
      const p = asked.get(id);
      if (p && !waits.includes(p)) waits.push(p);
    }
    const got = await Promise.all(waits);
    return { added: got.some((g) => g.added), error: got.find((g) => g.error)?.error };
  }
  return { map, ensure, put };
}

export type Current = { ok: true; envelope: MessageEnvelope } | { ok: false; error: CommandError };

/**
 * A message's envelope as the store holds it now. NOT_FOUND when the store no longer holds it or
 * holds it marked deleted: a copy a section read earlier may predate its deletion, so a section asks
 * this before it opens a message and never opens one that is gone.
 */
export async function currentEnvelope(id: string): Promise<Current> {
  const r = await invokeCommand<MessageEnvelope[]>("ai_search_envelopes", { ids: [id] });
  if (!r.ok) return { ok: false, error: r.error };
  const e = Array.isArray(r.data) ? r.data.find((m) => m?.id === id) : undefined;
  if (!e || e.flags?.deleted) return { ok: false, error: { code: "NOT_FOUND", message: "" } };
  return { ok: true, envelope: e };
}
