import { afterEach, describe, expect, it, vi } from "vitest";
import { act, type ReactNode } from "react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { ToastProvider } from "../components";
import { cleanup, click, render } from "../test/render";
import { installShell, ok, removeShell, settle, waitFor } from "../test/fakeShell";
import { CenterError } from "../ipc/client";
import { enUS as dict } from "../i18n";
import { CenterWorkspace, type CenterWorkspaceProps } from "./CenterWorkspace";
import type { CenterPort } from "./ops";

afterEach(() => {
  cleanup();
  removeShell();
  vi.useRealTimers();
});

type Answer = (query: Record<string, string>, body: unknown) => unknown;

function scripted(routes: Record<string, Answer>, offline = false) {
  const calls: Array<{ method: string; path: string; query: Record<string, string>; body: unknown }> = [];
  const port: CenterPort = {
    async request<T>(method: string, path: string, query: Record<string, string> = {}, body: unknown = null) {
      calls.push({ method, path, query, body });
      const route = routes[`${method} ${path}`];
      if (!route) throw new CenterError("MAIL_NOT_FOUND", path);
      const data = await route(query, body);
      if (data instanceof CenterError) throw data;
      return { data: data as T, offline, cachedAt: "2026-12-01T08:00:00Z" };
    },
    listLocal: async () => [],
    putLocal: async () => undefined,
    removeLocal: async () => undefined,
    newId: () => "11111111-1111-4111-8111-111111111111",
  };
  return { port, calls };
}

function wrap(ui: ReactNode) {
  return (
    <LocaleProvider>
      <ToastProvider>{ui}</ToastProvider>
    </LocaleProvider>
  );
}

function props(port: CenterPort, extra: Partial<CenterWorkspaceProps> = {}): CenterWorkspaceProps {
  return {
    account: { id: "acc1", email: "me@c.test", connectionId: "c1" },
    view: "inbox",
    port,
    query: "",
    composeSignal: 0,
    refreshSignal: 0,
    unreadCount: 1,
    density: "comfortable",
    onChanged: vi.fn(),
    onReportTotal: vi.fn(),
    onAccessLost: vi.fn(),
    onReconnect: vi.fn(),
    onHelp: vi.fn(),
    ...extra,
  };
}

const ID = "00000000-0000-4000-8000-000000000001";
const message = { id: ID, subject: "Hello", sender: "s@x.test", received_at: "2026-12-01T08:00:00Z", is_read: false, parse_state: "parsed" };
const detail = { message: { id: ID, subject: "Hello", sender: "s@x.test", recipients: ["me@c.test"], text_body: "Body" }, attachments: [] };

const row = (c: HTMLElement, id: string) => c.querySelector(`[role=option][data-id='${id}']`);

