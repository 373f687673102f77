// A test provider for the assistant screens: answers commands from a table of handlers, records
// every call, and delivers native events to the page's listeners.
import { act } from "react";
import { vi } from "vitest";

export type Handler = (args: Record<string, unknown>) => unknown;
export type Reply = { ok: boolean; data?: unknown; error?: { code: string; message: string } };
export const ok = (data: unknown = true): Reply => ({ ok: true, data });
export const fail = (code: string, message = code): Reply => ({ ok: false, error: { code, message } });

export function installProvider(handlers: Record<string, Handler | Reply>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const invoke = vi.fn(async (cmd: string, args?: unknown) => {
    const a = (args ?? {}) as Record<string, unknown>;
    calls.push({ cmd, args: a });
    const h = handlers[cmd];
    if (h === undefined) return fail("NOT_FOUND", `no ${cmd}`);
    return typeof h === "function" ? await (h as Handler)(a) : h;
  });
  const listen = vi.fn(async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    const set = listeners.get(event) ?? new Set();
    set.add(handler);
    listeners.set(event, set);
    return () => void set.delete(handler);
  });
  Object.defineProperty(window, "__VYR_IPC__", { value: { invoke, listen, emit: vi.fn() }, configurable: true });
  return {
    calls,
    handlers,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    /** Delivers an event inside the caller's own act(). */
    deliver: (event: string, payload: unknown) => {
      for (const h of listeners.get(event) ?? []) h({ event, payload });
    },
    /** Delivers an event and lets the renders it causes run. */
    emit: async (event: string, payload: unknown) => {
      await act(async () => {
        for (const h of listeners.get(event) ?? []) h({ event, payload });
      });
    },
    listening: (event: string) => (listeners.get(event)?.size ?? 0) > 0,
  };
}

export function removeProvider(): void {
  delete (window as { __VYR_IPC__?: unknown }).__VYR_IPC__;
}

/** A reply the test releases when it wants. */
export function later<T = unknown>() {
  let release!: (v: T) => void;
  const promise = new Promise<T>((r) => (release = r));
  return { promise, release };
}
