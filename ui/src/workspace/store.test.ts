import { describe, expect, it } from "vitest";
import type { CommandResponse } from "../ipc/client";
import { announceLocale } from "../i18n/LocaleProvider";
import { createWorkspace } from "./store";
import type { AccountConfig, FolderRecord, MessageEnvelope } from "./types";

type Call = { name: string; args: Record<string, unknown> | undefined; resolve: (r: CommandResponse<unknown>) => void };

/** A command client whose replies the test hands out, in any order. */
function fakeInvoke(auto: Record<string, (args: Record<string, unknown> | undefined) => CommandResponse<unknown> | undefined> = {}) {
  const calls: Call[] = [];
  const pending: Call[] = [];
  const invoke = <T,>(name: string, args?: Record<string, unknown>) =>
    new Promise<CommandResponse<T>>((resolve) => {
      const call: Call = { name, args, resolve: resolve as Call["resolve"] };
      calls.push(call);
      const a = auto[name]?.(args);
      if (a) resolve(a as CommandResponse<T>);
      else pending.push(call);
    });
  const take = (name: string): Call => {
    const i = pending.findIndex((c) => c.name === name);
    if (i < 0) throw new Error(`no pending ${name}; pending: ${pending.map((c) => c.name).join(",")}`);
    return pending.splice(i, 1)[0];
  };
  return { invoke, calls, pending, take };
}

const ok = <T,>(data: T): CommandResponse<T> => ({ ok: true, data });
const fail = (code: string, message = ""): CommandResponse<never> => ({ ok: false, error: { code, message } });
const flush = () => new Promise((r) => setTimeout(r, 0));

function env(invoke: ReturnType<typeof fakeInvoke>["invoke"]) {
  const toasts: Array<{ message: string; duration?: number }> = [];
  return {
    toasts,
    env: {
      invoke,
      t: (k: string, v?: Record<string, unknown>) => (v ? `${k}${JSON.stringify(v)}` : k),
      errorText: (e: { code: string }) => `err:${e.code}`,
      toast: (message: string, duration?: number) => toasts.push({ message, duration }),
    },
  };
}

function envelope(id: string, over: Partial<MessageEnvelope> = {}): MessageEnvelope {
  const [accountId, , , uid] = id.split(":");
  return {
    id,
    accountId,
    folderId: id.split(":").slice(0, 3).join(":"),
    uid: Number(uid ?? 1),
    messageId: null,
    subject: id,
    fromName: "",
    fromAddr: "a@example.com",
    to: "",
    date: null,
    size: 1,
    hasAttachments: false,
    preview: "",
    oversized: false,
    ...over,
    flags: { seen: false, flagged: false, deleted: false, draft: false, ...(over.flags ?? {}) },
  };
}

function folder(accountId: string, path: string, over: Partial<FolderRecord> = {}): FolderRecord {
  return { id: `${accountId}:${path}`, accountId, name: path, specialUse: path === "INBOX" ? "inbox" : null, unreadCount: 0, totalCount: 0, ...over };
}

const account = (id: string, over: Partial<AccountConfig> = {}): AccountConfig => ({ id, email: `${id}@example.com`, ...over });

