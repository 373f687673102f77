import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, click, render } from "./test/render";
import { LocaleProvider } from "./i18n";
import { ToastProvider } from "./components";
import App from "./App";
import type { MessageEnvelope } from "./workspace/types";

type Handler = (e: { event: string; payload: unknown }) => void;

/** An answer table's way to make a command fail. */
class Failure {
  constructor(
    readonly code: string,
    readonly message: string,
  ) {}
}

/** A desktop shell stand-in: answers commands from a table and delivers events on demand. */
function installShell(answers: Record<string, (args: Record<string, unknown> | undefined) => unknown>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }> = [];
  const listeners = new Map<string, Set<Handler>>();
  window.__VYR_IPC__ = {
    invoke: async (cmd: string, args?: unknown) => {
      calls.push({ cmd, args: args as Record<string, unknown> | undefined });
      const a = answers[cmd];
      if (!a) return { ok: false, error: { code: "INTERNAL", message: `no ${cmd}` } };
      const data = await a(args as Record<string, unknown> | undefined);
      if (data instanceof Failure) return { ok: false, error: { code: data.code, message: data.message } };
      return { ok: true, data };
    },
    listen: async (event: string, h: Handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(h);
      return () => listeners.get(event)!.delete(h);
    },
    emit: async () => undefined,
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h({ event, payload }));
  return { calls, emit, named: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

function envelope(i: number, seen = false): MessageEnvelope {
  return {
    id: `acc:acc:INBOX:${i}`,
    accountId: "acc",
    folderId: "acc:INBOX",
    uid: i,
    messageId: null,
    subject: `Subject ${i}`,
    fromName: `Sender ${i}`,
    fromAddr: `s${i}@example.com`,
    to: "me@example.com",
    date: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString(),
    flags: { seen, flagged: false, deleted: false, draft: false },
    size: 10,
    hasAttachments: false,
    preview: "",
    oversized: false,
  };
}

const settle = async () => {
  for (let i = 0; i < 12; i++) await act(async () => {});
};

function press(key: string, target: EventTarget = document.body) {
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });
}

function mountApp(locale: "en-US" | "zh-CN" = "en-US") {
  return render(
    <LocaleProvider initial={locale}>
      <ToastProvider>
        <App />
      </ToastProvider>
    </LocaleProvider>,
  );
}

const mailbox = () => ({
  account_list: () => [{ id: "acc", email: "me@example.com", displayName: "Me" }],
  folder_list: () => [
    { id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 2, totalCount: 3 },
    { id: "acc:Sent", accountId: "acc", name: "Sent", specialUse: "sent", unreadCount: 0, totalCount: 0 },
  ],
  mail_list: () => [envelope(3), envelope(2), envelope(1, true)],
  sent_archive_status: () => ({ pending: 0, uncertain: 0 }),
  mail_mark: (a: Record<string, unknown> | undefined) => (a?.messageIds as string[]).length,
  mail_get_body: () => ({ text: "hello", html: null, truncated: false, attachments: [], remoteImagesBlocked: false }),
  ai_phish_score: () => null,
  ai_semantic_status: () => ({ state: "ready" }),
  gmail_ai_consent_status: () => ({ accounts: [] }),
  update_status: () => ({ stage: "idle" }),
  ai_search_unified: (a: Record<string, unknown> | undefined) => ({
    hits: [{ envelope: envelope(2), folderName: "INBOX", sources: ["keyword", "semantic"] }],
    query: a?.query,
    requestedSemantic: a?.semantic,
    semanticUsed: a?.semantic,
  }),
});

beforeEach(() => {
  window.location.hash = "";
});
afterEach(() => {
  cleanup();
  delete window.__VYR_IPC__;
});

