import { describe, expect, it } from "vitest";
import type { MessageEnvelope } from "../types";
import {
  cleanedSenders,
  cleanupChoices,
  cleanupTotal,
  conversationKey,
  eventTime,
  firstAddress,
  followUpRows,
  groupsFromRead,
  initialCleanupPick,
  liveUnsubRows,
  moveToClass,
  readBuckets,
  readEvents,
  removedByCleanup,
  sendersOf,
  splitSchedule,
  unsubCandidates,
  withMembership,
  withoutMessages,
  MAIL_CLASSES,
  type Bucket,
  type MailClass,
} from "./model";

function env(id: string, over: Partial<MessageEnvelope> = {}): MessageEnvelope {
  return {
    id,
    accountId: "a",
    folderId: "a:INBOX",
    uid: 1,
    messageId: null,
    subject: "s",
    fromName: "",
    fromAddr: "x@example.com",
    to: "me@example.com",
    date: "2026-03-01T10:00:00Z",
    flags: { seen: false, flagged: false, deleted: false, draft: false },
    size: 1,
    hasAttachments: false,
    preview: "",
    oversized: false,
    ...over,
  };
}

describe("smart-inbox groups", () => {
  it("reads the four groups in class order whatever the answer's order, an absent group empty", () => {
    const b = readBuckets([
      { class: "promotion", messageIds: ["p1"], hasUnclassified: false },
      { class: "important", messageIds: ["i1", 7, "i2"], hasUnclassified: true },
      { class: "bogus", messageIds: ["z"] },
    ]);
    expect(b.map((x) => [x.cls, x.ids, x.hasUnclassified])).toEqual([
      ["important", ["i1", "i2"], true],
      ["notification", [], false],
      ["newsletter", [], false],
      ["promotion", ["p1"], false],
    ]);
    expect(readBuckets(null).every((x) => x.ids.length === 0)).toBe(true);
  });

  const dates: Record<string, number> = { a: 50, b: 40, c: 30, d: 20, m: 35 };
  const dateOf = (id: string) => dates[id] ?? 0;
  const groups: Bucket[] = [
    { cls: "important", ids: ["a", "m"], hasUnclassified: false },
    { cls: "notification", ids: [], hasUnclassified: false },
    { cls: "newsletter", ids: ["b", "m", "d"], hasUnclassified: false },
    { cls: "promotion", ids: ["c"], hasUnclassified: false },
  ];

  it("a correction leaves every other group and joins the target by date, keeping the rest", () => {
    const moved = moveToClass(groups, "m", "promotion", dateOf);
    expect(moved.map((g) => g.ids)).toEqual([["a"], [], ["b", "d"], ["m", "c"]]);
    // Untouched groups are the same objects, so their rows are not painted again.
    expect(moved[1]).toBe(groups[1]);
  });

  it("a failed correction puts the message back in every group it was in", () => {
    const moved = moveToClass(groups, "m", "notification", dateOf);
    const back = withMembership(moved, "m", ["important", "newsletter"], dateOf);
    expect(back.map((g) => g.ids)).toEqual(groups.map((g) => g.ids));
  });
});

