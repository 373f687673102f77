// A scripted stand-in for the native side: each command answers from a table of handlers.
import { vi } from "vitest";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export function installShell(handlers: Record<string, CommandHandler>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const invoke = vi.fn(async (cmd: string, args?: unknown) => {
    const a = (args ?? {}) as Record<string, unknown>;
    calls.push({ cmd, args: a });
    const h = handlers[cmd];
    if (!h) return { ok: false, error: { code: "NOT_FOUND", message: `no ${cmd}` } };
    return await h(a);
  });
  Object.defineProperty(window, "__VYR_IPC__", {
    value: { invoke, listen: async () => () => {}, emit: async () => undefined },
    configurable: true,
  });
  return {
    calls,
    invoke,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

export function removeShell(): void {
  delete (window as { __VYR_IPC__?: unknown }).__VYR_IPC__;
}

export const ok = (data: unknown = true) => ({ ok: true, data });
export const fail = (code: string, message = code) => ({ ok: false, error: { code, message } });

/** Lets pending promise callbacks and the React updates they cause run. */
export async function settle(rounds = 5): Promise<void> {
  const { act } = await import("react");
  for (let i = 0; i < rounds; i++) await act(async () => await Promise.resolve());
}

/** Waits (real time, React updates flushed) until the check returns a value other than null/undefined/false. */
export async function waitFor<T>(check: () => T | null | undefined | false, timeoutMs = 3000): Promise<T> {
  const { act } = await import("react");
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = check();
    if (v !== null && v !== undefined && v !== false) return v;
    if (Date.now() > end) throw new Error("condition not met in time");
    await act(async () => await new Promise((r) => setTimeout(r, 10)));
  }
}