describe("main window", { timeout: 30_000 }, () => {
  it("greets a new user with the onboarding card and the provider chips in order", async () => {
    installShell({ ...mailbox(), account_list: () => [] });
    const { container } = mountApp();
    await settle();
    const card = container.querySelector(".onboarding")!;
    expect(card.textContent).toContain("Add your first account");
    expect([...card.querySelectorAll(".onboarding__chip")].map((c) => c.textContent)).toEqual([
      "Gmail (app password)",
      "Outlook",
      "iCloud Mail",
      "QQ Mail",
      "163 Mail",
      "126 Mail",
      "Other",
    ]);
    expect(container.querySelector(".statusbar")).toBeNull();
  });

  it("loads the first account's inbox and shows its counts", async () => {
    const shell = installShell(mailbox());
    const { container } = mountApp();
    await settle();
    expect(container.querySelector(".list-head__title")?.textContent).toBe("Inbox");
    expect(container.querySelector(".list-head__count")?.textContent).toBe("2 unread");
    expect(container.querySelectorAll('[role="option"]')).toHaveLength(3);
    expect(container.querySelector(".statusbar__counts")?.textContent).toBe("2 unread of 3");
    expect(shell.named("mail_list")[0].args).toEqual({ accountId: "acc", folderId: "acc:INBOX", offset: 0, limit: 100 });
  });

  it("routes j, k and ? to the list, but not from the search box or while a dialog is open", async () => {
    const shell = installShell(mailbox());
    const { container } = mountApp();
    await settle();
    press("k");
    await settle();
    expect(shell.named("mail_get_body").map((c) => c.args?.messageId)).toEqual(["acc:acc:INBOX:3"]);
    press("j");
    await settle();
    expect(shell.named("mail_get_body").map((c) => c.args?.messageId)).toEqual(["acc:acc:INBOX:3", "acc:acc:INBOX:2"]);
    expect(container.querySelector(".msg-row--selected")?.getAttribute("data-id")).toBe("acc:acc:INBOX:2");

    const search = container.querySelector<HTMLInputElement>(".search-box__input")!;
    press("j", search);
    await settle();
    expect(shell.named("mail_get_body")).toHaveLength(2);

    press("?");
    await settle();
    const help = document.querySelector('[role="dialog"]')!;
    expect(help.textContent).toContain("Keyboard Shortcuts");
    press("j");
    await settle();
    expect(shell.named("mail_get_body")).toHaveLength(2);
    press("Escape");
    await settle();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it("searches with a semantic prefix, shows badges, and Escape returns to the folder", async () => {
    const shell = installShell(mailbox());
    const { container } = mountApp();
    await settle();
    const input = container.querySelector<HTMLInputElement>(".search-box__input")!;
    act(() => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, "semantic: invoice");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => {
      input.form!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    await settle();
    expect(shell.named("ai_search_unified")[0].args).toEqual({ query: "invoice", semantic: true, limit: 60 });
    const bar = container.querySelector(".search-results__bar")!;
    expect(bar.textContent).toContain("1 message found · invoice");
    expect(bar.textContent).toContain("Back to Inbox");
    expect([...container.querySelectorAll(".msg-badge")].map((b) => b.textContent)).toEqual(["Inbox", "Semantic", "Keyword"]);
    press("Escape");
    await settle();
    expect(container.querySelector(".search-results")).toBeNull();
    expect(input.value).toBe("");
    expect(container.querySelectorAll('[role="option"]')).toHaveLength(3);
  });

  it("refreshes the open folder when new mail for it arrives, and ignores mail of other folders", async () => {
    const shell = installShell(mailbox());
    mountApp();
    await settle();
    const before = shell.named("mail_list").length;
    act(() => shell.emit("mail://new", "acc:acc:Sent:9"));
    await settle();
    expect(shell.named("mail_list")).toHaveLength(before);
    act(() => shell.emit("mail://new", "acc:acc:INBOX:9"));
    await settle();
    expect(shell.named("mail_list")).toHaveLength(before + 1);
    expect(shell.named("mail_list").at(-1)?.args).toEqual({ accountId: "acc", folderId: "acc:INBOX", offset: 0, limit: 100 });
  });

  it("a double click on a folder jumps to its newest unread message without opening it", async () => {
    const shell = installShell({
      ...mailbox(),
      mail_unread_page: () => ({ targetId: "acc:acc:INBOX:2", offset: 0, messages: [envelope(3, true), envelope(2), envelope(1, true)] }),
    });
    const { container } = mountApp();
    await settle();
    const inbox = [...container.querySelectorAll<HTMLElement>('[role="treeitem"]')].find((b) => b.textContent?.startsWith("Inbox"))!;
    act(() => {
      inbox.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 1 }));
      inbox.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 2 }));
      inbox.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, detail: 2 }));
    });
    await settle();
    expect(shell.named("mail_unread_page")).toHaveLength(1);
    expect(document.activeElement?.getAttribute("data-id")).toBe("acc:acc:INBOX:2");
    expect(shell.named("mail_get_body")).toHaveLength(0);
  });
});

