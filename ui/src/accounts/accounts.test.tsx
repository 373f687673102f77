import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { cleanup, click, key, render } from "../test/render";
import { LocaleProvider, translate } from "../i18n";
import { ToastProvider } from "../components";
import { AddAccountDialog, EditAccountDialog, ManageAccountsDialog, NetworkSettingsDialog } from "./index";
import type { AccountConfig } from "./types";
import { ACCOUNT_PRESETS, WIZARD_PRESETS } from "./presets";
import { buttonByText, deferred, installBridge, removeBridge, settle, toggle, typeInto, type Answer } from "./testBridge";

const T = (k: string, v?: Record<string, unknown>) => translate("zh-CN", k, v);
const errorText = (code: string) => T(`errors.${code}`);

function wrap(ui: React.ReactNode) {
  return render(
    <LocaleProvider initial="zh-CN">
      <ToastProvider>{ui}</ToastProvider>
    </LocaleProvider>,
  );
}
const q = <E extends Element = HTMLElement>(sel: string) => document.querySelector<E>(sel);
const toasts = () => [...document.querySelectorAll(".vyr-toast__message")].map((e) => e.textContent);

function account(over: Partial<AccountConfig> = {}): AccountConfig {
  return {
    id: "acc-1",
    displayName: "Work",
    email: "me@example.org",
    imapHost: "imap.example.org",
    imapPort: 993,
    imapTls: "ssl",
    smtpHost: "smtp.example.org",
    smtpPort: 465,
    smtpTls: "ssl",
    smtpRoute: "system",
    useProxy: false,
    authMethod: "password",
    oauth: null,
    colorIndex: 0,
    signature: null,
    disabled: false,
    ...over,
  };
}

const ok = (data: unknown = null) => ({ ok: true as const, data });
const fail = (code: string, message = "detail") => ({ ok: false as const, error: { code, message } });

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

