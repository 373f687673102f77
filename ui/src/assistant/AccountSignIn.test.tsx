import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, render } from "../test/render";
import { settle } from "../test/fakeShell";
import { LocaleProvider } from "../i18n";
import { AccountButton, AccountSignIn, LOGIN_POLL_MS } from "./AccountSignIn";
import { fail, installProvider, ok, removeProvider } from "./testProvider";

afterEach(() => {
  cleanup();
  removeProvider();
  vi.useRealTimers();
});

const identity = { display_name: "王小明", email: "ming@example.com", avatar_url: "", email_bound: false, portal_url: "https://account.example/settings/profile?x=1" };
const buttons = () => [...document.querySelectorAll("button")];
const button = (text: string) => buttons().find((b) => b.textContent === text)!;

describe("account sign-in", () => {
  it("signs in through the browser, waits with a 2.5 s poll, and fires the identity event on each flip", async () => {
    vi.useFakeTimers();
    let signedIn = false;
    const p = installProvider({
      ai_account_me: () => (signedIn ? ok(identity) : fail("NEEDS_REAUTH", "请重新登录")),
      ai_login_start: ok({ loginUrl: "https://account.example/device?c=1", expiresIn: 600 }),
      open_external: ok(null),
      ai_logout: () => {
        signedIn = false;
        return ok(null);
      },
    });
    const identityEvents = vi.fn();
    window.addEventListener("vyr-mail-ai-identity-changed", identityEvents);
    render(<LocaleProvider initial="zh-CN"><AccountSignIn /></LocaleProvider>);
    await settle();
    click(button("登录"));
    await settle();
    expect(p.named("open_external")).toEqual([{ url: "https://account.example/device?c=1" }]);
    expect(document.body.textContent).toContain("请在浏览器中完成登录");
    const reads = p.named("ai_account_me").length;
    await act(async () => void (await vi.advanceTimersByTimeAsync(LOGIN_POLL_MS)));
    expect(p.named("ai_account_me").length).toBe(reads + 1);
    signedIn = true;
    await act(async () => void (await vi.advanceTimersByTimeAsync(LOGIN_POLL_MS)));
    await settle();
    expect(document.body.textContent).toContain("王小明");
    expect(document.body.textContent).toContain("未绑定邮箱");
    click(button("绑定邮箱"));
    expect(p.named("open_external").at(-1)).toEqual({ url: "https://account.example/" });
    const before = identityEvents.mock.calls.length;
    click(button("退出登录"));
    await settle();
    expect(button("登录")).toBeDefined();
    expect(identityEvents.mock.calls.length).toBeGreaterThan(before);
    window.removeEventListener("vyr-mail-ai-identity-changed", identityEvents);
  });

  it.each([
    ["RATE_LIMITED", "slow down", "请求过于频繁，请稍后重试。"],
    ["GATEWAY_PAYLOAD_INVALID", "bad gateway payload", "账号服务暂时不可用（网关应答无效），请稍后重试。"],
    ["AI_LOGIN", "登录服务暂不可用", "登录服务暂不可用"],
  ])("shows a failed sign-in start %s as %s", async (code, message, text) => {
    installProvider({ ai_account_me: fail("NEEDS_REAUTH", "x"), ai_login_start: fail(code, message) });
    render(<LocaleProvider initial="zh-CN"><AccountSignIn /></LocaleProvider>);
    await settle();
    click(button("登录"));
    await settle();
    expect(document.querySelector("[role=alert]")!.textContent).toBe(text);
  });

  it("labels the title-bar button with the signed-in account", async () => {
    installProvider({ ai_account_me: ok(identity), ai_managed_status: ok({ enabled: true, models: [] }), ai_config_get: ok({}) });
    render(<LocaleProvider initial="zh-CN"><AccountButton /></LocaleProvider>);
    await settle();
    expect(buttons()[0].getAttribute("aria-label")).toBe("已登录：王小明（ming@example.com）");
  });

  it("opens its sign-in panel when another screen asks for the sign-in", async () => {
    installProvider({ ai_account_me: fail("NEEDS_REAUTH", "x"), ai_managed_status: ok({ enabled: true, models: [] }), ai_config_get: ok({}) });
    render(<LocaleProvider initial="zh-CN"><AccountButton /></LocaleProvider>);
    await settle();
    expect(document.querySelector(".ai-account-panel")).toBeNull();
    act(() => void window.dispatchEvent(new Event("vyr-mail-open-account-sign-in")));
    await settle();
    expect(document.querySelector(".ai-account-panel button")!.textContent).toBe("登录");
  });
});
