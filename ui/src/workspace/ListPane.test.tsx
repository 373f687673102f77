import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, render } from "../test/render";
import { LocaleProvider } from "../i18n";
import { ToastProvider } from "../components";
import { ListPane, type ListPaneProps } from "./ListPane";
import { MessageList } from "./MessageList";
import type { CommandResponse } from "../ipc/client";
import type { MessageEnvelope } from "./types";

afterEach(cleanup);

function envelope(i: number, over: Partial<MessageEnvelope["flags"]> = {}): MessageEnvelope {
  return {
    id: `a:a:INBOX:${i}`,
    accountId: "a",
    folderId: "a:INBOX",
    uid: i,
    messageId: null,
    subject: `Subject ${i}`,
    fromName: `Sender ${i}`,
    fromAddr: `s${i}@example.com`,
    to: "",
    date: new Date(Date.UTC(2026, 0, 1) + i * 60_000).toISOString(),
    flags: { seen: false, flagged: false, deleted: false, draft: false, ...over },
    size: 100,
    hasAttachments: false,
    preview: "",
    oversized: false,
  };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await act(async () => {});
};

function mount(props: Partial<ListPaneProps> & { invoke: ListPaneProps["invoke"] }) {
  const base: ListPaneProps = {
    folder: { id: "a:INBOX", accountId: "a", unreadCount: 2 },
    messages: [envelope(1), envelope(2), envelope(3, { seen: true })],
    filter: "all",
    onFilterChange: () => {},
    flagsSupported: true,
    selectedId: null,
    onSelect: () => {},
    density: "comfortable",
    onRowsFlagged: () => {},
    reloadFolder: async () => true,
    reloadAccountFolders: () => {},
  };
  return render(
    <LocaleProvider initial="en-US">
      <ToastProvider>
        <ListPane {...base} {...props} />
      </ToastProvider>
    </LocaleProvider>,
  );
}

const button = (root: ParentNode, text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text || b.getAttribute("aria-label") === text) ?? null;

describe("ListPane", { timeout: 30_000 }, () => {
  it("deletes the checked messages only after confirmation, then reports and reloads", async () => {
    const invoke = vi.fn(async (_name: string, args?: Record<string, unknown>) => ({ ok: true, data: (args?.messageIds as string[]).length }) as CommandResponse<never>);
    const reloadFolder = vi.fn(async () => true);
    const reloadAccountFolders = vi.fn();
    const onRowsLeft = vi.fn();
    const { container } = mount({ invoke: invoke as never, reloadFolder, reloadAccountFolders, onRowsLeft });
    const all = container.querySelector<HTMLInputElement>('input[aria-label="Select all listed messages"]')!;
    click(all);
    expect(container.querySelector(".batch-bar")?.textContent).toContain("3 selected");
    click(button(container.querySelector(".batch-bar")!, "Delete"));
    expect(invoke).not.toHaveBeenCalled();
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("Delete 3 messages?");
    click(button(dialog, "Cancel"));
    expect(invoke).not.toHaveBeenCalled();

    click(button(container.querySelector(".batch-bar")!, "Delete"));
    click(button(document.querySelector('[role="dialog"]')!, "Delete"));
    await settle();
    expect(invoke).toHaveBeenCalledWith("mail_move", { messageIds: ["a:a:INBOX:1", "a:a:INBOX:2", "a:a:INBOX:3"], destination: "trash" });
    // The window hears that they left the folder, so every other list drops them.
    expect(onRowsLeft).toHaveBeenCalledWith(["a:a:INBOX:1", "a:a:INBOX:2", "a:a:INBOX:3"]);
    expect(reloadFolder).toHaveBeenCalledTimes(1);
    expect(reloadAccountFolders).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".vyr-toast")?.textContent).toBe("3 messages updated");
  });

  it.each([
    ["restored", { ok: true, data: 2 }, [["a:a:INBOX:1", "a:a:INBOX:2"]]],
    ["refused", { ok: false, error: { code: "NETWORK", message: "boom" } }, []],
  ] as const)("messages %s from Trash are handed on as having left it only when the store moved them", async (_, answer, heard) => {
    const restore = vi.fn(async () => answer as CommandResponse<number>);
    const onRowsLeft = vi.fn();
    const { container } = mount({ invoke: vi.fn() as never, ops: { restore }, onRowsLeft, messages: [envelope(1), envelope(2)] });
    click(container.querySelector('input[aria-label="Select all listed messages"]'));
    click(button(container, "Restore"));
    await settle();
    expect(restore).toHaveBeenCalledWith(["a:a:INBOX:1", "a:a:INBOX:2"]);
    expect(onRowsLeft.mock.calls).toEqual(heard.map((ids) => [ids]));
  });

  it("ignores a second batch while one runs, and a failure reloads the folder and says why", async () => {
    let release!: (r: CommandResponse<never>) => void;
    const invoke = vi.fn(() => new Promise<CommandResponse<never>>((r) => (release = r)));
    const reloadFolder = vi.fn(async () => true);
    const { container } = mount({ invoke: invoke as never, reloadFolder });
    const rows = container.querySelectorAll<HTMLElement>('[role="option"]');
    const markRead = (row: Element) => row.querySelector<HTMLButtonElement>('button[aria-label="Mark as read"]')!;
    click(markRead(rows[0]));
    click(markRead(rows[1]));
    await settle();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith("mail_mark", { messageIds: ["a:a:INBOX:1"], seen: true });
    await act(async () => release({ ok: false, error: { code: "NETWORK", message: "boom" } } as never));
    await settle();
    expect(reloadFolder).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".vyr-toast")?.textContent).toMatch(/^Bulk action failed: Network error/);
  });

  it("marking a folder read sends one mark with the unseen ids only, and puts the flags on the rows", async () => {
    const calls: Array<[string, Record<string, unknown> | undefined]> = [];
    const invoke = vi.fn(async (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (name === "mail_list") return { ok: true, data: [envelope(1), envelope(2, { seen: true }), envelope(3)] };
      return { ok: true, data: (args?.messageIds as string[]).length };
    });
    const onRowsFlagged = vi.fn();
    const { container } = mount({ invoke: invoke as never, onRowsFlagged });
    click(button(container, "Mark all as read"));
    await settle();
    expect(calls).toEqual([
      ["mail_list", { accountId: "a", folderId: "a:INBOX", offset: 0, limit: 500 }],
      ["mail_mark", { messageIds: ["a:a:INBOX:1", "a:a:INBOX:3"], seen: true }],
    ]);
    expect(onRowsFlagged).toHaveBeenCalledWith(["a:a:INBOX:1", "a:a:INBOX:3"], { seen: true });
  });

  it("shows the unread empty state with a way back to all mail", () => {
    const onFilterChange = vi.fn();
    const { container } = mount({ invoke: vi.fn() as never, filter: "unread", messages: [envelope(1, { seen: true })], onFilterChange });
    expect(container.textContent).toContain("No unread messages");
    click(button(container, "Show all"));
    expect(onFilterChange).toHaveBeenCalledWith("all");
  });
});

