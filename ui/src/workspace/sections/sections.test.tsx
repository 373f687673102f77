import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, render } from "../../test/render";
import { fail, installShell, ok, removeShell, settle, waitFor } from "../../test/fakeShell";
import { LocaleProvider, translate, useLocale } from "../../i18n";
import { ToastProvider } from "../../components";
import App from "../../App";
import type { FolderRecord, MessageEnvelope } from "../types";
import type { Bucket } from "./model";
import type { CommandError } from "../../ipc/client";
import type { MailChangeListener } from "../state";
import { createEnvelopeCache } from "./envelopes";
import { SmartInbox } from "./SmartInbox";
import { ScheduleView, forgetScans } from "./ScheduleView";
import { SuggestionCentre } from "./SuggestionCentre";
import { AssistantSections } from "./AssistantSections";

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
  props: { onOpen?: (id: string) => Promise<CommandError | undefined>; onFolderChanged?: () => void; onOpenAiSettings?: () => void } = {},
) {
  const onOpen = props.onOpen ?? vi.fn(async () => undefined);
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
    expect(onOpen).toHaveBeenCalledWith("i1");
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
    const view = (selectedId: string | null, onOpen: (id: string) => Promise<CommandError | undefined>) => (
      <LocaleProvider initial="en-US">
        <SmartInbox folderId="acc:INBOX" cache={cache} selectedId={selectedId} onOpen={onOpen} onFolderChanged={vi.fn()} />
      </LocaleProvider>
    );
    const r = render(view(null, vi.fn(async () => undefined)));
    await waitFor(() => rowsOf("important").length === 2);
    r.rerender(view("i1", vi.fn(async () => undefined)));
    const select = document.querySelector<HTMLSelectElement>(".sec-row[data-id=i1] select")!;
    expect(select.value).toBe("important");
    // The user's pick is in the element; the window paints again (a new message body, say) before
    // the change event is delivered.
    select.value = "notification";
    r.rerender(view("i1", vi.fn(async () => undefined)));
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
    expect(alert.textContent).toContain("分类未完成：模型请求失败或未返回可用结果：请重试，或在 AI 设置中检查模型与密钥。");
    await waitFor(() => rowsOf("important").length === 2);
    expect(shell.named("ai_inbox_buckets")).toHaveLength(2);
    // The notice offers the round again.
    const retry = [...alert.querySelectorAll("button")].find((b) => b.textContent === "重试");
    expect(retry).toBeDefined();
    click(retry!);
    await waitFor(() => shell.named("ai_classify_now").length === 2);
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

  function show(locale: "zh-CN" | "en-US" = "en-US", onOpenSource = vi.fn(async (): Promise<CommandError | undefined> => undefined)) {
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
    expect(alert.textContent).toBe("日程操作失败：本机数据存储出错：请稍后重试；若反复出现，请检查磁盘空间。");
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
    expect(confirm.textContent).toContain("Opens 1 unsubscribe page in your browser: list.test");
    expect(shell.named("open_external")).toHaveLength(0);
    click(buttonText("Confirm", confirm) ?? buttonText("Unsubscribe", confirm));
    await waitFor(() => shell.named("open_external").length === 1);
    expect(shell.named("open_external")[0]).toEqual({ url: "https://list.test/unsub?u=1" });
    const opened = await waitFor(() => document.querySelector("[data-testid=suggestion-centre] [data-testid=section-notice]"));
    expect(opened.textContent).toBe("Opened 1 unsubscribe page");
  });

  it("a failed run keeps what was shown and says why", async () => {
    const shell = installShell({ mail_list: () => ok([]), ai_suggestions: () => fail("INVALID_ARGUMENT", "操作失败：请稍后重试。") });
    render(
      <LocaleProvider initial="zh-CN">
        <SuggestionCentre folder={folder} accountFolders={[folder]} messages={[]} buckets={null} cache={createEnvelopeCache()} onOpenProfile={vi.fn()} onCompose={vi.fn()} />
      </LocaleProvider>,
    );
    click(buttonText("生成建议"));
    const alert = await waitFor(() => document.querySelector("[role=alert]"));
    expect(alert.querySelector("span")!.textContent).toBe("建议生成失败：操作失败：请稍后重试。");
    expect(document.querySelector("[data-testid=suggest-digest]")).toBeNull();
    // "Retry" runs the whole round again.
    click(buttonText("重试", alert));
    await waitFor(() => shell.named("ai_suggestions").length === 2);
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

  it.each([
    ["closes a message of the cleaned sender, listed in another group", "i2", 0, true],
    ["keeps a message of another sender open", "i1", 0, false],
    // deals@shop.test's "Invoice" is protected and stays; its "Sale" goes: the store tells which.
    ["keeps the protected message of a sender whose other mail went open", "i2", 1, false],
    ["closes the cleaned message of a sender that kept protected mail", "p1", 1, true],
  ])("a clean-up from a group %s in the reader", async (_, openId, prot, closes) => {
    let cleaned = false;
    // What the store still answers for after the clean-up: the protected invoice, when it is one.
    const gone = (id: string) => cleaned && ENVELOPES[id]?.fromAddr === "deals@shop.test" && !(prot > 0 && id === "i2");
    const shell = installShell({
      ...mailbox(ok(true)),
      ai_search_envelopes: (a: Record<string, unknown>) => ok((a.ids as string[]).filter((id) => !gone(id)).map((id) => ENVELOPES[id]).filter(Boolean)),
      // deals@shop.test has i2 among the important mail and p1 among the promotions.
      ai_inbox_buckets: () => ok(cleaned ? buckets(prot > 0 ? ["i1", "i2"] : ["i1"], []) : buckets(["i1", "i2"], ["p1"])),
      ai_cleanup_candidates: () => ok({ groups: [{ key: "deals@shop.test", kind: "fromAddr", count: 5, bytes: 9, oldest: "", unreadPercent: 0, protected: prot }], summary: {} }),
      ai_cleanup_execute: () => {
        cleaned = true;
        return ok({ moved: 5 - prot, skippedProtected: prot });
      },
    });
    const { container } = mount();
    const sections = await waitFor(() => container.querySelector("[data-testid=assistant-sections]"));
    await waitFor(() => sections.querySelector(".sec-row[data-id=i1]"));
    if (openId === "p1") click(group("promotion").querySelector(".sec-group__toggle"));
    const row = await waitFor(() => sections.querySelector(`.sec-row[data-id=${openId}] .sec-row__open`));
    click(row);
    const subject = ENVELOPES[openId].subject;
    await waitFor(() => container.querySelector(".vyr-reader__subject")?.textContent === subject);
    click(buttonText("Clean up this group", group("promotion")));
    await waitFor(() => document.querySelector("[data-testid=cleanup-dialog] .sec-cleanup__list"));
    click(buttonText("Next"));
    click(buttonText("Clean up"));
    await waitFor(() => shell.named("ai_inbox_buckets").length >= 3 && rowsOf("important").length === (prot > 0 ? 2 : 1));
    await settle();
    expect(container.querySelector(".vyr-reader__subject")?.textContent ?? null).toBe(closes ? null : subject);
    if (closes) expect(container.querySelector(".reader-col")!.textContent).toContain("Select a message");
  });
});