describe("clean-up choices", () => {
  const answer = {
    groups: [
      { key: "deals@shop.test", kind: "fromAddr", count: 12, bytes: 900, unreadPercent: 50, protected: 0 },
      { key: "orders@shop.test", kind: "fromAddr", count: 7, bytes: 500, unreadPercent: 0, protected: 7 },
      { key: "boss@corp.test", kind: "fromAddr", count: 9, bytes: 400, unreadPercent: 0, protected: 0 },
    ],
    summary: {},
  };
  it("keeps the group's senders in the native order, a sender whose mail is all protected listed but not ticked", () => {
    const g = cleanupChoices(answer, new Map([["orders@shop.test", 7], ["deals@shop.test", 2]]));
    expect(g.map((x) => x.key)).toEqual(["deals@shop.test", "orders@shop.test"]);
    expect([...initialCleanupPick(g)]).toEqual(["deals@shop.test"]);
    // The clean-up takes the sender's whole folder: the group holds 2 of the 12.
    expect(g.map((x) => [x.count, x.inGroup, x.elsewhere])).toEqual([[12, 2, 10], [7, 7, 0]]);
    expect(cleanedSenders(g, new Set(["deals@shop.test", "orders@shop.test"]))).toEqual({ senders: ["deals@shop.test"], partly: [] });
  });

  it("counts each sender once per message of the group, unknown envelopes left out", () => {
    const envelopes = new Map([env("a", { fromAddr: "x@t" }), env("b", { fromAddr: "x@t" }), env("c", { fromAddr: "y@t" })].map((e) => [e.id, e]));
    expect([...sendersOf(["a", "b", "b", "c", "gone"], envelopes)]).toEqual([["x@t", 2], ["y@t", 1]]);
  });

  // Protection is per message: a sender's unprotected messages move while its protected ones stay.
  const sender = (key: string, count: number, prot: number, inGroup = 1) => ({ key, count, bytes: 1, unreadPercent: 0, protected: prot, inGroup, elsewhere: count - inGroup });
  it.each([
    ["5 cleanable and 1 protected, and 5 plain", [sender("a@t", 6, 1), sender("b@t", 5, 0)], ["a@t", "b@t"], { all: 11, inGroup: 2, rest: 9, moving: 10, kept: 1 }, { senders: ["a@t", "b@t"], partly: ["a@t"] }],
    ["4 protected and 1 alone", [sender("a@t", 5, 4)], ["a@t"], { all: 5, inGroup: 1, rest: 4, moving: 1, kept: 4 }, { senders: ["a@t"], partly: ["a@t"] }],
    ["all protected", [sender("a@t", 5, 5)], [], { all: 0, inGroup: 0, rest: 0, moving: 0, kept: 0 }, { senders: [], partly: [] }],
    ["plain senders", [sender("a@t", 12, 0, 2), sender("b@t", 7, 0)], ["a@t", "b@t"], { all: 19, inGroup: 3, rest: 16, moving: 19, kept: 0 }, { senders: ["a@t", "b@t"], partly: [] }],
  ])("counts per message: %s", (_, groups, ticked, total, cleaned) => {
    const pick = initialCleanupPick(groups);
    expect([...pick]).toEqual(ticked);
    expect(cleanupTotal(groups, pick)).toEqual(total);
    expect(cleanedSenders(groups, pick)).toEqual(cleaned);
  });

  it("a sender whose mail is all protected, ticked anyway, adds nothing that moves and leaves no mail", () => {
    const groups = [sender("a@t", 6, 1), sender("p@t", 5, 5)];
    const all = new Set(["a@t", "p@t"]);
    expect(cleanupTotal(groups, all)).toEqual({ all: 11, inGroup: 2, rest: 9, moving: 5, kept: 6 });
    expect(cleanedSenders(groups, all)).toEqual({ senders: ["a@t"], partly: ["a@t"] });
  });

  const cleaned = { senders: ["deals@shop.test", "mixed@shop.test"], partly: ["mixed@shop.test"] };
  it.each([
    ["the cleaned sender in that folder", { folderId: "a:INBOX", fromAddr: "deals@shop.test" }, "removed"],
    ["a sender that kept protected mail: the store tells", { folderId: "a:INBOX", fromAddr: "mixed@shop.test" }, "unknown"],
    ["the sender in another folder", { folderId: "a:Archive", fromAddr: "deals@shop.test" }, "kept"],
    ["another letter case than stored", { folderId: "a:INBOX", fromAddr: "Deals@shop.test" }, "kept"],
    ["another sender", { folderId: "a:INBOX", fromAddr: "boss@corp.test" }, "kept"],
    ["no open message", undefined, "kept"],
  ])("an open message after the clean-up: %s", (_, m, fate) => {
    expect(removedByCleanup(m, "a:INBOX", cleaned)).toBe(fate);
  });
});