describe("stale replies", () => {
  it("an older folder list for an account never replaces a newer one", async () => {
    const f = fakeInvoke();
    const ws = createWorkspace(env(f.invoke).env);
    const first = ws.loadFolders("a", false);
    const second = ws.loadFolders("a", false);
    const [older, newer] = [f.take("folder_list"), f.take("folder_list")];
    newer.resolve(ok([folder("a", "INBOX"), folder("a", "Work")]));
    await second;
    older.resolve(ok([folder("a", "Stale")]));
    await first;
    expect(ws.store.getState().folders.map((x) => x.name)).toEqual(["INBOX", "Work"]);
  });

  it("a failed or empty folder list removes only that account's folders", async () => {
    const f = fakeInvoke();
    const ws = createWorkspace(env(f.invoke).env);
    ws.store.setState({ folders: [folder("a", "INBOX"), folder("b", "INBOX")] });
    const p = ws.loadFolders("a", false);
    f.take("folder_list").resolve(fail("STORAGE"));
    await p;
    expect(ws.store.getState().folders.map((x) => x.id)).toEqual(["b:INBOX"]);
  });

  it("the body of a message opened earlier never shows over the one opened later", async () => {
    const f = fakeInvoke({ mail_mark: () => ok(1), folder_list: () => ok([]), ai_phish_score: () => ok(null) });
    const ws = createWorkspace(env(f.invoke).env);
    ws.store.setState({ messages: [envelope("a:a:INBOX:1"), envelope("a:a:INBOX:2")] });
    const one = ws.openMessage("a:a:INBOX:1");
    const two = ws.openMessage("a:a:INBOX:2");
    const [b1, b2] = [f.take("mail_get_body"), f.take("mail_get_body")];
    b2.resolve(ok({ text: "second", html: null, truncated: false, attachments: [], remoteImagesBlocked: false }));
    await two;
    b1.resolve(ok({ text: "first", html: null, truncated: false, attachments: [], remoteImagesBlocked: false }));
    await one;
    const s = ws.store.getState();
    expect(s.selectedId).toBe("a:a:INBOX:2");
    expect(s.body?.text).toBe("second");
    expect(s.bodyLoading).toBe(false);
    // Both openings marked their message seen, in the list at once and on the server.
    expect(s.messages.every((m) => m.flags.seen)).toBe(true);
    expect(f.calls.filter((c) => c.name === "mail_mark").map((c) => c.args)).toEqual([
      { messageIds: ["a:a:INBOX:1"], seen: true },
      { messageIds: ["a:a:INBOX:2"], seen: true },
    ]);
  });

  it("a message list of a folder left before it answered is dropped", async () => {
    const f = fakeInvoke();
    const ws = createWorkspace(env(f.invoke).env);
    ws.store.setState({ folders: [folder("a", "INBOX"), folder("a", "Work")] });
    const toInbox = ws.selectFolder("a:INBOX");
    const toWork = ws.selectFolder("a:Work");
    const [inbox, work] = [f.take("mail_list"), f.take("mail_list")];
    expect(ws.store.getState().folderLoading).toBe(true);
    work.resolve(ok([envelope("a:a:Work:1")]));
    await toWork;
    expect(ws.store.getState().folderLoading).toBe(false);
    inbox.resolve(ok([envelope("a:a:INBOX:9")]));
    await toInbox;
    expect(ws.store.getState().selectedFolderId).toBe("a:Work");
    expect(ws.store.getState().messages.map((m) => m.id)).toEqual(["a:a:Work:1"]);
  });

  it("search replies apply only for the latest run, and leaving search drops a late one", async () => {
    const f = fakeInvoke();
    const ws = createWorkspace(env(f.invoke).env);
    const hit = (id: string) => ({ envelope: envelope(id), folderName: "INBOX", sources: ["keyword"] });
    const r1 = ws.runSearch("one", false);
    const r2 = ws.runSearch("two", false);
    const [s1, s2] = [f.take("ai_search_unified"), f.take("ai_search_unified")];
    s2.resolve(ok({ hits: [hit("a:a:INBOX:2")], query: "two", requestedSemantic: false, semanticUsed: false }));
    await r2;
    s1.resolve(ok({ hits: [hit("a:a:INBOX:1")], query: "one", requestedSemantic: false, semanticUsed: false }));
    await r1;
    expect(ws.store.getState().search?.results.query).toBe("two");
    const r3 = ws.runSearch("three", false);
    ws.leaveSearch();
    f.take("ai_search_unified").resolve(ok({ hits: [], query: "three", requestedSemantic: false, semanticUsed: false }));
    await r3;
    expect(ws.store.getState().search).toBeNull();
    expect(ws.store.getState().searchLoading).toBe(false);
  });

  it("only the newest archive-count refresh applies; a failed status counts one", async () => {
    const f = fakeInvoke();
    const ws = createWorkspace(env(f.invoke).env);
    ws.store.setState({ accounts: [account("a"), account("b"), account("off", { disabled: true })] });
    const older = ws.refreshArchiveCount();
    const olderCalls = [f.take("sent_archive_status"), f.take("sent_archive_status")];
    const newer = ws.refreshArchiveCount();
    const newerCalls = [f.take("sent_archive_status"), f.take("sent_archive_status")];
    expect(newerCalls.map((c) => c.args)).toEqual([{ accountId: "a" }, { accountId: "b" }]);
    newerCalls[0].resolve(ok({ pending: 2, uncertain: 1 }));
    newerCalls[1].resolve(fail("INTERNAL"));
    await newer;
    olderCalls.forEach((c) => c.resolve(ok({ pending: 50, uncertain: 0 })));
    await older;
    expect(ws.store.getState().archivePending).toBe(4);
  });
});

