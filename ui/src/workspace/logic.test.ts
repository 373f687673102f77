import { describe, expect, it } from "vitest";
import { parseSearchQuery, statusCounts, stepSelection, titleUnread, collectUnseenIds, noticeKey } from "./list";
import { runBatch, type BatchDeps } from "./batch";
import { buildLayout, visibleRange, centreOffset, dayKeyer, HEADER_HEIGHT } from "./virtual";
import { routeGlobalKey, routeListKey } from "./keyboard";
import { sortFolderTree } from "./folders";
import { assistantEligible, assistantMailboxes, currentAssistantMailbox } from "./accounts";
import type { CommandResponse } from "../ipc/client";
import type { FolderRecord, MessageEnvelope } from "./types";

const env = (id: string, seen = true): MessageEnvelope =>
  ({ id, accountId: "a", folderId: "a:INBOX", uid: 1, date: null, flags: { seen, flagged: false, deleted: false, draft: false } }) as MessageEnvelope;

describe("search query", () => {
  it.each([
    ["  hello  ", false, { query: "hello", semantic: false }],
    ["hello", true, { query: "hello", semantic: true }],
    ["语义：发票", false, { query: "发票", semantic: true }],
    ["语义: 发票 ", false, { query: "发票", semantic: true }],
    ["SEMANTIC: invoice", false, { query: "invoice", semantic: true }],
    ["semantic:", true, { query: "", semantic: false }],
    ["", true, { query: "", semantic: true }],
    ["not semantic: x", false, { query: "not semantic: x", semantic: false }],
  ])("%j (toggle %s)", (text, toggle, want) => {
    expect(parseSearchQuery(text, toggle)).toEqual(want);
  });

  it("maps known notices to their texts and keeps unknown ones", () => {
    expect(noticeKey("index-not-ready")).toEqual({ key: "search.notice.indexNotReady" });
    expect(noticeKey("empty-query")).toEqual({ key: "search.noResult" });
    expect(noticeKey("toString")).toEqual({ text: "toString" });
  });
});

describe("status counts", () => {
  const folder = (unread: number, total: number) => ({ id: "f", accountId: "a", name: "INBOX", specialUse: "inbox", unreadCount: unread, totalCount: total }) as FolderRecord;
  it("shows the folder total and the loaded count when the folder holds more than is loaded", () => {
    const loaded = Array.from({ length: 100 }, (_, i) => env(String(i)));
    expect(statusCounts(folder(3, 120), loaded, 100)).toEqual({ unread: 3, total: 120, loaded: 100 });
  });
  it("never shows a total below the loaded count", () => {
    const loaded = Array.from({ length: 5 }, (_, i) => env(String(i)));
    expect(statusCounts(folder(0, 2), loaded, 5)).toEqual({ unread: 0, total: 5 });
  });
  it("counts unseen loaded messages without a folder", () => {
    expect(titleUnread(undefined, [env("1", false), env("2"), env("3", false)])).toBe(2);
  });
});

describe("j / k selection", () => {
  it.each([
    [[], null, 1, null],
    [["a", "b"], null, -1, "a"],
    [["a", "b"], "gone", 1, "a"],
    [["a", "b"], "a", 1, "b"],
    [["a", "b"], "b", 1, "b"],
    [["a", "b"], "a", -1, "a"],
  ] as const)("%j from %s by %d", (ids, sel, dir, want) => {
    expect(stepSelection(ids, sel, dir)).toBe(want);
  });
});