describe("clean-up of a sender with mail in two groups", () => {
  // deals@shop.test has i2 among the important mail, p1 among the promotions and three more messages
  // in the folder that no group lists: the clean-up takes all five.
  it.each([
    [
      "en-US",
      ["Clean up this group", "Next", "Clean up"],
      "5 messages in this folder: 1 in “Promotions”, 4 elsewhere",
      "a chosen sender's messages in this folder move to Trash, not only those in “Promotions”",
      "All 5 messages from the chosen senders in this folder will move to Trash: 1 in “Promotions” and 4 elsewhere in the folder.",
      ["Messages move to Trash, on the server too, and can be restored from there.", ["this computer", "not touched"]],
      "5 messages cleaned up",
    ],
    [
      "zh-CN",
      ["清理此类", "下一步", "开始清理"],
      "本文件夹共 5 封：「推广」中 1 封，其他位置 4 封",
      "所选发件人在本文件夹中的邮件都会移到已删除，而不只是「推广」中的邮件",
      "所选发件人在本文件夹中的全部 5 封邮件都将移到已删除：「推广」中 1 封，文件夹其他位置 4 封。",
      ["邮件会移到已删除，服务器上也一样，可以从已删除中恢复。", ["本机", "不受影响"]],
      "已清理 5 封邮件",
    ],
  ] as const)("in %s the dialog counts the group's and the folder's mail and says the whole folder goes to Trash", async (locale, [open, next, run], split, scope, total, [trash, never], done) => {
    const shell = smartShell({
      ai_cleanup_candidates: () =>
        ok({ groups: [{ key: "deals@shop.test", kind: "fromAddr", count: 5, bytes: 900, oldest: "", unreadPercent: 0, protected: 0 }], summary: {} }),
      ai_cleanup_execute: () => ok({ moved: 5, skippedProtected: 0 }),
    });
    const { onFolderChanged } = showSmart(locale);
    await waitFor(() => rowsOf("important").length === 2);
    expect(rowsOf("important")).toContain("i2");
    click(buttonText(open, group("promotion")));
    const dialog = await waitFor(() => document.querySelector<HTMLElement>("[data-testid=cleanup-dialog]:has(.sec-cleanup__list)"));
    const rows = [...dialog.querySelectorAll("li")].map((li) => [li.querySelector(".sec-cleanup__who")!.textContent, li.querySelector("[data-testid=cleanup-split]")!.textContent]);
    expect(rows).toEqual([["deals@shop.test", split]]);
    expect(dialog.querySelector("[data-testid=cleanup-scope]")!.textContent).toContain(scope);
    click(buttonText(next));
    expect(dialog.querySelector("[data-testid=cleanup-total]")!.textContent).toBe(total);
    // The messages go to Trash, on the server as well: nothing may say the server keeps them.
    expect(dialog.querySelector("[data-testid=cleanup-trash-note]")!.textContent).toBe(trash);
    for (const word of never) expect(dialog.textContent).not.toContain(word);
    click(buttonText(run));
    await waitFor(() => dialog.querySelector("[role=status]"));
    expect(dialog.textContent).toContain(done);
    expect(shell.named("ai_cleanup_execute")).toEqual([{ folderId: "acc:INBOX", senders: ["deals@shop.test"] }]);
    // The sender's messages the groups list leave them at once.
    expect(onFolderChanged).toHaveBeenCalledWith({ senders: ["deals@shop.test"], partly: [] }, ["i2", "p1"]);
  });

  // Protection is decided per message: a sender's unprotected mail moves while its protected mail
  // stays, and the confirmation counts message by message. The promotions hold one message each of
  // deals@shop.test and orders@shop.test.
  const deals = (count: number, prot: number) => ({ key: "deals@shop.test", kind: "fromAddr", count, bytes: 9, oldest: "", unreadPercent: 0, protected: prot });
  const orders = (count: number, prot: number) => ({ ...deals(count, prot), key: "orders@shop.test", bytes: 8 });
  it.each([
    {
      name: "5 + 1 protected and 5 plain",
      groups: [deals(6, 1), orders(5, 0)],
      ticked: [true, true],
      tick: [] as number[],
      rows: {
        "en-US": ["6 messages in this folder: 1 in “Promotions”, 5 elsewhere · 5 move to Trash, 1 protected stays", "5 messages in this folder: 1 in “Promotions”, 4 elsewhere"],
        "zh-CN": ["本文件夹共 6 封：「推广」中 1 封，其他位置 5 封 · 5 封将移到已删除，1 封受保护，保留", "本文件夹共 5 封：「推广」中 1 封，其他位置 4 封"],
      },
      total: {
        "en-US": "The chosen senders have 11 messages in this folder: 2 in “Promotions” and 9 elsewhere in the folder. 10 of them will move to Trash; 1 protected message stays in place.",
        "zh-CN": "所选发件人在本文件夹中共 11 封邮件：「推广」中 2 封，文件夹其他位置 9 封。其中 10 封将移到已删除，1 封受保护，保留在原处。",
      },
      answer: { moved: 10, skippedProtected: 1 },
      cleaned: { senders: ["deals@shop.test", "orders@shop.test"], partly: ["deals@shop.test"] },
      // Which of deals' messages stayed only the store tells; all of orders' went.
      left: ["p2"],
    },
    {
      name: "4 protected + 1 alone",
      groups: [deals(5, 4)],
      ticked: [true],
      tick: [],
      rows: {
        "en-US": ["5 messages in this folder: 1 in “Promotions”, 4 elsewhere · 1 moves to Trash, 4 protected stay"],
        "zh-CN": ["本文件夹共 5 封：「推广」中 1 封，其他位置 4 封 · 1 封将移到已删除，4 封受保护，保留"],
      },
      total: {
        "en-US": "The chosen senders have 5 messages in this folder: 1 in “Promotions” and 4 elsewhere in the folder. 1 of them will move to Trash; 4 protected messages stay in place.",
        "zh-CN": "所选发件人在本文件夹中共 5 封邮件：「推广」中 1 封，文件夹其他位置 4 封。其中 1 封将移到已删除，4 封受保护，保留在原处。",
      },
      answer: { moved: 1, skippedProtected: 4 },
      cleaned: { senders: ["deals@shop.test"], partly: ["deals@shop.test"] },
      left: [],
    },
    {
      name: "plain senders",
      groups: [deals(12, 0), orders(7, 0)],
      ticked: [true, true],
      tick: [],
      rows: {
        "en-US": ["12 messages in this folder: 1 in “Promotions”, 11 elsewhere", "7 messages in this folder: 1 in “Promotions”, 6 elsewhere"],
        "zh-CN": ["本文件夹共 12 封：「推广」中 1 封，其他位置 11 封", "本文件夹共 7 封：「推广」中 1 封，其他位置 6 封"],
      },
      total: {
        "en-US": "All 19 messages from the chosen senders in this folder will move to Trash: 2 in “Promotions” and 17 elsewhere in the folder.",
        "zh-CN": "所选发件人在本文件夹中的全部 19 封邮件都将移到已删除：「推广」中 2 封，文件夹其他位置 17 封。",
      },
      answer: { moved: 19, skippedProtected: 0 },
      cleaned: { senders: ["deals@shop.test", "orders@shop.test"], partly: [] },
      left: ["i2", "p1", "p2"],
    },
  ].flatMap((c) => (["en-US", "zh-CN"] as const).map((locale) => ({ ...c, locale }))))(
    "counts per message, $locale: $name",
    async ({ locale, groups, ticked, tick, rows, total, answer, cleaned, left }) => {
      const words = locale === "en-US" ? ["Clean up this group", "Next", "Clean up"] : ["清理此类", "下一步", "开始清理"];
      const shell = smartShell({ ai_cleanup_candidates: () => ok({ groups, summary: {} }), ai_cleanup_execute: () => ok(answer) });
      const { onFolderChanged } = showSmart(locale);
      await waitFor(() => rowsOf("important").length === 2);
      click(buttonText(words[0], group("promotion")));
      const list = await waitFor(() => document.querySelector("[data-testid=cleanup-dialog] .sec-cleanup__list"));
      expect([...list.querySelectorAll("input")].map((i) => (i as HTMLInputElement).checked)).toEqual(ticked);
      for (const i of tick) act(() => (list.querySelectorAll("input")[i] as HTMLInputElement).click());
      click(buttonText(words[1]));
      const dialog = document.querySelector("[data-testid=cleanup-dialog]")!;
      expect([...dialog.querySelectorAll("[data-testid=cleanup-row]")].map((r) => r.textContent)).toEqual(rows[locale]);
      expect(dialog.querySelector("[data-testid=cleanup-total]")?.textContent ?? null).toBe(total[locale]);
      click(buttonText(words[2]));
      await waitFor(() => dialog.querySelector("[role=status]"));
      expect(shell.named("ai_cleanup_execute")).toEqual([{ folderId: "acc:INBOX", senders: groups.map((g) => g.key) }]);
      expect(onFolderChanged).toHaveBeenCalledWith(cleaned, left);
    },
  );

  // Nothing of a sender whose mail is all protected can go: it is not ticked at first, and ticked by
  // hand alone it offers no clean-up, saying why; with a sender that has mail to move, it goes on.
  it.each([
    ["en-US", ["Clean up this group", "Next"], "All mail of the chosen senders is protected (codes, travel, bills): nothing would move to Trash."],
    ["zh-CN", ["清理此类", "下一步"], "所选发件人的邮件都受保护（验证码、行程、账单等），没有可移到已删除的邮件。"],
  ] as const)("in %s only all-protected senders ticked: no clean-up, and the dialog says why", async (locale, [open, next], why) => {
    const shell = smartShell({
      ai_cleanup_candidates: () => ok({ groups: [deals(5, 5), orders(6, 0)], summary: {} }),
      ai_cleanup_execute: () => ok({ moved: 0, skippedProtected: 5 }),
    });
    showSmart(locale);
    await waitFor(() => rowsOf("important").length === 2);
    click(buttonText(open, group("promotion")));
    const list = await waitFor(() => document.querySelector("[data-testid=cleanup-dialog] .sec-cleanup__list"));
    const boxes = () => [...list.querySelectorAll<HTMLInputElement>("input")];
    expect(boxes().map((i) => i.checked)).toEqual([false, true]);
    // Only the protected sender: nothing to move.
    act(() => boxes()[1].click());
    act(() => boxes()[0].click());
    expect(buttonText(next)!.disabled).toBe(true);
    expect(document.querySelector("[data-testid=cleanup-nothing]")!.textContent).toBe(why);
    click(buttonText(next));
    expect(document.querySelector("[data-testid=cleanup-total]")).toBeNull();
    expect(shell.named("ai_cleanup_execute")).toHaveLength(0);
    // Nothing ticked says nothing; a sender with mail to move lets the clean-up go on.
    act(() => boxes()[0].click());
    expect(document.querySelector("[data-testid=cleanup-nothing]")).toBeNull();
    act(() => boxes()[1].click());
    expect(buttonText(next)!.disabled).toBe(false);
    expect(document.querySelector("[data-testid=cleanup-nothing]")).toBeNull();
  });

  it("a protected sender ticked too is left out of the senders whose mail leaves the folder", async () => {
    smartShell({
      ai_cleanup_candidates: () =>
        ok({
          groups: [
            { key: "deals@shop.test", count: 5, bytes: 9, unreadPercent: 0, protected: 0 },
            { key: "orders@shop.test", count: 6, bytes: 9, unreadPercent: 0, protected: 6 },
          ],
          summary: {},
        }),
      ai_cleanup_execute: () => ok({ moved: 5, skippedProtected: 6 }),
    });
    const { onFolderChanged } = showSmart();
    await waitFor(() => rowsOf("important").length === 2);
    click(buttonText("Clean up this group", group("promotion")));
    const list = await waitFor(() => document.querySelector("[data-testid=cleanup-dialog] .sec-cleanup__list"));
    act(() => (list.querySelectorAll("input")[1] as HTMLInputElement).click());
    click(buttonText("Next"));
    // Only the unprotected sender's mail is counted as going; the protected sender's stays.
    expect(document.querySelector("[data-testid=cleanup-total]")!.textContent).toMatch(/ 5 of them will move to Trash; 6 protected messages stay in place\.$/);
    click(buttonText("Clean up"));
    await waitFor(() => document.querySelector("[data-testid=cleanup-protected]"));
    expect(onFolderChanged).toHaveBeenCalledWith({ senders: ["deals@shop.test"], partly: [] }, ["i2", "p1"]);
  });
});