describe("schedule", () => {
  // A fixed local noon, so "today" does not depend on when the test runs.
  const now = new Date(2026, 5, 10, 12, 0);
  const at = (days: number, h: number, m = 0) => Math.floor(new Date(2026, 5, 10 + days, h, m).getTime() / 1000);
  const events = readEvents([
    { id: "t2", title: "maybe later", startAt: at(1, 9), confirmed: false },
    { id: "d1", title: "standup", startAt: at(0, 9, 30), confirmed: true },
    { id: "x", title: "yesterday", startAt: at(-1, 9), confirmed: true },
    { id: "n2", title: "day after", startAt: at(2, 8), confirmed: true },
    { id: "n1", title: "tomorrow", startAt: at(1, 23, 59), confirmed: true },
    { id: "far", title: "in three days", startAt: at(3, 0), confirmed: true },
    { id: "t1", title: "maybe", startAt: at(0, 18), confirmed: false, allDay: true },
  ]);

  it("splits tentative, today and the next two days, each in start order, and drops the rest", () => {
    const p = splitSchedule(events, now);
    expect(p.tentative.map((e) => e.id)).toEqual(["t1", "t2"]);
    expect(p.today.map((e) => e.id)).toEqual(["d1"]);
    expect(p.next.map((e) => e.id)).toEqual(["n1", "n2"]);
  });

  it("writes a card's time as hours:minutes, the all-day text, and month-day for another day", () => {
    expect(eventTime({ startAt: at(0, 9, 5), allDay: false }, now, "All day")).toBe("09:05");
    expect(eventTime({ startAt: at(0, 0), allDay: true }, now, "All day")).toBe("All day");
    expect(eventTime({ startAt: at(1, 14, 30), allDay: false }, now, "All day")).toBe("06-11 14:30");
  });
});

describe("suggestion inputs", () => {
  it.each([
    ["Re: Re: Plan", "plan"],
    ["回复：季度计划 ", "季度计划"],
    ["FWD: aw: Offer", "offer"],
    ["Report", "report"],
  ])("the conversation key of %j is %j", (subject, key) => expect(conversationKey(subject)).toBe(key));

  it.each([
    ["Carol <Carol@Corp.test>, dave@x.test", "carol@corp.test"],
    ["ann@x.test; bob@y.test", "ann@x.test"],
    ["", ""],
    [null, ""],
  ])("the first recipient of %j is %j", (to, addr) => expect(firstAddress(to)).toBe(addr));

  it("follow-ups: the newest sent message per conversation, unless the correspondent answered after it", () => {
    const sent = [
      env("s1", { subject: "Plan", to: "carol@corp.test", date: "2026-03-01T10:00:00Z" }),
      env("s2", { subject: "Re: Plan", to: "Carol <carol@corp.test>", date: "2026-03-03T10:00:00Z" }),
      env("s3", { subject: "Budget", to: "dave@corp.test", date: "2026-03-02T10:00:00Z" }),
      env("s4", { subject: "Lunch", to: "erin@corp.test", date: "2026-03-02T10:00:00Z" }),
    ];
    const received = [
      env("r1", { subject: "Re: Budget", fromAddr: "Dave@corp.test", date: "2026-03-02T12:00:00Z" }),
      // An answer older than the last sent message does not end the wait.
      env("r2", { subject: "Re: Lunch", fromAddr: "erin@corp.test", date: "2026-03-01T12:00:00Z" }),
    ];
    const rows = followUpRows(sent, received);
    expect(rows.map((r) => [r.threadKey, r.withAddr, r.sentMessageId, r.lastSentAt])).toEqual([
      ["plan", "carol@corp.test", "s2", Date.parse("2026-03-03T10:00:00Z") / 1000],
      ["lunch", "erin@corp.test", "s4", Date.parse("2026-03-02T10:00:00Z") / 1000],
    ]);
  });

  it("unsubscribe candidates: senders of newsletters and promotions with more than two unread, busiest first", () => {
    const map = new Map<string, MessageEnvelope>();
    const add = (id: string, from: string, seen: boolean, date = "2026-03-01T10:00:00Z") => map.set(id, env(id, { fromAddr: from, flags: { seen, flagged: false, deleted: false, draft: false }, date }));
    ["n1", "n2", "n3"].forEach((id) => add(id, "news@a.test", false));
    add("n4", "news@a.test", false, "2026-03-05T10:00:00Z");
    ["p1", "p2", "p3"].forEach((id) => add(id, "deals@b.test", false));
    ["q1", "q2", "q3"].forEach((id, i) => add(id, "few@c.test", i > 0));
    ["i1", "i2", "i3"].forEach((id) => add(id, "boss@d.test", false));
    const buckets: Bucket[] = [
      { cls: "important", ids: ["i1", "i2", "i3"], hasUnclassified: false },
      { cls: "notification", ids: [], hasUnclassified: false },
      { cls: "newsletter", ids: ["n1", "n2", "n3", "n4", "q1", "q2", "q3"], hasUnclassified: false },
      { cls: "promotion", ids: ["p1", "p2", "p3"], hasUnclassified: false },
    ];
    expect(unsubCandidates(buckets, map)).toEqual([
      { fromAddr: "news@a.test", cls: "newsletter", unread: 4, sampleId: "n4", unreadIds: ["n1", "n2", "n3", "n4"] },
      { fromAddr: "deals@b.test", cls: "promotion", unread: 3, sampleId: "p1", unreadIds: ["p1", "p2", "p3"] },
    ]);
  });
});

