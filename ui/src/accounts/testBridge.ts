// A fake native side for the account screens' tests: records every call and answers by command.
import { act } from "react";
import { vi } from "vitest";

export type Reply = { ok: true; data: unknown } | { ok: false; error: { code: string; message: string } };
export type Answer = Reply | ((args: Record<string, unknown> | undefined) => Reply | Promise<Reply>);

export function installBridge(answers: Record<string, Answer>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }> = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    if (a === undefined) return { ok: false, error: { code: "INTERNAL", message: `no answer for ${cmd}` } };
    return typeof a === "function" ? a(args) : a;
  });
  Object.defineProperty(window, "__VYR_IPC__", {
    value: { invoke, listen: vi.fn(async () => () => {}), emit: vi.fn() },
    configurable: true,
  });
  return {
    calls,
    answers,
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

export function removeBridge() {
  delete (window as { __VYR_IPC__?: unknown }).__VYR_IPC__;
}

/** A reply that arrives when the test says so. */
export function deferred() {
  let resolve!: (r: Reply) => void;
  const promise = new Promise<Reply>((r) => (resolve = r));
  return { promise, resolve };
}

/** Lets pending replies and the renders they cause run. */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

export function typeInto(el: Element | null, value: string) {
  if (!el) throw new Error("no field to type into");
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

export function toggle(el: Element | null) {
  if (!el) throw new Error("no control to toggle");
  act(() => (el as HTMLInputElement).click());
}

export function buttonByText(root: ParentNode, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll("button")].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button "${text}"`);
  return b;
}