describe("failed reads", () => {
  const alertIn = (testId: string) => document.querySelector<HTMLElement>(`[data-testid=${testId}] [role=alert]`);

  it("a failed read of the groups' messages lists no blank rows, says so, and reads them on retry", async () => {
    let broken = true;
    smartShell({
      ai_search_envelopes: (a) => (broken ? fail("STORAGE", "database is locked") : ok((a.ids as string[]).map((id) => ENVELOPES[id]).filter(Boolean))),
    });
    showSmart();
    const alert = await waitFor(() => alertIn("smart-inbox"));
    await waitFor(() => countOf("important") === "2");
    expect(alert.textContent).toContain("The messages of the groups could not be read: Local data storage failed: retry later; if it keeps happening, check free disk space.");
    expect(group("important").querySelectorAll(".sec-row")).toHaveLength(0);
    expect(group("important").textContent).not.toContain("No important mail");
    broken = false;
    click(buttonText("Retry", alert));
    await waitFor(() => rowsOf("important").length === 2);
    expect(alertIn("smart-inbox")).toBeNull();
  });

  it("a failed first read offers the whole round again", async () => {
    let reads = 0;
    const shell = smartShell({ ai_inbox_buckets: () => (++reads === 1 ? fail("STORAGE", "database is locked") : ok(buckets(["i1"], []))) });
    showSmart();
    const alert = await waitFor(() => alertIn("smart-inbox"));
    expect(document.querySelector(".sec-group")).toBeNull();
    click(buttonText("Retry", alert));
    await waitFor(() => rowsOf("important").length === 1);
    expect(shell.named("ai_classify_now")).toHaveLength(1);
    expect(alertIn("smart-inbox")).toBeNull();
  });

  it("a failed read after the classification round says so; the first read's groups stay until a retry reads them", async () => {
    let reads = 0;
    smartShell({
      ai_inbox_buckets: () => {
        reads++;
        return reads === 1 ? ok(buckets(["i1"], ["p1", "p2"], true)) : reads === 2 ? fail("STORAGE", "磁盘已满") : ok(buckets(["i1", "i2"], ["p1", "p2"]));
      },
    });
    showSmart("zh-CN");
    const alert = await waitFor(() => alertIn("smart-inbox"));
    expect(alert.textContent).toContain("智能分组未能重新读取：本机数据存储出错：请稍后重试；若反复出现，请检查磁盘空间。");
    expect(rowsOf("important")).toEqual(["i1"]);
    click(buttonText("重试", alert));
    await waitFor(() => rowsOf("important").length === 2);
    expect(alertIn("smart-inbox")).toBeNull();
  });

  it("a failed read after a clean-up takes away the groups that still list removed mail, and a retry brings them back", async () => {
    let reads = 0;
    smartShell({
      ai_inbox_buckets: () => {
        reads++;
        if (reads === 3) return fail("STORAGE", "database is locked");
        return ok(reads === 1 ? buckets(["i1"], ["p1", "p2"]) : reads === 2 ? buckets(["i1", "i2"], ["p1", "p2"]) : buckets(["i1"], ["p2"]));
      },
      ai_cleanup_candidates: () => ok({ groups: [{ key: "deals@shop.test", count: 5, bytes: 9, unreadPercent: 0, protected: 0 }], summary: {} }),
      ai_cleanup_execute: () => ok({ moved: 5, skippedProtected: 0 }),
    });
    showSmart();
    await waitFor(() => rowsOf("important").length === 2);
    click(buttonText("Clean up this group", group("promotion")));
    await waitFor(() => buttonText("Next"));
    click(buttonText("Next"));
    click(buttonText("Clean up"));
    const alert = await waitFor(() => alertIn("smart-inbox"));
    expect(alert.textContent).toContain("The groups could not be read again: Local data storage failed: retry later; if it keeps happening, check free disk space.");
    expect(document.querySelector(".sec-group")).toBeNull();
    // The dialog still says what the clean-up did.
    expect(document.querySelector("[data-testid=cleanup-dialog] [role=status]")!.textContent).toContain("5 messages cleaned up");
    click(buttonText("Close", document.querySelector("[data-testid=cleanup-dialog]")!));
    click(buttonText("Retry", alert));
    await waitFor(() => rowsOf("important").length === 1);
    expect(countOf("promotion")).toBe("1");
    expect(alertIn("smart-inbox")).toBeNull();
  });

  it.each([
    ["the group's messages", "ai_search_envelopes"],
    ["the folder's senders", "ai_cleanup_candidates"],
  ])("a clean-up whose %s cannot be read lists nobody, never says no sender has enough mail, and reads again on retry", async (_, failing) => {
    let broken = true;
    const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
      ai_search_envelopes: (a) => ok((a.ids as string[]).map((id) => ENVELOPES[id]).filter(Boolean)),
      ai_cleanup_candidates: () => ok({ groups: [{ key: "deals@shop.test", count: 12, bytes: 9, unreadPercent: 0, protected: 0 }], summary: {} }),
    };
    smartShell({
      ...handlers,
      // The important group's messages read fine; the promotions' (or the statistics) fail.
      [failing]: (a) => (broken && (failing !== "ai_search_envelopes" || (a.ids as string[]).some((id) => id.startsWith("p"))) ? fail("STORAGE", "disk I/O error") : handlers[failing](a)),
    });
    showSmart();
    await waitFor(() => rowsOf("important").length === 2);
    click(buttonText("Clean up this group", group("promotion")));
    const alert = await waitFor(() => alertIn("cleanup-dialog"));
    const dialog = document.querySelector("[data-testid=cleanup-dialog]")!;
    expect(alert.textContent).toContain("The senders of this group could not be read: Local data storage failed: retry later; if it keeps happening, check free disk space.");
    expect(dialog.textContent).not.toContain("No sender in this group");
    expect(dialog.querySelector(".sec-cleanup__list")).toBeNull();
    broken = false;
    click(buttonText("Retry", alert));
    await waitFor(() => dialog.querySelector(".sec-cleanup__list li"));
    expect(alertIn("cleanup-dialog")).toBeNull();
  });

  const folder: FolderRecord = { id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 0, totalCount: 0 };
  const sentFolder: FolderRecord = { id: "acc:Sent", accountId: "acc", name: "Sent", specialUse: "sent", unreadCount: 0, totalCount: 1 };
  const news = ["n1", "n2", "n3"].map((id) => env(id, { fromAddr: "news@list.test" }));

  it.each([
    ["the sent mail", "mail_list", "suggest-follow", "The conversations waiting for an answer could not be read: Local data storage failed: retry later; if it keeps happening, check free disk space.", "Nothing to follow up", "follow"],
    ["an unsubscribe header", "ai_unsubscribe_info", "suggest-unsub", "The subscriptions could not be read: Local data storage failed: retry later; if it keeps happening, check free disk space.", "No subscriptions to cancel", "unsubscribe"],
    ["the groups' messages", "ai_search_envelopes", "suggest-unsub", "The subscriptions could not be read: Local data storage failed: retry later; if it keeps happening, check free disk space.", "No subscriptions to cancel", "unsubscribe"],
  ])("suggestions: a failed read of %s shows the part's failure with a retry, never its empty text or its rows", async (_, failing, part, failure, emptyText, sentEmpty) => {
    let broken = true;
    const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
      mail_list: (a) => ok(a.folderId === "acc:Sent" ? [env("s1", { subject: "Plan", to: "carol@corp.test", date: "2026-03-01T10:00:00Z" })] : []),
      ai_search_envelopes: (a) => ok((a.ids as string[]).map((id) => news.find((n) => n.id === id)).filter(Boolean)),
      ai_unsubscribe_info: () => ok({ mailto: null, http: "https://list.test/unsub?u=1", oneClick: true }),
    };
    const shell = installShell({
      ...handlers,
      [failing]: (a) => (broken ? fail("STORAGE", "disk I/O error") : handlers[failing](a)),
      ai_suggestions: (a) =>
        ok({
          digest: { text: "Digest.", unread: 0, egressChars: 1 },
          followUp: { items: (a.follow as unknown[]).length ? [{ threadKey: "plan", withAddr: "carol@corp.test", subject: "Plan", waitingDays: 4, pendingCommitments: 0 }] : [], partial: false },
          unsubscribe: { items: (a.unsubscribe as unknown[]).length ? [{ fromAddr: "news@list.test", unread: 3, class: "newsletter", hasUnsubscribe: true }] : [] },
        }),
    });
    render(
      <LocaleProvider initial="en-US">
        <SuggestionCentre
          folder={folder}
          accountFolders={[folder, sentFolder]}
          messages={[]}
          buckets={[
            { cls: "important", ids: [], hasUnclassified: false },
            { cls: "notification", ids: [], hasUnclassified: false },
            { cls: "newsletter", ids: ["n1", "n2", "n3"], hasUnclassified: false },
            { cls: "promotion", ids: [], hasUnclassified: false },
          ]}
          cache={createEnvelopeCache()}
          onOpenProfile={vi.fn()}
          onCompose={vi.fn()}
        />
      </LocaleProvider>,
    );
    click(buttonText("Get suggestions"));
    const alert = await waitFor(() => alertIn(part));
    const section = document.querySelector(`[data-testid=${part}]`)!;
    expect(alert.textContent).toContain(failure);
    expect(section.textContent).not.toContain(emptyText);
    expect(section.querySelector(".sec-count")).toBeNull();
    expect(section.querySelectorAll("li")).toHaveLength(0);
    // The part whose read failed was sent empty, not in part; the digest still shows.
    expect((shell.named("ai_suggestions")[0][sentEmpty] as unknown[]).length).toBe(0);
    expect(document.querySelector("[data-testid=suggest-digest]")!.textContent).toContain("Digest.");
    broken = false;
    click(buttonText("Retry", alert));
    await waitFor(() => section.querySelectorAll("li").length === 1);
    expect(alertIn(part)).toBeNull();
  });

  describe("schedule", () => {
    const renderSchedule = (locale: "zh-CN" | "en-US" = "en-US", onOpenSource = vi.fn(async (): Promise<CommandError | undefined> => undefined)) =>
      render(
        <LocaleProvider initial={locale}>
          <ScheduleView messages={[env("m1")]} onOpenSource={onOpenSource} now={() => new Date(2026, 5, 10, 12, 0)} />
        </LocaleProvider>,
      );

    it.each([
      ["a failed read says so and reads again on retry, and so does the manual one", "STORAGE", true],
      ["a message without a downloaded body holds nothing to read and is no failure", "NOT_FOUND", false],
    ])("reading the folder's mail for events: %s", async (_, code, alerts) => {
      let broken = true;
      const shell = installShell({
        ai_events_list: () => ok([]),
        ai_schedule_scan_message: () => (broken ? fail(code, code === "NOT_FOUND" ? "邮件原文未下载" : "disk I/O error") : ok(1)),
      });
      renderSchedule();
      await waitFor(() => shell.named("ai_schedule_scan_message").length === 1);
      await settle();
      if (!alerts) {
        expect(alertIn("schedule-view")).toBeNull();
        return;
      }
      const alert = await waitFor(() => alertIn("schedule-view"));
      expect(alert.textContent).toContain("Events could not be read from 1 message: Local data storage failed: retry later; if it keeps happening, check free disk space.");
      broken = false;
      click(buttonText("Retry", alert));
      await waitFor(() => shell.named("ai_events_list").length === 2 && !alertIn("schedule-view"));
      expect(shell.named("ai_schedule_scan_message")).toEqual([{ messageId: "m1" }, { messageId: "m1" }]);
      // The manual read fails the same way and says so.
      broken = true;
      click(document.querySelector("[aria-label='Read events from mail']"));
      const again = await waitFor(() => alertIn("schedule-view"));
      expect(again.textContent).toContain("Events could not be read from 1 message");
    });

    it("a failed read of the events offers to read them again", async () => {
      let broken = true;
      installShell({ ai_events_list: () => (broken ? fail("STORAGE", "disk I/O error") : ok([])), ai_schedule_scan_message: () => ok(0) });
      renderSchedule();
      const alert = await waitFor(() => alertIn("schedule-view"));
      expect(alert.textContent).toContain("The schedule could not be loaded: Local data storage failed: retry later; if it keeps happening, check free disk space.");
      expect(document.querySelector("[data-testid=schedule-view] .sec-empty")).toBeNull();
      broken = false;
      click(buttonText("Retry", alert));
      await waitFor(() => document.querySelector("[data-testid=schedule-view] .sec-empty"));
      expect(alertIn("schedule-view")).toBeNull();
    });

    it.each([
      ["en-US", { code: "NOT_FOUND", message: "" }, "The source message was not found; it may have been deleted or moved.", "Source message"],
      ["zh-CN", { code: "NOT_FOUND", message: "" }, "未找到原邮件，它可能已被删除或移走。", "原邮件"],
      ["en-US", { code: "STORAGE", message: "disk I/O error" }, "The source message could not be opened: Local data storage failed: retry later; if it keeps happening, check free disk space.", "Source message"],
    ] as const)("in %s a source message that cannot be opened (%j) is named as such, not as a failed change", async (locale, error, text, label) => {
      installShell({
        ai_events_list: () => ok([{ id: "e1", title: "Dinner", startAt: Math.floor(new Date(2026, 5, 10, 19).getTime() / 1000), confirmed: true, sourceMessage: "m1" }]),
        ai_schedule_scan_message: () => ok(0),
      });
      const onOpenSource = vi.fn(async (): Promise<CommandError | undefined> => ({ ...error }));
      renderSchedule(locale, onOpenSource);
      const card = await waitFor(() => document.querySelector<HTMLElement>(".sec-card[data-id=e1]"));
      click(card.querySelector(".sec-card__main"));
      click(document.querySelector(`.sec-card[data-id=e1] [aria-label='${label}']`));
      const alert = await waitFor(() => alertIn("schedule-view"));
      expect(onOpenSource).toHaveBeenCalledWith("m1");
      expect(alert.querySelector("span")!.textContent).toBe(text);
    });
  });
});