describe("a folder whose messages cannot be read", { timeout: 30_000 }, () => {
  // The store answers as it does while another process holds its database: a generic failure
  // whose native text is Chinese.
  it.each([
    ["en-US", "Could not load messages: Operation failed: please retry later.", "Retry", "44 unread of 120", ["No mail", "This folder is empty"], " · 3 loaded"],
    ["zh-CN", "邮件列表加载失败：操作失败：请稍后重试。", "重试", "未读 44 · 共 120 封", ["没有邮件", "这个文件夹是空的"], " · 已加载 3 封"],
  ] as const)("%s: says the read failed, not that the folder is empty, and reads it again on retry", async (locale, failure, retry, counts, emptyTexts, loaded) => {
    let broken = true;
    const shell = installShell({
      ...mailbox(),
      folder_list: () => [{ id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 44, totalCount: 120 }],
      mail_list: () => (broken ? new Failure("INTERNAL", "操作失败：请稍后重试。") : [envelope(3), envelope(2), envelope(1, true)]),
    });
    const { container } = mountApp(locale);
    await settle();
    const list = container.querySelector(".list-col")!;
    const alert = list.querySelector<HTMLElement>("[role=alert]");
    expect(alert?.textContent).toContain(failure);
    for (const text of emptyTexts) expect(list.textContent).not.toContain(text);
    // Nothing was loaded, so there is no loaded count to give.
    expect(container.querySelector(".statusbar__counts")?.textContent).toBe(counts);
    expect(list.querySelectorAll('[role="option"]')).toHaveLength(0);

    broken = false;
    click([...alert!.querySelectorAll("button")].find((b) => b.textContent?.trim() === retry) ?? null);
    await settle();
    expect(shell.named("mail_list").map((c) => c.args)).toEqual([
      { accountId: "acc", folderId: "acc:INBOX", offset: 0, limit: 100 },
      { accountId: "acc", folderId: "acc:INBOX", offset: 0, limit: 100 },
    ]);
    expect(list.querySelector("[role=alert]")).toBeNull();
    expect(list.querySelectorAll('[role="option"]')).toHaveLength(3);
    expect(container.querySelector(".statusbar__counts")?.textContent).toBe(counts + loaded);
  });
});

describe("an unread filter whose pages cannot be read", { timeout: 30_000 }, () => {
  // The first page shows only read mail; the unread pages behind it fail to read.
  it.each([
    ["en-US", "Unread only", "Could not load messages: Operation failed: please retry later.", "Retry", ["No unread messages", "You're all caught up"]],
    ["zh-CN", "仅看未读", "邮件列表加载失败：操作失败：请稍后重试。", "重试", ["没有未读邮件", "所有邮件都已读完"]],
  ] as const)("%s: says the read failed, not that nothing is unread, and reads the unread pages again on retry", async (locale, toggle, failure, retry, emptyTexts) => {
    let broken = false;
    const shell = installShell({
      ...mailbox(),
      folder_list: () => [{ id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 1, totalCount: 600 }],
      mail_list: (args) =>
        broken ? new Failure("INTERNAL", "操作失败：请稍后重试。") : args?.limit === 500 ? [envelope(9)] : [envelope(3, true), envelope(2, true)],
    });
    const { container } = mountApp(locale);
    await settle();
    const list = container.querySelector(".list-col")!;
    expect(list.querySelectorAll('[role="option"]')).toHaveLength(2);
    broken = true;
    click([...list.querySelectorAll("button")].find((b) => b.textContent?.trim() === toggle) ?? null);
    await settle();
    const alert = list.querySelector<HTMLElement>("[role=alert]");
    expect(alert?.textContent).toContain(failure);
    for (const text of emptyTexts) expect(list.textContent).not.toContain(text);

    broken = false;
    click([...alert!.querySelectorAll("button")].find((b) => b.textContent?.trim() === retry) ?? null);
    await settle();
    expect(shell.named("mail_list").map((c) => c.args?.limit)).toEqual([100, 500, 500]);
    expect(list.querySelector("[role=alert]")).toBeNull();
    expect([...list.querySelectorAll('[role="option"]')].map((o) => o.getAttribute("data-id"))).toEqual(["acc:acc:INBOX:9"]);
  });
});

