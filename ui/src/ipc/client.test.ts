import { afterEach, describe, expect, it, vi } from "vitest";
import { CenterError, invokeCenter, invokeCommand, listenEvent, openExternalUrl } from "./client";

type Handler = (e: { event: string; payload: unknown }) => void;

function installBridge(invoke: (cmd: string, args?: unknown) => Promise<unknown>) {
  const handlers = new Map<string, Handler[]>();
  const bridge = {
    invoke: vi.fn(invoke),
    listen: vi.fn(async (event: string, fn: Handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), fn]);
      return () => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== fn));
    }),
    emit: vi.fn(),
  };
  Object.defineProperty(window, "__VYR_IPC__", { value: bridge, configurable: true });
  return {
    bridge,
    fire: (event: string, payload: unknown) => (handlers.get(event) ?? []).forEach((h) => h({ event, payload })),
  };
}

afterEach(() => {
  delete (window as { __VYR_IPC__?: unknown }).__VYR_IPC__;
});

describe("invokeCommand", () => {
  it("passes the envelope through and sends the arguments unchanged", async () => {
    const { bridge } = installBridge(async () => ({ ok: true, data: [1, 2] }));
    await expect(invokeCommand("mail_list", { accountId: "a", limit: 100 })).resolves.toEqual({ ok: true, data: [1, 2] });
    expect(bridge.invoke).toHaveBeenCalledWith("mail_list", { accountId: "a", limit: 100 });
  });

  it.each([
    ["an Error rejection", () => Promise.reject(new Error("Command nope not found")), "Command nope not found"],
    ["a text rejection", () => Promise.reject("invalid args `limit`"), "invalid args `limit`"],
    ["a malformed reply", () => Promise.resolve("pong"), "malformed command reply"],
  ])("never rejects: %s becomes INTERNAL", async (_name, invoke, message) => {
    installBridge(invoke);
    await expect(invokeCommand("x")).resolves.toEqual({ ok: false, error: { code: "INTERNAL", message } });
  });

  it("outside the shell the call fails as INTERNAL", async () => {
    const r = await invokeCommand("ping");
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error.code).toBe("INTERNAL");
  });
});

describe("invokeCenter", () => {
  it("gives data on success and a CenterError with the reply's code on failure", async () => {
    installBridge(async (cmd) =>
      cmd === "center_accounts"
        ? { ok: true, data: { accounts: [] } }
        : { ok: false, error: { code: "MAIL_AUTH_REQUIRED", message: "邮件中心登录已失效，请重新连接。" } },
    );
    await expect(invokeCenter("center_accounts")).resolves.toEqual({ accounts: [] });
    const err = (await invokeCenter("center_request", {}).catch((e: unknown) => e)) as CenterError;
    expect(err).toBeInstanceOf(CenterError);
    expect(err.code).toBe("MAIL_AUTH_REQUIRED");
    expect(err.message).toBe("邮件中心登录已失效，请重新连接。");
  });
});

describe("openExternalUrl", () => {
  it("calls open_external directly and returns a rejection's text", async () => {
    const { bridge } = installBridge(async () => {
      throw new Error("scheme not allowed");
    });
    await expect(openExternalUrl("javascript:alert(1)")).resolves.toBe("scheme not allowed");
    expect(bridge.invoke).toHaveBeenCalledWith("open_external", { url: "javascript:alert(1)" });
  });

  it("outside the shell opens a new context without opener", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await expect(openExternalUrl("https://example.com/")).resolves.toBeUndefined();
    expect(open).toHaveBeenCalledWith("https://example.com/", "_blank", "noopener,noreferrer");
  });
});

describe("listenEvent", () => {
  it("delivers payloads until unsubscribed, also when unsubscribed before the subscription completed", async () => {
    const { fire } = installBridge(async () => null);
    const seen: unknown[] = [];
    const off = listenEvent("mail://new", (p) => seen.push(p));
    const early = listenEvent("mail://new", (p) => seen.push(["early", p]));
    early(); // before listen() resolved
    await Promise.resolve();
    await Promise.resolve();
    fire("mail://new", "acc:1");
    off();
    fire("mail://new", "acc:2");
    expect(seen).toEqual(["acc:1"]);
  });
});
