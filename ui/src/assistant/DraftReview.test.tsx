import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, render } from "../test/render";
import { settle } from "../test/fakeShell";
import { LocaleProvider } from "../i18n";
import { DraftReview } from "./DraftReview";
import { fail, installProvider, ok, removeProvider, type Handler, type Reply } from "./testProvider";

afterEach(() => {
  cleanup();
  removeProvider();
});

type Locale = "zh-CN" | "en-US";
const draft = { id: "d1", inReplyTo: "m9", to: "bob.li@acme-corp.example", subject: "周报", body: "本周完成了…", quoted: "", accountId: "acc1", createdAt: 1 };
const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text);

async function show(handlers: Record<string, Handler | Reply>, locale: Locale = "zh-CN") {
  const p = installProvider({ ai_confirm_draft: ok("tok-1"), ai_send_draft: ok({ kind: "approved", audit: "human" }), ...handlers });
  const onClose = vi.fn();
  render(
    <LocaleProvider initial={locale}>
      <DraftReview draft={draft} mailboxes={[{ id: "acc1", email: "me@example.com" }]} mailboxId="acc1" level="confirmSend" onClose={onClose} />
    </LocaleProvider>,
  );
  await settle();
  return { p, onClose };
}

function typeTo(value: string) {
  const el = $<HTMLInputElement>("[data-testid=ai-review-to]")!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function sendEdited() {
  click($("[data-testid=ai-review-send-edited]"));
  await settle();
}

describe("a malformed recipient in the review", () => {
  it.each<[Locale, string, string]>([
    ["zh-CN", "bob.li@@acme-corp.example", "收件人地址“bob.li@@acme-corp.example”无效：含有多个 @"],
    ["zh-CN", "bob.li.acme-corp.example", "收件人地址“bob.li.acme-corp.example”无效：缺少 @"],
    ["zh-CN", "ann@corp.example, @acme-corp.example", "收件人地址“@acme-corp.example”无效：@ 前面没有用户名"],
    ["zh-CN", "bob li@acme-corp.example", "收件人地址“bob li@acme-corp.example”无效：含有空格"],
    ["zh-CN", "bob.li@", "收件人地址“bob.li@”无效：@ 后面没有域名"],
    ["zh-CN", "bob.li@acme", "收件人地址“bob.li@acme”无效：域名不完整（应形如 example.com）"],
    ["zh-CN", "Bob Li <bob.li@acme-corp.example", "收件人地址“Bob Li <bob.li@acme-corp.example”无效：尖括号不成对"],
    ["en-US", "bob.li@@acme-corp.example", "To address “bob.li@@acme-corp.example” is not valid: it has more than one @"],
    ["en-US", "Bob Li <bob.li@acme-corp.example", "To address “Bob Li <bob.li@acme-corp.example” is not valid: its angle brackets do not match"],
  ])("%s: %s is named and nothing is confirmed", async (locale, to, text) => {
    const { p, onClose } = await show({}, locale);
    typeTo(to);
    await sendEdited();
    expect($("[data-testid=ai-review-bad-recipient]")?.textContent).toBe(text);
    const field = $<HTMLInputElement>("[data-testid=ai-review-to]")!;
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(field);
    expect(p.named("ai_confirm_draft")).toEqual([]);
    expect(p.named("ai_send_draft")).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("lets the corrected address go out and clears the mark when the field changes", async () => {
    const { p, onClose } = await show({});
    typeTo("bob.li@@acme-corp.example");
    await sendEdited();
    typeTo("bob.li@acme-corp.example");
    expect($("[data-testid=ai-review-bad-recipient]")).toBeNull();
    expect($("[data-testid=ai-review-to]")!.getAttribute("aria-invalid")).toBeNull();
    await sendEdited();
    expect((p.named("ai_confirm_draft")[0].req as { to: string }).to).toBe("bob.li@acme-corp.example");
    expect(onClose).toHaveBeenCalledWith("approved");
  });

  it.each<[Locale, string]>([
    ["zh-CN", "收件人地址“bob.li@acme-corp.example”无效：格式无法识别"],
    ["en-US", "To address “bob.li@acme-corp.example” is not valid: its form cannot be read"],
  ])("%s: the native refusal of an address the page let pass is named in the page's language", async (locale, text) => {
    const { p } = await show({ ai_confirm_draft: fail("INVALID_ARGUMENT", "收件人地址格式不正确：bob.li@acme-corp.example") }, locale);
    await sendEdited();
    expect($("[data-testid=ai-review-bad-recipient]")?.textContent).toBe(text);
    expect($("[data-testid=ai-review-notice]")).toBeNull();
    expect(document.activeElement).toBe($("[data-testid=ai-review-to]"));
    expect(p.named("ai_send_draft")).toEqual([]);
  });
});

describe("a send without a signed-in VYR account", () => {
  const native = "发送 AI 草稿需要先登录 VYR 账号；未登录时起草的草稿登录后无法发送，请登录后让助手重新起草";
  const advice = {
    "zh-CN": native,
    "en-US":
      "Sending an assistant draft needs a signed-in VYR account. A draft prepared while signed out cannot be sent after you sign in: sign in, then ask the assistant to draft it again.",
  };

  it.each<[Locale, string, string, string, string]>([
    ["zh-CN", "账户异常", "登录", "请在浏览器中完成登录", "取消登录"],
    ["en-US", "Account problem", "Sign in", "Finish signing in in your browser", "Cancel sign-in"],
  ])("%s: shows the account text, says the draft must be made again after the sign-in, and offers it", async (locale, headline, signIn, pending, cancel) => {
    const { p } = await show(
      {
        ai_send_draft: fail("NEEDS_REAUTH", native),
        ai_account_me: fail("NEEDS_REAUTH", "请重新登录"),
        ai_login_start: ok({ loginUrl: "https://account.example/device?c=1", expiresIn: 600 }),
        open_external: ok(null),
        ai_login_cancel: ok(null),
      },
      locale,
    );
    await sendEdited();
    const card = $("[data-testid=ai-review-account]")!;
    expect(card.querySelector("strong")?.textContent).toBe(headline);
    // What is true: the draft belongs to this installation, and a sign-in does not make it sendable.
    expect($("[data-testid=ai-review-account-detail]")?.textContent).toBe(advice[locale]);
    expect(document.body.textContent).not.toContain("请重新发送");
    // Never the expired-authorization text: this user may never have signed in.
    expect(document.body.textContent).not.toMatch(/授权已过期|Authorization expired/);
    expect($("[data-testid=ai-review-notice]")).toBeNull();
    click(button(signIn)!);
    await settle();
    expect(p.named("ai_login_start")).toHaveLength(1);
    expect(p.named("open_external")).toEqual([{ url: "https://account.example/device?c=1" }]);
    expect(card.textContent).toContain(pending);
    // The sign-in waits for the browser until it is cancelled (it would outlive this test).
    click(button(cancel)!);
    await settle();
    expect(p.named("ai_login_cancel")).toHaveLength(1);
  });
});

describe("another account refusal of the send", () => {
  it("keeps the native words beneath the account text", async () => {
    await show({ ai_send_draft: fail("NEEDS_REAUTH", "Account identity is missing"), ai_account_me: fail("NEEDS_REAUTH", "请重新登录") }, "en-US");
    await sendEdited();
    expect($("[data-testid=ai-review-account-detail]")?.textContent).toBe("Account identity is missing");
  });
});

describe("a send whose mailbox's own authorization lapsed", () => {
  // The mail layer's refusal when the mailbox's password or token cannot be read for the send: the
  // same code as the VYR account's refusal, but only the mailbox's own re-authorization mends it.
  const lapsed = "授权已过期：请重新登录账户。";

  it.each<[Locale, string, string, string]>([
    [
      "zh-CN",
      "账户异常",
      "邮箱 me@example.com 的授权已过期，登录 VYR 账号无法恢复：请在“账户”中为该邮箱选择“重新登录”，然后重新发送。",
      "登录",
    ],
    [
      "en-US",
      "Account problem",
      "The authorization of the mailbox me@example.com has expired, and signing in to VYR cannot renew it: in “Accounts”, choose “Sign in again” for this mailbox, then send again.",
      "Sign in",
    ],
  ])("%s: sends the user to the mailbox's re-authorization, never to the VYR sign-in", async (locale, headline, advice, signIn) => {
    let sends = 0;
    const { p, onClose } = await show(
      {
        ai_send_draft: () => (++sends === 1 ? fail("NEEDS_REAUTH", lapsed) : ok({ kind: "approved", audit: "human" })),
        ai_account_me: ok({ email: "me@vyr.example" }),
      },
      locale,
    );
    await sendEdited();
    const card = $("[data-testid=ai-review-mailbox-auth]")!;
    expect(card.querySelector("strong")?.textContent).toBe(headline);
    expect(card.querySelector("small")?.textContent).toBe(advice);
    expect($("[data-testid=ai-review-account]")).toBeNull();
    expect(button(signIn)).toBeUndefined();
    expect(p.named("ai_account_me")).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();

    // Once the mailbox is signed in again, the same review sends and the advice goes.
    await sendEdited();
    expect($("[data-testid=ai-review-mailbox-auth]")).toBeNull();
    expect(onClose).toHaveBeenCalledWith("approved");
  });

  it("names the mailbox the send was from", async () => {
    installProvider({ ai_confirm_draft: ok("tok-1"), ai_send_draft: fail("NEEDS_REAUTH", lapsed) });
    render(
      <LocaleProvider initial="en-US">
        <DraftReview
          draft={draft}
          mailboxes={[
            { id: "acc1", email: "me@example.com" },
            { id: "acc2", email: "team@example.com" },
          ]}
          mailboxId="acc2"
          level="confirmSend"
          onClose={() => {}}
        />
      </LocaleProvider>,
    );
    await settle();
    await sendEdited();
    expect($("[data-testid=ai-review-mailbox-auth]")?.textContent).toContain("the mailbox team@example.com has expired");
  });
});

describe("the header of the review", () => {
  // Every separator comes from the dictionaries: a full-width colon belongs to the Chinese page only.
  it.each<[Locale, string]>([
    ["zh-CN", "发件人：me@example.com"],
    ["en-US", "From: me@example.com"],
  ])("%s: names the only mailbox as %s", async (locale, line) => {
    await show({}, locale);
    const lines = [...document.querySelectorAll("[data-testid=ai-review] p")].map((p) => p.textContent);
    expect(lines).toContain(line);
    if (locale === "en-US") expect($("[data-testid=ai-review]")!.textContent).not.toContain("：");
  });
});

describe("a recipient with control characters", () => {
  // A prepared draft's recipients reach the review as the assistant wrote them; a text field would
  // drop line breaks from what it shows, but not from what is sent.
  async function review(to: string, handlers: Record<string, Handler | Reply> = {}, locale: Locale = "zh-CN") {
    const p = installProvider({ ai_confirm_draft: ok("tok-1"), ai_send_draft: ok({ kind: "approved", audit: "human" }), ...handlers });
    render(
      <LocaleProvider initial={locale}>
        <DraftReview draft={{ ...draft, to }} mailboxes={[{ id: "acc1", email: "me@example.com" }]} mailboxId="acc1" level="confirmSend" onClose={vi.fn()} />
      </LocaleProvider>,
    );
    await settle();
    await sendEdited();
    return p;
  }

  it.each<[string, string]>([
    ["bob.li@acme-corp.example\rBcc: eve@evil.example", "收件人地址“bob.li@acme-corp.example\\rBcc: eve@evil.e… (46 bytes)”无效：含有多个 @"],
    ["bob.li@acme-corp.example\nBcc: eve@evil.example", "收件人地址“bob.li@acme-corp.example\\nBcc: eve@evil.e… (46 bytes)”无效：含有多个 @"],
    ["bob.li@acme-corp.example\r\nBcc: eve@evil.example", "收件人地址“bob.li@acme-corp.example\\r\\nBcc: eve@evil.… (47 bytes)”无效：含有多个 @"],
    ["bob.li\t@acme-corp.example", "收件人地址“bob.li\\t@acme-corp.example”无效：含有空格"],
  ])("the page names %j with its control characters shown and confirms nothing", async (to, text) => {
    const p = await review(to);
    expect($("[data-testid=ai-review-bad-recipient]")?.textContent).toBe(text);
    expect(p.named("ai_confirm_draft")).toEqual([]);
  });

  it.each<[Locale, string]>([
    ["zh-CN", "收件人地址“bob.li@acme-corp.example\\0”无效：格式无法识别"],
    ["en-US", "To address “bob.li@acme-corp.example\\0” is not valid: its form cannot be read"],
  ])("%s: a NUL the page lets pass is named as the native refusal names it", async (locale, text) => {
    const p = await review("bob.li@acme-corp.example\u0000", { ai_confirm_draft: fail("INVALID_ARGUMENT", "收件人地址格式不正确：bob.li@acme-corp.example\\0") }, locale);
    expect(p.named("ai_confirm_draft")).toHaveLength(1);
    expect($("[data-testid=ai-review-bad-recipient]")?.textContent).toBe(text);
    expect(p.named("ai_send_draft")).toEqual([]);
  });
});
