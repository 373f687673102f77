import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, render } from "../test/render";
import { fail, installShell, ok, removeShell, settle, waitFor } from "../test/fakeShell";
import { LocaleProvider } from "../i18n";
import { Reader } from "./Reader";
import type { ReaderBody, ReaderProps } from "./types";

afterEach(() => {
  cleanup();
  removeShell();
});

const message = { subject: "Quarterly report", fromName: "Ann", fromAddr: "ann@example.com", to: "me@example.com", date: "2026-03-05T09:07:00Z", size: 2048 };
const textBody: ReaderBody = { text: "Hello", html: null, truncated: false, remoteImagesBlocked: false, attachments: [] };

function show(props: Partial<ReaderProps> = {}) {
  return render(
    <LocaleProvider initial="en-US">
      <Reader message={message} body={textBody} {...props} />
    </LocaleProvider>,
  );
}

const frameOf = (c: HTMLElement) => c.querySelector("iframe")!;
const post = (data: unknown, source: Window | null) =>
  act(() => {
    window.dispatchEvent(new MessageEvent("message", { data, source }));
  });

describe("Reader", () => {
  it("opens links posted by its own frame only", () => {
    installShell({});
    const onOpenLink = vi.fn();
    const r = show({ onOpenLink });
    const frame = frameOf(r.container);
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    const other = document.createElement("iframe");
    document.body.appendChild(other);

    post({ vyrMailLink: "https://evil.example/" }, window);
    post({ vyrMailLink: "https://evil.example/" }, other.contentWindow);
    post({ vyrMailLink: "javascript:alert(1)" }, frame.contentWindow);
    expect(onOpenLink).not.toHaveBeenCalled();

    post({ vyrMailLink: "mailto:bob@example.com" }, frame.contentWindow);
    expect(onOpenLink).toHaveBeenCalledWith("mailto:bob@example.com");

    r.unmount();
    post({ vyrMailLink: "https://a.example/" }, frame.contentWindow);
    expect(onOpenLink).toHaveBeenCalledTimes(1);
    other.remove();
  });

  it("moves to a new frame for another message and lets the old one go", () => {
    vi.useFakeTimers();
    try {
      installShell({});
      const onOpenLink = vi.fn();
      const attachments = [{ id: "p1", filename: "a.pdf", size: 10, dangerous: false, mime: "application/pdf" }];
      const r = show({ onOpenLink, messageId: "m1", body: { ...textBody, remoteImagesBlocked: true, attachments } });
      const first = frameOf(r.container);
      r.rerender(
        <LocaleProvider initial="en-US">
          <Reader message={{ ...message, subject: "Next" }} body={{ ...textBody, text: "Second body" }} messageId="m2" onOpenLink={onOpenLink} />
        </LocaleProvider>,
      );
      // Nothing of the first message is left above or below the body.
      expect(Array.from(r.container.querySelectorAll("h1")).map((h) => h.textContent)).toEqual(["Next"]);
      expect(r.container.querySelector(".vyr-reader__notice--remote")).toBeNull();
      expect(r.container.querySelector(".vyr-attachment")).toBeNull();
      const frames = r.container.querySelectorAll("iframe");
      expect(frames).toHaveLength(2);
      const second = frames[0]!;
      expect(second).not.toBe(first);
      expect(Array.from(r.container.querySelectorAll(".vyr-reader__frame"))).toEqual([second]);
      expect(second.getAttribute("srcdoc")).toContain("Second body");
      expect(second.getAttribute("sandbox")).toBe("allow-scripts");
      expect(first.style.display).toBe("none");
      // The old frame speaks for nobody any more; the new one does.
      post({ vyrMailLink: "https://old.example/" }, first.contentWindow);
      expect(onOpenLink).not.toHaveBeenCalled();
      post({ vyrMailLink: "https://new.example/" }, second.contentWindow);
      expect(onOpenLink).toHaveBeenCalledWith("https://new.example/");
      act(() => void vi.advanceTimersByTime(5000));
      expect(r.container.querySelectorAll("iframe")).toHaveLength(1);
      expect(first.isConnected).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the header with size and recipients, and the no-body placeholder", () => {
    installShell({});
    const r = show({ body: { ...textBody, text: null } });
    expect(r.container.querySelector("h1")!.textContent).toBe("Quarterly report");
    expect(r.container.querySelector(".vyr-reader__sender")!.textContent).toBe("Ann <ann@example.com>");
    expect(r.container.querySelector(".vyr-reader__meta")!.textContent).toMatch(/^To: me@example\.com · .+ · 2\.0 KB$/);
    expect(frameOf(r.container).getAttribute("srcdoc")).toContain("<pre>(no body content)</pre>");
    expect(r.container.querySelector(".vyr-reader__actions")).toBeNull();
  });

  it("blocks remote images until the user asks, and offers the button only with a handler", () => {
    installShell({});
    const onAllowRemote = vi.fn();
    const html: ReaderBody = { ...textBody, text: null, html: '<img src="https://t.example/p.gif">', remoteImagesBlocked: true };
    const r = show({ body: html, onAllowRemote });
    expect(frameOf(r.container).getAttribute("srcdoc")).toContain("img-src cid: data:; base-uri");
    click(Array.from(r.container.querySelectorAll("button")).find((b) => b.textContent === "Show images")!);
    expect(onAllowRemote).toHaveBeenCalledOnce();
    r.rerender(
      <LocaleProvider initial="en-US">
        <Reader message={message} body={{ ...html, remoteImagesBlocked: false }} />
      </LocaleProvider>,
    );
    expect(frameOf(r.container).getAttribute("srcdoc")).toContain("img-src cid: data: https:; base-uri");
    expect(r.container.textContent).not.toContain("Remote images were blocked");
  });

  it.each([
    ["zh-CN", ["日历事件", "附件", "invite.ics"]],
    ["en-US", ["Calendar event", "Attachment", "invite.ics"]],
  ] as const)("names parts without a file name in the interface's language (%s) and saves them by part", (locale, names) => {
    installShell({});
    const onSaveAttachmentPart = vi.fn();
    const attachments = [
      { id: "p1", filename: "attachment", size: 300, dangerous: false, mime: "text/calendar" },
      { id: "p2", filename: "attachment", size: 10, dangerous: false, mime: "application/octet-stream" },
      { id: "p3", filename: "invite.ics", size: 300, dangerous: false, mime: "text/calendar" },
    ];
    const r = render(
      <LocaleProvider initial={locale}>
        <Reader message={message} body={{ ...textBody, attachments }} onSaveAttachmentPart={onSaveAttachmentPart} />
      </LocaleProvider>,
    );
    const rows = Array.from(r.container.querySelectorAll(".vyr-attachment"));
    expect(rows.map((b) => b.querySelector(".vyr-attachment__name")!.textContent)).toEqual(names);
    click(rows[0]);
    expect(onSaveAttachmentPart).toHaveBeenCalledWith("p1");
  });

  it("saves a dangerous attachment only after the second confirmation, by part id when it has one", () => {
    installShell({});
    const onSaveAttachment = vi.fn();
    const onSaveAttachmentPart = vi.fn();
    const body: ReaderBody = {
      ...textBody,
      attachments: [
        { filename: "notes.txt", size: 10, dangerous: false, mime: "text/plain" },
        { id: "p2", filename: "run.exe", size: 4096, dangerous: true, mime: "application/x-msdownload" },
      ],
    };
    const r = show({ body, onSaveAttachment, onSaveAttachmentPart });
    const [safe, danger] = Array.from(r.container.querySelectorAll(".vyr-attachment"));
    expect(danger.textContent).toContain("4.0 KB");
    click(safe);
    expect(onSaveAttachment).toHaveBeenCalledWith("notes.txt");
    click(danger);
    expect(onSaveAttachmentPart).not.toHaveBeenCalled();
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("run.exe may contain executable code");
    click(Array.from(dialog.querySelectorAll("button")).find((b) => b.textContent === "Cancel")!);
    expect(onSaveAttachmentPart).not.toHaveBeenCalled();
    click(danger);
    click(Array.from(document.querySelectorAll('[role="dialog"] button')).find((b) => b.textContent === "Download anyway")!);
    expect(onSaveAttachmentPart).toHaveBeenCalledWith("p2");
  });

  it("asks for unsubscribe, events and summary for a stored message, and drops replies for an old one", async () => {
    let releaseInfo: (v: unknown) => void = () => {};
    const shell = installShell({
      ai_unsubscribe_info: (a) => (a.messageId === "m1" ? new Promise((res) => (releaseInfo = res)) : ok({ mailto: "mailto:list@x.example?subject=stop" })),
      ai_unsubscribe_needs_draft: () => ok(false),
      ai_schedule_hint: (a) => ok(a.messageId === "m2" ? [{ id: "e1", title: "", startAt: 0, allDay: true, approximate: true, confirmed: false }] : "bad"),
      ai_event_confirm: () => ok(true),
      ai_thread_summary: () => fail("AI_UNAVAILABLE", "down"),
      ai_translation_preference: () => ok({ available: false, enabled: false, online: false }),
    });
    const onCompose = vi.fn();
    const r = show({ messageId: "m1", onCompose });
    await settle();
    r.rerender(
      <LocaleProvider initial="en-US">
        <Reader message={{ ...message, subject: "Other" }} body={textBody} messageId="m2" onCompose={onCompose} />
      </LocaleProvider>,
    );
    await settle();
    releaseInfo(ok({ http: "https://old.example/u" }));
    await settle();
    expect(r.container.textContent).not.toContain("old.example");
    const buttons = () => Array.from(r.container.querySelectorAll("button"));
    click(buttons().find((b) => b.textContent === "Unsubscribe")!);
    expect(onCompose).toHaveBeenCalledWith({ to: "list@x.example", subject: "stop", body: "", originMessageId: "m2" });

    expect(r.container.querySelector(".vyr-schedule__row")!.textContent).toContain("Untitled event");
    click(buttons().find((b) => b.textContent === "Add reminder")!);
    await settle();
    expect(shell.named("ai_event_confirm")).toEqual([{ id: "e1", confirmed: true }]);
    expect(buttons().some((b) => b.textContent === "View event")).toBe(true);

    click(buttons().find((b) => b.textContent === "Summarize thread")!);
    await settle();
    expect(r.container.querySelector(".vyr-summary")!.getAttribute("role")).toBe("alert");
  });

  it.each([
    ["zh-CN", "总结会话", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）", "打开 AI 设置"],
    ["en-US", "Summarize thread", "Set up a summary model in AI settings first (classification, summaries, rewriting, polishing and translation use it).", "Open AI settings"],
  ] as const)("says a summary needs its model set up, in %s, and opens the settings", async (locale, action, text, button) => {
    installShell({
      ai_thread_summary: () => fail("INVALID_ARGUMENT", "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"),
      ai_translation_preference: () => ok({ available: false, enabled: false, online: false }),
    });
    const onOpenAiSettings = vi.fn();
    const r = render(
      <LocaleProvider initial={locale}>
        <Reader message={message} body={textBody} messageId="m1" onOpenAiSettings={onOpenAiSettings} />
      </LocaleProvider>,
    );
    await settle();
    click(Array.from(r.container.querySelectorAll("button")).find((b) => b.textContent === action)!);
    await settle();
    const alert = r.container.querySelector(".vyr-summary__error")!;
    expect(alert.querySelector("span")!.textContent).toBe(text);
    click(Array.from(alert.querySelectorAll("button")).find((b) => b.textContent === button)!);
    expect(onOpenAiSettings).toHaveBeenCalledOnce();
    expect(onOpenAiSettings).toHaveBeenCalledWith("summarizer");
  });

  it("offers no settings for a summary that failed otherwise", async () => {
    installShell({ ai_thread_summary: () => fail("AI_UNAVAILABLE", "down"), ai_translation_preference: () => ok({ available: false, enabled: false, online: false }) });
    const r = show({ messageId: "m1", onOpenAiSettings: vi.fn() });
    await settle();
    click(Array.from(r.container.querySelectorAll("button")).find((b) => b.textContent === "Summarize thread")!);
    await settle();
    expect(r.container.querySelector(".vyr-summary__error button")).toBeNull();
  });

  it("shows the alert phishing banner with its reasons and the fixed tips", () => {
    installShell({});
    const r = show({ phish: { level: "alert", score: 92, hits: [{ id: "a", reason: "Lookalike domain" }] } });
    const alert = r.container.querySelector('.vyr-phish[role="alert"]')!;
    expect(alert.textContent).toContain("92");
    expect(alert.textContent).toContain("Lookalike domain");
    expect(alert.querySelectorAll(".vyr-phish__tips li").length).toBe(3);
    r.rerender(
      <LocaleProvider initial="en-US">
        <Reader message={message} body={textBody} phish={{ level: "warn", score: 40, hits: [{ id: "b", reason: "Reply-To differs" }] }} />
      </LocaleProvider>,
    );
    expect(r.container.textContent).not.toContain("Reply-To differs");
    click(r.container.querySelector(".vyr-phish__toggle"));
    expect(r.container.textContent).toContain("Reply-To differs");
  });
});

describe("Reader translation", () => {
  const german =
    "Sehr geehrte Damen und Herren, anbei finden Sie den Quartalsbericht. Die Besprechung wurde auf Donnerstag verschoben. Details unter https://firma.example/bericht bitte lesen.";

  it("detects a foreign message, asks once, translates in chunks with links kept, and shows the result", async () => {
    const shell = installShell({
      ai_translation_preference: () => ok({ available: true, enabled: true, online: true }),
      ai_settings_get_glossary: () => ok([{ source: "Bericht", target: "report" }]),
      ai_text_transform: (a) => ok({ text: `[${(a.req as { text: string }).text}]` }),
    });
    const r = show({ messageId: "m9", message: { ...message, subject: "Quartalsbericht" }, body: { ...textBody, text: german } });
    const strip = () => r.container.querySelector(".vyr-translate__strip");
    await waitFor(strip);
    expect(strip()!.textContent).toContain("This message looks like German");
    click(Array.from(r.container.querySelectorAll("button")).find((b) => b.textContent === "Translate into English")!);
    expect(r.container.querySelector(".vyr-translate__confirm")!.textContent).toContain("cloud model");
    expect(shell.named("ai_text_transform")).toEqual([]);
    click(Array.from(r.container.querySelectorAll(".vyr-translate__confirm button")).find((b) => b.textContent === "Translate")!);
    await waitFor(() => r.container.querySelector("h1")!.textContent === "[Quartalsbericht]");
    const sent = shell.named("ai_text_transform");
    expect(sent.map((a) => (a.req as { targetLang: string }).targetLang)).toEqual(["en", "en"]);
    expect(sent[0]).toMatchObject({ scope: { kind: "reader", messageId: "m9" }, req: { op: "translate", text: "Quartalsbericht", glossary: [{ source: "Bericht", target: "report" }] } });
    expect((sent[1].req as { text: string }).text).not.toContain("https://");
    expect(r.container.querySelector("h1")!.textContent).toBe("[Quartalsbericht]");
    const doc = frameOf(r.container).getAttribute("srcdoc")!;
    expect(doc).toContain('href="https://firma.example/bericht"');
    expect(doc).toContain("<pre>[Sehr geehrte");
    expect(strip()!.textContent).toContain("Translated into English");

    click(Array.from(r.container.querySelectorAll("button")).find((b) => b.textContent === "Show original")!);
    expect(r.container.querySelector("h1")!.textContent).toBe("Quartalsbericht");
    click(Array.from(r.container.querySelectorAll("button")).find((b) => b.textContent === "Show translation")!);
    expect(r.container.querySelector("h1")!.textContent).toBe("[Quartalsbericht]");
    expect(shell.named("ai_text_transform").length).toBe(2);
  });

  it.each([
    ["nobody signed in", { available: false, enabled: false, online: false }, "en-US", "Sign in to translate", "Sign in"],
    ["nobody signed in", { available: false, enabled: false, online: false }, "zh-CN", "登录后使用翻译", "登录"],
    ["service unreachable", { available: true, enabled: true, online: false }, "en-US", "You are offline", "Open AI settings"],
  ] as const)("says what stops a translation (%s, %s) and offers the way on", async (_why, preference, locale, text, button) => {
    const shell = installShell({ ai_translation_preference: () => ok(preference), ai_text_transform: () => ok({ text: "x" }) });
    const onOpenAiSettings = vi.fn();
    const r = render(
      <LocaleProvider initial={locale}>
        <Reader message={{ ...message, subject: "" }} body={{ ...textBody, text: german }} messageId="m9" onOpenAiSettings={onOpenAiSettings} />
      </LocaleProvider>,
    );
    await waitFor(() => r.container.querySelector(".vyr-translate__strip"));
    await settle(5);
    const signIn = vi.fn();
    window.addEventListener("vyr-mail-open-account-sign-in", signIn);
    try {
      click(r.container.querySelector(".vyr-translate__strip button"));
      const alert = r.container.querySelector(".vyr-translate__error")!;
      expect(alert.querySelector("span")!.textContent).toBe(text);
      const buttons = Array.from(alert.querySelectorAll("button"));
      expect(buttons.map((b) => b.textContent)).toEqual([button]);
      click(buttons[0]);
      expect(signIn).toHaveBeenCalledTimes(preference.available ? 0 : 1);
      expect(onOpenAiSettings).toHaveBeenCalledTimes(preference.available ? 1 : 0);
      expect(shell.named("ai_text_transform")).toEqual([]);
    } finally {
      window.removeEventListener("vyr-mail-open-account-sign-in", signIn);
    }
  });

  it("refuses a translation whose links came back changed and keeps the message", async () => {
    installShell({
      ai_translation_preference: () => ok({ available: true, enabled: true, online: true }),
      ai_settings_get_glossary: () => ok([]),
      ai_text_transform: () => ok({ text: "lost the placeholder" }),
    });
    const r = show({ messageId: "m9", message: { ...message, subject: "" }, body: { ...textBody, text: german } });
    await waitFor(() => r.container.querySelector(".vyr-translate__strip"));
    click(Array.from(r.container.querySelectorAll("button")).find((b) => b.textContent === "Translate into English")!);
    click(Array.from(r.container.querySelectorAll(".vyr-translate__confirm button")).find((b) => b.textContent === "Translate")!);
    await waitFor(() => r.container.querySelector(".vyr-translate__error"));
    expect(r.container.querySelector(".vyr-translate__error")!.textContent).toContain("Links in the translation differ");
    expect(frameOf(r.container).getAttribute("srcdoc")).toContain("Sehr geehrte");
  });

  it("refuses an over-long message before any request and hides the bar for a truncated body", async () => {
    const shell = installShell({
      ai_translation_preference: () => ok({ available: true, enabled: true, online: true }),
      ai_text_transform: () => ok({ text: "x" }),
    });
    const long = "季度报告已经附上，会议改到星期四下午举行，请大家提前准备好相关的材料和数据。\n".repeat(800);
    const r = show({ messageId: "m9", body: { ...textBody, text: long } });
    await waitFor(() => r.container.querySelector(".vyr-translate__strip"));
    click(Array.from(r.container.querySelectorAll("button")).find((b) => b.textContent === "Translate into English")!);
    click(Array.from(r.container.querySelectorAll(".vyr-translate__confirm button")).find((b) => b.textContent === "Translate")!);
    await waitFor(() => r.container.querySelector(".vyr-translate__error"));
    expect(r.container.querySelector(".vyr-translate__error")!.textContent).toContain("too long");
    expect(shell.named("ai_text_transform")).toEqual([]);

    r.rerender(
      <LocaleProvider initial="en-US">
        <Reader message={message} body={{ ...textBody, text: german, truncated: true }} messageId="m10" />
      </LocaleProvider>,
    );
    await settle(10);
    expect(r.container.querySelector(".vyr-translate")).toBeNull();
  });
});
