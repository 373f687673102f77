import { afterEach, describe, expect, it } from "vitest";
import { installShell, ok, removeShell } from "../test/fakeShell";
import { attachmentKb, attachmentReminder, limitMb, plainToRich, richToPlain, validLinkUrl } from "./text";
import { chooseAccount, findResumableDraft, forwardSeed, forwardSubject, keyComposeState, replySeed, replySubject, resolveComposeState } from "./seeds";
import { localComposerScope } from "./LocalComposer";
import type { LocalDraft } from "./types";

afterEach(removeShell);

describe("attachment reminder", () => {
  it.each([
    ["详情见附件，谢谢", 0, "见附件"],
    ["附件稍后发给你", 0, undefined],
    ["Please find attached the report", 0, "please find attached"],
    ["The file is ATTACHED.", 0, "attached"],
    ["The file is attached", 1, undefined],
    ["I attach the plan", 0, "attach"],
    ["see the enclosed attached plan", 0, "enclosed"],
    ["请查看报告和文件", 0, "报告"],
    ["There is no attachment here, it is attached nowhere", 0, undefined],
    ["   ", 0, undefined],
    ["hello", 0, undefined],
  ])("%s (%d attachments)", (body, count, kw) => {
    expect(attachmentReminder(body, count)).toBe(kw);
  });

  // The reminder reads only what the user wrote: a reply or forward quotes the original below a head
  // line, and the original's words (its meta lines included) never ask for an attachment.
  const original = (text: string, subject = "Plan") => ({ id: "m1", accountId: "a1", subject, fromName: "Ann", fromAddr: "ann@x", text });
  const reply = async (text: string, locale: "en-US" | "zh-CN", subject?: string) => {
    installShell({ compose_reply: () => ok({ to: "ann@x", cc: "" }) });
    const r = await replySeed(original(text, subject), false, locale);
    if (!r.ok) throw new Error("no reply seed");
    return r.seed.body!;
  };
  const forward = async (text: string, locale: "en-US" | "zh-CN", subject?: string) => forwardSeed(original(text, subject), locale).body!;
  it.each([
    ["a reply quoting “attached”", reply, "The report is attached.", "en-US", "", undefined],
    ["“see attached” above a reply's quote", reply, "The report is attached.", "en-US", "see attached", "attached"],
    ["a forward of a mail saying “enclosed”", forward, "Enclosed is the contract.", "en-US", "", undefined],
    ["a forward with a short note of the user's", forward, "Enclosed is the contract.", "en-US", "FYI, below.", undefined],
    ["a reply whose quoted subject names an attachment", reply, "See the plan.", "en-US", "ok", undefined, "Report attached"],
    ["a Chinese reply quoting “见附件”", reply, "详情见附件。", "zh-CN", "好的，收到", undefined],
    ["“请见附件” above a Chinese forward's quote", forward, "报告见附件。", "zh-CN", "请见附件", "见附件"],
    // A refusal phrase in the quote does not silence the user's own mention.
    ["“see attached” above a quote saying “no attachment”", reply, "No attachment this time.", "en-US", "see attached", "attached"],
  ] as const)("%s", async (_name, seed, quoted, locale, own, kw, subject?: string) => {
    const quote = await seed(quoted, locale, subject);
    const plain = own + quote;
    expect(attachmentReminder(plain, 0)).toBe(kw);
    // The rich body reads the same once converted back, as the form converts it before checking.
    expect(attachmentReminder(richToPlain(plainToRich(plain)), 0)).toBe(kw);
  });
});

describe("link field", () => {
  it.each([
    ["https://example.com/a?b=1", true],
    ["HTTP://EXAMPLE.COM", true],
    ["mailto:ann@example.com", true],
    ["https://exa mple.com", false],
    ["https://example.com/\t", false],
    ["https://example.com/\u0000", false],
    ["javascript:alert(1)", false],
    ["JavaScript:alert(1)", false],
    ["ftp://example.com", false],
    ["//example.com", false],
    ["", false],
  ])("%j", (url, okay) => expect(validLinkUrl(url)).toBe(okay));
});

