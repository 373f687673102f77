// Batch flag changes, deletes and restores over many messages, sent in chunks the commands accept.
import type { CommandError, CommandResponse } from "../ipc/client";
import { chunk, FLAG_CHUNK, type Invoke } from "./list";

export type FlagChange = { seen?: boolean; flagged?: boolean };
export type BatchChange = { kind: "flags"; flags: FlagChange } | { kind: "delete" };

/** A caller's own mark operation (the mail-center views): answers how many messages changed. */
export type MarkOperation = (ids: string[], flags: FlagChange) => Promise<CommandResponse<number>>;

export type BatchDeps = {
  invoke: Invoke;
  mark?: MarkOperation;
  /** The chunk was accepted: flags go onto the loaded rows (not for deletes), ids get unchecked. */
  onChunkDone: (ids: string[], change: BatchChange) => void;
  /** Reload of the folder with the current filter after a delete; resolves whether it succeeded. */
  reloadFolder: () => Promise<boolean>;
  errorText: (e: CommandError) => string;
  changedText: string;
};

export type BatchOutcome = { ok: true; n: number } | { ok: false; msg: string };

function countOf(r: CommandResponse<unknown>): number | undefined {
  return r.ok && typeof r.data === "number" ? r.data : undefined;
}

/**
 * Runs a change over every id, 1000 at a time. Stops at the first failed chunk; chunks already
 * accepted stay applied. A reply count other than the chunk's size means the list no longer
 * matches the store.
 */
export async function runBatch(ids: readonly string[], change: BatchChange, deps: BatchDeps): Promise<BatchOutcome> {
  for (const part of chunk(ids, FLAG_CHUNK)) {
    let r: CommandResponse<unknown>;
    if (change.kind === "flags" && deps.mark) r = await deps.mark(part, change.flags);
    else if (change.kind === "delete") r = await deps.invoke<number>("mail_move", { messageIds: part, destination: "trash" });
    else r = await deps.invoke<number>("mail_mark", { messageIds: part, ...change.flags });
    if (!r.ok) return { ok: false, msg: deps.errorText(r.error) };
    if (countOf(r) !== part.length) return { ok: false, msg: deps.changedText };
    deps.onChunkDone(part, change);
  }
  if (change.kind === "delete" && !(await deps.reloadFolder())) return { ok: false, msg: deps.changedText };
  return { ok: true, n: ids.length };
}

/** Moves messages back to the inbox; n is the reply's count. */
export async function runRestore(ids: readonly string[], deps: Pick<BatchDeps, "invoke" | "errorText">): Promise<BatchOutcome> {
  let n = 0;
  for (const part of chunk(ids, FLAG_CHUNK)) {
    const r = await deps.invoke<number>("mail_move", { messageIds: part, destination: "inbox" });
    if (!r.ok) return { ok: false, msg: deps.errorText(r.error) };
    n += typeof r.data === "number" ? r.data : 0;
  }
  return { ok: true, n };
}
