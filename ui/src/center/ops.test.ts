import { describe, expect, it } from "vitest";
import { CenterError } from "../ipc/client";
import { emptyDraft, type CenterReply, type OutboundDraft } from "./drafts";
import { draftFromItem, loadPage, runAction, type CenterPort } from "./ops";
import type { ViewItem } from "./views";
import { fieldsOf, sendable } from "./CenterComposer";

type Call = { method: string; path: string; query: Record<string, string>; body: unknown };

/** A port whose requests answer from a table keyed "METHOD /path"; local drafts in a list. */
function port(routes: Record<string, (c: Call) => unknown> = {}, local: OutboundDraft[] = []) {
  const calls: Call[] = [];
  const removed: string[] = [];
  const p: CenterPort = {
    async request<T>(method: string, path: string, query: Record<string, string> = {}, body: unknown = null) {
      const call = { method, path, query, body };
      calls.push(call);
      const route = routes[`${method} ${path}`] ?? routes[`${method} ${path.replace(/[^/]+$/, ":id")}`];
      if (!route) throw new CenterError("MAIL_NOT_FOUND", path);
      const data = route(call);
      if (data instanceof CenterError) throw data;
      return { data: data as T, offline: false, cachedAt: "" } satisfies CenterReply<T>;
    },
    listLocal: async () => local,
    putLocal: async () => undefined,
    removeLocal: async (id) => void removed.push(id),
    newId: () => "new-id",
  };
  return { p, calls, removed };
}

const draft = (id: string, extra: Partial<OutboundDraft> = {}): OutboundDraft => ({ ...emptyDraft(id, "me@c.test"), ...extra });

describe("loadPage", () => {
  it("appends the trashed outgoing items in the trash view; more pages while either side has more", async () => {
    const { p, calls } = port({
      "GET /messages": () => ({ items: [{ id: "m1" }], total: 100 }),
      "GET /outbound": () => ({ items: [{ id: "o1" }], has_more: true }),
    });
    const r = await loadPage(p, "trash", 1, "", true);
    expect(r.items.map((i) => `${i.kind}:${i.value.id}`)).toEqual(["in:m1", "out:o1"]);
    expect(r.hasMore).toBe(true);
    expect(r.total).toBe(100);
    expect(calls.map((c) => c.query)).toEqual([
      { folder: "trash", page: "1", page_size: "100", is_read: "false" },
      { trash: "true", page: "1" },
    ]);
  });

  it("lists local drafts first, drops their service copies on every page, and searches on the device", async () => {
    const local = [draft("d1", { subject: "Budget" }), draft("d2", { text: "see the BUDGET" })];
    const { p } = port(
      {
        "GET /outbound": (c) => ({
          items: c.query.page === "1" ? [{ id: "d1" }, { id: "o1", payload: { subject: "budget plan" } }, { id: "o2" }] : [{ id: "d2" }, { id: "o3" }],
        }),
      },
      local,
    );
    const first = await loadPage(p, "drafts", 1, "", false);
    expect(first.items.map((i) => `${i.kind}:${i.value.id}`)).toEqual(["local:d1", "local:d2", "out:o1", "out:o2"]);
    const second = await loadPage(p, "drafts", 2, "", false);
    expect(second.items.map((i) => i.value.id)).toEqual(["o3"]);
    const found = await loadPage(p, "drafts", 1, "budget", false);
    expect(found.items.map((i) => i.value.id)).toEqual(["d1", "d2", "o1"]);
  });

  it("fails with MAIL_PROTOCOL when a listing has no item list", async () => {
    const { p } = port({ "GET /messages": () => ({ total: 3 }) });
    await expect(loadPage(p, "inbox", 1, "", false)).rejects.toMatchObject({ code: "MAIL_PROTOCOL" });
  });
});