describe("an event's source message in the sections", () => {
  // m1 is listed in the important group first, so the sections hold a copy of it from before it was
  // deleted; the source link must go by the store as it is now.
  it.each([
    ["marked deleted in the store counts as gone", true],
    ["still in the store opens in the reader", false],
  ])("a source message %s", async (_, deletedLater) => {
    let deleted = false;
    const m1 = () => env("m1", { subject: "Dinner invitation", flags: { seen: true, flagged: false, deleted, draft: false } });
    installShell({
      ai_inbox_buckets: () => ok(buckets(["m1"], [])),
      ai_classify_now: () => ok(0),
      ai_search_envelopes: (a) => ok((a.ids as string[]).filter((id) => id === "m1").map(() => m1())),
      ai_events_list: () => ok([{ id: "e1", title: "Dinner", startAt: Math.floor(Date.now() / 1000) + 3600, confirmed: true, sourceMessage: "m1" }]),
      ai_schedule_scan_message: () => ok(0),
    });
    const onOpenMessage = vi.fn();
    const folder: FolderRecord = { id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 0, totalCount: 1 };
    render(
      <LocaleProvider initial="en-US">
        <AssistantSections
          folder={folder}
          accountFolders={[folder]}
          messages={[]}
          selectedId={null}
          onOpenMessage={onOpenMessage}
          onOpenProfile={() => {}}
          onCompose={() => {}}
          onFolderChanged={() => {}}
        />
      </LocaleProvider>,
    );
    await waitFor(() => document.querySelector(".sec-row[data-id=m1]"));
    deleted = deletedLater;
    const card = await waitFor(() => document.querySelector<HTMLElement>(".sec-card[data-id=e1]"));
    click(card.querySelector(".sec-card__main"));
    click(document.querySelector(".sec-card[data-id=e1] [aria-label='Source message']"));
    const alertOf = () => document.querySelector("[data-testid=schedule-view] [role=alert]");
    await waitFor(() => onOpenMessage.mock.calls.length > 0 || alertOf());
    await settle();
    const alert = alertOf();
    if (deletedLater) {
      expect(alert?.querySelector("span")?.textContent).toBe("The source message was not found; it may have been deleted or moved.");
      expect(onOpenMessage).not.toHaveBeenCalled();
    } else {
      expect(alert).toBeNull();
      expect(onOpenMessage).toHaveBeenCalledWith(expect.objectContaining({ id: "m1", subject: "Dinner invitation" }));
    }
  });
});

