// The page's one client for the native side: command calls with their reply envelope, the
// mail-center and link-opening variants, and event subscriptions.

export type CommandError = { code: string; message: string };
export type CommandResponse<T = unknown> = { ok: true; data: T } | { ok: false; error: CommandError };

export type ShellEvent<P = unknown> = { event: string; payload: P };

interface ShellBridge {
  readonly automation?: boolean;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __VYR_IPC__?: ShellBridge;
  }
}

function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VYR_IPC__;
}

/** True when the page runs inside the desktop shell (its bridge object is present). */
export function isInShell(): boolean {
  return bridge() !== undefined;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Calls a command and resolves with its envelope; never rejects. */
export async function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<CommandResponse<T>> {
  try {
    const b = bridge();
    if (!b) throw new Error("IPC unavailable outside the desktop shell");
    const reply = (await b.invoke(name, args)) as CommandResponse<T>;
    if (reply === null || typeof reply !== "object" || typeof (reply as { ok?: unknown }).ok !== "boolean") {
      throw new Error("malformed command reply");
    }
    return reply;
  } catch (e) {
    return { ok: false, error: { code: "INTERNAL", message: messageOf(e) } };
  }
}

/** The failure of a mail-center call, copied from the envelope's error. */
export class CenterError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = "CenterError";
    this.code = code;
  }
}

/** `invokeCommand`, then the data when ok, or a rejected `CenterError`. */
export async function invokeCenter<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const reply = await invokeCommand<T>(name, args);
  if (reply.ok) return reply.data;
  throw new CenterError(reply.error.code, reply.error.message);
}

/** Opens a URL outside the page; resolves with the failure text, or nothing on success. */
export async function openExternalUrl(url: string): Promise<string | undefined> {
  const b = bridge();
  if (!b) {
    window.open(url, "_blank", "noopener,noreferrer");
    return undefined;
  }
  try {
    await b.invoke("open_external", { url });
    return undefined;
  } catch (e) {
    return messageOf(e);
  }
}

/**
 * Subscribes to a native event. Outside the shell nothing is subscribed. The returned function
 * unsubscribes; calling it before the subscription completed drops the subscription at once.
 */
export function listenEvent<P = unknown>(event: string, handler: (payload: P) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  let closed = false;
  let off: (() => void) | undefined;
  b.listen(event, (e) => {
    if (!closed) handler(e.payload as P);
  }).then(
    (unlisten) => {
      if (closed) unlisten();
      else off = unlisten;
    },
    () => {},
  );
  return () => {
    closed = true;
    off?.();
  };
}
