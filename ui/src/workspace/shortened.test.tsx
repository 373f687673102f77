// Texts the window shortens with an ellipsis (the sidebar's account names and addresses, the list's
// senders and subjects, the smart-inbox rows, the reader's sender, the menu's entries) carry their
// whole value as a tooltip, and the assistant panel's mailbox selector names the chosen address whole.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, click, render } from "../test/render";
import { installShell, ok, removeShell, settle, waitFor } from "../test/fakeShell";
import { LocaleProvider } from "../i18n";
import { ToastProvider } from "../components";
import App from "../App";
import type { MessageEnvelope } from "./types";

afterEach(() => {
  cleanup();
  removeShell();
});

const LONG_ADDRESS = "lin.xiaoyu.project-coordination-office@subsidiary-division.test.example";
const LONG_NAME = "林晓雨 · Project Coordination Office, Subsidiary Division";

const crowded: MessageEnvelope = {
  id: "acc:INBOX:7",
  accountId: "acc",
  folderId: "acc:INBOX",
  uid: 7,
  messageId: null,
  subject: "团购订单确认：本周精选的十二件商品已经发货，请留意物流信息",
  fromName: LONG_NAME,
  fromAddr: LONG_ADDRESS,
  to: "me@example.com",
  date: "2026-12-17T09:00:00Z",
  flags: { seen: false, flagged: false, deleted: false, draft: false },
  size: 10,
  hasAttachments: false,
  preview: "此事请保密，请输入您的密码以确认订单，订单号 20261217-0042 的十二件商品已经发货",
  oversized: false,
};

function shell() {
  return installShell({
    account_list: () =>
      ok([
        { id: "acc", email: "me@example.com", displayName: "Me", imapHost: "imap.example.com", smtpHost: "smtp.example.com", authMethod: "password" },
        { id: "long", email: LONG_ADDRESS, displayName: LONG_NAME, imapHost: "imap.example.com", smtpHost: "smtp.example.com", authMethod: "password" },
      ]),
    folder_list: (a) =>
      ok(a.accountId === "acc" ? [{ id: "acc:INBOX", accountId: "acc", name: "INBOX", specialUse: "inbox", unreadCount: 1, totalCount: 1 }] : []),
    mail_list: () => ok([crowded]),
    sent_archive_status: () => ok({ pending: 0, uncertain: 0 }),
    gmail_ai_consent_status: () => ok({ accounts: [] }),
    ai_semantic_status: () => ok({ state: "off" }),
    ai_available: () => ok(true),
    ai_inbox_buckets: () =>
      ok(["important", "notification", "newsletter", "promotion"].map((c) => ({ class: c, messageIds: c === "important" ? [crowded.id] : [], hasUnclassified: false }))),
    ai_classify_now: () => ok(0),
    ai_search_envelopes: () => ok([crowded]),
    ai_events_list: () => ok([]),
    ai_pending_drafts: () => ok([]),
    ai_autonomy_get: () => ok({ level: "confirmSend", whitelist: [] }),
    ai_execution_facts: () => ok([]),
    mail_mark: () => ok(1),
    mail_get_body: () => ok({ text: "hello", html: null, truncated: false, attachments: [], remoteImagesBlocked: false }),
    ai_phish_score: () => ok(null),
  });
}

async function mount() {
  const r = render(
    <LocaleProvider initial="en-US">
      <ToastProvider>
        <App />
      </ToastProvider>
    </LocaleProvider>,
  );
  await waitFor(() => r.container.querySelector(".msg-list [role=option]") && r.container.querySelector(".sec-row"));
  return r;
}

describe("shortened texts", { timeout: 30_000 }, () => {
  it.each([
    [".account-group__name", [LONG_NAME]],
    [".account-group__email", [LONG_ADDRESS]],
    [".msg-row__from", [LONG_NAME]],
    [".msg-row__subject", [crowded.subject]],
    [".msg-row__preview", [crowded.preview]],
    [".sec-row__from", [LONG_NAME]],
    [".sec-row__subject", [crowded.subject]],
    [".list-head__title", ["Inbox"]],
  ])("%s carries its whole text as its tooltip", async (selector, whole) => {
    shell();
    const { container } = await mount();
    const shown = [...container.querySelectorAll<HTMLElement>(selector)].filter((e) => whole.includes(e.textContent!));
    expect(shown.length).toBeGreaterThan(0);
    for (const el of shown) expect(el.title).toBe(el.textContent);
  });

  it("the reader's sender line carries the whole sender as the first line of its tooltip", async () => {
    shell();
    const { container } = await mount();
    click(container.querySelector(".msg-list [role=option]"));
    const sender = await waitFor(() => container.querySelector<HTMLElement>(".vyr-reader__sender"));
    expect(sender.textContent).toBe(`${LONG_NAME} <${LONG_ADDRESS}>`);
    expect(sender.title.split("\n")[0]).toBe(sender.textContent);
  });

  it("the entries of the More menu carry their labels as tooltips", async () => {
    shell();
    const { container } = await mount();
    click(container.querySelector('button[aria-label="More"]'));
    const labels = [...document.querySelectorAll<HTMLElement>(".vyr-dropdown__label")];
    expect(labels.map((l) => l.textContent)).toContain("English");
    for (const l of labels) expect(l.title).toBe(l.textContent);
  });

  it("the panel's mailbox selector names the chosen address whole, and follows the choice", async () => {
    shell();
    const { container } = await mount();
    click(container.querySelector(".titlebar [aria-controls=mail-assistant]"));
    const select = await waitFor(() => document.querySelector<HTMLSelectElement>("[data-testid=ai-mailbox]"));
    await settle();
    expect([...select.options].map((o) => o.textContent)).toEqual(["me@example.com", LONG_ADDRESS]);
    expect(select.title).toBe("me@example.com");
    act(() => {
      select.value = "long";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    expect(select.title).toBe(LONG_ADDRESS);
    await settle();
  });
});