describe("native refusals and notices in the page's language", () => {
  it("a rule refused for too few corrections reads on the English page as invalid input, with the native words beneath", async () => {
    const suggestion = { kind: "fromAddr", value: "deals@shop.test", class: "promotion", count: 2, sampleMessageIds: ["i2", "p1"] };
    smartShell({
      ai_classify_correct: () => ok({ outcome: {}, suggestion }),
      ai_apply_rule_suggestion: () => fail("INVALID_ARGUMENT", "纠正次数不足，无法生成规则（这是人确认动作的入口）"),
    });
    showSmart();
    await waitFor(() => rowsOf("important").length === 2);
    drag("i2", "promotion");
    const offer = await waitFor(() => document.querySelector("[data-testid=rule-suggestion]"));
    click(buttonText("Always", offer));
    const alert = await waitFor(() => document.querySelector<HTMLElement>("[data-testid=smart-inbox] [role=alert]"));
    expect(alert.querySelector("span")!.textContent).toBe("The rule could not be saved: Invalid input");
    expect(alert.querySelector("[data-testid=notice-detail]")!.textContent).toBe("纠正次数不足，无法生成规则（这是人确认动作的入口）");
    expect(alert.textContent).not.toContain("Operation failed");
  });

  it("a notice on screen follows a language switch, its action included", async () => {
    smartShell({ ai_inbox_buckets: () => fail("STORAGE", "操作失败：请稍后重试。") });
    function Switch() {
      const { setLocale } = useLocale();
      return <button type="button" data-testid="to-zh" onClick={() => setLocale("zh-CN")} />;
    }
    render(
      <LocaleProvider initial="en-US">
        <Switch />
        <SmartInbox folderId="acc:INBOX" cache={createEnvelopeCache()} selectedId={null} onOpen={vi.fn()} onFolderChanged={vi.fn()} />
      </LocaleProvider>,
    );
    const alert = await waitFor(() => document.querySelector<HTMLElement>("[data-testid=smart-inbox] [role=alert]"));
    expect(alert.querySelector("span")!.textContent).toBe("Smart groups could not be loaded: Local data storage failed: retry later; if it keeps happening, check free disk space.");
    expect(buttonText("Retry", alert)).not.toBeNull();
    click(document.querySelector("[data-testid=to-zh]"));
    expect(alert.querySelector("span")!.textContent).toBe("智能分组加载失败：本机数据存储出错：请稍后重试；若反复出现，请检查磁盘空间。");
    expect(buttonText("重试", alert)).not.toBeNull();
  });

  it.each([
    ["sections.cleanup.moved", { n: 1 }, "1 message cleaned up"],
    ["sections.cleanup.moved", { n: 40 }, "40 messages cleaned up"],
    ["sections.cleanup.protectedKept", { n: 1 }, "1 protected message (codes, travel, bills) was left in place"],
    ["sections.cleanup.protectedKept", { n: 7 }, "7 protected messages (codes, travel, bills) were left in place"],
    ["sections.suggest.unsubConfirm", { n: 1, hosts: "a.test" }, "Opens 1 unsubscribe page in your browser: a.test"],
    ["sections.suggest.unsubConfirm", { n: 2, hosts: "a.test, b.test" }, "Opens 2 unsubscribe pages in your browser: a.test, b.test"],
    ["sections.suggest.unsubOpened", { n: 1 }, "Opened 1 unsubscribe page"],
    ["sections.suggest.unsubOpened", { n: 3 }, "Opened 3 unsubscribe pages"],
    ["sections.suggest.egressCount", { chars: 1 }, "1 character sent to the model service"],
    ["sections.cleanup.split", { count: 1, inGroup: 1, rest: 0, group: "Promotions" }, "1 message in this folder: 1 in “Promotions”, 0 elsewhere"],
  ])("English counts: %s with %j reads %s", (key, values, text) => {
    expect(translate("en-US", key, values)).toBe(text);
  });
});