describe("start-up load", () => {
  it("loads enabled accounts in order, selects only the first one's inbox, and counts a failed list as none", async () => {
    const f = fakeInvoke({
      account_list: () => ok([account("a"), account("off", { disabled: true }), account("b")]),
      sent_archive_status: () => ok({ pending: 0, uncertain: 0 }),
      folder_list: (a) => ok([folder(String(a?.accountId), "Work"), folder(String(a?.accountId), "INBOX")]),
      mail_list: () => ok([envelope("a:a:INBOX:1")]),
    });
    const ws = createWorkspace(env(f.invoke).env);
    await ws.startupLoad();
    const s = ws.store.getState();
    expect(f.calls.filter((c) => c.name === "folder_list").map((c) => c.args?.accountId)).toEqual(["a", "b"]);
    expect(s.selectedFolderId).toBe("a:INBOX");
    expect(f.calls.filter((c) => c.name === "mail_list")).toHaveLength(1);
    expect(s.loading).toBe(false);
    expect(s.syncing).toBe(false);

    const g = fakeInvoke({ account_list: () => fail("INTERNAL") });
    const ws2 = createWorkspace(env(g.invoke).env);
    await ws2.startupLoad();
    expect(ws2.store.getState().accounts).toEqual([]);
    expect(ws2.store.getState().started).toBe(true);
  });

  it("a reload drops the folders of accounts that went away or were disabled, and a selection in them", async () => {
    let list = [account("a"), account("b")];
    const f = fakeInvoke({
      account_list: () => ok(list),
      sent_archive_status: () => ok({ pending: 0, uncertain: 0 }),
      folder_list: (a) => ok([folder(String(a?.accountId), "INBOX")]),
      mail_list: () => ok([]),
    });
    const ws = createWorkspace(env(f.invoke).env);
    await ws.startupLoad();
    await ws.selectFolder("b:INBOX");
    list = [account("a"), account("b", { disabled: true })];
    await ws.startupLoad();
    const s = ws.store.getState();
    expect(s.folders.map((x) => x.id)).toEqual(["a:INBOX"]);
    expect(s.selectedFolderId).toBe("a:INBOX");
  });
});

describe("sync events", () => {
  it("new mail refreshes only the selected folder, credited to the longest matching account", async () => {
    const f = fakeInvoke({ mail_list: () => ok([]) });
    const ws = createWorkspace(env(f.invoke).env);
    ws.store.setState({ folders: [folder("a", "INBOX"), folder("a:b", "INBOX")], selectedFolderId: "a:b:INBOX" });
    // The folder "a:b:INBOX" of account "a:b": its messages begin "a:b:a:b:INBOX:".
    ws.onArrival("a:b:a:b:INBOX:7");
    await flush();
    expect(f.calls.filter((c) => c.name === "mail_list").map((c) => c.args)).toEqual([
      { accountId: "a:b", folderId: "a:b:INBOX", offset: 0, limit: 100 },
    ]);
    ws.onArrival("a:a:INBOX:7");
    ws.onArrival("a:b:a:b:INBOXX:7");
    await flush();
    expect(f.calls.filter((c) => c.name === "mail_list")).toHaveLength(1);
  });

  it("arrivals merge by id (the fresh version wins) and order by instant, not by date text", async () => {
    const f = fakeInvoke();
    const ws = createWorkspace(env(f.invoke).env);
    const older = envelope("a:a:INBOX:1", { date: "2026-12-14T09:00:00+08:00" }); // 01:00 UTC
    ws.store.setState({ folders: [folder("a", "INBOX")], selectedFolderId: "a:INBOX", messages: [older] });
    const p = ws.refreshArrivals();
    const call = f.take("mail_list");
    expect(call.args?.limit).toBe(100);
    call.resolve(
      ok([
        // By text this one sorts last; by its instant it lies between the other two.
        envelope("a:a:INBOX:3", { date: "2026-12-14T02:00:00Z" }), // 02:00 UTC, newest
        envelope("a:a:INBOX:2", { date: "2026-12-13T20:30:00-05:00" }), // 01:30 UTC
        { ...older, flags: { ...older.flags, seen: true } },
      ]),
    );
    await p;
    const s = ws.store.getState();
    expect(s.messages.map((m) => m.uid)).toEqual([3, 2, 1]);
    expect(s.messages[2].flags.seen).toBe(true);
  });

  it("sync progress shows only for a positive total and clears when settled", async () => {
    const f = fakeInvoke({ sent_archive_status: () => ok({ pending: 0, uncertain: 0 }) });
    const ws = createWorkspace(env(f.invoke).env);
    ws.onProgress({ fetched: 3, total: 0 });
    expect(ws.store.getState().syncProgress).toBeNull();
    ws.onProgress({ fetched: 3, total: 10 });
    expect(ws.store.getState().syncProgress).toBe('actions.syncProgress{"fetched":3,"total":10}');
    ws.onSyncState({ accountId: "ghost", state: "idle" });
    ws.onSettled();
    expect(ws.store.getState().syncProgress).toBeNull();
    expect(ws.store.getState().syncStates).toEqual({ ghost: "idle" });
  });
});