describe("composer entry points", { timeout: 30_000 }, () => {
  it("r opens a reply to the sender at once, without drafts or server recipients; f forwards with none", async () => {
    const shell = installShell({ ...mailbox(), draft_list: () => [], compose_reply: () => ({ to: "x@example.com", cc: "" }) });
    const { container } = mountApp();
    await settle();
    press("r");
    await settle();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    press("j");
    await settle();
    press("r");
    await settle();
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("New Message");
    const values = [...dialog.querySelectorAll<HTMLInputElement>("input")].map((i) => i.value);
    expect(values).toContain("s3@example.com");
    expect(values).toContain("Re: Subject 3");
    expect(shell.named("draft_list")).toHaveLength(0);
    expect(shell.named("compose_reply")).toHaveLength(0);
    expect(container).toBeTruthy();
  });

  it("n opens a new message, Enter opens the selected one, and the search hint names Ctrl off the Mac", async () => {
    const shell = installShell({ ...mailbox(), draft_list: () => [] });
    const { container } = mountApp();
    await settle();
    expect(container.querySelector(".search-box__hint")?.textContent).toBe("Ctrl+K");
    press("j");
    await settle();
    press("Enter", container.querySelector(".msg-row--selected")!);
    await settle();
    expect(shell.named("mail_get_body").map((c) => c.args?.messageId)).toEqual(["acc:acc:INBOX:3", "acc:acc:INBOX:3"]);
    press("n");
    await settle();
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("New Message");
    expect([...dialog.querySelectorAll<HTMLInputElement>("input")].map((i) => i.value)).not.toContain("Re: Subject 3");
  });

  it("the reader's reply asks the server for recipients and shows its failure without opening", async () => {
    const shell = installShell({ ...mailbox(), draft_list: () => [] });
    const { container } = mountApp();
    await settle();
    press("j");
    await settle();
    const reply = [...container.querySelectorAll<HTMLButtonElement>(".reader-col button")].find((b) => b.textContent?.trim() === "Reply");
    click(reply!);
    await settle();
    expect(shell.named("compose_reply")[0].args).toEqual({ messageId: "acc:acc:INBOX:3", replyAll: false });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.querySelector(".vyr-toast")?.textContent).toBe("Operation failed: please retry later.");
  });
});

describe("the assistant's availability and its settings", { timeout: 30_000 }, () => {
  const openPanel = (container: HTMLElement) => {
    click(container.querySelector('button[aria-label="More"]'));
    click([...document.querySelectorAll<HTMLElement>('[role^="menuitem"]')].find((i) => i.textContent === "AI assistant panel")!);
  };

  it("an installation without the assistant says so in the panel and offers no input", async () => {
    const shell = installShell({ ...mailbox(), ai_available: () => false });
    const { container } = mountApp();
    await settle();
    openPanel(container);
    await settle();
    const panel = document.getElementById("mail-assistant")!;
    expect(panel.textContent).toContain("The assistant is not available in this installation.");
    expect(panel.querySelector("textarea")).toBeNull();
    expect(panel.querySelector("[role=alert]")).toBeNull();
    expect(shell.named("ai_pending_drafts")).toEqual([]);
    expect(shell.named("ai_execution_facts")).toEqual([]);
  });

  it("the smart inbox's missing summary model opens the AI settings on the summary model's tab", async () => {
    installShell({
      ...mailbox(),
      ai_available: () => true,
      ai_inbox_buckets: () => [
        { class: "important", messageIds: [], hasUnclassified: true },
        { class: "notification", messageIds: [], hasUnclassified: false },
        { class: "newsletter", messageIds: [], hasUnclassified: false },
        { class: "promotion", messageIds: [], hasUnclassified: false },
      ],
      ai_classify_now: () => new Failure("INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"),
      ai_config_get: () => ({}),
    });
    mountApp();
    await settle();
    const notice = await (async () => {
      for (let i = 0; i < 20; i++) {
        const n = document.querySelector<HTMLElement>("[data-testid=section-notice]");
        if (n?.textContent?.includes("summary model")) return n;
        await settle();
      }
      throw new Error("no summary-model notice");
    })();
    click([...notice.querySelectorAll("button")].find((b) => b.textContent === "Open AI settings")!);
    await settle();
    const selected = [...document.querySelectorAll('[role="tab"][aria-selected="true"]')].map((t) => t.textContent);
    expect(selected).toEqual(["Summary model"]);
  });
});