describe("MessageList", { timeout: 30_000 }, () => {
  it("renders only the rows near the viewport of a 100,000-message list", () => {
    const messages = Array.from({ length: 100_000 }, (_, i) => envelope(100_000 - i));
    const t0 = performance.now();
    const { container } = render(
      <LocaleProvider initial="en-US">
        <MessageList messages={messages} selectedId={null} onSelect={() => {}} density="comfortable" />
      </LocaleProvider>,
    );
    const ms = performance.now() - t0;
    const rows = container.querySelectorAll('[role="option"]');
    expect(rows.length).toBeGreaterThan(5);
    expect(rows.length).toBeLessThan(40);
    const space = container.querySelector<HTMLElement>(".msg-list__space")!;
    expect(parseFloat(space.style.height)).toBeGreaterThan(100_000 * 72);
    console.info(`MessageList first render of 100,000 envelopes in jsdom: ${ms.toFixed(1)} ms`);
  });

  it("scrolls a focus target into the middle and focuses it without selecting it", async () => {
    const messages = Array.from({ length: 500 }, (_, i) => envelope(500 - i, { seen: true }));
    messages[300] = { ...messages[300], flags: { ...messages[300].flags, seen: false } };
    const onSelect = vi.fn();
    const { container } = render(
      <LocaleProvider initial="en-US">
        <MessageList messages={messages} selectedId={null} onSelect={onSelect} density="compact" focusTargetId={messages[300].id} />
      </LocaleProvider>,
    );
    await settle();
    const list = container.querySelector<HTMLElement>(".msg-list")!;
    expect(list.scrollTop).toBeGreaterThan(300 * 56 - 800);
    const row = container.querySelector<HTMLElement>(`[data-id="${messages[300].id}"]`)!;
    expect(document.activeElement).toBe(row);
    expect(row.className).toContain("msg-row--target");
    expect(onSelect).not.toHaveBeenCalled();
  });

  it.each([
    ["en-US", "02:05 PM"],
    ["zh-CN", "14:05"],
  ] as const)("shows today's times by the clock of the interface's language (%s), as the reader does", (locale, time) => {
    const now = new Date();
    const at = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 14, 5);
    const { container } = render(
      <LocaleProvider initial={locale}>
        <MessageList messages={[{ ...envelope(1), date: at.toISOString() }]} selectedId={null} onSelect={() => {}} density="comfortable" />
      </LocaleProvider>,
    );
    expect(container.querySelector(".msg-row__time")!.textContent).toBe(time);
  });

  it.each([
    ["en-US", { code: "STORAGE", message: "database is locked" }, "Could not load messages: Local data storage failed: retry later; if it keeps happening, check free disk space.", null, "Retry"],
    ["zh-CN", { code: "STORAGE", message: "database is locked" }, "邮件列表加载失败：本机数据存储出错：请稍后重试；若反复出现，请检查磁盘空间。", null, "重试"],
    ["en-US", { code: "NOT_FOUND", message: "文件夹不存在" }, "Could not load messages: Not found", "文件夹不存在", "Retry"],
  ] as const)("in %s a failed read of %j is said in the page's language, with a retry and no empty folder", (locale, error, text, detail, retry) => {
    const onRetry = vi.fn();
    const { container } = render(
      <LocaleProvider initial={locale}>
        <ToastProvider>
          <ListPane
            folder={{ id: "a:INBOX", accountId: "a", unreadCount: 44 }}
            messages={[]}
            filter="all"
            flagsSupported
            selectedId={null}
            onSelect={() => {}}
            density="comfortable"
            onRowsFlagged={() => {}}
            reloadFolder={async () => true}
            reloadAccountFolders={() => {}}
            onSync={() => {}}
            loadError={{ ...error }}
            onRetry={onRetry}
          />
        </ToastProvider>
      </LocaleProvider>,
    );
    const alert = container.querySelector<HTMLElement>("[role=alert]")!;
    expect(alert.querySelector(".list-failure__text")!.textContent).toBe(text);
    expect(alert.querySelector(".list-failure__detail")?.textContent ?? null).toBe(detail);
    expect(container.querySelector(".vyr-empty")).toBeNull();
    click(button(alert, retry));
    expect(onRetry).toHaveBeenCalledOnce();
  });
});