describe("news of the store's messages", () => {
  it("messages that left go from the list and the search hits and are announced; a settled sync and Sync all ask for a new read; a listener that stopped, or a closed window, hears nothing", async () => {
    const f = fakeInvoke({
      sent_archive_status: () => ok({ pending: 0, uncertain: 0 }),
      sync_account: () => ok({ messages: 0 }),
      account_list: () => ok([account("a")]),
      folder_list: () => ok([]),
    });
    const ws = createWorkspace(env(f.invoke).env);
    const heard: unknown[] = [];
    const stop = ws.onMailChange((c) => heard.push(c));
    const hit = (id: string) => ({ envelope: envelope(id), folderName: "INBOX", sources: [] });
    ws.store.setState({
      accounts: [account("a")],
      messages: [envelope("a:a:INBOX:1"), envelope("a:a:INBOX:2")],
      search: { results: { hits: [hit("a:a:INBOX:1"), hit("a:a:INBOX:3")], query: "x", requestedSemantic: false, semanticUsed: false, notice: null }, returnFolderId: null },
    } as never);
    ws.messagesLeft(new Set(["a:a:INBOX:1", "a:a:INBOX:3"]));
    const s = ws.store.getState();
    expect(s.messages.map((m) => m.id)).toEqual(["a:a:INBOX:2"]);
    expect(s.search!.results.hits).toEqual([]);
    ws.onSettled();
    await ws.syncAll();
    expect(heard).toEqual([{ left: ["a:a:INBOX:1", "a:a:INBOX:3"] }, { left: [] }, { left: [] }]);
    stop();
    ws.onSettled();
    expect(heard).toHaveLength(3);
    ws.onMailChange((c) => heard.push(c));
    ws.close();
    ws.messagesLeft(new Set(["a:a:INBOX:2"]));
    expect(heard).toHaveLength(3);
  });
});

