import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, render } from "../test/render";
import { settle } from "../test/fakeShell";
import { LocaleProvider } from "../i18n";
import { AssistantPanel, BLOCK, CHAT_EVENT, panelMailbox, type AssistantPanelProps } from "./AssistantPanel";
import { fail, installProvider, later, ok, removeProvider, type Handler, type Reply } from "./testProvider";

afterEach(() => {
  cleanup();
  removeProvider();
  vi.useRealTimers();
});

const mailboxes = [
  { id: "acc1", email: "me@example.com" },
  { id: "acc2", email: "work@example.com" },
];

function provider(over: Record<string, Handler | Reply> = {}) {
  return installProvider({
    ai_pending_drafts: ok([]),
    ai_autonomy_get: ok({ level: "confirmSend", whitelist: [] }),
    ai_execution_facts: ok([]),
    ai_execution_cancel: ok(true),
    ...over,
  });
}

async function show(props: Partial<AssistantPanelProps> = {}, locale: "zh-CN" | "en-US" = "zh-CN") {
  const all: AssistantPanelProps = { open: true, mailboxes, currentMailboxId: "acc1", currentEmail: "me@example.com", onClose: vi.fn(), onOpenSettings: vi.fn(), ...props };
  const r = render(
    <LocaleProvider initial={locale}>
      <AssistantPanel {...all} />
    </LocaleProvider>,
  );
  await settle();
  return { ...r, props: all, body: document.body, rerenderWith: (p: Partial<AssistantPanelProps>) => r.rerender(<LocaleProvider initial={locale}><AssistantPanel {...all} {...p} /></LocaleProvider>) };
}

