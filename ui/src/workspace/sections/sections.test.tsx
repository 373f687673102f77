import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, render } from "../../test/render";
import { fail, installShell, ok, removeShell, waitFor } from "../../test/fakeShell";
import { LocaleProvider } from "../../i18n";
import { ToastProvider } from "../../components";
import App from "../../App";
import type { FolderRecord, MessageEnvelope } from "../types";
import { createEnvelopeCache } from "./envelopes";
import { SmartInbox } from "./SmartInbox";
import { ScheduleView, forgetScans } from "./ScheduleView";
import { SuggestionCentre } from "./SuggestionCentre";

afterEach(() => {
  cleanup();
  removeShell();
  forgetScans();
});

function env(id: string, over: Partial<MessageEnvelope> = {}): MessageEnvelope {
  return {
    id,
    accountId: "acc",
    folderId: "acc:INBOX",
    uid: 1,
    messageId: null,
    subject: `Subject ${id}`,
    fromName: "",
    fromAddr: `${id}@example.com`,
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

/** A promise the test settles when it likes. */
function later<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const ENVELOPES: Record<string, MessageEnvelope> = {
  i1: env("i1", { subject: "Contract", fromAddr: "boss@corp.test", date: "2026-03-05T10:00:00Z" }),
  i2: env("i2", { subject: "Invoice", fromAddr: "deals@shop.test", date: "2026-03-04T10:00:00Z" }),
  p1: env("p1", { subject: "Sale", fromAddr: "deals@shop.test", date: "2026-03-03T10:00:00Z" }),
  p2: env("p2", { subject: "Order", fromAddr: "orders@shop.test", date: "2026-03-02T10:00:00Z" }),
};

const buckets = (imp: string[], promo: string[], unclassified = false) => [
  { class: "important", messageIds: imp, hasUnclassified: unclassified },
  { class: "notification", messageIds: [], hasUnclassified: false },
  { class: "newsletter", messageIds: [], hasUnclassified: false },
  { class: "promotion", messageIds: promo, hasUnclassified: false },
];

function smartShell(over: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  let reads = 0;
  return installShell({
    ai_inbox_buckets: () => ok(++reads === 1 ? buckets(["i1"], ["p1", "p2"], true) : buckets(["i1", "i2"], ["p1", "p2"])),
    ai_classify_now: () => ok(1),
    ai_search_envelopes: (a) => ok((a.ids as string[]).map((id) => ENVELOPES[id]).filter(Boolean)),
    ...over,
  });
}

function showSmart(
  locale: "zh-CN" | "en-US" = "en-US",
  props: { onOpen?: (e: MessageEnvelope) => void; onFolderChanged?: () => void; onOpenAiSettings?: () => void } = {},
) {
  const onOpen = props.onOpen ?? vi.fn();
  const onFolderChanged = props.onFolderChanged ?? vi.fn();
  const r = render(
    <LocaleProvider initial={locale}>
      <SmartInbox
        folderId="acc:INBOX"
        cache={createEnvelopeCache()}
        selectedId={null}
        onOpen={onOpen}
        onFolderChanged={onFolderChanged}
        onOpenAiSettings={props.onOpenAiSettings}
      />
    </LocaleProvider>,
  );
  return { ...r, onOpen, onFolderChanged };
}

const group = (cls: string) => document.querySelector<HTMLElement>(`.sec-group[data-class=${cls}]`)!;
const rowsOf = (cls: string) => [...(group(cls)?.querySelectorAll<HTMLElement>(".sec-row[data-id]") ?? [])].map((r) => r.dataset.id);
const countOf = (cls: string) => group(cls).querySelector("[data-testid=group-count]")!.textContent;
const buttonText = (text: string, root: ParentNode = document) =>
  [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text || b.getAttribute("aria-label") === text) ?? null;

/** A drag of one row onto another group, as the page's drag handlers see it. */
function drag(id: string, cls: string) {
  const data = new Map<string, string>();
  const dataTransfer = {
    setData: (k: string, v: string) => data.set(k, v),
    getData: (k: string) => data.get(k) ?? "",
    get types() {
      return [...data.keys()];
    },
    effectAllowed: "",
    dropEffect: "",
  };
  const fire = (el: Element, type: string) => {
    const ev = new Event(type, { bubbles: true, cancelable: true });
    Object.defineProperty(ev, "dataTransfer", { value: dataTransfer });
    act(() => {
      el.dispatchEvent(ev);
    });
  };
  const row = document.querySelector(`.sec-row[data-id="${id}"]`)!;
  fire(row, "dragstart");
  fire(group(cls), "dragover");
  fire(group(cls), "drop");
  fire(row, "dragend");
}

describe("smart-inbox groups", () => {
  it("reads the groups at once, classifies once, reads again; important open first with counts and the unclassified badge", async () => {
    const classify = later<unknown>();
    const shell = smartShell({ ai_classify_now: () => classify.promise });
    showSmart();
    await waitFor(() => rowsOf("important").length === 1);
    // Painted from the first read, before the classification answers.
    expect(shell.calls.map((c) => c.cmd).filter((c) => c !== "ai_search_envelopes")).toEqual(["ai_inbox_buckets", "ai_classify_now"]);
    expect(shell.named("ai_inbox_buckets")[0]).toEqual({ folderId: "acc:INBOX", limit: 200 });
    expect(shell.named("ai_classify_now")[0]).toEqual({ folderId: "acc:INBOX" });
    expect([...document.querySelectorAll(".sec-group__name")].map((n) => n.textContent)).toEqual(["Important", "Notifications", "Newsletters", "Promotions"]);
    expect(group("important").textContent).toContain("Unclassified");
    expect(document.querySelector("[data-testid=smart-progress]")?.textContent).toContain("Classifying…");
    // Only the important group is open.
    expect(group("promotion").querySelector(".sec-rows")).toBeNull();
    expect(buttonText("Clean up this group", group("promotion"))).not.toBeNull();
    expect(buttonText("Clean up this group", group("important"))).toBeNull();

    classify.resolve(ok(1));
    await waitFor(() => rowsOf("important").length === 2);
    expect(rowsOf("important")).toEqual(["i1", "i2"]);
    expect(countOf("important")).toBe("2");
    expect(group("important").textContent).not.toContain("Unclassified");
    expect(document.querySelector("[data-testid=smart-progress]")).toBeNull();
    expect(shell.named("ai_inbox_buckets")).toHaveLength(2);

    // An empty group, opened, says so; a chosen message opens in the reader.
    click(group("notification").querySelector(".sec-group__toggle"));
    expect(group("notification").textContent).toContain("No notifications");
  });

  it("a message chosen in a group opens; a long classification can be left and its late answer is dropped", async () => {
    const classify = later<unknown>();
    smartShell({ ai_classify_now: () => classify.promise });
    const { onOpen, unmount } = showSmart();
    await waitFor(() => rowsOf("important").length === 1);
    click(document.querySelector(".sec-row[data-id=i1] .sec-row__open"));
    expect(onOpen).toHaveBeenCalledWith(ENVELOPES.i1);
    click(buttonText("Continue in background"));
    expect(document.querySelector("[data-testid=smart-progress]")).toBeNull();
    unmount();
    classify.resolve(ok(1));
    await act(async () => await Promise.resolve());
  });

  it("a drag to another group repaints at once, corrects natively with the sender, and offers the rule with its two choices", async () => {
    const answer = later<unknown>();
    const suggestion = { kind: "fromAddr", value: "deals@shop.test", class: "promotion", count: 2, sampleMessageIds: ["i2", "p1"] };
    const shell = smartShell({ ai_classify_correct: () => answer.promise, ai_apply_rule_suggestion: () => ok({ id: "r-1" }) });
    showSmart();
    await waitFor(() => rowsOf("important").length === 2);
    click(group("promotion").querySelector(".sec-group__toggle"));
    await waitFor(() => rowsOf("promotion").length === 2);

    drag("i2", "promotion");
    // Moved before the native answer arrives, in date order.
    expect(rowsOf("important")).toEqual(["i1"]);
    expect(rowsOf("promotion")).toEqual(["i2", "p1", "p2"]);
    expect(countOf("promotion")).toBe("3");
    expect(shell.named("ai_classify_correct")).toEqual([{ messageId: "i2", fromAddr: "deals@shop.test", class: "promotion" }]);

    answer.resolve(ok({ outcome: { messageId: "i2", class: "promotion" }, suggestion }));
    const offer = await waitFor(() => document.querySelector("[data-testid=rule-suggestion]"));
    expect(offer.textContent).toContain("Moved 2 messages from deals@shop.test to “Promotions”");
    click(buttonText("Always", offer));
    await waitFor(() => document.querySelector("[data-testid=section-notice]"));
    expect(shell.named("ai_apply_rule_suggestion")).toEqual([{ suggestion }]);
    expect(document.querySelector("[data-testid=rule-suggestion]")).toBeNull();

    // "Not now" only dismisses.
    drag("p2", "important");
    await waitFor(() => shell.named("ai_classify_correct").length === 2);
    const again = await waitFor(() => document.querySelector("[data-testid=rule-suggestion]"));
    click(buttonText("Not now", again));
    expect(document.querySelector("[data-testid=rule-suggestion]")).toBeNull();
    expect(shell.named("ai_apply_rule_suggestion")).toHaveLength(1);
  });

  it("the chosen row's move-to choice survives a render that lands before the choice is handled", async () => {
    const shell = smartShell({ ai_classify_correct: () => ok({ outcome: {}, suggestion: null }) });
    const cache = createEnvelopeCache();
    const view = (selectedId: string | null, onOpen: (e: MessageEnvelope) => void) => (
      <LocaleProvider initial="en-US">
        <SmartInbox folderId="acc:INBOX" cache={cache} selectedId={selectedId} onOpen={onOpen} onFolderChanged={vi.fn()} />
      </LocaleProvider>
    );
    const r = render(view(null, vi.fn()));
    await waitFor(() => rowsOf("important").length === 2);
    r.rerender(view("i1", vi.fn()));
    const select = document.querySelector<HTMLSelectElement>(".sec-row[data-id=i1] select")!;
    expect(select.value).toBe("important");
    // The user's pick is in the element; the window paints again (a new message body, say) before
    // the change event is delivered.
    select.value = "notification";
    r.rerender(view("i1", vi.fn()));
    act(() => {
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await waitFor(() => shell.named("ai_classify_correct").length === 1);
    expect(shell.named("ai_classify_correct")[0]).toMatchObject({ messageId: "i1", class: "notification" });
    expect(rowsOf("important")).toEqual(["i2"]);
  });

  it("a long group puts only the rows near its visible part into the document, and scrolling brings the rest", async () => {
    const many = Array.from({ length: 200 }, (_, i) => `m${i}`);
    installShell({
      ai_inbox_buckets: () => ok(buckets(many, [])),
      ai_classify_now: () => ok(0),
      ai_search_envelopes: (a) => ok((a.ids as string[]).map((id) => env(id))),
    });
    showSmart();
    await waitFor(() => rowsOf("important").length > 0);
    const first = rowsOf("important");
    expect(first[0]).toBe("m0");
    expect(first.length).toBeLessThan(30);
    expect(countOf("important")).toBe("200");
    const box = group("important").querySelector<HTMLElement>(".sec-win")!;
    act(() => {
      box.scrollTop = 199 * 40;
      box.dispatchEvent(new Event("scroll"));
    });
    expect(rowsOf("important")).toContain("m199");
    expect(rowsOf("important")).not.toContain("m0");
  });

  it("a refused correction puts the message back and says why in the page's language", async () => {
    smartShell({ ai_classify_correct: () => fail("STORAGE", "操作失败：请稍后重试。") });
    showSmart("zh-CN");
    await waitFor(() => rowsOf("important").length === 2);
    drag("i1", "notification");
    const alert = await waitFor(() => document.querySelector("[role=alert]"));
    expect(rowsOf("important")).toEqual(["i1", "i2"]);
    expect(countOf("notification")).toBe("0");
    expect(alert.textContent).toContain("未能改变分类");
    expect(alert.textContent).not.toMatch(/STORAGE/);
  });

  it("a failed first read shows a notice, classifies nothing and paints no groups", async () => {
    const shell = smartShell({ ai_inbox_buckets: () => fail("STORAGE", "storage error: disk I/O") });
    showSmart("en-US");
    const alert = await waitFor(() => document.querySelector("[role=alert]"));
    expect(alert.textContent).toContain("Smart groups could not be loaded");
    expect(alert.textContent).not.toMatch(/[\u4e00-\u9fff]/);
    expect(shell.named("ai_classify_now")).toHaveLength(0);
    expect(document.querySelector(".sec-group")).toBeNull();
  });

  it("a failed classification says so and still shows the groups as stored", async () => {
    const shell = smartShell({ ai_classify_now: () => fail("AI_LLM", "模型未返回可用的分类结果，请重试或更换模型。") });
    showSmart("zh-CN");
    const alert = await waitFor(() => document.querySelector("[role=alert]"));
    expect(alert.textContent).toContain("分类未完成：模型未返回可用的分类结果");
    await waitFor(() => rowsOf("important").length === 2);
    expect(shell.named("ai_inbox_buckets")).toHaveLength(2);
  });

  it("a summary model not set up yet is a step to take: no alert, what to set up, and the way to the settings", async () => {
    smartShell({ ai_classify_now: () => fail("INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）") });
    const onOpenAiSettings = vi.fn();
    showSmart("en-US", { onOpenAiSettings });
    const notice = await waitFor(() => document.querySelector<HTMLElement>("[data-testid=section-notice]"));
    expect(notice.getAttribute("role")).toBe("status");
    expect(notice.textContent).toContain("Set up a summary model in AI settings first");
    expect(notice.textContent).not.toMatch(/did not finish|[\u4e00-\u9fff]/);
    expect(document.querySelector("[role=alert]")).toBeNull();
    buttonText("Open AI settings", notice)!.click();
    expect(onOpenAiSettings).toHaveBeenCalledOnce();
    await waitFor(() => rowsOf("important").length === 2);
  });

  it("clean-up: the group's senders, protected ones unticked; executing says what moved and what stayed", async () => {
    const shell = smartShell({
      ai_cleanup_candidates: () =>
        ok({
          groups: [
            { key: "deals@shop.test", kind: "fromAddr", count: 12, bytes: 900, oldest: "", unreadPercent: 50, protected: 0 },
            { key: "orders@shop.test", kind: "fromAddr", count: 7, bytes: 500, oldest: "", unreadPercent: 0, protected: 7 },
            { key: "boss@corp.test", kind: "fromAddr", count: 9, bytes: 400, oldest: "", unreadPercent: 0, protected: 0 },
          ],
          summary: {},
        }),
      ai_cleanup_execute: () => ok({ moved: 12, skippedProtected: 7 }),
    });
    const { onFolderChanged } = showSmart();
    await waitFor(() => rowsOf("important").length === 2);
    click(buttonText("Clean up this group", group("promotion")));
    const dialog = await waitFor(() => document.querySelector("[data-testid=cleanup-dialog] .sec-cleanup__list"));
    const items = [...dialog.querySelectorAll("li")].map((li) => [li.querySelector(".sec-cleanup__who")!.textContent, li.querySelector("input")!.checked, !!li.querySelector(".sec-tag")]);
    // boss@corp.test sends no promotion: not offered here.
    expect(items).toEqual([
      ["deals@shop.test", true, false],
      ["orders@shop.test", false, true],
    ]);
    // The user ticks the protected sender too: the native side leaves it in place and the page says so.
    act(() => (dialog.querySelectorAll("input")[1] as HTMLInputElement).click());
    click(buttonText("Next"));
    click(buttonText("Clean up"));
    const done = await waitFor(() => document.querySelector("[data-testid=cleanup-protected]"));
    expect(shell.named("ai_cleanup_execute")).toEqual([{ folderId: "acc:INBOX", senders: ["deals@shop.test", "orders@shop.test"] }]);
    expect(document.querySelector("[data-testid=cleanup-dialog]")!.textContent).toContain("12 messages cleaned up");
    expect(done.textContent).toBe("7 protected messages (codes, travel, bills) were left in place");
    expect(onFolderChanged).toHaveBeenCalled();
  });

  it("a refused clean-up keeps the dialog on its confirmation with the reason", async () => {
    const shell = smartShell({
      ai_cleanup_candidates: () => ok({ groups: [{ key: "deals@shop.test", count: 12, bytes: 1, unreadPercent: 0, protected: 0 }], summary: {} }),
      ai_cleanup_execute: () => fail("INTERNAL", "统计失败"),
    });
    const { onFolderChanged } = showSmart("zh-CN");
    await waitFor(() => rowsOf("important").length === 2);
    click(buttonText("清理此类", group("promotion")));
    await waitFor(() => buttonText("下一步"));
    click(buttonText("下一步"));
    click(buttonText("开始清理"));
    const alert = await waitFor(() => document.querySelector("[data-testid=cleanup-dialog] [role=alert]"));
    expect(alert.textContent).toBe("清理失败：统计失败");
    expect(buttonText("开始清理")).not.toBeNull();
    expect(onFolderChanged).not.toHaveBeenCalled();
    expect(shell.named("ai_cleanup_execute")).toHaveLength(1);
  });
});

describe("schedule view", () => {
  const now = new Date(2026, 5, 10, 12, 0);
  const at = (days: number, h: number) => Math.floor(new Date(2026, 5, 10 + days, h).getTime() / 1000);
  const event = (id: string, over: Record<string, unknown>) => ({
    id,
    title: id,
    startAt: at(0, 15),
    endAt: null,
    allDay: false,
    location: "",
    description: "",
    rrule: "",
    source: "ics",
    sourceMessage: "",
    confidence: 100,
    confirmed: true,
    remindMinutes: 15,
    muted: false,
    approximate: false,
    createdAt: 0,
    ...over,
  });

  function show(locale: "zh-CN" | "en-US" = "en-US", onOpenSource = vi.fn(async () => true)) {
    render(
      <LocaleProvider initial={locale}>
        <ScheduleView messages={[env("m1")]} onOpenSource={onOpenSource} now={() => now} />
      </LocaleProvider>,
    );
    return onOpenSource;
  }

  it("asks for today and the next two days, shows the three parts with times and tags, and reads the folder's mail for events", async () => {
    const shell = installShell({
      ai_events_list: () =>
        ok([
          event("Weekly sync", { startAt: at(0, 9), rrule: "FREQ=WEEKLY", muted: true }),
          event("Flight", { startAt: at(1, 7), approximate: true }),
          event("Maybe dinner", { startAt: at(0, 19), confirmed: false, sourceMessage: "m1" }),
        ]),
      ai_schedule_scan_message: () => ok(0),
    });
    show();
    await waitFor(() => document.querySelectorAll(".sec-card").length === 3);
    expect(shell.named("ai_events_list")[0]).toEqual({ from: at(0, 0), until: at(3, 0) - 1, limit: 500 });
    // Part titles and cards in the order shown.
    const shown = [...document.querySelectorAll("[data-testid=schedule-view] .sec-part__title, [data-testid=schedule-view] .sec-card")].map((x) =>
      x.classList.contains("sec-card") ? `${(x as HTMLElement).dataset.part}: ${x.textContent}` : x.textContent,
    );
    expect(shown).toEqual(["Tentative 1", "tentative: 19:00Maybe dinner", "Today 1", "today: 09:00Weekly syncRepeatsMuted", "Upcoming 1", "next: 06-11 07:00Flight~"]);
    await waitFor(() => shell.named("ai_schedule_scan_message").length === 1);
    expect(shell.named("ai_schedule_scan_message")[0]).toEqual({ messageId: "m1" });
  });

  it("card actions: confirm and mute go native and repaint the card; a refused one says why and changes nothing", async () => {
    let muteOk = true;
    const shell = installShell({
      ai_events_list: () => ok([event("Maybe dinner", { id: "e1", confirmed: false, sourceMessage: "m1" })]),
      ai_schedule_scan_message: () => ok(0),
      ai_event_confirm: () => ok(true),
      ai_event_mute: () => (muteOk ? ok(true) : fail("STORAGE", "操作失败：请稍后重试。")),
    });
    const onOpenSource = show("zh-CN");
    const card = await waitFor(() => document.querySelector<HTMLElement>(".sec-card[data-id=e1]"));
    click(card.querySelector(".sec-card__main"));
    click(buttonText("添加提醒", card));
    await waitFor(() => document.querySelector(".sec-card[data-id=e1][data-part=today]"));
    expect(shell.named("ai_event_confirm")).toEqual([{ id: "e1", confirmed: true }]);

    const confirmed = document.querySelector(".sec-card[data-id=e1]")!;
    click(confirmed.querySelector("[aria-label=静音]"));
    await waitFor(() => document.querySelector(".sec-card[data-id=e1]")!.textContent!.includes("已静音"));
    expect(shell.named("ai_event_mute")).toEqual([{ id: "e1", muted: true }]);

    muteOk = false;
    click(document.querySelector(".sec-card[data-id=e1] [aria-label=取消静音]"));
    const alert = await waitFor(() => document.querySelector("[role=alert]"));
    expect(alert.textContent).toBe("日程操作失败：操作失败：请稍后重试。");
    expect(document.querySelector(".sec-card[data-id=e1]")!.textContent).toContain("已静音");

    click(document.querySelector(".sec-card[data-id=e1] [aria-label=原邮件]"));
    expect(onOpenSource).toHaveBeenCalledWith("m1");
    click(document.querySelector(".sec-card[data-id=e1] [aria-label=刷新]"));
    await waitFor(() => shell.named("ai_schedule_scan_message").length === 2);
  });

  it("adds an event through the form", async () => {
    const shell = installShell({ ai_events_list: () => ok([]), ai_schedule_scan_message: () => ok(0), ai_event_save: () => ok({ id: "ev-1" }) });
    show();
    await waitFor(() => document.querySelector(".sec-empty"));
    click(document.querySelector("[aria-label='Add event']"));
    const form = document.querySelector<HTMLFormElement>("[data-testid=event-add]")!;
    const [title, , place] = [...form.querySelectorAll("input")];
    act(() => {
      for (const [el, v] of [[title, "Dentist"], [place, "Main St"]] as const) {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, v);
        el.dispatchEvent(new Event("input", { bubbles: true }));
      }
    });
    act(() => form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await waitFor(() => shell.named("ai_event_save").length === 1);
    // The form starts at the next whole hour; at noon sharp that is noon.
    expect(shell.named("ai_event_save")[0]).toEqual({ title: "Dentist", startAt: at(0, 12), location: "Main St" });
  });
});

describe("suggestion centre", () => {
  const folder: FolderRecord = { id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 1, totalCount: 2 };
  const sentFolder: FolderRecord = { id: "acc:Sent", accountId: "acc", name: "Sent", specialUse: "sent", unreadCount: 0, totalCount: 1 };
  const unread = env("u1", { flags: { seen: false, flagged: false, deleted: false, draft: false } });
  const read = env("u2", { flags: { seen: true, flagged: false, deleted: false, draft: false } });
  const news = ["n1", "n2", "n3"].map((id) => env(id, { fromAddr: "news@list.test" }));

  it("gathers its rows, shows the digest with its egress, follow-ups with the promise badge and reply, and unsubscribes in bulk after a confirmation", async () => {
    const shell = installShell({
      mail_list: (a) => ok(a.folderId === "acc:Sent" ? [env("s1", { subject: "Plan", to: "carol@corp.test", date: "2026-03-01T10:00:00Z" })] : []),
      ai_search_envelopes: (a) => ok((a.ids as string[]).map((id) => news.find((n) => n.id === id)).filter(Boolean)),
      ai_unsubscribe_info: () => ok({ mailto: null, http: "https://list.test/unsub?u=1", oneClick: true }),
      ai_suggestions: () =>
        ok({
          digest: { text: "Two things need you today.", unread: 1, egressChars: 321 },
          followUp: { items: [{ threadKey: "plan", withAddr: "carol@corp.test", subject: "Plan", waitingDays: 4, pendingCommitments: 2 }], commitments: [], partial: false },
          unsubscribe: { items: [{ fromAddr: "news@list.test", unread: 3, class: "newsletter", hasUnsubscribe: true }] },
          generatedAt: 1,
        }),
      open_external: () => undefined,
    });
    const onOpenProfile = vi.fn();
    const onCompose = vi.fn();
    render(
      <LocaleProvider initial="en-US">
        <SuggestionCentre
          folder={folder}
          accountFolders={[folder, sentFolder]}
          messages={[unread, read]}
          buckets={[
            { cls: "important", ids: [], hasUnclassified: false },
            { cls: "notification", ids: [], hasUnclassified: false },
            { cls: "newsletter", ids: ["n1", "n2", "n3"], hasUnclassified: false },
            { cls: "promotion", ids: [], hasUnclassified: false },
          ]}
          cache={createEnvelopeCache()}
          onOpenProfile={onOpenProfile}
          onCompose={onCompose}
        />
      </LocaleProvider>,
    );
    // Nothing is sent to the model before the user asks.
    expect(document.body.textContent).toContain("Sends message summaries to the model service");
    expect(shell.calls).toHaveLength(0);
    click(buttonText("Get suggestions"));
    await waitFor(() => document.querySelector("[data-testid=suggest-digest]"));
    expect(shell.named("mail_list")).toEqual([{ accountId: "acc", folderId: "acc:Sent", offset: 0, limit: 100 }]);
    expect(shell.named("ai_unsubscribe_info")).toEqual([{ messageId: "n1" }]);
    expect(shell.named("ai_suggestions")).toEqual([
      {
        digestMessageIds: ["u1"],
        follow: [{ threadKey: "plan", withAddr: "carol@corp.test", subject: "Plan", lastSentAt: Date.parse("2026-03-01T10:00:00Z") / 1000 }],
        unsubscribe: [{ fromAddr: "news@list.test", hasUnsubscribe: true, class: "newsletter", unread: 3 }],
      },
    ]);
    expect(document.querySelector("[data-testid=suggest-digest]")!.textContent).toContain("Two things need you today.");
    expect(document.querySelector("[data-testid=suggest-egress]")!.textContent).toBe("321 characters sent to the model service");
    const follow = document.querySelector("[data-testid=suggest-follow]")!;
    expect(follow.textContent).toContain("Waiting 4 days");
    click(buttonText("2 promises", follow));
    expect(onOpenProfile).toHaveBeenCalledWith("carol@corp.test");
    click(buttonText("Reply", follow));
    expect(onCompose).toHaveBeenCalledWith({ accountId: "acc", to: "carol@corp.test", subject: "Re: Plan", inReplyTo: "s1" });

    click(buttonText("Unsubscribe in bulk"));
    const confirm = document.querySelector("[data-testid=unsub-confirm]")!;
    expect(confirm.textContent).toContain("Opens 1 unsubscribe pages in your browser: list.test");
    expect(shell.named("open_external")).toHaveLength(0);
    click(buttonText("Confirm", confirm) ?? buttonText("Unsubscribe", confirm));
    await waitFor(() => shell.named("open_external").length === 1);
    expect(shell.named("open_external")[0]).toEqual({ url: "https://list.test/unsub?u=1" });
  });

  it("a failed run keeps what was shown and says why", async () => {
    installShell({ mail_list: () => ok([]), ai_suggestions: () => fail("INVALID_ARGUMENT", "操作失败：请稍后重试。") });
    render(
      <LocaleProvider initial="zh-CN">
        <SuggestionCentre folder={folder} accountFolders={[folder]} messages={[]} buckets={null} cache={createEnvelopeCache()} onOpenProfile={vi.fn()} onCompose={vi.fn()} />
      </LocaleProvider>,
    );
    click(buttonText("生成建议"));
    const alert = await waitFor(() => document.querySelector("[role=alert]"));
    expect(alert.textContent).toBe("建议生成失败：操作失败：请稍后重试。");
    expect(document.querySelector("[data-testid=suggest-digest]")).toBeNull();
  });
});

describe("main window", { timeout: 30_000 }, () => {
  const mailbox = (available: unknown) => ({
    account_list: () => ok([{ id: "acc", email: "me@example.com", displayName: "Me" }]),
    folder_list: () => ok([{ id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 0, totalCount: 1 }]),
    mail_list: () => ok([]),
    sent_archive_status: () => ok({ pending: 0, uncertain: 0 }),
    gmail_ai_consent_status: () => ok({ accounts: [] }),
    ai_semantic_status: () => ok({ state: "off" }),
    ai_available: () => available,
    ai_inbox_buckets: () => ok(buckets(["i1"], [])),
    ai_classify_now: () => ok(0),
    ai_search_envelopes: (a: Record<string, unknown>) => ok((a.ids as string[]).map((id) => ENVELOPES[id]).filter(Boolean)),
    ai_events_list: () => ok([]),
    mail_get_body: () => ok({ text: "hello", html: null, truncated: false, attachments: [], remoteImagesBlocked: false }),
    mail_mark: () => ok(1),
    ai_phish_score: () => ok(null),
  });
  const mount = () =>
    render(
      <LocaleProvider initial="en-US">
        <ToastProvider>
          <App />
        </ToastProvider>
      </LocaleProvider>,
    );

  it.each([
    ["the assistant is absent", ok(false)],
    ["the check fails", fail("INTERNAL", "boom")],
  ])("shows no assistant section and no error when %s", async (_, answer) => {
    const shell = installShell(mailbox(answer));
    const { container } = mount();
    await waitFor(() => container.querySelector(".folder-tree"));
    await act(async () => await new Promise((r) => setTimeout(r, 50)));
    expect(container.querySelector("[data-testid=assistant-sections]")).toBeNull();
    expect(document.querySelector("[role=alert]")).toBeNull();
    expect(shell.named("ai_inbox_buckets")).toHaveLength(0);
  });

  it("places the sections under the selected folder's mailbox; a message chosen there opens in the reader, whose sender opens the profile", async () => {
    installShell({ ...mailbox(ok(true)), ai_contact_profile: () => ok({ stat: { displayName: "Boss" }, weekly: [], commitments: [], threads: [] }) });
    const { container } = mount();
    const sections = await waitFor(() => container.querySelector(".account-group [data-testid=assistant-sections]"));
    await waitFor(() => sections.querySelector(".sec-row[data-id=i1]"));
    click(sections.querySelector(".sec-row[data-id=i1] .sec-row__open"));
    const sender = await waitFor(() => container.querySelector<HTMLButtonElement>(".vyr-reader__sender--link"));
    expect(container.querySelector(".vyr-reader__subject")!.textContent).toBe("Contract");
    click(sender);
    const profile = await waitFor(() => document.querySelector("[data-testid=ai-profile]"));
    expect(profile.textContent).toContain("boss@corp.test");
  });
});