describe("CenterWorkspace", () => {
  it("under the unread filter, opening an unread message marks it read and drops it from the list", async () => {
    const { port, calls } = scripted({
      "GET /messages": (q) => ({ items: q.is_read === "false" || !q.is_read ? [message] : [], total: 1 }),
      [`GET /messages/${ID}`]: () => detail,
      [`PATCH /messages/${ID}`]: () => ({}),
    });
    const p = props(port);
    const { container } = render(wrap(<CenterWorkspace {...p} />));
    await waitFor(() => row(container, ID));
    click([...container.querySelectorAll("button")].find((b) => b.textContent?.includes(dict.mail.unreadOnly)) ?? null);
    await waitFor(() => calls.some((c) => c.query.is_read === "false") && row(container, ID));
    click(row(container, ID));
    await waitFor(() => !row(container, ID));
    expect(calls.filter((c) => c.method === "PATCH").map((c) => c.body)).toEqual([{ is_read: true }]);
    expect(container.querySelector("[data-testid=center-reader] h1")?.textContent).toBe("Hello");
    expect(p.onChanged).toHaveBeenCalled();
    // The reported total is the unfiltered listing's only.
    expect(p.onReportTotal).toHaveBeenCalledTimes(1);
  });

  it("shows cached data with its notice and leaves the message unread on the service", async () => {
    const { port, calls } = scripted(
      { "GET /messages": () => ({ items: [message], total: 1 }), [`GET /messages/${ID}`]: () => detail },
      true,
    );
    const { container } = render(wrap(<CenterWorkspace {...props(port)} />));
    await waitFor(() => row(container, ID));
    expect(container.querySelector("[data-testid=center-offline]")?.textContent).toMatch(/^Offline data \(.+\)$/);
    click(row(container, ID));
    await waitFor(() => container.querySelector("[data-testid=center-reader] h1"));
    await settle();
    expect(calls.some((c) => c.method === "PATCH")).toBe(false);
  });

  it("a refused request shows the access-lost screen once and loads nothing more", async () => {
    const { port, calls } = scripted({ "GET /messages": () => new CenterError("MAIL_AUTH_REQUIRED", "refused") });
    const p = props(port);
    const { container, rerender } = render(wrap(<CenterWorkspace {...p} />));
    await waitFor(() => container.querySelector("[data-testid=center-access-lost]"));
    const text = container.textContent ?? "";
    expect(text).toContain(dict.center.permissionChanged);
    expect(p.onAccessLost).toHaveBeenCalledTimes(1);
    rerender(wrap(<CenterWorkspace {...p} refreshSignal={1} />));
    await settle();
    expect(calls).toHaveLength(1);
    click([...container.querySelectorAll("button")].find((b) => b.textContent === dict.center.reconnect) ?? null);
    expect(p.onReconnect).toHaveBeenCalled();
  });

  it("an unparsed message is not fetched", async () => {
    const { port, calls } = scripted({ "GET /messages": () => ({ items: [{ ...message, parse_state: "pending" }], total: 1 }) });
    const { container } = render(wrap(<CenterWorkspace {...props(port)} />));
    await waitFor(() => row(container, ID));
    click(row(container, ID));
    await waitFor(() => container.querySelector("[data-testid=center-reader]")?.textContent?.includes(dict.center.parsePending));
    expect(calls.filter((c) => c.path.startsWith("/messages/"))).toEqual([]);
  });

  it("reloads page 1 every 60 s, but not while an action runs", async () => {
    vi.useFakeTimers();
    let release: (() => void) | undefined;
    const { port, calls } = scripted({
      "GET /messages": () => ({ items: [message], total: 1 }),
      [`PATCH /messages/${ID}`]: () => new Promise<object>((r) => (release = () => r({}))),
    });
    const { container } = render(wrap(<CenterWorkspace {...props(port)} />));
    const lists = () => calls.filter((c) => c.path === "/messages").length;
    const advance = async (ms: number) => {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });
      await settle();
    };
    await advance(0);
    expect(lists()).toBe(1);
    await advance(60_000);
    expect(lists()).toBe(2);
    click(row(container, ID)!.querySelector(`button[aria-label="${dict.actions.star}"]`));
    await advance(0);
    expect(calls.at(-1)?.body).toEqual({ starred: true });
    await advance(60_000);
    expect(lists()).toBe(2);
    release?.();
    await advance(0);
    // The action ends with a reload of its own.
    expect(lists()).toBe(3);
  });

  it("in the trash view, the unread filter shows the trash's unread mail but no outgoing items", async () => {
    const OUT = "00000000-0000-4000-8000-000000000009";
    const { port, calls } = scripted({
      "GET /messages": (q) => ({ items: q.is_read === "false" ? [message] : [message, { ...message, id: "00000000-0000-4000-8000-000000000003", is_read: true }], total: 1 }),
      "GET /outbound": () => ({ items: [{ id: OUT, status: "draft", payload: { to: ["x@y.test"], subject: "Out", text: "" } }], has_more: false }),
    });
    const { container } = render(wrap(<CenterWorkspace {...props(port, { view: "trash" })} />));
    await waitFor(() => row(container, OUT));
    click([...container.querySelectorAll("button")].find((b) => b.textContent?.includes(dict.mail.unreadOnly)) ?? null);
    await waitFor(() => calls.some((c) => c.query.is_read === "false"));
    await settle();
    expect([...container.querySelectorAll("[role=option]")].map((e) => (e as HTMLElement).dataset.id)).toEqual([ID]);
    expect(container.textContent).not.toContain(dict.mail.noUnreadTitle);
  });

  it.each([
    ["marking the folder read", "inbox", dict.mail.markFolderRead, "MAIL_NETWORK"],
    ["restoring", "trash", dict.center.restore, "MAIL_UNAVAILABLE"],
  ] as const)("a failure while %s names the mail center's own reason", async (_, view, button, code) => {
    const { port } = scripted({
      "GET /messages": () => ({ items: [{ ...message, is_read: true }], total: 1 }),
      "GET /outbound": () => ({ items: [], has_more: false }),
      "POST /message-actions": () => new CenterError(code, "native text"),
    });
    const { container } = render(wrap(<CenterWorkspace {...props(port, { view })} />));
    await waitFor(() => row(container, ID));
    if (view === "trash") click(row(container, ID)!.querySelector("input[type=checkbox]"));
    await settle();
    click([...container.querySelectorAll("button")].find((b) => b.textContent?.includes(button) || b.getAttribute("aria-label") === button) ?? null);
    const reason = dict.center.errors[code];
    await waitFor(() => document.body.textContent?.includes(dict.mail.batchFailed.replace("{msg}", reason)));
    expect(document.body.textContent).not.toContain(dict.errors.fallback);
  });

  it("drops the answer of a load that a newer one replaced", async () => {
    const pending: Array<(v: unknown) => void> = [];
    const { port } = scripted({
      "GET /messages": (q) =>
        q.q === "new"
          ? { items: [{ ...message, id: "00000000-0000-4000-8000-000000000002", subject: "New" }], total: 1 }
          : new Promise((r) => pending.push(r)),
    });
    const p = props(port);
    const { container, rerender } = render(wrap(<CenterWorkspace {...p} />));
    await settle();
    rerender(wrap(<CenterWorkspace {...p} query="new" />));
    await waitFor(() => row(container, "00000000-0000-4000-8000-000000000002"));
    pending.forEach((r) => r({ items: [message], total: 1 }));
    await settle();
    expect([...container.querySelectorAll("[role=option]")].map((e) => (e as HTMLElement).dataset.id)).toEqual([
      "00000000-0000-4000-8000-000000000002",
    ]);
  });

  it.each([true, false])("a message's reader offers the thread summary and translation only with the assistant (available: %s)", async (available) => {
    const german =
      "Sehr geehrte Damen und Herren, anbei finden Sie den Quartalsbericht. Die Besprechung wurde auf Donnerstag verschoben. Bitte lesen Sie die Details.";
    const shell = installShell({
      ai_translation_preference: () => ok({ available: true, enabled: true, online: true }),
      ai_unsubscribe_info: () => ok(null),
      ai_unsubscribe_needs_draft: () => ok(false),
      ai_schedule_hint: () => ok([]),
    });
    const { port } = scripted({
      "GET /messages": () => ({ items: [{ ...message, is_read: true }], total: 1 }),
      [`GET /messages/${ID}`]: () => ({ ...detail, message: { ...detail.message, text_body: german } }),
    });
    const { container } = render(wrap(<CenterWorkspace {...props(port, { assistantAvailable: available })} />));
    await waitFor(() => row(container, ID));
    click(row(container, ID));
    await waitFor(() => container.querySelector("[data-testid=center-reader] h1"));
    const summary = () => [...container.querySelectorAll("[data-testid=center-reader] button")].some((b) => b.textContent === dict.ai.threadSummary.action);
    const strip = () => !!container.querySelector("[data-testid=center-reader] .vyr-translate__strip");
    if (available) {
      await waitFor(() => summary() && strip());
      return;
    }
    await act(async () => await new Promise((r) => setTimeout(r, 300)));
    await settle();
    expect([summary(), strip()]).toEqual([false, false]);
    expect(shell.calls.map((c) => c.cmd).filter((c) => ["ai_thread_summary", "ai_translation_preference", "ai_text_transform"].includes(c))).toEqual([]);
  });
});