describe("runAction", () => {
  const items: ViewItem[] = [
    { kind: "in", value: { id: "m1", starred: true } },
    { kind: "out", value: { id: "o1" } },
    { kind: "local", value: draft("fresh") },
    { kind: "local", value: draft("known", { revision: "r1" }) },
    { kind: "local", value: draft("tried", { attempt: { body: {} } }) },
  ];
  const ok = () => ({});

  it.each([
    ["star toggles the star off", "star", "m1", [["PATCH", "/messages/m1", { starred: false }]], []],
    ["flag sets it", "flag", "m1", [["PATCH", "/messages/m1", { starred: true }]], []],
    ["unstar clears it", "unstar", "m1", [["PATCH", "/messages/m1", { starred: false }]], []],
    ["read", "read", "m1", [["PATCH", "/messages/m1", { is_read: true }]], []],
    ["unread", "unread", "m1", [["PATCH", "/messages/m1", { is_read: false }]], []],
    ["star skips outgoing items", "star", "o1", [], []],
    ["trash of a received message", "trash", "m1", [["POST", "/message-actions", { action: "trash", ids: ["m1"] }]], []],
    ["restore of an outgoing item", "restore", "o1", [["POST", "/outbound-actions", { action: "restore_outbound", ids: ["o1"] }]], []],
    ["trash of a draft the service never saw", "trash", "fresh", [], ["fresh"]],
    ["trash of a draft the service has", "trash", "known", [["POST", "/outbound-actions", { action: "trash_outbound", ids: ["known"] }]], ["known"]],
    ["trash of a draft with an attempt", "trash", "tried", [["POST", "/outbound-actions", { action: "trash_outbound", ids: ["tried"] }]], ["tried"]],
  ] as const)("%s", async (_name, action, id, expected, removedIds) => {
    const { p, calls, removed } = port({ "PATCH /messages/:id": ok, "POST /message-actions": ok, "POST /outbound-actions": ok });
    const closed: string[] = [];
    expect(await runAction(p, "inbox", items, action, [id], (x) => closed.push(x))).toBe(1);
    expect(calls.map((c) => [c.method, c.path, c.body])).toEqual(expected);
    expect(removed).toEqual(removedIds);
    if (action === "trash" || action === "restore") expect(closed).toEqual([id]);
  });

  it("fails with MAIL_NOT_FOUND for an id not in the list, after handling the ids before it", async () => {
    const { p, calls } = port({ "PATCH /messages/:id": () => ({}) });
    await expect(runAction(p, "inbox", items, "read", ["m1", "gone"])).rejects.toMatchObject({ code: "MAIL_NOT_FOUND" });
    expect(calls).toHaveLength(1);
  });

  it("marks a folder read and answers the service's count; a count that is no number is a protocol fault", async () => {
    const good = port({ "POST /message-actions": () => ({ updated: 7 }) });
    expect(await runAction(good.p, "spam", items, "folder_read", [])).toBe(7);
    expect(good.calls[0].body).toEqual({ action: "mark_read", folder: "spam" });
    const bad = port({ "POST /message-actions": () => ({ updated: "7" }) });
    await expect(runAction(bad.p, "spam", items, "folder_read", [])).rejects.toMatchObject({ code: "MAIL_PROTOCOL" });
  });
});

describe("draftFromItem", () => {
  it("merges each attachment reference over the payload's attachment at its index", () => {
    const d = draftFromItem(
      {
        id: "o1",
        payload: { attachments: [{ filename: "a.pdf", content_type: "application/pdf", byte_size: 10 }, { filename: "b.txt", byte_size: 3 }] },
        compose: { ...draft("o1", { revision: "r7", subject: "S" }), attachments: [{ token: "t2", index: 1 }] },
      },
      "me@c.test",
    );
    expect(d?.revision).toBe("r7");
    expect(d?.attachments).toEqual([{ filename: "b.txt", byte_size: 3, token: "t2", index: 1 }]);
  });
});

describe("composer fields", () => {
  const snap = { to: "a@x.test; b@x.test\n", cc: " , c@x.test", bcc: "", subject: "S", body: "B", html: false, attachments: [] };

  it("splits recipients at commas, semicolons and line breaks", () => {
    expect(fieldsOf(snap, false, true)).toMatchObject({ to: ["a@x.test", "b@x.test"], cc: ["c@x.test"], include_original: false, include_attachments: true });
  });

  it.each([
    ["no recipient", { ...snap, to: "" }, false],
    ["a malformed cc", { ...snap, cc: "nobody" }, false],
    ["well-formed to and cc", snap, true],
  ])("sending needs a well-formed to: %s", (_n, s, expected) => {
    expect(sendable(fieldsOf(s, true, false))).toBe(expected);
  });

  it("refuses a form that carries a Bcc or html", () => {
    expect(() => fieldsOf({ ...snap, bcc: "x@y.test" }, true, false)).toThrow(CenterError);
    expect(() => fieldsOf({ ...snap, html: true }, true, false)).toThrow(CenterError);
  });
});