const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const texts = (sel: string) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
function typeInput(value: string) {
  const el = $<HTMLTextAreaElement>("[data-testid=ai-input]");
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
function enter() {
  act(() => {
    $("[data-testid=ai-input]").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  });
}

/** Starts a turn whose `ai_chat` answers when the test releases it; gives the turn's ids. */
async function startTurn(p: ReturnType<typeof provider>, text = "今天有什么重要邮件？") {
  const reply = later<Reply>();
  p.handlers.ai_chat = () => reply.promise;
  typeInput(text);
  enter();
  await settle();
  const args = p.named("ai_chat").at(-1)!.request as { turn: { userMessage: string; sessionId: string; operationId: string }; accountId: string };
  return { reply, ...args.turn, accountId: args.accountId };
}

const event = (ids: { sessionId: string; operationId: string; accountId: string }, ev: Record<string, unknown>) => ({ ...ids, event: ev });

describe("panel mailbox", () => {
  it.each([
    ["the user's choice wins", "acc2", "acc1", "me@example.com", { id: "acc2" }],
    ["the main window's mailbox", undefined, "acc1", "me@example.com", { id: "acc1" }],
    ["a mailbox the assistant may not use", undefined, "acc9", "other@example.com", { unavailable: "other@example.com" }],
    ["none chosen", undefined, undefined, undefined, {}],
  ])("%s", (_, choice, id, email, want) => {
    expect(panelMailbox(choice, mailboxes, id, email)).toEqual(want);
  });

  it("with no usable mailbox at all, the main window's mailbox is unavailable and no turn can start", async () => {
    expect(panelMailbox(undefined, [], "gmail1", "me@gmail.com")).toEqual({ unavailable: "me@gmail.com" });
    const p = provider();
    await show({ mailboxes: [], currentMailboxId: "gmail1", currentEmail: "me@gmail.com" });
    expect(document.querySelector("[role=alert]")?.textContent).toBe("me@gmail.com 暂不可用");
    expect($<HTMLTextAreaElement>("[data-testid=ai-input]").disabled).toBe(true);
    expect($<HTMLButtonElement>("[data-testid=ai-send]").disabled).toBe(true);
    typeInput("今天有什么重要邮件？");
    enter();
    await settle();
    expect(p.named("ai_chat")).toEqual([]);
  });
});

describe("a chat turn", () => {
  it("streams deltas of the current turn only and ends when the command answers", async () => {
    const p = provider();
    await show();
    expect(p.listening(CHAT_EVENT)).toBe(true);
    const turn = await startTurn(p);
    expect(turn.userMessage).toBe("今天有什么重要邮件？");
    expect(turn.sessionId).toMatch(/^s-\d+-[0-9a-z]{6}$/);
    expect(turn.operationId).toMatch(/^s-\d+-[0-9a-z]{6}$/);
    expect(turn.accountId).toBe("acc1");
    expect($<HTMLTextAreaElement>("[data-testid=ai-input]").value).toBe("");
    expect($("[data-testid=ai-thinking]")).not.toBeNull();

    await p.emit(CHAT_EVENT, event(turn, { kind: "delta", text: "你有 " }));
    await p.emit(CHAT_EVENT, event({ ...turn, sessionId: "s-1-other0" }, { kind: "delta", text: "X" }));
    await p.emit(CHAT_EVENT, event({ ...turn, operationId: "s-1-other0" }, { kind: "delta", text: "Y" }));
    await p.emit(CHAT_EVENT, event({ ...turn, accountId: "acc2" }, { kind: "delta", text: "Z" }));
    await p.emit(CHAT_EVENT, event(turn, { kind: "toolCall", name: "search" }));
    await p.emit(CHAT_EVENT, event(turn, { kind: "delta", text: "3 封重要邮件" }));
    await p.emit(CHAT_EVENT, event(turn, { kind: "egress", readMessageIds: ["a", "b", "c"], injectedChars: 1200, toolCalls: 2 }));
    expect(texts("[data-testid=ai-msg-assistant]")).toEqual(["你有 3 封重要邮件已读取 3 封邮件，发送 1200 字，调用 2 个工具"]);

    const draftsBefore = p.named("ai_pending_drafts").length;
    turn.reply.release(ok(null));
    await settle();
    expect(document.querySelector("[data-testid=ai-thinking]")).toBeNull();
    expect(p.named("ai_pending_drafts").length).toBe(draftsBefore + 1);
    expect($("[data-testid=ai-send]")).not.toBeNull();
  });

  it("applies deltas that arrive together in one render, in order", async () => {
    const p = provider();
    await show();
    const turn = await startTurn(p);
    act(() => {
      for (const text of ["一", "二", "三"]) p.deliver(CHAT_EVENT, event(turn, { kind: "delta", text }));
    });
    expect(texts("[data-testid=ai-msg-assistant]")).toEqual(["一二三"]);
  });

  it("turns a failed turn into an error card with the settings button and the question to edit", async () => {
    const p = provider();
    const { props } = await show();
    const turn = await startTurn(p, "帮我总结");
    turn.reply.release(fail("NEEDS_REAUTH", "请重新登录"));
    await settle();
    const card = $("[data-testid=ai-error]");
    expect(card.textContent).toContain("账户异常");
    click([...card.querySelectorAll("button")].find((b) => b.textContent === "打开设置")!);
    expect(props.onOpenSettings).toHaveBeenCalledWith(undefined);
    click([...card.querySelectorAll("button")].find((b) => b.textContent === "修改问题")!);
    expect($<HTMLTextAreaElement>("[data-testid=ai-input]").value).toBe("帮我总结");
  });

  it("in a long conversation streams into the newest message and keeps the question of an error card that opens a block", async () => {
    const p = provider();
    await show();
    // A turn without a reply leaves its question alone, so the questions of the answered turns
    // after it sit at odd places and the failed turn's question ends a block.
    let turn = await startTurn(p, "q0");
    turn.reply.release(ok(null));
    await settle();
    const answered = (BLOCK - 2) / 2;
    for (let k = 1; k <= answered; k++) {
      turn = await startTurn(p, `q${k}`);
      await p.emit(CHAT_EVENT, event(turn, { kind: "delta", text: `a${k}` }));
      await p.emit(CHAT_EVENT, event(turn, { kind: "delta", text: "!" }));
      turn.reply.release(ok(null));
      await settle();
    }
    turn = await startTurn(p, "最后一个问题");
    turn.reply.release(fail("NETWORK", "x"));
    await settle();
    const log = $("[data-testid=ai-log]");
    expect(log.querySelectorAll(":scope > [data-testid^=ai-msg-], :scope > [data-testid=ai-error]")).toHaveLength(BLOCK + 1);
    expect(texts("[data-testid=ai-msg-assistant]")).toEqual(Array.from({ length: answered }, (_, i) => `a${i + 1}!`));
    expect(texts("[data-testid=ai-msg-user]").at(-1)).toBe("最后一个问题");
    const card = $("[data-testid=ai-error]");
    click([...card.querySelectorAll("button")].find((b) => b.textContent === "修改问题")!);
    expect($<HTMLTextAreaElement>("[data-testid=ai-input]").value).toBe("最后一个问题");
  });

  it.each([
    ["zh-CN", "AI_CLOUD_DATA_CONSENT", "x", true, "请先在 AI 设置中确认云端邮件处理说明。", "x"],
    ["zh-CN", "INVALID_ARGUMENT", "请先在 AI 设置中选择模型", true, "参数不正确：请先在 AI 设置中选择模型", null],
    ["zh-CN", "INVALID_ARGUMENT", "问题太长", null, "参数不正确：问题太长", null],
    ["zh-CN", "AI_PROVIDER", "upstream 502 Bad Gateway", null, "操作未能完成：请稍后重试。", "upstream 502 Bad Gateway"],
    ["en-US", "NETWORK", "网络连接失败", null, "Network error: check your connection.", "网络连接失败"],
    ["en-US", "INVALID_ARGUMENT", "请先在 AI 设置中选择模型", true, "Invalid input", "请先在 AI 设置中选择模型"],
  ] as const)("in %s an error %s (%s) reads as the code's text, the native detail underneath", async (locale, code, message, settings, text, detail) => {
    const p = provider();
    await show({}, locale);
    const turn = await startTurn(p);
    turn.reply.release(fail(code, message));
    await settle();
    const card = $("[data-testid=ai-error]");
    expect(card.querySelector("span")?.textContent).toBe(text);
    expect(card.querySelector("[data-testid=ai-error-detail]")?.textContent ?? null).toBe(detail);
    const buttons = [...card.querySelectorAll("button")].map((b) => b.textContent);
    expect(buttons.includes(locale === "zh-CN" ? "打开设置" : "Open settings")).toBe(settings === true);
    expect(card.textContent).not.toContain(code);
  });

  it("opens the settings on the summary model's tab when that model is what is missing", async () => {
    const p = provider();
    const { props } = await show();
    const turn = await startTurn(p);
    turn.reply.release(fail("INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"));
    await settle();
    click([...$("[data-testid=ai-error]").querySelectorAll("button")].find((b) => b.textContent === "打开设置")!);
    expect(props.onOpenSettings).toHaveBeenCalledWith("summarizer");
  });

  it("keeps the turn running when the stop is not confirmed, and ignores late events after a confirmed stop", async () => {
    const p = provider({ ai_execution_cancel: ok(false) });
    await show();
    const turn = await startTurn(p);
    await p.emit(CHAT_EVENT, event(turn, { kind: "delta", text: "部分回答" }));
    click($("[data-testid=ai-stop]"));
    await settle();
    expect(p.named("ai_execution_cancel")).toEqual([{ operationId: turn.operationId }]);
    expect(texts("[data-testid=ai-msg-assistant]").at(-1)).toBe("停止请求尚未确认");
    expect($("[data-testid=ai-stop]")).not.toBeNull();

    p.handlers.ai_execution_cancel = ok(true);
    click($("[data-testid=ai-stop]"));
    await settle();
    expect($("[data-testid=ai-send]")).not.toBeNull();
    expect(texts("[data-testid=ai-msg-assistant]").at(-1)).toBe("停止请求尚未确认已停止");
    await p.emit(CHAT_EVENT, event(turn, { kind: "delta", text: "迟到的文字" }));
    turn.reply.release(fail("CANCELLED", "cancelled"));
    await settle();
    expect(document.body.textContent).not.toContain("迟到的文字");
    expect(document.querySelector("[data-testid=ai-error]")).toBeNull();
  });

  it("cancels the running turn natively and empties the conversation when the mailbox changes", async () => {
    const p = provider();
    const s = await show();
    const turn = await startTurn(p);
    await p.emit(CHAT_EVENT, event(turn, { kind: "delta", text: "回答" }));
    expect($<HTMLSelectElement>("[data-testid=ai-mailbox]").disabled).toBe(true);
    // The main window moves to another mailbox while the turn runs.
    s.rerenderWith({ currentMailboxId: "acc2", currentEmail: "work@example.com" });
    await settle();
    expect(p.named("ai_execution_cancel")).toEqual([{ operationId: turn.operationId }]);
    expect(document.querySelectorAll("[data-testid^=ai-msg-]")).toHaveLength(0);
    await p.emit(CHAT_EVENT, event(turn, { kind: "delta", text: "旧邮箱的文字" }));
    turn.reply.release(ok(null));
    await settle();
    expect(document.body.textContent).not.toContain("旧邮箱的文字");
    expect($<HTMLSelectElement>("[data-testid=ai-mailbox]").value).toBe("acc2");
    expect($<HTMLSelectElement>("[data-testid=ai-mailbox]").disabled).toBe(false);
  });

  it("starts over on an identity change", async () => {
    const p = provider();
    await show();
    const turn = await startTurn(p);
    await p.emit(CHAT_EVENT, event(turn, { kind: "delta", text: "回答" }));
    act(() => void window.dispatchEvent(new Event("vyr-mail-ai-identity-changed")));
    await settle();
    expect(document.querySelectorAll("[data-testid^=ai-msg-]")).toHaveLength(0);
    expect($("[data-testid=ai-send]")).not.toBeNull();
    typeInput("新问题");
    enter();
    await settle();
    const next = p.named("ai_chat").at(-1)!.request as { turn: { sessionId: string } };
    expect(next.turn.sessionId).not.toBe(turn.sessionId);
  });

  it("asks to stop before closing and stays open when the stop is not confirmed", async () => {
    const p = provider({ ai_execution_cancel: ok(false) });
    const { props } = await show();
    await startTurn(p);
    click(document.querySelector("[data-testid=ai-panel] header button")!);
    await settle();
    expect(props.onClose).not.toHaveBeenCalled();
    p.handlers.ai_execution_cancel = ok(true);
    click(document.querySelector("[data-testid=ai-panel] header button")!);
    await settle();
    expect(props.onClose).toHaveBeenCalled();
  });
});

describe("drafts", () => {
  const draft = { id: "d1", inReplyTo: "m9", to: "boss@corp.example", subject: "周报", body: "本周完成了…", quoted: "> 原文", accountId: "acc1", createdAt: 1 };

  it("offers pending drafts of the mailbox and opens the review for a created draft", async () => {
    const p = provider({ ai_pending_drafts: ok([draft, { ...draft, id: "d2", subject: "别的邮箱", accountId: "acc2" }]) });
    await show();
    expect(texts("[data-testid=ai-log] button").filter((t) => t!.startsWith("恢复草稿"))).toEqual(["恢复草稿：周报"]);
    const turn = await startTurn(p);
    await p.emit(CHAT_EVENT, event(turn, { kind: "draftCreated", draft }));
    await settle();
    expect($<HTMLInputElement>("[data-testid=ai-review-to]").value).toBe("boss@corp.example");
    expect(document.body.textContent).toContain("L2 · 白名单内自动");
  });

  async function review(over: Record<string, Handler | Reply>) {
    const p = provider({ ai_pending_drafts: ok([draft]), ai_confirm_draft: ok("tok-1"), ...over });
    await show();
    click([...document.querySelectorAll("[data-testid=ai-log] button")].find((b) => b.textContent === "恢复草稿：周报")!);
    await settle();
    return p;
  }

  it("confirms and sends with the user's approval, then reports a queued send to the panel", async () => {
    const p = await review({ ai_send_draft: ok({ kind: "queued", reference: "ref-7" }) });
    click($("[data-testid=ai-review-send]"));
    await settle();
    const req = { draftId: "d1", accountId: "acc1", to: "boss@corp.example", subject: "周报", body: "本周完成了…", humanApproved: true, clientClaim: "confirmSend" };
    expect(p.named("ai_confirm_draft")).toEqual([{ req }]);
    expect(p.named("ai_send_draft")).toEqual([{ req: { ...req, confirmationToken: "tok-1" } }]);
    expect(document.querySelector("[data-testid=ai-review]")).toBeNull();
    expect(document.body.textContent).toContain("已加入发送队列");
  });

  it("lets an edited recipient go only through the edited send", async () => {
    const p = await review({ ai_send_draft: ok({ kind: "approved", audit: "human" }) });
    const to = $<HTMLInputElement>("[data-testid=ai-review-to]");
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(to, "other@corp.example");
      to.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect($<HTMLButtonElement>("[data-testid=ai-review-send]").disabled).toBe(true);
    expect(document.body.textContent).toContain("收件人已被修改");
    click($("[data-testid=ai-review-send-edited]"));
    await settle();
    expect((p.named("ai_send_draft")[0].req as { to: string }).to).toBe("other@corp.example");
    expect(document.querySelector("[data-testid=ai-review]")).toBeNull();
  });

  it.each([
    [{ kind: "blocked", reason: "emptyRecipients" }, "没有收件人，无法发送"],
    [{ kind: "blocked", reason: "draftNotFound" }, "草稿已不存在，无法发送"],
    [{ kind: "requireHuman", reason: "notWhitelisted", draft: { ...draft, subject: "周报（修订）" } }, "收件人不在白名单中"],
    [{ kind: "requireHuman", draft: { ...draft, body: "新正文" } }, "当前设置要求每封邮件都确认"],
  ])("keeps the dialog open for %j with its reason", async (outcome, text) => {
    await review({ ai_send_draft: ok(outcome) });
    click($("[data-testid=ai-review-send]"));
    await settle();
    expect($("[data-testid=ai-review-notice]").textContent).toBe(text);
    if (outcome.kind === "requireHuman") {
      const d = (outcome as { draft: typeof draft }).draft;
      expect($<HTMLInputElement>("[data-testid=ai-review-subject]").value).toBe(d.subject);
      expect($<HTMLTextAreaElement>("[data-testid=ai-review-body]").value).toBe(d.body);
    }
  });

  it("offers neither send while To is blank", async () => {
    const p = provider({ ai_pending_drafts: ok([{ ...draft, to: "  " }]), ai_confirm_draft: ok("tok-1") });
    await show();
    click([...document.querySelectorAll("[data-testid=ai-log] button")].find((b) => b.textContent === "恢复草稿：周报")!);
    await settle();
    expect($<HTMLButtonElement>("[data-testid=ai-review-send]").disabled).toBe(true);
    expect($<HTMLButtonElement>("[data-testid=ai-review-send-edited]").disabled).toBe(true);
    click($("[data-testid=ai-review-send]"));
    await settle();
    expect(p.named("ai_confirm_draft")).toEqual([]);
  });

  it("marks the recipient changed for a recipientChanged answer and replaces the fields", async () => {
    await review({ ai_send_draft: ok({ kind: "requireHuman", reason: "recipientChanged", draft: { ...draft, to: "locked@corp.example" } }) });
    click($("[data-testid=ai-review-send]"));
    await settle();
    expect($<HTMLInputElement>("[data-testid=ai-review-to]").value).toBe("locked@corp.example");
    expect($<HTMLButtonElement>("[data-testid=ai-review-send]").disabled).toBe(true);
  });

  it("shows a failed confirmation in the dialog and sends nothing", async () => {
    const p = await review({ ai_confirm_draft: fail("AI_CONFIRMATION_REQUIRED", "请重新确认当前草稿内容"), ai_send_draft: ok({ kind: "approved", audit: "human" }) });
    click($("[data-testid=ai-review-send]"));
    await settle();
    expect($("[data-testid=ai-review-notice]").textContent).toBe("这次确认已失效：请重新确认当前草稿后再发送。");
    expect(p.named("ai_send_draft")).toHaveLength(0);
  });
});

describe("task history", () => {
  const fact = (i: number, over: Record<string, unknown> = {}) => ({ request_ref: `req-${i}`, effect_id: null, kind: "model", state: "completed", authorization: "own", prompt_tokens: 10, completion_tokens: null, ...over });

  it("lists the last 20 facts with their state texts and counts them all", async () => {
    const facts = [
      ...Array.from({ length: 22 }, (_, i) => fact(i)),
      fact(22, { kind: "center", state: "succeeded", effect_id: "eff-1" }),
      fact(23, { kind: "smtp", state: "weird_state" }),
      fact(24, { kind: "model", authorization: "managed" }),
    ];
    const p = provider({ ai_execution_facts: ok(facts), ai_execution_reconcile: ok({ state: "queued" }) });
    await show();
    expect($("[data-testid=ai-receipts] summary").textContent).toBe("任务回执 · 25");
    const rows = [...document.querySelectorAll("[data-testid=ai-receipt]")];
    expect(rows).toHaveLength(20);
    expect(rows[0].textContent).toContain("req-5");
    expect(rows[0].textContent).toContain("输入 10 · 输出 — tokens");
    expect(rows[17].textContent).toContain("已发送");
    expect(rows[17].querySelector(".ai-receipt__ref")!.textContent).toBe("req-22 · eff-1");
    expect(rows[18].textContent).toContain("weird_state");
    expect(rows[18].querySelector(".ai-receipt__ref")!.textContent).toBe("req-23");
    expect(p.named("ai_execution_facts").at(-1)).toEqual({ accountId: "acc1" });
    click(document.querySelector("[data-testid=ai-receipts] input[type=checkbox]"));
    await settle();
    expect(p.named("ai_execution_facts").at(-1)).toEqual({ accountId: null });

    const before = p.named("ai_execution_facts").length;
    click(rows[17].querySelector("button"));
    await settle();
    expect(p.named("ai_execution_reconcile")).toEqual([{ reference: "req-22" }]);
    expect([...document.querySelectorAll("[data-testid=ai-receipt]")][17].querySelector("pre")!.textContent).toBe("排队中");
    expect(p.named("ai_execution_facts").length).toBe(before + 1);
    expect(rows[19].querySelector("button")).not.toBeNull();
    expect(rows[0].querySelector("button")).toBeNull();
  });
});

describe("task history: what each task was and why it failed", () => {
  const hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const classify = (state: string) => ({ request_ref: `classify-${hash}`, effect_id: null, kind: "background", state, operation: "classify_mail", http_status: null });
  const rowsOf = () =>
    [...document.querySelectorAll("[data-testid=ai-receipt]")].map((r) => ({
      task: r.querySelector(".ai-receipt__task")!.textContent,
      why: r.querySelector("[data-testid=ai-receipt-why]")?.textContent ?? null,
    }));

  it.each([
    ["zh-CN", "", "邮件分类", "未设置摘要模型，无法分类"],
    ["en-US", "", "Mail classification", "No summary model is set, so mail cannot be classified"],
    ["zh-CN", "qwen-plus", "邮件分类", "分类未完成，下次分类时重试"],
    ["en-US", "qwen-plus", "Mail classification", "Not classified; the next classification tries again"],
  ] as const)("%s, summary model %j: a failed classification reads as %s with its reason", async (locale, model, task, why) => {
    const summarizer = { providerId: model ? "qwen" : "", modelId: model, baseUrl: "", format: "" };
    const p = provider({ ai_execution_facts: ok([classify("failed"), classify("completed")]), ai_config_get: ok({ summarizer }) });
    await show({}, locale);
    expect(rowsOf()).toEqual([
      { task, why },
      { task, why: null },
    ]);
    // The reference is kept, small and below; the row never names the task by it.
    const row = document.querySelector("[data-testid=ai-receipt]")!;
    expect(row.querySelector(".ai-receipt__ref")!.textContent).toBe(`classify-${hash}`);
    expect(row.firstElementChild!.textContent).not.toContain("classify-");
    expect(p.named("ai_config_get").length).toBeGreaterThan(0);
  });

  it.each([
    [{ kind: "model", state: "failed", http_status: 401 }, "模型请求", "服务拒绝了凭据（HTTP 401）"],
    [{ kind: "model", state: "rejected", http_status: 429 }, "模型请求", "请求过于频繁（HTTP 429）"],
    [{ kind: "tool", state: "failed", http_status: 502 }, "工具调用", "服务返回错误（HTTP 502）"],
    [{ kind: "smtp", state: "rejected", http_status: null }, "发送邮件", "服务拒绝了请求"],
    [{ kind: "center", state: "pending_unknown" }, "通过邮件中心发送", "结果未知"],
    [{ kind: "model", state: "failed" }, "模型请求", "请求未完成"],
    [{ kind: "mystery", state: "cancelled" }, "助手任务", null],
    [{ kind: "center", state: "succeeded" }, "通过邮件中心发送", null],
  ])("%j reads as %s, %s", async (over, task, why) => {
    const p = provider({ ai_execution_facts: ok([{ request_ref: "r-1", effect_id: null, authorization: "own", ...over }]) });
    await show();
    expect(rowsOf()).toEqual([{ task, why }]);
    // The summary model is read only for failed classifications.
    expect(p.named("ai_config_get")).toEqual([]);
  });
});

describe("without the assistant in this installation", () => {
  it.each([
    ["zh-CN", "此安装未包含 AI 助手，助手不可用。", "关闭"],
    ["en-US", "The assistant is not available in this installation.", "Close"],
  ] as const)("%s: says so in the page's language, offers no input and asks the native side nothing", async (locale, text, close) => {
    const p = provider();
    const { props } = await show({ available: false }, locale);
    expect($("[data-testid=ai-unavailable]").textContent).toBe(text);
    for (const id of ["ai-input", "ai-send", "ai-mic", "ai-receipts", "ai-log", "ai-mailbox"]) expect(document.querySelector(`[data-testid=${id}]`)).toBeNull();
    expect(document.querySelector("[role=alert]")).toBeNull();
    expect(document.getElementById("mail-assistant")!.textContent).not.toMatch(locale === "en-US" ? /[\u4e00-\u9fff]/ : /AI host/);
    expect(p.calls).toEqual([]);
    click($(`[aria-label=${close}]`));
    expect(props.onClose).toHaveBeenCalledOnce();
  });
});

describe("voice", () => {
  const disclosures = [{ reviewId: "v1", provider: "Speech Co", termsUrl: "https://speech.example/terms", processingRegion: "CN", retention: "不保存", deletion: "" }];

  it("shows the terms, starts after acceptance, finishes by itself after 20 s and appends the text", async () => {
    vi.useFakeTimers();
    const p = provider({ ai_voice_disclosures: ok(disclosures), ai_voice_start: ok(null), ai_voice_finish: ok("  下午三点开会  ") });
    await show();
    typeInput("提醒我 ");
    click($("[data-testid=ai-mic]"));
    await settle();
    expect($("[data-testid=ai-voice-terms]").textContent).toContain("Speech Co");
    expect($<HTMLButtonElement>("[data-testid=ai-mic]").disabled).toBe(true);
    click([...document.querySelectorAll("[data-testid=ai-voice-terms] button")].find((b) => b.textContent === "同意并继续")!);
    await settle();
    const start = p.named("ai_voice_start")[0] as { id: string; reviews: string[] };
    expect(start.reviews).toEqual(["v1"]);
    expect(start.id).toMatch(/^[0-9a-f-]{36}$/);
    expect($("[data-testid=ai-voice-phase]").textContent).toBe("正在录音");
    await act(async () => void (await vi.advanceTimersByTimeAsync(19999)));
    expect(p.named("ai_voice_finish")).toHaveLength(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    await settle();
    expect(p.named("ai_voice_finish")).toEqual([{ id: start.id }]);
    expect($<HTMLTextAreaElement>("[data-testid=ai-input]").value).toBe("提醒我 下午三点开会");
    // Accepted terms are remembered in this panel.
    click($("[data-testid=ai-mic]"));
    await settle();
    expect(p.named("ai_voice_disclosures")).toHaveLength(1);
    expect(p.named("ai_voice_start")).toHaveLength(2);
  });

  it("cancels on Escape without the key reaching a surrounding dialog", async () => {
    const p = provider({ ai_voice_disclosures: ok(disclosures), ai_voice_start: ok(null), ai_voice_cancel: ok(null) });
    await show();
    click($("[data-testid=ai-mic]"));
    await settle();
    click([...document.querySelectorAll("[data-testid=ai-voice-terms] button")].find((b) => b.textContent === "同意并继续")!);
    await settle();
    const outer = vi.fn();
    document.addEventListener("keydown", outer);
    act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    document.removeEventListener("keydown", outer);
    await settle();
    expect(outer).not.toHaveBeenCalled();
    const id = (p.named("ai_voice_start")[0] as { id: string }).id;
    expect(p.named("ai_voice_cancel")).toEqual([{ id }]);
    expect(document.querySelector("[data-testid=ai-voice-phase]")).toBeNull();
    expect(document.querySelector("[data-testid=ai-panel]")).not.toBeNull();
  });

  it("cancels a start that succeeds after the session was cancelled", async () => {
    const start = later<Reply>();
    const p = provider({ ai_voice_disclosures: ok(disclosures), ai_voice_start: () => start.promise, ai_voice_cancel: ok(null) });
    await show();
    click($("[data-testid=ai-mic]"));
    await settle();
    click([...document.querySelectorAll("[data-testid=ai-voice-terms] button")].find((b) => b.textContent === "同意并继续")!);
    await settle();
    act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    start.release(ok(null));
    await settle();
    const id = (p.named("ai_voice_start")[0] as { id: string }).id;
    expect(p.named("ai_voice_cancel")).toEqual([{ id }]);
    expect(document.querySelector("[data-testid=ai-voice-phase]")).toBeNull();
  });

  it.each([
    ["a blank transcript", { ai_voice_finish: ok("   ") }, "没有识别到语音"],
    ["no data policy", { ai_voice_disclosures: ok([]) }, "语音输入失败"],
    ["no microphone", { ai_voice_start: fail("VOICE_MICROPHONE", "no device") }, "麦克风"],
  ])("ends with a notice for %s", async (_, over, text) => {
    provider({ ai_voice_disclosures: ok(disclosures), ai_voice_start: ok(null), ...over });
    await show();
    click($("[data-testid=ai-mic]"));
    await settle();
    const accept = [...document.querySelectorAll("[data-testid=ai-voice-terms] button")].find((b) => b.textContent === "同意并继续");
    if (accept) {
      click(accept);
      await settle();
      if (document.querySelector("[data-testid=ai-voice-phase]")?.textContent === "正在录音") {
        click($("[data-testid=ai-mic]"));
        await settle();
      }
    }
    expect($("[data-testid=ai-voice-error]").textContent).toContain(text);
    expect($<HTMLTextAreaElement>("[data-testid=ai-input]").value).toBe("");
    expect($<HTMLButtonElement>("[data-testid=ai-mic]").disabled).toBe(false);
  });
});

describe("input and mailbox line", () => {
  it("sends on Enter only, not with Shift or while an input method composes", async () => {
    const p = provider({ ai_chat: ok(null) });
    await show();
    typeInput("第一行");
    act(() => void $("[data-testid=ai-input]").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", shiftKey: true, bubbles: true })));
    act(() => void $("[data-testid=ai-input]").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", isComposing: true, bubbles: true })));
    await settle();
    expect(p.named("ai_chat")).toHaveLength(0);
    typeInput("   ");
    enter();
    await settle();
    expect(p.named("ai_chat")).toHaveLength(0);
  });

  it("names a mailbox the assistant may not use and offers no input", async () => {
    await show({ currentMailboxId: "gmail1", currentEmail: "me@gmail.com" });
    expect(document.body.textContent).toContain("me@gmail.com 暂不可用");
    expect($<HTMLTextAreaElement>("[data-testid=ai-input]").disabled).toBe(true);
    expect(document.querySelector("[data-testid=ai-mic]")).toBeNull();
  });
});

describe("voice across the panel's life", () => {
  const disclosures = [{ reviewId: "v1", provider: "Speech Co", termsUrl: "https://speech.example/terms" }];

  it("forgets accepted terms on an identity change and cancels when the window hides", async () => {
    const p = provider({ ai_voice_disclosures: ok(disclosures), ai_voice_start: ok(null), ai_voice_cancel: ok(null) });
    await show();
    click($("[data-testid=ai-mic]"));
    await settle();
    click([...document.querySelectorAll("[data-testid=ai-voice-terms] button")].find((b) => b.textContent === "同意并继续")!);
    await settle();
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    await settle();
    expect(p.named("ai_voice_cancel")).toHaveLength(1);
    act(() => void window.dispatchEvent(new Event("vyr-mail-ai-identity-changed")));
    await settle();
    click($("[data-testid=ai-mic]"));
    await settle();
    expect(p.named("ai_voice_disclosures")).toHaveLength(2);
    expect(document.querySelector("[data-testid=ai-voice-terms]")).not.toBeNull();
  });
});