describe("list navigation", () => {
  it("the unread filter pages 500 at a time until a short page and keeps only unseen, undeleted mail", async () => {
    const pages: Record<number, MessageEnvelope[]> = {
      0: Array.from({ length: 500 }, (_, i) => envelope(`a:a:INBOX:${1050 - i}`, { flags: { seen: i !== 7 } as never })),
      500: Array.from({ length: 500 }, (_, i) => envelope(`a:a:INBOX:${550 - i}`, { flags: { seen: true } as never })),
      1000: [
        ...Array.from({ length: 48 }, (_, i) => envelope(`a:a:INBOX:${50 - i}`, { flags: { seen: true } as never })),
        envelope("a:a:INBOX:2", { flags: { seen: false, deleted: true } as never }),
        envelope("a:a:INBOX:1"),
      ],
    };
    const f = fakeInvoke({ mail_list: (a) => ok(pages[Number(a?.offset)] ?? []) });
    const ws = createWorkspace(env(f.invoke).env);
    ws.store.setState({ folders: [folder("a", "INBOX")], selectedFolderId: "a:INBOX" });
    await ws.setFilter("unread");
    expect(f.calls.map((c) => [c.args?.offset, c.args?.limit])).toEqual([
      [0, 500],
      [500, 500],
      [1000, 500],
    ]);
    expect(ws.store.getState().messages.map((m) => m.uid)).toEqual([1043, 1]);
    expect(ws.store.getState().filterLoading).toBe(false);
  });

  it("a failed filtered reload keeps the rows and leaves its failure in the list, not an empty filter", async () => {
    let broken = true;
    const f = fakeInvoke({ mail_list: () => (broken ? fail("STORAGE") : ok([envelope("a:a:INBOX:2")])) });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    ws.store.setState({ folders: [folder("a", "INBOX")], selectedFolderId: "a:INBOX", messages: [envelope("a:a:INBOX:1")] });
    await ws.setFilter("unread");
    expect(ws.store.getState().listError).toEqual({ code: "STORAGE", message: "" });
    expect(ws.store.getState().messages).toHaveLength(1);
    expect(e.toasts).toEqual([]);
    broken = false;
    expect(await ws.reloadFolder()).toBe(true);
    expect(ws.store.getState().listError).toBeNull();
    expect(ws.store.getState().messages.map((m) => m.id)).toEqual(["a:a:INBOX:2"]);
  });

  it("jumping to unread never shows messages already deleted and focuses the target without opening it", async () => {
    const f = fakeInvoke({
      mail_list: () => ok([]),
      mail_unread_page: () =>
        ok({
          targetId: "a:a:INBOX:5",
          offset: 0,
          messages: [envelope("a:a:INBOX:6", { flags: { deleted: true, seen: true } as never }), envelope("a:a:INBOX:5"), envelope("a:a:INBOX:4")],
        }),
    });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    ws.store.setState({ folders: [folder("a", "INBOX")] });
    await ws.jumpToUnread("a:INBOX");
    const s = ws.store.getState();
    expect(s.messages.map((m) => m.uid)).toEqual([5, 4]);
    expect(s.focusTargetId).toBe("a:a:INBOX:5");
    expect(s.selectedId).toBeNull();
    expect(f.calls.some((c) => c.name === "mail_mark" || c.name === "mail_get_body")).toBe(false);
    expect(e.toasts).toEqual([]);
  });

  it("jumping in a folder without local unread says so; a failed jump shows the translated error", async () => {
    let reply: CommandResponse<unknown> = ok({ targetId: null, offset: 0, messages: [envelope("a:a:INBOX:1", { flags: { seen: true } as never })] });
    const f = fakeInvoke({ mail_list: () => ok([]), mail_unread_page: () => reply });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    ws.store.setState({ folders: [folder("a", "INBOX")] });
    await ws.jumpToUnread("a:INBOX");
    reply = fail("NOT_FOUND");
    await ws.jumpToUnread("a:INBOX");
    expect(e.toasts.map((x) => x.message)).toEqual(["mail.noLocalUnread", 'mail.jumpUnreadFailed{"msg":"err:NOT_FOUND"}']);
  });
});

describe("single-message actions", () => {
  it("x moves to the trash, closes the message and removes the row; a failure keeps everything", async () => {
    let move: CommandResponse<unknown> = fail("NETWORK");
    const f = fakeInvoke({ mail_move: () => move, folder_list: () => ok([]) });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    const heard: unknown[] = [];
    ws.onMailChange((c) => heard.push(c));
    const msgs = [envelope("a:a:INBOX:1"), envelope("a:a:INBOX:2")];
    ws.store.setState({ messages: msgs, selectedId: "a:a:INBOX:1" });
    await ws.trashMessage("a:a:INBOX:1");
    expect(ws.store.getState().messages).toHaveLength(2);
    expect(e.toasts.pop()?.message).toBe("err:NETWORK");
    expect(heard).toEqual([]);
    move = ok(1);
    await ws.trashMessage("a:a:INBOX:1");
    const s = ws.store.getState();
    expect(s.messages.map((m) => m.id)).toEqual(["a:a:INBOX:2"]);
    // The other lists of messages (the assistant sections) hear that it left.
    expect(heard).toEqual([{ left: ["a:a:INBOX:1"] }]);
    expect(s.selectedId).toBeNull();
    expect(e.toasts.pop()?.message).toBe("reader.movedToTrash");
    expect(f.calls.filter((c) => c.name === "folder_list").map((c) => c.args)).toEqual([{ accountId: "a" }]);
  });

  it("a star the store refused is shown unstarred again", async () => {
    const f = fakeInvoke({ mail_mark: () => fail("INTERNAL"), folder_list: () => ok([]) });
    const ws = createWorkspace(env(f.invoke).env);
    ws.store.setState({ messages: [envelope("a:a:INBOX:1")] });
    const p = ws.toggleStar("a:a:INBOX:1");
    expect(ws.store.getState().messages[0].flags.flagged).toBe(true);
    await p;
    expect(ws.store.getState().messages[0].flags.flagged).toBe(false);
    expect(f.calls.find((c) => c.name === "mail_mark")?.args).toEqual({ messageIds: ["a:a:INBOX:1"], flagged: true });
  });
});