describe("rich text conversion and sizes", () => {
  it("escapes text and turns line breaks into br, and back", () => {
    expect(plainToRich('a < b & "c"\r\nline2\nline3')).toBe("a &lt; b &amp; &quot;c&quot;<br>line2<br>line3");
    expect(richToPlain("a &lt; b<br>line2<div>block</div><p>para</p><ul><li>one</li><li>two</li></ul><b>end</b>")).toBe(
      "a < b\nline2block\npara\none\ntwo\nend",
    );
    expect(richToPlain(plainToRich("x <y>\nz"))).toBe("x <y>\nz");
    expect(richToPlain('<img src=x onerror="window.__ran=1">ok')).toBe("ok");
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  it.each([
    [1, "1 KB"],
    [1024, "1 KB"],
    [1025, "2 KB"],
    [0, "0 KB"],
  ])("%d bytes list as %s", (n, s) => expect(attachmentKb(n)).toBe(s));

  it("writes limits in megabytes", () => {
    expect(limitMb(52428800)).toBe("50");
    expect(limitMb(25 * 1024 * 1024 + 512 * 1024)).toBe("25.5");
  });
});

describe("composer seeds", () => {
  it.each([
    ["Hello", "Re: Hello", "Fwd: Hello"],
    ["RE: Hello", "RE: Hello", "Fwd: RE: Hello"],
    ["re:x", "re:x", "Fwd: re:x"],
    ["fwd: news", "Re: fwd: news", "Fwd: fwd: news"],
    ["Fwd: news", "Re: Fwd: news", "Fwd: news"],
  ])("%s", (subject, reply, forward) => {
    expect(replySubject(subject)).toBe(reply);
    expect(forwardSubject(subject)).toBe(forward);
  });

  const draft = (d: Partial<LocalDraft>): LocalDraft => ({
    id: "d",
    accountId: "a1",
    to: "",
    cc: "",
    bcc: "",
    subject: "",
    body: "",
    html: false,
    attachments: [],
    inReplyTo: "",
    originMessageId: null,
    ...d,
  });

  it("resumes the draft of the same origin, else the first unanswered one", () => {
    const drafts = [
      draft({ id: "reply-m1", inReplyTo: "m1", originMessageId: "m1" }),
      draft({ id: "fwd-m1", originMessageId: "m1" }),
      draft({ id: "plain" }),
      draft({ id: "plain2" }),
    ];
    expect(findResumableDraft(drafts, { inReplyTo: "m1" })?.id).toBe("reply-m1");
    expect(findResumableDraft(drafts, { originMessageId: "m1" })?.id).toBe("fwd-m1");
    expect(findResumableDraft(drafts, {})?.id).toBe("fwd-m1");
    expect(findResumableDraft(drafts.slice(2), {})?.id).toBe("plain");
    expect(findResumableDraft(drafts, { originMessageId: "m2" })).toBeUndefined();
  });

  it("chooses an enabled account", () => {
    const accounts = [
      { id: "a1", enabled: false },
      { id: "a2", enabled: true },
      { id: "a3" },
    ];
    expect(chooseAccount({ accountId: "a3" }, accounts, "a2")).toBe("a3");
    expect(chooseAccount({}, accounts, "a3")).toBe("a3");
    expect(chooseAccount({ accountId: "a1" }, accounts, "a3")).toBe("a2");
    expect(chooseAccount({}, [{ id: "x", enabled: false }])).toBeUndefined();
  });

  it("opens the same unanswered draft twice and seeds a new one from the seed", async () => {
    const shell = installShell({ draft_list: () => ok([draft({ id: "keep", to: "bob@x", bcc: "b@x", html: true, subject: "S" })]) });
    const a = await resolveComposeState({ to: "ignored" }, "a1");
    const b = await resolveComposeState({}, "a1");
    expect(a).toMatchObject({ draftId: "keep", to: "bob@x", bcc: "b@x", html: true, subject: "S", accountId: "a1" });
    expect(b.draftId).toBe("keep");
    expect(shell.named("draft_list")).toEqual([{ accountId: "a1" }, { accountId: "a1" }]);

    installShell({ draft_list: () => ok([]) });
    const c = await resolveComposeState({ to: "ann@x", subject: "Re: y", inReplyTo: "m7" }, "a1");
    expect(c).toMatchObject({ to: "ann@x", subject: "Re: y", inReplyTo: "m7", originMessageId: "m7", bcc: "", attachments: [], html: false });
    expect(c.draftId).toMatch(/^[0-9a-f-]{36}$/);
  });

  it("builds reply and forward seeds with the quoted original", async () => {
    const m = { id: "m1", accountId: "a1", subject: "Plan", fromName: "Ann", fromAddr: "ann@x", text: "Body text" };
    const shell = installShell({ compose_reply: () => ok({ to: "ann@x", cc: "c@x" }) });
    const r = await replySeed(m, true, "en-US");
    expect(shell.named("compose_reply")).toEqual([{ messageId: "m1", replyAll: true }]);
    expect(r).toEqual({
      ok: true,
      seed: {
        accountId: "a1",
        to: "ann@x",
        cc: "c@x",
        subject: "Re: Plan",
        body: "\n\n------ Original Message ------\nFrom: Ann <ann@x>\nSubject: Plan\n\nBody text",
        inReplyTo: "m1",
      },
    });
    const f = forwardSeed({ ...m, text: null }, "en-US");
    expect(f).toEqual({ originMessageId: "m1", subject: "Fwd: Plan", body: "\n\n------ Forwarded Message ------\nFrom: Ann <ann@x>\nSubject: Plan\n\n" });
    installShell({ compose_reply: () => ({ ok: false, error: { code: "NOT_FOUND", message: "m1" } }) });
    expect((await replySeed(m, false, "en-US")).ok).toBe(false);
  });

  it("opens the keys r, a and f without stored drafts", () => {
    const sel = { id: "m1", subject: "Plan", fromAddr: "ann@x" };
    expect(keyComposeState("r", "a1", sel)).toMatchObject({ inReplyTo: "m1", originMessageId: "m1", to: "ann@x", subject: "Re: Plan", body: "" });
    expect(keyComposeState("f", "a1", sel)).toMatchObject({ inReplyTo: undefined, originMessageId: "m1", to: "", subject: "Fwd: Plan" });
    expect(keyComposeState("a", "a1", { ...sel, subject: "" }).subject).toBe("");
  });

  it("gives the composer an assistant scope only for eligible accounts and origins", () => {
    const accounts = [{ id: "a1" }, { id: "a2" }];
    const eligible = (id: string) => id === "a1";
    expect(localComposerScope({ accountId: "a1", originMessageId: "a1:5" }, accounts, eligible)).toEqual({ kind: "composer", accountId: "a1", originMessageId: "a1:5" });
    expect(localComposerScope({ accountId: "a1", originMessageId: "a2:5" }, accounts, eligible)).toBeUndefined();
    expect(localComposerScope({ accountId: "a2" }, accounts, eligible)).toBeUndefined();
    expect(localComposerScope({ accountId: "a1" }, accounts, undefined)).toBeUndefined();
  });
});
