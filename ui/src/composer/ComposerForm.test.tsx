import { act, createRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, render } from "../test/render";
import { fail, installShell, ok, removeShell, settle } from "../test/fakeShell";
import { LocaleProvider } from "../i18n";
import { ToastProvider } from "../components";
import { ComposerForm } from "./ComposerForm";
import { plainToRich } from "./text";
import { LocalComposerDialog } from "./LocalComposer";
import type { ComposeState, ComposerFormHandle, ComposerFormProps } from "./types";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  removeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function typeInto(el: Element | null, value: string) {
  if (!el) throw new Error("no field");
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
const byText = (root: ParentNode, text: string) =>
  Array.from(root.querySelectorAll("button")).find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const field = (root: ParentNode, label: string) => {
  const l = Array.from(root.querySelectorAll("label")).find((x) => x.textContent === label);
  return l ? document.getElementById(l.htmlFor) : null;
};
function fileOf(name: string, size: number): File {
  const f = new File(["x"], name, { type: "application/octet-stream" });
  Object.defineProperty(f, "size", { value: size });
  return f;
}
function pick(root: ParentNode, files: File[]) {
  const input = root.querySelector('input[type="file"]') as HTMLInputElement;
  Object.defineProperty(input, "files", { value: files, configurable: true });
  act(() => {
    input.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

function form(over: Partial<ComposerFormProps> = {}) {
  const onSaveDraft = over.onSaveDraft ?? vi.fn(async () => true);
  const onSend = over.onSend ?? vi.fn(async () => undefined);
  const ref = createRef<ComposerFormHandle>();
  const r = render(
    <LocaleProvider initial="en-US">
      <ComposerForm ref={ref} accounts={[{ id: "a1", email: "me@x" }]} accountId="a1" {...over} onSaveDraft={onSaveDraft} onSend={onSend} />
    </LocaleProvider>,
  );
  return { ...r, onSaveDraft, onSend, ref };
}

describe("ComposerForm draft saving", () => {
  it("saves 800 ms after the last change and shows the time; clearing everything saves an empty draft", async () => {
    const f = form();
    const subject = field(f.container, "Subject");
    typeInto(subject, "Pla");
    await advance(500);
    typeInto(subject, "Plan");
    await advance(799);
    expect(f.onSaveDraft).not.toHaveBeenCalled();
    await advance(1);
    await settle();
    expect(f.onSaveDraft).toHaveBeenCalledTimes(1);
    expect(f.onSaveDraft).toHaveBeenLastCalledWith({ to: "", cc: "", bcc: "", subject: "Plan", body: "", html: false, attachments: [] });
    expect(f.container.querySelector(".vyr-composer__saved")!.textContent).toMatch(/^Draft saved at \d\d:\d\d [AP]M$/);

    typeInto(subject, "");
    expect(f.container.querySelector(".vyr-composer__saved")!.textContent).toBe("");
    await advance(800);
    await settle();
    expect((f.onSaveDraft as ReturnType<typeof vi.fn>).mock.calls[1][0].subject).toBe("");
    expect(f.container.querySelector(".vyr-composer__saved")!.textContent).toBe("");
  });

  it("answers false and shows no time when the fields changed while the save ran", async () => {
    let release: (v: boolean) => void = () => {};
    const f = form({ onSaveDraft: vi.fn(() => new Promise<boolean>((res) => (release = res))) });
    typeInto(field(f.container, "To"), "ann@x.example");
    let answer: boolean | undefined;
    await act(async () => {
      void f.ref.current!.save().then((v) => (answer = v));
    });
    typeInto(field(f.container, "To"), "ann@x.example, bob@x.example");
    await act(async () => release(true));
    await settle();
    expect(answer).toBe(false);
    expect(f.container.querySelector(".vyr-composer__saved")!.textContent).toBe("");
  });

  it("shows the save failure for a non-empty draft, counting a thrown save as failed", async () => {
    const f = form({ onSaveDraft: vi.fn(async () => Promise.reject(new Error("disk"))) });
    typeInto(field(f.container, "Subject"), "x");
    let answer: boolean | undefined;
    await act(async () => {
      answer = await f.ref.current!.save();
    });
    expect(answer).toBe(false);
    expect(f.container.querySelector('[role="alert"]')!.textContent).toBe("Could not save the draft. Please retry before closing the composer.");
  });

  it("refuses to save while sending", async () => {
    let finish: () => void = () => {};
    const f = form({ onSend: vi.fn(() => new Promise<undefined>((res) => (finish = () => res(undefined)))) });
    typeInto(field(f.container, "To"), "ann@x.example");
    click(byText(f.container, "Send")!);
    expect(byText(f.container, "Sending…")!.disabled).toBe(true);
    let answer: boolean | undefined;
    await act(async () => {
      answer = await f.ref.current!.save();
    });
    expect(answer).toBe(false);
    await advance(2000);
    expect(f.onSaveDraft).not.toHaveBeenCalled();
    await act(async () => finish());
  });
});

describe("ComposerForm sending", () => {
  it("needs a recipient and reminds of a missing attachment with the longest keyword", async () => {
    const f = form();
    const send = () => byText(f.container, "Send")!;
    expect(send().disabled).toBe(true);
    typeInto(field(f.container, "Cc"), "  ");
    expect(send().disabled).toBe(true);
    typeInto(field(f.container, "Cc"), "c@x.example");
    typeInto(f.container.querySelector("textarea"), "报告见附件");
    click(send());
    const box = f.container.querySelector('[role="alertdialog"]')!;
    expect(box.getAttribute("aria-label")).toBe("Forgot an attachment?");
    expect(box.textContent).toContain("“见附件”");
    expect(f.onSend).not.toHaveBeenCalled();
    click(byText(box, "Send anyway")!);
    await settle();
    expect(f.onSend).toHaveBeenCalledWith(expect.objectContaining({ cc: "c@x.example", body: "报告见附件" }));
  });

  it.each([
    [{ ok: false, error: "Send failed: maybe", uncertain: true }, true],
    [{ ok: false, error: "Send failed: auth" }, false],
  ])("after %j the send button is disabled: %s", async (outcome, locked) => {
    const f = form({ onSend: vi.fn(async () => outcome) });
    typeInto(field(f.container, "To"), "ann@x.example");
    click(byText(f.container, "Send")!);
    await settle();
    expect(f.container.querySelector(".vyr-composer__alert--send")!.textContent).toContain(outcome.error);
    expect(byText(f.container, "Send")!.disabled).toBe(locked);
  });
});

describe("ComposerForm send errors", () => {
  it("shows only the newest send error: a later failure replaces it, a send stopped by a malformed address drops it", async () => {
    const outcomes = [
      { ok: false as const, error: "Send failed: Sign-in failed" },
      { ok: false as const, error: "Send failed: Cannot reach the server" },
    ];
    const f = form({ onSend: vi.fn(async () => outcomes.shift()) });
    typeInto(field(f.container, "To"), "ann@x.example");
    const alerts = () => [...f.container.querySelectorAll('[role="alert"]')].map((a) => a.textContent);
    click(byText(f.container, "Send")!);
    await settle();
    expect(alerts()).toEqual(["Send failed: Sign-in failedClose"]);
    click(byText(f.container, "Send")!);
    await settle();
    expect(alerts()).toEqual(["Send failed: Cannot reach the serverClose"]);
    // The next try stops at a malformed address: that is the only thing the form says now.
    typeInto(field(f.container, "To"), "ann@@x.example");
    click(byText(f.container, "Send")!);
    await settle();
    expect(alerts()).toEqual(["To address “ann@@x.example” is not valid: it has more than one @"]);
    expect(f.onSend).toHaveBeenCalledTimes(2);
  });

  it("keeps the reason of an unconfirmed send while sending stays locked", async () => {
    const f = form({ onSend: vi.fn(async () => ({ ok: false as const, error: "Delivery is unconfirmed", uncertain: true })) });
    typeInto(field(f.container, "To"), "ann@x.example");
    click(byText(f.container, "Send")!);
    await settle();
    typeInto(field(f.container, "To"), "ann@@x.example");
    click(byText(f.container, "Send")!);
    await settle();
    expect(f.container.querySelector(".vyr-composer__alert--send")!.textContent).toContain("Delivery is unconfirmed");
  });
});

describe("ComposerForm malformed recipients", () => {
  it.each([
    ["en-US", "To", "ok@x.example, lisi@@example.com", "To address “lisi@@example.com” is not valid: it has more than one @"],
    ["zh-CN", "收件人", "lisi.example.com", "收件人地址“lisi.example.com”无效：缺少 @"],
    ["en-US", "Cc", "Li Si <@example.com>", "Cc address “Li Si <@example.com>” is not valid: nothing comes before the @"],
    ["zh-CN", "抄送", "lisi@", "抄送地址“lisi@”无效：@ 后面没有域名"],
    ["en-US", "Cc", "li si@example.com", "Cc address “li si@example.com” is not valid: it contains a space"],
    ["zh-CN", "收件人", "lisi@example", "收件人地址“lisi@example”无效：域名不完整（应形如 example.com）"],
  ] as const)("%s: %s %j is named before anything is sent", async (locale, label, value, text) => {
    const onSend = vi.fn(async () => undefined);
    const r = render(
      <LocaleProvider initial={locale}>
        <ComposerForm accounts={[{ id: "a1", email: "me@x.example" }]} accountId="a1" onSaveDraft={async () => true} onSend={onSend} />
      </LocaleProvider>,
    );
    if (label !== "To" && label !== "收件人") typeInto(field(r.container, locale === "en-US" ? "To" : "收件人"), "ok@x.example");
    const input = field(r.container, label)!;
    typeInto(input, value);
    click(byText(r.container, locale === "en-US" ? "Send" : "发送")!);
    await settle();
    expect(onSend).not.toHaveBeenCalled();
    expect(r.container.querySelector("[data-testid=composer-bad-recipient]")!.textContent).toBe(text);
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(input);
    // Mending the field takes the notice away and the message goes.
    typeInto(input, "lisi@example.com");
    expect(r.container.querySelector("[data-testid=composer-bad-recipient]")).toBeNull();
    expect(input.getAttribute("aria-invalid")).toBeNull();
    click(byText(r.container, locale === "en-US" ? "Send" : "发送")!);
    await settle();
    expect(onSend).toHaveBeenCalledOnce();
  });

  // A reply's body holds the quoted original below its head line: only the user's text above it counts.
  const quoted = "\n\n------ Original Message ------\nFrom: Ann <ann@x>\nSubject: Plan\n\nThe report is attached.";
  it.each([
    ["plain", false, "", false],
    ["plain", false, "see attached", true],
    ["rich", true, "", false],
    ["rich", true, "see attached", true],
  ] as const)("%s reply (html %s) with own text %j above a quote saying “attached”: reminder %s", async (_k, rich, own, reminds) => {
    const body = own + quoted;
    const f = form({ initialTo: "ann@x.example", initialBody: rich ? plainToRich(body) : body, initialHtml: rich });
    click(byText(f.container, "Send")!);
    await settle();
    const dialog = f.container.querySelector('[role="alertdialog"]');
    if (reminds) {
      expect(dialog?.textContent).toContain("attached");
      expect(f.onSend).not.toHaveBeenCalled();
    } else {
      expect(dialog).toBeNull();
      expect(f.onSend).toHaveBeenCalledOnce();
    }
  });

  // A composer seeded with recipients (a mailto link, a resumed draft) may hold control characters
  // that its text fields do not show: the notice shows them as escapes, as the native send would.
  it.each([
    [{ initialTo: "bob.li@acme-corp.example\r\nBcc: eve@evil.example" }, "To address “bob.li@acme-corp.example\\r\\nBcc: eve@evil.… (47 bytes)” is not valid: it has more than one @"],
    [{ initialTo: "ok@x.example", initialCc: "ann@x.example\nBcc: eve@evil.example" }, "Cc address “ann@x.example\\nBcc: eve@evil.example” is not valid: it has more than one @"],
    [{ initialTo: "ann\t@x.example" }, "To address “ann\\t@x.example” is not valid: it contains a space"],
  ] as const)("names a seeded recipient with its control characters shown: %j", async (seed, text) => {
    const f = form(seed);
    click(byText(f.container, "Send")!);
    await settle();
    expect(f.onSend).not.toHaveBeenCalled();
    expect(f.container.querySelector("[data-testid=composer-bad-recipient]")!.textContent).toBe(text);
  });

  it("checks again when the attachment reminder's send is pressed", async () => {
    const f = form();
    typeInto(field(f.container, "To"), "ann@x.example");
    typeInto(f.container.querySelector("textarea"), "see attached");
    click(byText(f.container, "Send")!);
    typeInto(field(f.container, "To"), "ann@@x.example");
    click(byText(f.container.querySelector('[role="alertdialog"]')!, "Send anyway")!);
    await settle();
    expect(f.onSend).not.toHaveBeenCalled();
    expect(f.container.querySelector("[data-testid=composer-bad-recipient]")!.textContent).toContain("ann@@x.example");
  });
});

describe("ComposerForm attachments", () => {
  it("checks the limits before reading anything", async () => {
    const onAddAttachments = vi.fn(async () => []);
    const f = form({ onAddAttachments });
    pick(f.container, [fileOf("a.bin", 30 * 1024 * 1024), fileOf("b.bin", 25 * 1024 * 1024)]);
    await settle();
    expect(onAddAttachments).not.toHaveBeenCalled();
    expect(f.container.querySelector('[role="alert"]')!.textContent).toBe("This provider allows up to 50 MB and 200 attachments per message");

    const g = form({ onAddAttachments, capabilities: { maxAttachments: 2 }, initialAttachments: [{ id: "x", filename: "x", mime: "m", size: 1 }] });
    pick(g.container, [fileOf("a", 1), fileOf("b", 1)]);
    await settle();
    expect(onAddAttachments).not.toHaveBeenCalled();
  });

  it("adds, lists with rounded-up kilobytes, warns about large files and removes at once", async () => {
    const onRemoveAttachment = vi.fn();
    const f = form({
      onAddAttachments: vi.fn(async (files: File[]) => files.map((x, i) => ({ id: `id${i}`, filename: x.name, mime: "m", size: x.size }))),
      onRemoveAttachment,
    });
    pick(f.container, [fileOf("big.iso", 26 * 1024 * 1024), fileOf("small.txt", 1500)]);
    await settle();
    const items = () => Array.from(f.container.querySelectorAll(".vyr-composer__attachment-name")).map((e) => e.textContent);
    expect(items()).toEqual(["big.iso (26624 KB)", "small.txt (2 KB)"]);
    expect(f.container.textContent).toContain("Large attachments may take a while to send");
    click(f.container.querySelector('[aria-label="Remove attachment big.iso"]'));
    expect(items()).toEqual(["small.txt (2 KB)"]);
    expect(onRemoveAttachment).toHaveBeenCalledWith("id0");
  });
});

describe("LocalComposerDialog", () => {
  const state: ComposeState = {
    accountId: "a1",
    draftId: "draft-1",
    inReplyTo: "m1",
    originMessageId: "m1",
    to: "ann@x.example",
    cc: "",
    bcc: "",
    attachments: [],
    html: false,
    subject: "Re: Plan",
    body: "",
  };
  function dialog(onClose = vi.fn()) {
    const r = render(
      <LocaleProvider initial="en-US">
        <ToastProvider>
          <LocalComposerDialog state={state} accounts={[{ id: "a1", email: "me@x" }]} onAccountChange={() => {}} onClose={onClose} />
        </ToastProvider>
      </LocaleProvider>,
    );
    return { ...r, onClose };
  }

  it("stores the draft, then sends, deletes it, closes and reports the pending archive", async () => {
    const shell = installShell({
      draft_save: () => ok({}),
      draft_delete: () => ok(true),
      compose_send: () => ok(true),
      sent_archive_status: () => ok({ pending: 1, uncertain: 0 }),
      sync_account: () => ok(null),
    });
    const d = dialog();
    click(byText(document.body, "Send")!);
    await settle(10);
    expect(shell.calls.map((c) => c.cmd)).toEqual(["draft_save", "compose_send", "draft_delete", "sent_archive_status", "sync_account"]);
    expect(shell.named("draft_save")[0]).toEqual({
      draft: {
        id: "draft-1",
        accountId: "a1",
        to: "ann@x.example",
        cc: "",
        bcc: "",
        subject: "Re: Plan",
        body: "",
        html: false,
        attachments: [],
        inReplyTo: "m1",
        originMessageId: "m1",
        updatedAt: "",
      },
    });
    expect(shell.named("compose_send")[0]).toEqual({
      accountId: "a1",
      to: "ann@x.example",
      cc: "",
      subject: "Re: Plan",
      body: "",
      options: { inReplyTo: "m1", bcc: "", html: false, attachmentIds: [] },
    });
    expect(d.onClose).toHaveBeenCalledOnce();
    expect(document.querySelector(".vyr-toast")!.textContent).toBe("Sent; saving to the Sent folder");
  });

  it("locks sending after an uncertain failure and shows the reason", async () => {
    const shell = installShell({
      draft_save: () => ok({}),
      compose_send: () => fail("SMTP_SEND_UNCERTAIN", "timeout after DATA"),
    });
    const d = dialog();
    click(byText(document.body, "Send")!);
    await settle(10);
    expect(d.onClose).not.toHaveBeenCalled();
    expect(byText(document.body, "Send")!.disabled).toBe(true);
    expect(document.querySelector(".vyr-toast")!.textContent).toMatch(/^Send failed: /);
    expect(shell.named("draft_delete")).toEqual([]);
  });

  it("a second failed send replaces the first one's toast and box instead of showing both", async () => {
    const errors = [fail("AUTH_FAILED", "bad password"), fail("HOST_UNREACHABLE", "no route")];
    installShell({ draft_save: () => ok({}), compose_send: () => errors.shift() });
    dialog();
    click(byText(document.body, "Send")!);
    await settle(10);
    expect([...document.querySelectorAll(".vyr-toast")].map((x) => x.textContent)).toEqual([
      "Send failed: Sign-in failed: check your password/auth code, or enable IMAP/SMTP in your mail settings.",
    ]);
    click(byText(document.body, "Send")!);
    await settle(10);
    const newest = "Send failed: Cannot reach the server: check the host name and your network.";
    expect([...document.querySelectorAll(".vyr-toast")].map((x) => x.textContent)).toEqual([newest]);
    expect(document.querySelector(".vyr-composer__alert--send")!.textContent).toBe(`${newest}Close`);
  });

  it("words a send error in the page's language only", async () => {
    installShell({ draft_save: () => ok({}), compose_send: () => fail("INVALID_ARGUMENT", "操作失败：请稍后重试。") });
    dialog();
    click(byText(document.body, "Send")!);
    await settle(10);
    expect(document.querySelector(".vyr-toast")!.textContent).toBe("Send failed: Invalid input");
  });

  it("names a refused recipient with the server's reply and stays open", async () => {
    const shell = installShell({ draft_save: () => ok({}), compose_send: () => fail("RECIPIENT_REFUSED", "ann@x.example\n550 5.1.1 \u001b[2Jno such user") });
    const d = dialog();
    click(byText(document.body, "Send")!);
    await settle(10);
    const text = "Send failed: The server refused the recipient ann@x.example. Server reply: 550 5.1.1 [2Jno such user";
    expect(document.querySelector(".vyr-toast")!.textContent).toBe(text);
    expect(document.querySelector(".vyr-composer__alert--send")!.textContent).toContain(text);
    expect(d.onClose).not.toHaveBeenCalled();
    expect(byText(document.body, "Send")!.disabled).toBe(false);
    expect(shell.named("draft_delete")).toEqual([]);
  });

  it.each([
    ["en-US", "Send", "Send failed: Cc address “a(b@x.example” is not valid: its form cannot be read"],
    ["zh-CN", "发送", "发送失败：抄送地址“a(b@x.example”无效：格式无法识别"],
  ] as const)("%s: names the address the sender refused as malformed", async (locale, send, text) => {
    installShell({ draft_save: () => ok({}), compose_send: () => fail("INVALID_ARGUMENT", "抄送地址格式不正确：a(b@x.example") });
    render(
      <LocaleProvider initial={locale}>
        <ToastProvider>
          <LocalComposerDialog state={{ ...state, cc: "a(b@x.example" }} accounts={[{ id: "a1", email: "me@x" }]} onAccountChange={() => {}} onClose={() => {}} />
        </ToastProvider>
      </LocaleProvider>,
    );
    click(byText(document.body, send)!);
    await settle(10);
    expect(document.querySelector(".vyr-toast")!.textContent).toBe(text);
    expect(document.querySelector(".vyr-composer__alert--send")!.textContent).toContain(text);
  });

  it("does not send when the draft cannot be stored, and does not close on a failed save", async () => {
    const shell = installShell({ draft_save: () => fail("STORAGE", "disk full") });
    const d = dialog();
    click(byText(document.body, "Send")!);
    await settle(10);
    expect(shell.named("compose_send")).toEqual([]);
    expect(document.querySelector(".vyr-composer__alert--send")!.textContent).toContain("Could not save the draft");
    click(document.querySelector(".vyr-modal__close"));
    await settle(10);
    expect(d.onClose).not.toHaveBeenCalled();
    expect(document.body.textContent).toContain("Could not save the draft");
  });

  it("names a file that cannot be read and takes back the files already added", async () => {
    const shell = installShell({
      compose_attachment_add: (a) => ok({ id: `att-${a.filename}`, filename: a.filename, mime: "m", size: 3 }),
      compose_attachment_remove: () => ok(true),
    });
    const real = FileReader.prototype.readAsDataURL;
    vi.spyOn(FileReader.prototype, "readAsDataURL").mockImplementation(function (this: FileReader, blob: Blob) {
      if ((blob as File).name !== "locked.pdf") return real.call(this, blob);
      setTimeout(() => this.onerror?.(new ProgressEvent("error") as ProgressEvent<FileReader>));
    });
    vi.useRealTimers();
    dialog();
    pick(document.body, [fileOf("a.txt", 3), fileOf("locked.pdf", 3)]);
    const { waitFor } = await import("../test/fakeShell");
    await waitFor(() => document.querySelector("[role=alert]")?.textContent === "Could not read the file “locked.pdf”; nothing was attached");
    expect(shell.named("compose_attachment_add").map((a) => a.filename)).toEqual(["a.txt"]);
    await waitFor(() => shell.named("compose_attachment_remove").length === 1);
  });

  it("takes back every file of a batch when one fails", async () => {
    let n = 0;
    const shell = installShell({
      compose_attachment_add: (a) => (a.filename === "bad.bin" ? fail("INVALID_ARGUMENT", "too big") : ok({ id: `att${n++}`, filename: a.filename, mime: "m", size: 3 })),
      compose_attachment_remove: () => ok(true),
    });
    vi.useRealTimers();
    dialog();
    pick(document.body, [fileOf("a.txt", 3), fileOf("b.txt", 3), fileOf("bad.bin", 3)]);
    const { waitFor } = await import("../test/fakeShell");
    await waitFor(() => shell.named("compose_attachment_remove").length === 2);
    expect(shell.named("compose_attachment_add").map((a) => a.filename)).toEqual(["a.txt", "b.txt", "bad.bin"]);
    expect(shell.named("compose_attachment_add")[0].content).toBe(btoa("x"));
    expect(shell.named("compose_attachment_remove")).toEqual([
      { accountId: "a1", id: "att0" },
      { accountId: "a1", id: "att1" },
    ]);
    await waitFor(() => document.querySelector(".vyr-composer__alert"));
    expect(document.querySelector(".vyr-composer__attachments")).toBeNull();
  });

  it("saves one draft after another, never two at once", async () => {
    let active = 0;
    let peak = 0;
    installShell({
      draft_save: async () => {
        active++;
        peak = Math.max(peak, active);
        await new Promise((r) => setTimeout(r, 5));
        active--;
        return ok({});
      },
    });
    vi.useRealTimers();
    dialog();
    const subject = field(document.body, "Subject")!;
    typeInto(subject, "one");
    act(() => subject.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    act(() => subject.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    act(() => subject.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    const { waitFor } = await import("../test/fakeShell");
    await waitFor(() => document.querySelector(".vyr-composer__saved")!.textContent !== "", 4000);
    expect(peak).toBe(1);
  });
});