describe("sync all", () => {
  it("syncs enabled accounts one after another and reports the first failure with the account's address", async () => {
    const f = fakeInvoke({
      sync_account: (a) => (a?.accountId === "b" ? fail("AUTH_FAILED") : ok({ folders: 1, messages: 2 })),
      account_list: () => ok([]),
    });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    ws.store.setState({ accounts: [account("a"), account("b"), account("c"), account("d", { disabled: true })], syncProgress: "x" });
    await ws.syncAll();
    expect(f.calls.filter((c) => c.name === "sync_account").map((c) => c.args?.accountId)).toEqual(["a", "b", "c"]);
    expect(e.toasts).toEqual([{ message: 'actions.syncFailed{"msg":"b@example.com：err:AUTH_FAILED"}', duration: 6000 }]);
    expect(ws.store.getState().syncing).toBe(false);
    expect(ws.store.getState().syncProgress).toBeNull();
  });

  it("joins the address and the error with the page language's colon", async () => {
    const f = fakeInvoke({ sync_account: () => fail("AUTH_FAILED"), account_list: () => ok([]) });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    ws.store.setState({ accounts: [account("b")] });
    announceLocale("en-US");
    try {
      await ws.syncAll();
    } finally {
      announceLocale("zh-CN");
    }
    expect(e.toasts).toEqual([{ message: 'actions.syncFailed{"msg":"b@example.com: err:AUTH_FAILED"}', duration: 6000 }]);
  });
});

describe("browser sign-in", () => {
  it.each([
    ["can send", ok({ messages: 3 }), true, 'account.manage.added{"email":"n@example.com"}', 4000],
    ["receives only", ok({ messages: 0 }), false, 'account.oauth.receivingOnly{"email":"n@example.com"}', 12000],
    ["sync failed", fail("TIMEOUT"), true, 'actions.syncFailed{"msg":"err:TIMEOUT"}', 8000],
  ])("%s: syncs the new account, reloads, then one toast", async (_name, reply, sendingReady, toast, duration) => {
    const f = fakeInvoke({
      account_list: () => ok([account("n")]),
      sent_archive_status: () => ok({ pending: 0, uncertain: 0 }),
      folder_list: () => ok([folder("n", "INBOX")]),
      mail_list: () => ok([]),
    });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    const done = ws.oauthSignedIn(account("n"), sendingReady);
    expect(ws.store.getState().syncing).toBe(true);
    const sync = f.take("sync_account");
    expect(sync.args).toEqual({ accountId: "n" });
    expect(e.toasts).toEqual([]);
    sync.resolve(reply);
    await done;
    expect(f.calls.map((c) => c.name)).toContain("account_list");
    expect(ws.store.getState().accounts.map((a) => a.id)).toEqual(["n"]);
    expect(e.toasts).toEqual([{ message: toast, duration }]);
    expect(ws.store.getState().syncing).toBe(false);
  });
});