describe("messages that leave the folder", () => {
  type Groups = Partial<Record<MailClass, string[]>>;
  const answer = (g: Groups) => MAIL_CLASSES.map((cls) => ({ class: cls, messageIds: g[cls] ?? [], hasUnclassified: false }));
  const shown = (b: Bucket[]) => Object.fromEntries(b.filter((x) => x.ids.length > 0).map((x) => [x.cls, x.ids]));
  // Important mail, four unread newsletters of one sender, three unread promotions of another.
  const store: Groups = { important: ["i1", "i2"], newsletter: ["n1", "n2", "n3", "n4"], promotion: ["p1", "p2", "p3"] };
  const offered = [
    { fromAddr: "news@a.test", unread: 4, cls: "newsletter" },
    { fromAddr: "deals@b.test", unread: 3, cls: "promotion" },
  ];
  const counted = new Map([
    ["news@a.test", ["n1", "n2", "n3", "n4"]],
    ["deals@b.test", ["p1", "p2", "p3"]],
  ]);
  const without = (g: Groups, ids: string[]): Groups => Object.fromEntries(Object.entries(g).map(([k, v]) => [k, v!.filter((id) => !ids.includes(id))]));

  it.each([
    { name: "deleted from the reader", left: ["i2"], after: without(store, ["i2"]), unsub: [["news@a.test", 4], ["deals@b.test", 3]] },
    // A newsletter moved to Trash from the list: its sender still has three unread, one fewer.
    { name: "moved to Trash from the list", left: ["n1"], after: without(store, ["n1"]), unsub: [["news@a.test", 3], ["deals@b.test", 3]] },
    { name: "two newsletters deleted: the sender is no longer worth unsubscribing", left: ["n1", "n2"], after: without(store, ["n1", "n2"]), unsub: [["deals@b.test", 3]] },
    { name: "a sender cleaned up", left: ["p1", "p2", "p3"], after: without(store, ["p1", "p2", "p3"]), unsub: [["news@a.test", 4]] },
    // Restored from Trash: the message comes back under a new id, which a later read lists.
    { name: "restored into the folder", left: [], after: { ...store, important: ["i9", "i1", "i2"] }, unsub: [["news@a.test", 4], ["deals@b.test", 3]] },
    // Deleted elsewhere and removed by a sync: the page learns no id, the next read tells.
    { name: "removed by a sync", left: [], after: without(store, ["i1"]), unsub: [["news@a.test", 4], ["deals@b.test", 3]] },
  ])("$name: gone at once, never brought back by a read started before, and the store's word after", ({ left, after, unsub }) => {
    const departed = new Map<string, number>();
    let started = 0;
    const first = groupsFromRead(answer(store), ++started, departed);
    // A read that started before the page learned of the change answers the old store.
    const staleRead = ++started;
    for (const id of left) departed.set(id, started);
    const atOnce = withoutMessages(first, left);
    expect(shown(atOnce)).toEqual(shown(groupsFromRead(answer(without(store, left)), 0, new Map())));
    expect(shown(groupsFromRead(answer(store), staleRead, departed))).toEqual(shown(atOnce));
    const fresh = groupsFromRead(answer(after), ++started, departed);
    expect(shown(fresh)).toEqual(shown(groupsFromRead(answer(after), 0, new Map())));
    expect(liveUnsubRows(offered, counted, fresh).map((r) => [r.fromAddr, r.unread])).toEqual(unsub);
    // Groups a change does not touch are the same objects, so they are not painted again.
    atOnce.forEach((b, i) => {
      if (!first[i].ids.some((id) => left.includes(id))) expect(b).toBe(first[i]);
    });
  });

  it("rows stay as made while the groups cannot be read, and a row not counted by id is kept", () => {
    const gone = groupsFromRead(answer({}), 1, new Map());
    expect(liveUnsubRows(offered, counted, null)).toEqual(offered);
    expect(liveUnsubRows(offered, new Map([["news@a.test", ["n1", "n2", "n3", "n4"]]]), gone)).toEqual([offered[1]]);
  });
});