describe("batch", () => {
  function deps(replies: Array<CommandResponse<unknown>>) {
    const sent: Array<{ name: string; args: Record<string, unknown> | undefined }> = [];
    const done: string[][] = [];
    let reloads = 0;
    const d: BatchDeps = {
      invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
        sent.push({ name, args });
        return replies.shift() as CommandResponse<T>;
      },
      onChunkDone: (ids) => done.push(ids),
      reloadFolder: async () => {
        reloads += 1;
        return true;
      },
      errorText: (e) => `err:${e.code}`,
      changedText: "changed",
    };
    return { d, sent, done, reloads: () => reloads };
  }
  const ids = (n: number) => Array.from({ length: n }, (_, i) => `m${i}`);

  it("deletes 2,500 messages in moves of 1000, 1000 and 500, then reloads the folder", async () => {
    const b = deps([{ ok: true, data: 1000 }, { ok: true, data: 1000 }, { ok: true, data: 500 }]);
    expect(await runBatch(ids(2500), { kind: "delete" }, b.d)).toEqual({ ok: true, n: 2500 });
    expect(b.sent.map((s) => [s.name, (s.args?.messageIds as string[]).length, s.args?.destination])).toEqual([
      ["mail_move", 1000, "trash"],
      ["mail_move", 1000, "trash"],
      ["mail_move", 500, "trash"],
    ]);
    expect(b.reloads()).toBe(1);
  });

  it("stops at a chunk whose count differs; earlier chunks stay applied", async () => {
    const b = deps([{ ok: true, data: 1000 }, { ok: true, data: 999 }, { ok: true, data: 500 }]);
    expect(await runBatch(ids(2500), { kind: "delete" }, b.d)).toEqual({ ok: false, msg: "changed" });
    expect(b.sent).toHaveLength(2);
    expect(b.done.map((c) => c.length)).toEqual([1000]);
    expect(b.reloads()).toBe(0);
  });

  it("marks with only the flags being set and reports a failed reply's translated error", async () => {
    const b = deps([{ ok: true, data: 2 }, { ok: false, error: { code: "NETWORK", message: "x" } }]);
    expect(await runBatch(["a", "b"], { kind: "flags", flags: { seen: true } }, b.d)).toEqual({ ok: true, n: 2 });
    expect(b.sent[0]).toEqual({ name: "mail_mark", args: { messageIds: ["a", "b"], seen: true } });
    expect(await runBatch(["c"], { kind: "flags", flags: { flagged: false } }, b.d)).toEqual({ ok: false, msg: "err:NETWORK" });
    expect(b.sent[1].args).toEqual({ messageIds: ["c"], flagged: false });
  });

  it("a delete whose folder reload fails is reported as changed", async () => {
    const b = deps([{ ok: true, data: 1 }]);
    b.d.reloadFolder = async () => false;
    expect(await runBatch(["a"], { kind: "delete" }, b.d)).toEqual({ ok: false, msg: "changed" });
  });

  it("marking a folder read pages by 500 and collects only unseen ids", async () => {
    const pages = [Array.from({ length: 500 }, (_, i) => env(`p0-${i}`, i !== 3)), Array.from({ length: 500 }, (_, i) => env(`p1-${i}`)), [env("p2-0", false), env("p2-1", false)]];
    const offsets: unknown[] = [];
    const r = await collectUnseenIds(
      async <T,>(_n: string, a?: Record<string, unknown>) => {
        offsets.push(a?.offset);
        return { ok: true, data: pages.shift() } as CommandResponse<T>;
      },
      "a",
      "a:INBOX",
    );
    expect(offsets).toEqual([0, 500, 1000]);
    expect(r).toEqual({ ok: true, data: ["p0-3", "p2-0", "p2-1"] });
  });
});

describe("virtual list", () => {
  const day = (d: string) => ({ date: d });
  it("groups rows under a heading per day and renders only the rows near the viewport", () => {
    const msgs = Array.from({ length: 100_000 }, (_, i) => day(i < 3 ? "2026-12-13T10:00:00Z" : "2026-12-12T10:00:00Z"));
    const layout = buildLayout(msgs, 72, (m) => m.date!.slice(0, 10));
    expect(layout.items.length).toBe(100_002);
    expect(layout.items[0]).toMatchObject({ kind: "header" });
    expect(layout.items[4]).toMatchObject({ kind: "header" });
    expect(layout.offsets[layout.items.length]).toBe(2 * HEADER_HEIGHT + 100_000 * 72);
    const { start, end } = visibleRange(layout, 3_600_000, 720, 0);
    expect(end - start).toBeLessThanOrEqual(12);
    const first = layout.items[start];
    expect(first.kind === "row" && layout.offsets[start] <= 3_600_000 && layout.offsets[start + 1] > 3_600_000).toBe(true);
  });

  it("centres a focus target and clamps at the ends", () => {
    const layout = buildLayout(Array.from({ length: 50 }, () => day("x")), 72, null);
    expect(centreOffset(layout, 25, 72, 720)).toBe(25 * 72 + 36 - 360);
    expect(centreOffset(layout, 0, 72, 720)).toBe(0);
    expect(centreOffset(layout, 49, 72, 720)).toBe(50 * 72 - 720);
  });

  it("names today and yesterday by local calendar day", () => {
    const now = new Date(2026, 11, 13, 0, 30).getTime();
    const key = dayKeyer(now, (d) => new Date(d).toISOString().slice(0, 10), "today", "yesterday");
    expect(key({ date: new Date(2026, 11, 13, 0, 1).toISOString() })).toBe("today");
    expect(key({ date: new Date(2026, 11, 12, 23, 59).toISOString() })).toBe("yesterday");
    expect(key({ date: new Date(2026, 11, 11, 23, 59).toISOString() })).not.toMatch(/today|yesterday/);
    expect(key({ date: "not a date" })).toBe("");
  });
});