describe("reader handlers", () => {
  it.each([
    [fail("NOT_FOUND", "gone"), ['reader.attachmentSaveFailed{"filename":"a.pdf","msg":"err:NOT_FOUND"}']],
    [ok("/home/me/a.pdf"), ['reader.attachmentSaved{"filename":"a.pdf"}']],
    [ok(null), []],
  ])("saving an attachment answered %j shows %j", async (reply, toasts) => {
    const f = fakeInvoke({ mail_attachment_save: () => reply });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    ws.store.setState({ selectedId: "a:a:INBOX:1" });
    await ws.saveAttachment("a.pdf");
    expect(f.calls[0].args).toEqual({ messageId: "a:a:INBOX:1", filename: "a.pdf" });
    expect(e.toasts.map((x) => x.message)).toEqual(toasts);
  });

  it("images allowed for a message the user has left never replace the new message's body", async () => {
    const f = fakeInvoke({ mail_mark: () => ok(1), folder_list: () => ok([]), ai_phish_score: () => ok(null) });
    const ws = createWorkspace(env(f.invoke).env);
    ws.store.setState({ selectedId: "a:a:INBOX:1", messages: [envelope("a:a:INBOX:1"), envelope("a:a:INBOX:2")] });
    const remote = ws.allowRemote();
    expect(ws.store.getState().bodyLoading).toBe(true);
    const call = f.take("mail_get_body");
    expect(call.args).toEqual({ messageId: "a:a:INBOX:1", allowRemote: true });
    const open2 = ws.openMessage("a:a:INBOX:2");
    f.take("mail_get_body").resolve(ok({ text: "two", html: null, truncated: false, attachments: [], remoteImagesBlocked: false }));
    await open2;
    call.resolve(ok({ text: "one with images", html: null, truncated: false, attachments: [], remoteImagesBlocked: false }));
    await remote;
    expect(ws.store.getState().body?.text).toBe("two");
  });
});