describe("add-account wizard", () => {
  function openWizard(answers: Record<string, Answer>, accounts: AccountConfig[] = [], now = () => 1700000000123) {
    const bridge = installBridge({ network_settings_get: ok({ proxyUrl: "" }), ...answers });
    const onAdded = vi.fn();
    const onClose = vi.fn();
    wrap(<AddAccountDialog open accounts={accounts} onAdded={onAdded} onClose={onClose} now={now} />);
    return { bridge, onAdded, onClose };
  }
  function chooseGeneric() {
    click(q('[data-preset="generic"]'));
    typeInto(q("#acc-email"), "me@example.org");
    typeInto(q("#acc-password"), "secret pw");
    typeInto(q("#acc-imapHost"), "127.0.0.1");
    typeInto(q("#acc-imapPort"), "10993");
    typeInto(q("#acc-smtpHost"), "127.0.0.1");
    typeInto(q("#acc-smtpPort"), "10465");
  }
  const submit = async () => {
    click(buttonByText(document, T("account.wizard.testSave")));
    await settle();
  };

  it("goes back from the mail-center connect screen to the provider list", () => {
    installBridge({ network_settings_get: ok({ proxyUrl: "" }) });
    wrap(<AddAccountDialog open center accounts={[]} onAdded={vi.fn()} onClose={vi.fn()} onCenterAdded={vi.fn()} />);
    expect(q("[data-testid=center-connect]")).not.toBeNull();
    click(buttonByText(document, T("common.back")));
    expect(q("[data-testid=center-connect]")).toBeNull();
    expect(q('[data-preset="generic"]')).not.toBeNull();
  });

  it("lists the presets in order, the generic entry last", () => {
    openWizard({});
    expect(q(".vyr-modal__title")!.textContent).toBe(T("account.add.title"));
    // The title shows once: the preset step repeats neither it nor its twin.
    const dialogText = q("[role=dialog]")!.textContent!;
    expect(dialogText.split(T("account.add.title")).length - 1).toBe(1);
    expect(dialogText).toContain(T("account.wizard.sub"));
    expect([...document.querySelectorAll(".acc-preset__label")].map((b) => b.textContent)).toEqual([
      T("provider.gmailAppPassword"),
      T("provider.outlook"),
      T("provider.icloud"),
      T("provider.qq"),
      T("provider.163"),
      T("provider.126"),
      T("account.wizard.generic"),
    ]);
  });

  it("tests with the probe configuration, then saves with a new id and the next colour", async () => {
    const added = account({ id: "acc-1700000000123", displayName: "me@example.org" });
    const { bridge, onAdded, onClose } = openWizard(
      { account_check: ok({ imap: null, smtp: null }), account_add: (a) => ok(a!.cfg) },
      [account({ id: "a" }), account({ id: "b" })],
    );
    chooseGeneric();
    await submit();
    const [check] = bridge.of("account_check");
    expect(check).toEqual({
      cfg: expect.objectContaining({ id: "wizard-probe", colorIndex: 0, imapPort: 10993, smtpPort: 10465, authMethod: "password", oauth: null }),
      password: "secret pw",
      checkId: expect.stringMatching(/^wizard-/),
    });
    const [add] = bridge.of("account_add");
    expect(add).toEqual({ cfg: { ...check!.cfg as object, id: "acc-1700000000123", colorIndex: 2 }, password: "secret pw" });
    expect(onClose).toHaveBeenCalled();
    expect(onAdded).toHaveBeenCalledWith(expect.objectContaining({ id: added.id, email: "me@example.org" }));
    expect(toasts()).toEqual([T("account.manage.added", { email: "me@example.org" })]);
  });

  it("a failed login shows the code's text and saves nothing; a failed reply and an unknown code too", async () => {
    const replies = [
      ok({ imap: { code: "AUTH_FAILED", message: "登录失败" }, smtp: null }),
      fail("HOST_UNREACHABLE"),
      ok({ imap: { code: "SOMETHING_NEW", message: "x" }, smtp: null }),
    ];
    const { bridge } = openWizard({ account_check: () => replies.shift()! });
    chooseGeneric();
    await submit();
    expect(q(".acc-error")!.textContent).toBe(errorText("AUTH_FAILED"));
    await submit();
    expect(q(".acc-error")!.textContent).toBe(errorText("HOST_UNREACHABLE"));
    await submit();
    expect(q(".acc-error")!.textContent).toBe(T("errors.fallback"));
    expect(bridge.of("account_add")).toEqual([]);
  });

  it("an SMTP-only failure warns; saving anyway adds the account without a second test", async () => {
    const { bridge, onAdded } = openWizard({
      account_check: ok({ imap: null, smtp: { code: "TIMEOUT", message: "x" } }),
      account_add: (a) => ok(a!.cfg),
    });
    chooseGeneric();
    await submit();
    const warning = q(".acc-warning")!;
    expect(warning.textContent).toContain(T("account.wizard.smtpWarningTitle"));
    expect(warning.textContent).toContain(errorText("TIMEOUT"));
    expect(buttonByText(document, T("account.wizard.testSave")).disabled).toBe(true);

    // Back to fix closes the box; testing again shows it again.
    click(buttonByText(warning, T("account.wizard.smtpBackToFix")));
    expect(q(".acc-warning")).toBeNull();
    await submit();
    click(buttonByText(q(".acc-warning")!, T("account.wizard.smtpSaveAnyway")));
    await settle();
    expect(bridge.of("account_check")).toHaveLength(2);
    expect(bridge.of("account_add")).toHaveLength(1);
    expect(onAdded).toHaveBeenCalledOnce();
  });

  it("the Gmail app-password preset titles the warning as receive-only", async () => {
    openWizard({ account_check: ok({ imap: null, smtp: { code: "AUTH_FAILED", message: "x" } }) });
    click(q('[data-preset="gmailAppPassword"]'));
    expect(q("#acc-imapHost")).toBeNull();
    typeInto(q("#acc-email"), "me@gmail.com");
    typeInto(q("#acc-password"), "abcd efgh ijkl mnop");
    await submit();
    expect(q("#acc-warning-title")!.textContent).toBe(T("account.wizard.gmailReceiveOnly"));
  });

  it("a failed save shows a toast and keeps the wizard open with what was typed", async () => {
    const { onAdded, onClose } = openWizard({ account_check: ok({ imap: null, smtp: null }), account_add: fail("AUTH_FAILED") });
    chooseGeneric();
    await submit();
    expect(toasts()).toEqual([T("account.manage.addFailed", { msg: errorText("AUTH_FAILED") })]);
    expect(onAdded).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect(q<HTMLInputElement>("#acc-email")!.value).toBe("me@example.org");
    expect(buttonByText(document, T("account.wizard.testSave")).disabled).toBe(false);
  });

  it("field errors stop the test; the Gmail address is refused outside its preset", async () => {
    const { bridge } = openWizard({});
    click(q('[data-preset="generic"]'));
    typeInto(q("#acc-email"), "me@gmail.com");
    typeInto(q("#acc-imapPort"), "abc");
    await submit();
    expect(q("#acc-email-error")!.textContent).toBe(T("account.wizard.gmailUnavailable"));
    expect(q("#acc-imapHost-error")!.textContent).toBe(T("account.wizard.imapHostRequired"));
    expect(q("#acc-imapPort-error")!.textContent).toBe(T("account.wizard.portRange"));
    expect(bridge.calls.filter((c) => c.cmd !== "network_settings_get")).toEqual([]);
  });

  it("disables the form while testing", async () => {
    const check = deferred();
    openWizard({ account_check: () => check.promise });
    chooseGeneric();
    await submit();
    const testing = buttonByText(document, T("account.wizard.testing"));
    expect(testing.disabled).toBe(true);
    expect(q<HTMLFieldSetElement>(".acc-fields")!.disabled).toBe(true);
    check.resolve(ok({ imap: { code: "TIMEOUT", message: "" }, smtp: null }));
    await settle();
    expect(q<HTMLFieldSetElement>(".acc-fields")!.disabled).toBe(false);
    expect(q(".acc-error")!.textContent).toBe(errorText("TIMEOUT"));
  });

  it.each([
    ["the close button", () => click(q(".vyr-modal__close"))],
    ["Escape", () => key("Escape")],
    ["a click outside", () => act(() => void q(".vyr-modal-overlay")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })))],
  ])("%s during a test stops it by its id and closes at once; the late answer changes nothing", async (_, closeIt) => {
    const check = deferred();
    const { bridge, onAdded, onClose } = openWizard({
      account_check: () => check.promise,
      account_check_cancel: ok(true),
      account_add: (a) => ok(a!.cfg),
    });
    chooseGeneric();
    await submit();
    closeIt();
    await settle();
    const [started] = bridge.of("account_check") as Array<{ checkId: string }>;
    expect(bridge.of("account_check_cancel")).toEqual([{ checkId: started!.checkId }]);
    expect(onClose).toHaveBeenCalledOnce();
    check.resolve(ok({ imap: null, smtp: null }));
    await settle();
    expect(bridge.of("account_add")).toEqual([]);
    expect(onAdded).not.toHaveBeenCalled();
  });

  it("a save under way keeps the dialog open against the close button and Escape", async () => {
    const adding = deferred();
    const { bridge, onClose } = openWizard({ account_check: ok({ imap: null, smtp: null }), account_add: () => adding.promise, account_check_cancel: ok(true) });
    chooseGeneric();
    await submit();
    expect(bridge.of("account_add")).toHaveLength(1);
    key("Escape");
    click(q(".vyr-modal__close"));
    expect(onClose).not.toHaveBeenCalled();
    expect(bridge.of("account_check_cancel")).toEqual([]);
    adding.resolve(fail("AUTH_FAILED"));
    await settle();
    key("Escape");
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("back during a test stops it by its id, leaves at once and drops the late answer", async () => {
    const check = deferred();
    const { bridge, onAdded, onClose } = openWizard({
      account_check: () => check.promise,
      account_check_cancel: ok(true),
      account_add: (a) => ok(a!.cfg),
    });
    chooseGeneric();
    await submit();
    const back = buttonByText(document, T("common.back"));
    expect(back.disabled).toBe(false);
    click(back);
    await settle();
    const [started] = bridge.of("account_check") as Array<{ checkId: string }>;
    expect(bridge.of("account_check_cancel")).toEqual([{ checkId: started!.checkId }]);
    expect(q('[data-preset="generic"]')).not.toBeNull();
    // The stopped test's answer (even a passing one) changes nothing: no save, no error.
    check.resolve(ok({ imap: null, smtp: null }));
    await settle();
    expect(bridge.of("account_add")).toEqual([]);
    expect(onAdded).not.toHaveBeenCalled();
    expect(q(".acc-error")).toBeNull();
    // The dialog is free again: a new form tests afresh, and the dialog closes.
    chooseGeneric();
    expect(buttonByText(document, T("account.wizard.testSave")).disabled).toBe(false);
    key("Escape");
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("back stays disabled while a passed test saves", async () => {
    const adding = deferred();
    const { bridge } = openWizard({ account_check: ok({ imap: null, smtp: null }), account_add: () => adding.promise });
    chooseGeneric();
    await submit();
    expect(bridge.of("account_add")).toHaveLength(1);
    expect(buttonByText(document, T("common.back")).disabled).toBe(true);
    adding.resolve(fail("AUTH_FAILED"));
    await settle();
    expect(buttonByText(document, T("common.back")).disabled).toBe(false);
    expect(bridge.of("account_check_cancel")).toEqual([]);
  });

  it("back keeps what was typed: the same preset opens with all of it, another with its own servers", async () => {
    const check = deferred();
    openWizard({ account_check: () => check.promise, account_check_cancel: ok(true) });
    click(q('[data-preset="qq"]'));
    expect(q(".acc-guide")!.textContent).toBe(T("account.authGuide.qq"));
    expect(q("label[for=acc-password]")!.textContent).toBe(T("account.wizard.authCode"));
    typeInto(q("#acc-displayName"), "Li");
    typeInto(q("#acc-email"), "x@qq.com");
    typeInto(q("#acc-password"), "code-1");
    typeInto(q("#acc-imapHost"), "imap.example.cn");
    typeInto(q("#acc-smtpPort"), "587");
    // Also while a test runs: back stops it and keeps the form.
    await submit();
    click(buttonByText(document, T("common.back")));
    await settle();
    const values = (...ids: string[]) => ids.map((id) => q<HTMLInputElement>(`#${id}`)!.value);
    const all = ["acc-displayName", "acc-email", "acc-password", "acc-imapHost", "acc-imapPort", "acc-smtpHost", "acc-smtpPort"];
    click(q('[data-preset="qq"]'));
    expect(values(...all)).toEqual(["Li", "x@qq.com", "code-1", "imap.example.cn", "993", "smtp.qq.com", "587"]);
    expect(q(".acc-error")).toBeNull();
    click(buttonByText(document, T("common.back")));
    click(q('[data-preset="generic"]'));
    expect(values(...all)).toEqual(["Li", "x@qq.com", "code-1", "", "993", "", "465"]);
  });

  it("closing forgets what was typed: the next opening starts with the start values", () => {
    installBridge({ network_settings_get: ok({ proxyUrl: "" }) });
    const onClose = vi.fn();
    const ui = (open: boolean) => (
      <LocaleProvider initial="zh-CN">
        <ToastProvider>
          <AddAccountDialog open={open} accounts={[]} onAdded={() => {}} onClose={onClose} />
        </ToastProvider>
      </LocaleProvider>
    );
    const r = render(ui(true));
    click(q('[data-preset="generic"]'));
    typeInto(q("#acc-email"), "x@example.org");
    click(buttonByText(document, T("common.back")));
    key("Escape");
    expect(onClose).toHaveBeenCalledOnce();
    r.rerender(ui(false));
    r.rerender(ui(true));
    click(q('[data-preset="generic"]'));
    expect(q<HTMLInputElement>("#acc-email")!.value).toBe("");
  });

  it("the outgoing-route select follows the proxy switch; the port select sets STARTTLS", async () => {
    const { bridge } = openWizard({ account_check: ok({ imap: null, smtp: null }), account_add: (a) => ok(a!.cfg) });
    click(q('[data-preset="gmailAppPassword"]'));
    const route = q<HTMLSelectElement>("#acc-smtpRoute")!;
    expect(route.disabled).toBe(false);
    typeInto(route, "gmailDirect");
    typeInto(q("#acc-smtpPortMode"), "587");
    toggle(q('input[role="switch"]'));
    expect(route.disabled).toBe(true);
    // Turning the switch on opens the network panel.
    expect(q(".acc-network")).not.toBeNull();
    typeInto(q("#acc-email"), "me@gmail.com");
    typeInto(q("#acc-password"), "abcdefghijklmnop");
    await submit();
    expect(bridge.of("account_add")[0]!.cfg).toMatchObject({ smtpPort: 587, smtpTls: "startTls", smtpRoute: "gmailDirect", useProxy: true, authMethod: "gmailAppPassword" });
  });

  it("saving the proxy inline clears the test error", async () => {
    openWizard({
      account_check: ok({ imap: { code: "MAIL_PROXY_NOT_CONFIGURED", message: "" }, smtp: null }),
      network_settings_save: (a) => ok((a as { settings: object }).settings),
    });
    chooseGeneric();
    toggle(q('input[role="switch"]'));
    await settle();
    await submit();
    expect(q(".acc-error")!.textContent).toBe(errorText("MAIL_PROXY_NOT_CONFIGURED"));
    typeInto(q('input[name="proxyUrl"]'), "http://127.0.0.1:7897");
    click(buttonByText(q(".acc-network")!, T("settings.network.save")));
    await settle();
    expect(q(".acc-error")).toBeNull();
  });

  it("iCloud: no server fields, the trimmed address is sent", async () => {
    const { bridge } = openWizard({ account_check: ok({ imap: null, smtp: null }), account_add: (a) => ok(a!.cfg) });
    click(q('[data-preset="icloud"]'));
    expect(q("#acc-imapHost")).toBeNull();
    expect(q("#acc-smtpRoute")).toBeNull();
    expect(q<HTMLInputElement>("#acc-email")!.placeholder).toMatch(/@icloud\.com$/);
    typeInto(q("#acc-email"), " me@example.org ");
    typeInto(q("#acc-password"), " app-pw ");
    await submit();
    expect(q("#acc-email-error")!.textContent).toBe(T("account.wizard.icloudEmailRequired"));
    typeInto(q("#acc-email"), " me@icloud.com ");
    await submit();
    expect(bridge.of("account_add")[0]).toEqual({ cfg: expect.objectContaining({ email: "me@icloud.com", imapHost: "imap.mail.me.com" }), password: "app-pw" });
  });

  it("the ninth local account gets colour 0 again", async () => {
    const nine = Array.from({ length: 8 }, (_, i) => account({ id: `a${i}` }));
    const { bridge } = openWizard({ account_check: ok({ imap: null, smtp: null }), account_add: (a) => ok(a!.cfg) }, nine);
    chooseGeneric();
    await submit();
    expect((bridge.of("account_add")[0]!.cfg as AccountConfig).colorIndex).toBe(0);
  });
});

describe("OAuth sign-in screen", () => {
  // The wizard lists no OAuth preset; these tests list the preset table's Gmail entry as it stands.
  const gmail = ACCOUNT_PRESETS.find((p) => p.id === "gmail")!;
  function openOAuth(answers: Record<string, Answer>) {
    const bridge = installBridge({ network_settings_get: ok({ proxyUrl: "" }), ...answers });
    const onAdded = vi.fn();
    const onClose = vi.fn();
    const onOAuthSignedIn = vi.fn();
    wrap(
      <AddAccountDialog
        open
        accounts={[]}
        presets={[gmail, ...WIZARD_PRESETS]}
        onAdded={onAdded}
        onClose={onClose}
        onOAuthSignedIn={onOAuthSignedIn}
      />,
    );
    expect(q('[data-preset="gmail"]')!.textContent).toContain(T("account.wizard.oneClick"));
    click(q('[data-preset="gmail"]'));
    return { bridge, onAdded, onClose, onOAuthSignedIn };
  }
  const authorize = async () => {
    click(buttonByText(document, T("account.oauth.authorize")));
    await settle();
  };

  it("shows the screen for an OAuth preset and hands the signed-in account on", async () => {
    const signed = account({ id: "acc-9", email: "me@gmail.com", authMethod: "oAuth2" });
    const { bridge, onClose, onOAuthSignedIn, onAdded } = openOAuth({ oauth_gmail_login: ok({ account: signed, sendingReady: false }) });
    expect(q(".acc-wizard__title")!.textContent).toBe(T("account.oauth.title", { provider: T("provider.gmail") }));
    expect(document.body.textContent).toContain(T("account.oauth.sub"));
    expect(document.body.textContent).toContain(T("account.oauth.permissions"));
    expect(q("#acc-email")).toBeNull();
    await authorize();
    expect(bridge.of("oauth_gmail_login")).toEqual([{ clientId: null }]);
    expect(onClose).toHaveBeenCalled();
    expect(onOAuthSignedIn).toHaveBeenCalledWith(signed, false);
    expect(onAdded).not.toHaveBeenCalled();
  });

  it("asks for the proxy only when its switch is on, and waits while the browser runs", async () => {
    const pending = deferred();
    const { bridge, onClose } = openOAuth({ oauth_gmail_login: () => pending.promise });
    toggle(q('input[role="switch"]'));
    await settle();
    await authorize();
    expect(bridge.of("oauth_gmail_login")).toEqual([{ clientId: null, useProxy: true }]);
    expect(buttonByText(document, T("account.oauth.waiting")).disabled).toBe(true);
    expect(buttonByText(document, T("common.back")).disabled).toBe(true);
    key("Escape");
    expect(onClose).not.toHaveBeenCalled();
    pending.resolve(fail("TIMEOUT"));
    await settle();
    expect(buttonByText(document, T("account.oauth.authorize")).disabled).toBe(false);
  });

  it("a failed sign-in shows its translated error, else the generic failure, and stays open", async () => {
    const replies: Array<() => unknown> = [
      () => fail("AUTH_FAILED"),
      () => ({ ok: false, error: { code: "", message: "" } }),
      () => ok(null),
      () => {
        throw new Error("bridge gone");
      },
    ];
    const { onClose, onOAuthSignedIn } = openOAuth({ oauth_gmail_login: () => replies.shift()!() as never });
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      await authorize();
      seen.push(q(".acc-error")!.textContent ?? "");
    }
    // A bridge that throws reaches the screen as a failed reply of its own (code INTERNAL).
    expect(seen).toEqual([errorText("AUTH_FAILED"), T("account.oauth.failed"), T("account.oauth.failed"), errorText("INTERNAL")]);
    expect(onClose).not.toHaveBeenCalled();
    expect(onOAuthSignedIn).not.toHaveBeenCalled();
  });

  it("advanced opens the ordinary form for the preset; back returns to the list", () => {
    openOAuth({});
    click(buttonByText(document, T("account.oauth.advanced")));
    expect(q(".acc-wizard__title")!.textContent).toBe(T("account.wizard.configTitle") + T("provider.gmail"));
    expect(q("#acc-email")).not.toBeNull();
    click(buttonByText(document, T("common.back")));
    click(q('[data-preset="gmail"]'));
    click(buttonByText(document, T("common.back")));
    expect(q('[data-preset="generic"]')).not.toBeNull();
  });
});

describe("manage accounts", () => {
  function openManage(answers: Record<string, Answer>, accounts: AccountConfig[]) {
    const bridge = installBridge(answers);
    const onChanged = vi.fn();
    const onEdit = vi.fn();
    const onClose = vi.fn();
    wrap(<ManageAccountsDialog open accounts={accounts} onChanged={onChanged} onEdit={onEdit} onClose={onClose} />);
    return { bridge, onChanged, onEdit, onClose };
  }
  const row = (id: string) => q(`[data-account="${id}"]`)!;
  const action = (id: string, a: string) => row(id).querySelector<HTMLButtonElement>(`[data-action="${a}"]`);

  it("shows one row per account with the buttons its kind allows", () => {
    const { onEdit } = openManage({}, [
      account({ id: "p" }),
      account({ id: "g", email: "me@gmail.com", authMethod: "gmailAppPassword", disabled: true }),
      account({ id: "gp", email: "x@gmail.com" }),
    ]);
    expect([...document.querySelectorAll(".acc-row")].map((r) => r.getAttribute("data-account"))).toEqual(["p", "g", "gp"]);
    expect(action("p", "reauthenticate")).not.toBeNull();
    expect(action("g", "reauthenticate")).not.toBeNull();
    expect(action("gp", "reauthenticate")).toBeNull();
    expect(row("g").className).toContain("acc-row--disabled");
    expect(action("g", "toggle")!.textContent!.trim()).toBe(T("common.enable"));
    expect(action("p", "toggle")!.textContent!.trim()).toBe(T("common.disable"));
    expect(action("p", "edit")!.getAttribute("aria-label")).toBe(`${T("common.edit")} Work`);
    click(action("p", "edit"));
    expect(onEdit).toHaveBeenCalledWith("p");
  });

  it("lists mail-center mailboxes after the local accounts, with their own commands", async () => {
    const replies = [ok(null), fail("MAIL_NETWORK", "网络断开")];
    const bridge = installBridge({ center_account_update: () => ok(null), center_remove: () => replies.shift()! });
    const onCenterChanged = vi.fn();
    const onReconnect = vi.fn();
    const onChanged = vi.fn();
    const center = [
      { id: "c1", email: "box@center.test", displayName: "Box", disabled: false, authMethod: "oauth2" as never, colorIndex: 0 },
      { id: "c2", email: "me@gmail.com", displayName: "", disabled: true, authMethod: "oauth2" as never, colorIndex: 0 },
    ];
    wrap(
      <ManageAccountsDialog
        open
        accounts={[account({ id: "p" }), account({ id: "o", authMethod: "oAuth2" })]}
        centerAccounts={center}
        onChanged={onChanged}
        onCenterChanged={onCenterChanged}
        onReconnect={onReconnect}
        onEdit={vi.fn()}
        onClose={vi.fn()}
      />,
    );
    expect([...document.querySelectorAll(".acc-row")].map((r) => r.getAttribute("data-account"))).toEqual(["p", "o", "c1", "c2"]);
    // Reconnecting is offered to mail-center rows, never to local OAuth accounts or Gmail addresses.
    expect(["p", "o", "c1", "c2"].map((id) => action(id, "reconnect") !== null)).toEqual([false, false, true, false]);
    expect(action("c1", "reauthenticate")).toBeNull();
    click(action("c1", "reconnect"));
    expect(onReconnect).toHaveBeenCalledOnce();

    click(action("c2", "toggle"));
    await settle();
    expect(bridge.of("center_account_update")).toEqual([{ accountId: "c2", displayName: "", disabled: false }]);
    expect(onCenterChanged).toHaveBeenCalledOnce();

    click(action("c1", "delete"));
    click(buttonByText(document, T("account.manage.confirmDelete")));
    await settle();
    expect(bridge.of("center_remove")).toEqual([{ accountId: "c1" }]);
    expect(onCenterChanged).toHaveBeenCalledTimes(2);
    click(action("c1", "delete"));
    click(buttonByText(document, T("account.manage.confirmDelete")));
    await settle();
    expect(toasts()).toContain(T("account.manage.deleteFailed", { msg: "网络断开" }));
    expect(onChanged).not.toHaveBeenCalled();
  });

  it("enable/disable sends the whole account with the flag inverted; failure is a toast and no reload", async () => {
    const replies = [ok(null), fail("MAIL_PROXY_NOT_CONFIGURED")];
    const a = account();
    const { bridge, onChanged } = openManage({ account_update: () => replies.shift()! }, [a]);
    click(action("acc-1", "toggle"));
    await settle();
    expect(bridge.of("account_update")[0]).toEqual({ cfg: { ...a, disabled: true } });
    expect(onChanged).toHaveBeenCalledOnce();
    click(action("acc-1", "toggle"));
    await settle();
    expect(onChanged).toHaveBeenCalledOnce();
    expect(toasts()).toEqual([T("account.manage.toggleFailed", { msg: errorText("MAIL_PROXY_NOT_CONFIGURED") })]);
  });

  it("deletion asks first, then deletes and reloads; a failure only shows a toast", async () => {
    const replies = [fail("INTERNAL"), ok(true)];
    const { bridge, onChanged } = openManage({ account_delete: () => replies.shift()! }, [account()]);
    click(action("acc-1", "delete"));
    expect(q(".vyr-modal__title")!.textContent).toBe(T("account.manage.deleteTitle"));
    expect(q(".acc-dialog")!.textContent).toContain(T("account.manage.localRemovalNotice"));
    // Cancelling deletes nothing.
    click(buttonByText(document, T("common.cancel")));
    expect(bridge.of("account_delete")).toEqual([]);

    click(action("acc-1", "delete"));
    click(buttonByText(document, T("account.manage.confirmDelete")));
    await settle();
    expect(onChanged).not.toHaveBeenCalled();
    expect(toasts()).toEqual([T("account.manage.deleteFailed", { msg: errorText("INTERNAL") })]);

    click(action("acc-1", "delete"));
    click(buttonByText(document, T("account.manage.confirmDelete")));
    await settle();
    expect(bridge.of("account_delete")).toEqual([{ id: "acc-1" }, { id: "acc-1" }]);
    expect(onChanged).toHaveBeenCalledOnce();
    expect(toasts()).toContain(T("account.manage.deleted"));
  });

  it("re-authentication: empty password cannot submit, errors stay in the dialog, success reloads and clears", async () => {
    const pending = deferred();
    const replies: Array<() => unknown> = [() => fail("AUTH_FAILED"), () => pending.promise];
    const { bridge, onChanged } = openManage({ account_reauthenticate: () => replies.shift()!() as never }, [account()]);
    click(action("acc-1", "reauthenticate"));
    expect(q(".acc-dialog .acc-hint")!.textContent).toBe(T("account.manage.credentialRecovery"));
    const submitBtn = () => [...document.querySelectorAll<HTMLButtonElement>('.acc-dialog button[type="submit"]')][0]!;
    expect(submitBtn().disabled).toBe(true);
    typeInto(q("#acc-reauth-password"), "wrong");
    click(submitBtn());
    await settle();
    expect(q(".acc-dialog .acc-error")!.textContent).toBe(errorText("AUTH_FAILED"));
    expect(onChanged).not.toHaveBeenCalled();

    typeInto(q("#acc-reauth-password"), "right");
    click(submitBtn());
    await settle();
    // Running: neither Escape nor cancel closes it.
    key("Escape");
    expect(submitBtn().disabled).toBe(true);
    expect(q("#acc-reauth-password")).not.toBeNull();
    pending.resolve(ok(true));
    await settle();
    expect(bridge.of("account_reauthenticate")).toEqual([{ id: "acc-1", password: "wrong" }, { id: "acc-1", password: "right" }]);
    expect(onChanged).toHaveBeenCalledOnce();
    expect(toasts()).toEqual([T("account.manage.reauthenticated")]);
    expect(q("#acc-reauth-password")).toBeNull();
    // Opening it again starts empty.
    click(action("acc-1", "reauthenticate"));
    expect(q<HTMLInputElement>("#acc-reauth-password")!.value).toBe("");
  });

  it("re-authentication of a Gmail app-password account asks for the app password", () => {
    openManage({}, [account({ email: "me@gmail.com", authMethod: "gmailAppPassword" })]);
    click(action("acc-1", "reauthenticate"));
    expect(q(".acc-dialog .acc-hint")!.textContent).toBe(T("account.wizard.gmailAppPasswordHelp"));
    expect(q("label[for=acc-reauth-password]")!.textContent).toBe(T("account.wizard.gmailAppPassword"));
  });
});

describe("edit account", () => {
  function openEdit(answers: Record<string, Answer>, a: AccountConfig) {
    const bridge = installBridge({ network_settings_get: ok({ proxyUrl: "" }), ...answers });
    const onChanged = vi.fn();
    const onClose = vi.fn();
    wrap(<EditAccountDialog open account={a} onChanged={onChanged} onClose={onClose} />);
    return { bridge, onChanged, onClose };
  }
  const save = async () => {
    // The inline network panel has a save button of its own.
    click(q(".acc-actions button[type=submit]"));
    await settle();
  };

  it("saves the new name and proxy flag; a plain account keeps its route", async () => {
    const a = account({ smtpRoute: "system" });
    const { bridge, onChanged, onClose } = openEdit({ account_update: ok(null) }, a);
    expect(q("#acc-edit-smtpRoute")).toBeNull();
    typeInto(q("#acc-edit-displayName"), "Home");
    toggle(q('input[role="switch"]'));
    await save();
    expect(bridge.of("account_update")).toEqual([{ cfg: { ...a, displayName: "Home", useProxy: true } }]);
    expect(onChanged).toHaveBeenCalledOnce();
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("a mail-center mailbox saves its name through the mail center, keeping its enabled state", async () => {
    const a = { id: "c1", email: "box@center.test", displayName: "Box", disabled: true, authMethod: "oauth2" as never, colorIndex: 0 };
    const { bridge, onChanged } = openEdit({ center_account_update: ok(null) }, a as unknown as AccountConfig);
    expect(q('input[role="switch"]')).toBeNull();
    typeInto(q("#acc-edit-displayName"), "Inbox Box");
    await save();
    expect(bridge.of("center_account_update")).toEqual([{ accountId: "c1", displayName: "Inbox Box", disabled: true }]);
    expect(bridge.of("account_update")).toEqual([]);
    expect(onChanged).toHaveBeenCalledOnce();
  });

  it("a Gmail app-password account changes its route; the select is off while the proxy is on", async () => {
    const a = account({ email: "me@gmail.com", authMethod: "gmailAppPassword", smtpRoute: undefined, useProxy: true });
    const { bridge } = openEdit({ account_update: ok(null) }, a);
    const route = q<HTMLSelectElement>("#acc-edit-smtpRoute")!;
    expect(route.value).toBe("system");
    expect(route.disabled).toBe(true);
    toggle(q('input[role="switch"]'));
    expect(route.disabled).toBe(false);
    typeInto(route, "gmailDirect");
    await save();
    expect(bridge.of("account_update")[0]!.cfg).toMatchObject({ smtpRoute: "gmailDirect", useProxy: false });
  });

  it("a refused update keeps the dialog open with the error", async () => {
    const { onChanged, onClose } = openEdit({ account_update: fail("GMAIL_NOT_SUPPORTED") }, account());
    await save();
    expect(q(".acc-dialog .acc-error")!.textContent).toBe(errorText("GMAIL_NOT_SUPPORTED"));
    expect(onChanged).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("network settings", () => {
  function openNetwork(answers: Record<string, Answer>) {
    const bridge = installBridge(answers);
    wrap(<NetworkSettingsDialog open onClose={() => {}} />);
    return bridge;
  }
  const field = () => q<HTMLInputElement>('input[name="proxyUrl"]')!;
  const saveBtn = () => buttonByText(document, T("settings.network.save"));
  const notice = () => q(".acc-notice")!.textContent;

  it("loads the stored address; save is enabled only for a changed, trimmed value; Enter saves", async () => {
    const bridge = openNetwork({
      network_settings_get: ok({ proxyUrl: "http://127.0.0.1:8080" }),
      network_settings_save: ok({ proxyUrl: "http://127.0.0.1:9090/" }),
    });
    await settle();
    expect(field().value).toBe("http://127.0.0.1:8080");
    expect(field().type).toBe("url");
    expect(field().getAttribute("spellcheck")).toBe("false");
    expect(saveBtn().disabled).toBe(true);
    typeInto(field(), " http://127.0.0.1:8080 ");
    expect(saveBtn().disabled).toBe(true);
    typeInto(field(), " http://127.0.0.1:9090 ");
    expect(saveBtn().disabled).toBe(false);
    act(() => field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(bridge.of("network_settings_save")).toEqual([{ settings: { proxyUrl: "http://127.0.0.1:9090" } }]);
    // The stored form of the reply becomes the field's text and the stored value.
    expect(field().value).toBe("http://127.0.0.1:9090/");
    expect(notice()).toBe(T("settings.network.saved"));
    expect(saveBtn().disabled).toBe(true);
    typeInto(field(), "x");
    expect(notice()).toBe("");
  });

  it.each([
    ["INVALID_ARGUMENT", "settings.network.invalid"],
    ["STORAGE", "settings.network.saveFailed"],
  ])("a save failing with %s says %s", async (code, k) => {
    openNetwork({ network_settings_get: ok({ proxyUrl: "" }), network_settings_save: fail(code) });
    await settle();
    typeInto(field(), "socks5://nope");
    click(saveBtn());
    await settle();
    expect(notice()).toBe(T(k));
    expect(field().value).toBe("socks5://nope");
  });

  it("a failed load keeps the field disabled", async () => {
    openNetwork({ network_settings_get: fail("INTERNAL") });
    await settle();
    expect(notice()).toBe(T("settings.network.loadFailed"));
    expect(field().disabled).toBe(true);
    expect(saveBtn().disabled).toBe(true);
  });
});