describe("keys", () => {
  const input = document.createElement("input");
  const editable = document.createElement("div");
  editable.setAttribute("contenteditable", "true");
  const inner = document.createElement("span");
  editable.appendChild(inner);
  document.body.append(input, editable);
  const ctx = { dialogOpen: false, hasSelection: true };

  it.each([
    [{ key: "j" }, ctx, "next"],
    [{ key: "ArrowUp" }, ctx, "prev"],
    [{ key: "s" }, ctx, "star"],
    [{ key: "e" }, ctx, "star"],
    [{ key: "x" }, ctx, "trash"],
    [{ key: "a" }, ctx, "replyAll"],
    [{ key: "?" }, ctx, "help"],
    [{ key: "x" }, { dialogOpen: false, hasSelection: false }, null],
    [{ key: "j" }, { dialogOpen: false, hasSelection: false }, "next"],
    [{ key: "j" }, { dialogOpen: true, hasSelection: true }, null],
    [{ key: "j", target: input }, ctx, null],
    [{ key: "j", target: inner }, ctx, null],
    [{ key: "j", ctrlKey: true }, ctx, null],
    [{ key: "r", metaKey: true }, ctx, null],
    [{ key: "q" }, ctx, null],
  ])("list key %j", (e, c, want) => {
    expect(routeListKey(e, c)).toBe(want);
  });

  it.each([
    [{ key: "k", ctrlKey: true }, "focusSearch"],
    [{ key: "K", metaKey: true }, "focusSearch"],
    [{ key: "f", ctrlKey: true }, "selectSearch"],
    [{ key: "i", metaKey: true }, "profile"],
    [{ key: "Escape", target: input }, "escape"],
    [{ key: "k" }, null],
  ])("global key %j", (e, want) => {
    expect(routeGlobalKey(e)).toBe(want);
  });
});

describe("folders and accounts", () => {
  it("orders the tree by role, then unnamed roles, then by name", () => {
    const f = (name: string, role: string | null) => ({ id: name, accountId: "a", name, specialUse: role, unreadCount: 0, totalCount: 0 });
    const sorted = sortFolderTree([f("Zeta", null), f("Bin", "trash"), f("Odd", "flagged"), f("Alpha", null), f("Out", "sent"), f("In", "inbox"), f("Spam", "junk")]);
    expect(sorted.map((x) => x.name)).toEqual(["In", "Out", "Bin", "Spam", "Alpha", "Zeta", "Odd"]);
  });

  it("keeps Gmail accounts from the assistant unless their consent is active", () => {
    const accounts = [
      { id: "plain", email: "me@example.com" },
      { id: "gm-addr", email: "Me@GoogleMail.com" },
      { id: "gm-host", email: "me@corp.example", imapHost: " IMAP.GMAIL.COM. " },
      { id: "gm-app", email: "x@gmail.com", authMethod: "gmailAppPassword" },
      { id: "gm-oauth", email: "o@corp.example", oauth: { provider: "gmail" } },
      { id: "off", email: "off@example.com", disabled: true },
    ];
    expect(assistantEligible(accounts, undefined).map((a) => a.id)).toEqual(["plain"]);
    const consent = { accounts: [{ accountId: "gm-app", active: true }, { accountId: "gm-addr", active: false }, { accountId: "off", active: true }] };
    expect(assistantEligible(accounts, consent).map((a) => a.id)).toEqual(["plain", "gm-app"]);
  });

  it("lists assistant mailboxes, local first, and picks the current one", () => {
    const boxes = assistantMailboxes([{ id: "a", email: "a@x" }], [
      { id: "c1", email: "c1@x" },
      { id: "c2", email: "c2@x", blocked: true },
      { id: "c3", email: "c3@x", disabled: true },
    ]);
    expect(boxes).toEqual([{ id: "a", email: "a@x" }, { id: "center:c1", email: "c1@x" }]);
    expect(currentAssistantMailbox({ centerAccountId: "c1", openMessageAccount: "a", mailboxes: boxes })).toBe("center:c1");
    expect(currentAssistantMailbox({ openMessageAccount: "b", folderAccount: "a", mailboxes: boxes })).toBe("b");
    expect(currentAssistantMailbox({ folderAccount: "a", mailboxes: boxes })).toBe("a");
    expect(currentAssistantMailbox({ mailboxes: boxes })).toBeUndefined();
    expect(currentAssistantMailbox({ mailboxes: boxes.slice(0, 1) })).toBe("a");
  });
});