describe("failed loads", () => {
  // Every load of accounts, folders or a message list reports a failure one way: one toast with the
  // page's text for what failed and the translated error; the state is what the failure leaves.
  const shownFolder = { folders: [folder("a", "INBOX"), folder("b", "INBOX")], selectedFolderId: "a:INBOX", messages: [envelope("a:a:INBOX:1")] };
  it.each([
    {
      what: "the account list at start-up counts as no accounts",
      failing: "account_list",
      run: (ws: ReturnType<typeof createWorkspace>) => ws.startupLoad(),
      toast: 'mail.accountsLoadFailed{"msg":"err:INTERNAL"}',
      after: (s: ReturnType<ReturnType<typeof createWorkspace>["store"]["getState"]>) => {
        expect(s.accounts).toEqual([]);
        expect(s.started).toBe(true);
      },
    },
    {
      what: "an account's folder list removes only that account's folders",
      failing: "folder_list",
      run: (ws: ReturnType<typeof createWorkspace>) => ws.loadFolders("a", false),
      toast: 'mail.folderLoadFailed{"msg":"err:INTERNAL"}',
      after: (s: ReturnType<ReturnType<typeof createWorkspace>["store"]["getState"]>) =>
        expect(s.folders.map((x) => x.id)).toEqual(["b:INBOX"]),
    },
    {
      what: "the arrivals of the shown folder keep the list",
      failing: "mail_list",
      run: (ws: ReturnType<typeof createWorkspace>) => ws.refreshArrivals(),
      toast: 'mail.listLoadFailed{"msg":"err:INTERNAL"}',
      after: (s: ReturnType<ReturnType<typeof createWorkspace>["store"]["getState"]>) =>
        expect(s.messages.map((m) => m.id)).toEqual(["a:a:INBOX:1"]),
    },
    {
      what: "the unread page keeps the folder's first page",
      failing: "mail_unread_page",
      run: (ws: ReturnType<typeof createWorkspace>) => ws.jumpToUnread("a:INBOX"),
      toast: 'mail.jumpUnreadFailed{"msg":"err:INTERNAL"}',
      after: (s: ReturnType<ReturnType<typeof createWorkspace>["store"]["getState"]>) => {
        expect(s.messages.map((m) => m.id)).toEqual(["a:a:INBOX:2"]);
        expect(s.folderLoading).toBe(false);
      },
    },
    {
      what: "a message body leaves the message open without a body",
      failing: "mail_get_body",
      run: (ws: ReturnType<typeof createWorkspace>) => ws.openMessage("a:a:INBOX:1"),
      toast: 'reader.bodyLoadFailed{"msg":"err:INTERNAL"}',
      after: (s: ReturnType<ReturnType<typeof createWorkspace>["store"]["getState"]>) => {
        expect(s.selectedId).toBe("a:a:INBOX:1");
        expect(s.body).toBeNull();
        expect(s.bodyLoading).toBe(false);
      },
    },
  ])("a failed load of $what, with a toast", async ({ failing, run, toast, after }) => {
    const f = fakeInvoke({
      mail_list: () => ok([envelope("a:a:INBOX:2")]),
      [failing]: () => fail("INTERNAL"),
      sent_archive_status: () => ok({ pending: 0, uncertain: 0 }),
    });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    ws.store.setState(shownFolder);
    await run(ws);
    expect(e.toasts.map((x) => x.message)).toEqual([toast]);
    after(ws.store.getState());
  });

  it("a chosen folder's first page that failed stays as the list's failure until the folder is read again", async () => {
    let broken = true;
    const f = fakeInvoke({
      mail_list: () => (broken ? fail("INTERNAL") : ok([envelope("b:b:INBOX:1")])),
      mail_unread_page: () => ok({ targetId: "b:b:INBOX:1", offset: 0, messages: [envelope("b:b:INBOX:1")] }),
    });
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    ws.store.setState(shownFolder);
    await ws.selectFolder("b:INBOX");
    let s = ws.store.getState();
    expect(s.listError).toEqual({ code: "INTERNAL", message: "" });
    expect(s.messages).toEqual([]);
    expect(s.folderLoading).toBe(false);
    // The list shows the failure itself; a toast would say it twice.
    expect(e.toasts).toEqual([]);
    // A filtered reload that fails too keeps the failure in place.
    await ws.setFilter("unread");
    expect(ws.store.getState().listError).not.toBeNull();

    broken = false;
    await ws.selectFolder("b:INBOX");
    s = ws.store.getState();
    expect(s.listError).toBeNull();
    expect(s.messages.map((m) => m.id)).toEqual(["b:b:INBOX:1"]);
  });

  it.each([
    ["an arrival refresh", (ws: ReturnType<typeof createWorkspace>) => ws.refreshArrivals()],
    ["a reload", (ws: ReturnType<typeof createWorkspace>) => ws.reloadFolder()],
    ["a jump to unread", (ws: ReturnType<typeof createWorkspace>) => ws.jumpToUnread("b:INBOX")],
  ])("a failed first page is cleared by %s that reads the folder", async (_, run) => {
    let broken = true;
    const f = fakeInvoke({
      mail_list: () => (broken ? fail("INTERNAL") : ok([envelope("b:b:INBOX:1")])),
      mail_unread_page: () => ok({ targetId: "b:b:INBOX:1", offset: 0, messages: [envelope("b:b:INBOX:1")] }),
    });
    const ws = createWorkspace(env(f.invoke).env);
    ws.store.setState(shownFolder);
    await ws.selectFolder("b:INBOX");
    broken = false;
    await run(ws);
    expect(ws.store.getState().listError).toBeNull();
    expect(ws.store.getState().messages.map((m) => m.id)).toEqual(["b:b:INBOX:1"]);
  });

  it("an empty folder list is no failure, and a stale failed reply reports nothing", async () => {
    const f = fakeInvoke();
    const e = env(f.invoke);
    const ws = createWorkspace(e.env);
    ws.store.setState(shownFolder);
    // A folder left before its page failed: the failure belongs to a list no longer shown.
    const left = ws.selectFolder("a:INBOX");
    const chosen = ws.selectFolder("b:INBOX");
    const [first, second] = [f.take("mail_list"), f.take("mail_list")];
    second.resolve(ok([envelope("b:b:INBOX:7")]));
    await chosen;
    first.resolve(fail("INTERNAL"));
    await left;
    const older = ws.loadFolders("b", false);
    const newer = ws.loadFolders("b", false);
    const [o, n] = [f.take("folder_list"), f.take("folder_list")];
    n.resolve(ok([folder("b", "INBOX")]));
    await newer;
    o.resolve(fail("INTERNAL"));
    await older;
    expect(ws.store.getState().messages.map((m) => m.id)).toEqual(["b:b:INBOX:7"]);

    const empty = ws.loadFolders("a", false);
    f.take("folder_list").resolve(ok([]));
    await empty;
    expect(e.toasts).toEqual([]);
  });
});