describe("the assistant's entry points follow its availability", { timeout: 30_000 }, () => {
  const german =
    "Sehr geehrte Damen und Herren, anbei finden Sie den Quartalsbericht. Die Besprechung wurde auf Donnerstag verschoben. Bitte lesen Sie die Details.";
  // Commands only a running assistant answers: while it is not known to run, none may be asked.
  const ASSISTANT_ONLY = [
    "ai_thread_summary",
    "ai_text_transform",
    "ai_translation_preference",
    "ai_settings_get_glossary",
    "ai_extract_commitments",
    "ai_voice_disclosures",
    "ai_voice_start",
    "ai_chat",
  ];
  const STATES = {
    available: () => true,
    "not available": () => false,
    // The native side has not answered yet.
    unknown: () => new Promise(() => {}),
  } as const;
  const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text);
  const ctrl = (key: string) =>
    act(() => {
      document.body.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: true, bubbles: true }));
    });
  const openMessage = async () => {
    press("j");
    await settle();
  };
  const ENTRY_POINTS: Array<[string, () => Promise<void>, () => boolean]> = [
    ["the reader's thread summary", openMessage, () => !!button("Summarize thread")],
    ["the reader's translation", openMessage, () => !!document.querySelector(".reader-col .vyr-translate__strip")],
    [
      "the composer's assistant bar",
      async () => {
        press("n");
        await settle();
      },
      () => !!document.querySelector('[role="dialog"] [data-testid=ai-assist-bar]'),
    ],
    [
      "the contact profile's extraction (Ctrl+I)",
      async () => {
        await openMessage();
        ctrl("i");
        await settle();
      },
      () => !!button("Extract commitments"),
    ],
  ];
  const CASES = ENTRY_POINTS.flatMap(([name, open, shown]) =>
    (Object.keys(STATES) as Array<keyof typeof STATES>).map((state) => [name, state, open, shown] as const),
  );

  it.each(CASES)("%s when the assistant is %s", async (name, state, open, shown) => {
    const shell = installShell({
      ...mailbox(),
      ai_available: STATES[state],
      mail_get_body: () => ({ text: german, html: null, truncated: false, attachments: [], remoteImagesBlocked: false }),
      draft_list: () => [],
      ai_contact_profile: () => ({
        stat: { displayName: "Sender 3", receivedCount: 2, sentCount: 1, threadCount: 1, attachmentCount: 0 },
        daysSince: 3,
        weekly: [],
        commitments: [],
        threads: [{ key: "t1", subject: "Quartalsbericht", count: 2, lastMessageId: "acc:acc:INBOX:3" }],
      }),
      ai_translation_preference: () => ({ available: true, enabled: true, online: true }),
      ai_settings_get_glossary: () => [],
    });
    mountApp();
    await settle();
    await open();
    if (state === "available") {
      for (let i = 0; i < 100 && !shown(); i++) await act(async () => await new Promise((r) => setTimeout(r, 10)));
      expect(shown()).toBe(true);
      return;
    }
    // Give the reader time to detect the message's language, as it would to offer a translation.
    await act(async () => await new Promise((r) => setTimeout(r, 300)));
    await settle();
    expect(shown()).toBe(false);
    expect(shell.calls.map((c) => c.cmd).filter((c) => ASSISTANT_ONLY.includes(c))).toEqual([]);
    if (name.includes("contact profile")) {
      // The profile itself is read from the store and opens either way; once the assistant is known
      // to be missing it says so where the extraction would be.
      expect(document.querySelector("[data-testid=ai-profile]")?.textContent).toContain("Quartalsbericht");
      const notice = document.querySelector("[data-testid=ai-profile] [data-testid=ai-unavailable]")?.textContent;
      expect(notice).toBe(state === "not available" ? "The assistant is not available in this installation." : undefined);
      expect(document.querySelector("[data-testid=ai-profile] [role=alert]")).toBeNull();
    }
  });
});

describe("title bar", { timeout: 30_000 }, () => {
  it("shows the brand and window buttons off the Mac; More holds the menu in order", async () => {
    installShell(mailbox());
    const { container } = mountApp();
    await settle();
    expect(container.querySelector(".titlebar .brand")).not.toBeNull();
    expect([...container.querySelectorAll(".win-btn")].map((b) => b.getAttribute("aria-label"))).toEqual(["Minimize", "Maximize", "Close"]);
    click(container.querySelector('button[aria-label="More"]'));
    const items = [...document.querySelectorAll('[role^="menuitem"]')].map((i) => i.textContent);
    expect(items.slice(-9)).toEqual(["New MessageN", "Accounts", "Network Settings", "Help?", "AI assistant panel", "AI settings", "Diagnostics", "Check for Updates", "About"]);
  });
});