describe("messages that leave the folder", { timeout: 30_000 }, () => {
  /** The workspace's news of the store's messages, as the window hands it to the sections. */
  function mailNews() {
    const listeners = new Set<MailChangeListener>();
    return {
      onMailChange: (l: MailChangeListener) => {
        listeners.add(l);
        return () => void listeners.delete(l);
      },
      announce: (left: string[]) => act(() => listeners.forEach((l) => l({ left }))),
      get listening() {
        return listeners.size;
      },
    };
  }

  it("a message that left leaves its group and count at once; a read started before never brings it back; a later read is the store's word", async () => {
    // The store's groups, changed by the test; each read after the round waits for the test's word.
    let store = buckets(["i1", "i2"], ["p1", "p2"]);
    const held: Array<{ resolve: (v: unknown) => void; answer: unknown }> = [];
    let reads = 0;
    const shell = smartShell({
      ai_inbox_buckets: () => {
        if (++reads <= 2) return ok(store);
        const d = later<unknown>();
        held.push({ resolve: d.resolve, answer: ok(store) });
        return d.promise;
      },
    });
    const news = mailNews();
    render(
      <LocaleProvider initial="en-US">
        <SmartInbox folderId="acc:INBOX" cache={createEnvelopeCache()} selectedId={null} onOpen={vi.fn(async () => undefined)} onFolderChanged={vi.fn()} onMailChange={news.onMailChange} />
      </LocaleProvider>,
    );
    await waitFor(() => shell.named("ai_inbox_buckets").length === 2 && rowsOf("important").length === 2);
    // A sync settles: the groups are read again (this read answers the store before the delete).
    news.announce([]);
    await waitFor(() => held.length === 1);
    // The reader deletes i2: its row and count go before any read answers.
    store = buckets(["i1"], ["p1", "p2"]);
    news.announce(["i2"]);
    expect(rowsOf("important")).toEqual(["i1"]);
    expect(countOf("important")).toBe("1");
    await waitFor(() => held.length === 2);
    // The read that started before the delete answers with i2: it stays gone.
    held[0].resolve(held[0].answer);
    await settle();
    expect(rowsOf("important")).toEqual(["i1"]);
    held[1].resolve(held[1].answer);
    await settle();
    expect(countOf("important")).toBe("1");
    // A message restored into the folder comes back with the next read.
    store = buckets(["i1", "i2"], ["p1", "p2"]);
    news.announce([]);
    await waitFor(() => held.length === 3);
    held[2].resolve(held[2].answer);
    await waitFor(() => rowsOf("important").length === 2);
    // News the groups already had (their own clean-up, announced again by the window) is not read twice.
    news.announce(["p1"]);
    news.announce(["p1"]);
    await settle();
    expect(held).toHaveLength(4);
    expect(countOf("promotion")).toBe("1");
    cleanup();
    expect(news.listening).toBe(0);
  });

  it("the suggestion centre's rows follow their mail: a conversation whose sent message left goes, a sender's unread count is what the groups still hold", async () => {
    const folder: FolderRecord = { id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 1, totalCount: 2 };
    const sent: FolderRecord = { id: "acc:Sent", accountId: "acc", name: "Sent", specialUse: "sent", unreadCount: 0, totalCount: 2 };
    const news = ["n1", "n2", "n3", "n4"].map((id) => env(id, { fromAddr: "news@list.test" }));
    installShell({
      mail_list: (a) =>
        ok(a.folderId === "acc:Sent" ? [env("s1", { subject: "Plan", to: "carol@corp.test" }), env("s2", { subject: "Budget", to: "dave@corp.test" })] : []),
      ai_search_envelopes: (a) => ok((a.ids as string[]).map((id) => news.find((n) => n.id === id)).filter(Boolean)),
      ai_unsubscribe_info: () => ok({ mailto: null, http: "https://list.test/unsub", oneClick: false }),
      ai_suggestions: () =>
        ok({
          digest: { text: "", unread: 0, egressChars: 0 },
          followUp: {
            items: [
              { threadKey: "plan", withAddr: "carol@corp.test", subject: "Plan", waitingDays: 4, pendingCommitments: 0 },
              { threadKey: "budget", withAddr: "dave@corp.test", subject: "Budget", waitingDays: 5, pendingCommitments: 0 },
            ],
            commitments: [],
            partial: false,
          },
          unsubscribe: { items: [{ fromAddr: "news@list.test", unread: 4, class: "newsletter", hasUnsubscribe: true }] },
          generatedAt: 1,
        }),
    });
    const news4 = { cls: "newsletter" as const, ids: ["n1", "n2", "n3", "n4"], hasUnclassified: false };
    const groups = (newsletter: typeof news4) => [
      { cls: "important" as const, ids: [], hasUnclassified: false },
      { cls: "notification" as const, ids: [], hasUnclassified: false },
      newsletter,
      { cls: "promotion" as const, ids: [], hasUnclassified: false },
    ];
    const mail = mailNews();
    const cache = createEnvelopeCache();
    const view = (b: Bucket[]) => (
      <LocaleProvider initial="en-US">
        <SuggestionCentre folder={folder} accountFolders={[folder, sent]} messages={[]} buckets={b} cache={cache} onOpenProfile={vi.fn()} onCompose={vi.fn()} onMailChange={mail.onMailChange} />
      </LocaleProvider>
    );
    const r = render(view(groups(news4)));
    click(buttonText("Get suggestions"));
    await waitFor(() => document.querySelector("[data-testid=suggest-unsub] li"));
    const titles = () => [...document.querySelectorAll("[data-testid=suggest-follow] .sec-card__title")].map((t) => t.textContent);
    const unsub = () => [...document.querySelectorAll("[data-testid=suggest-unsub] li")].map((li) => li.textContent);
    expect(titles()).toEqual(["Plan", "Budget"]);
    expect(unsub()).toEqual([expect.stringContaining("4 unread")]);
    // The sent "Budget" is deleted: its conversation is no longer offered.
    mail.announce(["s2"]);
    expect(titles()).toEqual(["Plan"]);
    // One newsletter deleted: three unread remain; another gone: too few to offer the sender.
    r.rerender(view(groups({ ...news4, ids: ["n2", "n3", "n4"] })));
    expect(unsub()).toEqual([expect.stringContaining("3 unread")]);
    r.rerender(view(groups({ ...news4, ids: ["n3", "n4"] })));
    expect(unsub()).toEqual([]);
    expect(document.querySelector("[data-testid=suggest-unsub]")!.textContent).toContain(translate("en-US", "ai.suggest.noUnsub"));
    expect(buttonText("Unsubscribe in bulk")).toBeNull();
  });

  const mailbox = (locale: "en-US" | "zh-CN") => {
    const state = { deleted: new Set<string>(), holdReads: false, held: [] as Array<() => void> };
    const groups = () => buckets(["i1", "i2"].filter((id) => !state.deleted.has(id)), []);
    const shell = installShell({
      account_list: () => ok([{ id: "acc", email: "me@example.com", displayName: "Me" }]),
      folder_list: () => ok([{ id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 0, totalCount: 2 }]),
      mail_list: () => ok([]),
      sent_archive_status: () => ok({ pending: 0, uncertain: 0 }),
      gmail_ai_consent_status: () => ok({ accounts: [] }),
      ai_semantic_status: () => ok({ state: "off" }),
      ai_available: () => ok(true),
      ai_classify_now: () => ok(0),
      ai_events_list: () => ok([]),
      ai_inbox_buckets: () => {
        const answer = ok(groups());
        if (!state.holdReads) return answer;
        return new Promise((r) => state.held.push(() => r(answer)));
      },
      ai_search_envelopes: (a: Record<string, unknown>) =>
        ok((a.ids as string[]).map((id) => ENVELOPES[id] && { ...ENVELOPES[id], flags: { ...ENVELOPES[id].flags, deleted: state.deleted.has(id) } }).filter(Boolean)),
      mail_get_body: () => ok({ text: "hello", html: null, truncated: false, attachments: [], remoteImagesBlocked: false }),
      mail_mark: () => ok(1),
      ai_phish_score: () => ok(null),
      mail_move: (a: Record<string, unknown>) => {
        (a.messageIds as string[]).forEach((id) => state.deleted.add(id));
        return ok(1);
      },
      sync_account: () => ok({ messages: 0 }),
    });
    const view = render(
      <LocaleProvider initial={locale}>
        <ToastProvider>
          <App />
        </ToastProvider>
      </LocaleProvider>,
    );
    return { state, shell, container: view.container };
  };

  it.each([
    ["en-US", "Delete", "Moved to Trash", "Sync now"],
    ["zh-CN", "删除", "已移到已删除", "立即同步"],
  ] as const)("%s: a message deleted from the reader leaves its group and count at once, and stays gone after the next sync", async (locale, del, moved, syncNow) => {
    const { state, shell, container } = mailbox(locale);
    const sections = await waitFor(() => container.querySelector("[data-testid=assistant-sections]"));
    await waitFor(() => sections.querySelector(".sec-row[data-id=i1]") && shell.named("ai_inbox_buckets").length === 2);
    click(sections.querySelector(".sec-row[data-id=i1] .sec-row__open"));
    await waitFor(() => container.querySelector(".vyr-reader__subject")?.textContent === "Contract");
    // The groups' next read is held: what changes at once is the page's own doing.
    state.holdReads = true;
    click(buttonText(del, container.querySelector(".reader-col")!));
    await waitFor(() => document.body.textContent!.includes(moved));
    expect(shell.named("mail_move")).toEqual([{ messageIds: ["i1"], destination: "trash" }]);
    expect(rowsOf("important")).toEqual(["i2"]);
    expect(countOf("important")).toBe("1");
    state.holdReads = false;
    state.held.forEach((go) => go());
    const before = shell.named("ai_inbox_buckets").length;
    click(buttonText(syncNow));
    await waitFor(() => shell.named("sync_account").length === 1 && shell.named("ai_inbox_buckets").length > before);
    await settle();
    expect(rowsOf("important")).toEqual(["i2"]);
    expect(countOf("important")).toBe("1");
  });

  it.each([
    ["en-US", "This message is no longer in this folder; it may have been deleted or moved.", "Select a message"],
    ["zh-CN", "这封邮件已不在此文件夹中，可能已被删除或移走。", "选择一封邮件"],
  ] as const)("%s: a row whose message the store no longer lists opens nothing, says so and leaves its group", async (locale, gone, prompt) => {
    const { state, shell, container } = mailbox(locale);
    const sections = await waitFor(() => container.querySelector("[data-testid=assistant-sections]"));
    await waitFor(() => sections.querySelector(".sec-row[data-id=i1]"));
    // Deleted behind the page's back (by another window of the store, say).
    state.deleted.add("i1");
    click(sections.querySelector(".sec-row[data-id=i1] .sec-row__open"));
    const notice = await waitFor(() => sections.querySelector("[data-testid=smart-inbox] [data-testid=section-notice]"));
    expect(notice.textContent).toContain(gone);
    expect(rowsOf("important")).toEqual(["i2"]);
    expect(shell.named("mail_get_body")).toHaveLength(0);
    expect(container.querySelector(".vyr-reader__subject")).toBeNull();
    expect(container.querySelector(".reader-col")!.textContent).toContain(prompt);
  });
});
