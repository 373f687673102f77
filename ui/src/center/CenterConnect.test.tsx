import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { cleanup, click, render } from "../test/render";
import { fail, installShell, ok, removeShell, settle } from "../test/fakeShell";
import { CenterConnect } from "./CenterConnect";

afterEach(() => {
  cleanup();
  removeShell();
  vi.useRealTimers();
});

const FLOW = { flow: "f".repeat(32), verificationUrl: "https://center.test/desktop/connect?flow=" + "f".repeat(32), userCode: "WXYZ" };

function button(container: HTMLElement, text: string) {
  return [...container.querySelectorAll("button")].find((b) => b.textContent === text) ?? null;
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle();
}

describe("CenterConnect", () => {
  it("opens the verification page, polls every 3 s and adds the chosen mailboxes", async () => {
    vi.useFakeTimers();
    let polls = 0;
    let accounts: Array<{ id: string }> = [];
    const shell = installShell({
      center_accounts: () => ok({ accounts, origin: "https://center.test" }),
      center_auth_start: () => ok(FLOW),
      open_external: () => ok(null),
      center_auth_poll: () =>
        ++polls < 3
          ? ok({ status: "pending" })
          : ok({
              status: "authorized",
              connection: { id: "c1" },
              mailboxes: [
                { address: "a@center.test", name: "A", enabled: true },
                { address: "off@center.test", name: "Off", enabled: false },
              ],
            }),
      center_accounts_add: () => {
        accounts = [{ id: "acc-new" }];
        return ok([]);
      },
    });
    const added: Array<string | undefined> = [];
    const { container } = render(
      <LocaleProvider initial="zh-CN">
        <CenterConnect onAdded={(id) => added.push(id)} />
      </LocaleProvider>,
    );
    click(button(container, "连接"));
    await settle();
    expect(shell.named("center_auth_start")).toEqual([{ origin: "https://center.test" }]);
    expect(shell.named("open_external")).toEqual([{ url: FLOW.verificationUrl }]);
    expect(container.textContent).toContain("WXYZ");
    await advance(2999);
    expect(polls).toBe(0);
    await advance(1);
    expect(polls).toBe(1);
    await advance(6000);
    expect(polls).toBe(3);
    expect(container.textContent).toContain("A · a@center.test");
    expect(container.textContent).not.toContain("off@center.test");
    const box = container.querySelector("input[type=checkbox]") as HTMLInputElement;
    click(box);
    click(button(container, "添加所选邮箱"));
    await settle(10);
    expect(shell.named("center_accounts_add")).toEqual([{ connectionId: "c1", addresses: ["a@center.test"] }]);
    expect(added).toEqual(["acc-new"]);
  });

  it("gives up after 300 s and shows a failed poll's text", async () => {
    vi.useFakeTimers();
    installShell({
      center_accounts: () => ok({ accounts: [], origin: "o" }),
      center_auth_start: () => ok(FLOW),
      open_external: () => ok(null),
      center_auth_poll: () => ok({ status: "pending" }),
    });
    const { container } = render(
      <LocaleProvider initial="zh-CN">
        <CenterConnect onAdded={() => undefined} />
      </LocaleProvider>,
    );
    click(button(container, "连接"));
    await settle();
    await advance(303_000);
    expect(container.textContent).toContain("连接已过期");
    installShell({
      center_accounts: () => ok({ accounts: [], origin: "o" }),
      center_auth_start: () => ok(FLOW),
      open_external: () => ok(null),
      center_auth_poll: () => fail("MAIL_AUTH_REQUIRED", "x"),
    });
    click(button(container, "连接"));
    await settle();
    await advance(3000);
    expect(container.querySelector("[role=alert]")?.textContent).toBe("邮箱授权已失效，请重新连接。");
  });

  it.each([
    ["zh-CN", "连接", "返回", "无法连接邮件中心，请检查网络后重试。"],
    ["en-US", "Connect", "Back", "Cannot reach Mail Center. Check your network and try again."],
  ] as const)("says the service is out of reach without talk of drafts, and leads back (%s)", async (locale, connect, back, text) => {
    installShell({ center_accounts: () => fail("MAIL_NETWORK", "无法连接邮件中心；已保存的内容仍可离线查看。") });
    const onBack = vi.fn();
    const { container } = render(
      <LocaleProvider initial={locale}>
        <CenterConnect onAdded={() => undefined} onBack={onBack} />
      </LocaleProvider>,
    );
    click(button(container, connect));
    await settle();
    expect(container.querySelector("[role=alert]")?.textContent).toBe(text);
    click(button(container, back));
    expect(onBack).toHaveBeenCalledOnce();
  });

  it("leads back while waiting for the browser, and stops polling once left", async () => {
    vi.useFakeTimers();
    let polls = 0;
    installShell({
      center_accounts: () => ok({ accounts: [], origin: "o" }),
      center_auth_start: () => ok(FLOW),
      open_external: () => ok(null),
      center_auth_poll: () => (++polls, ok({ status: "pending" })),
    });
    let shown = true;
    const r = render(
      <LocaleProvider initial="zh-CN">
        <CenterConnect onAdded={() => undefined} onBack={() => (shown = false)} />
      </LocaleProvider>,
    );
    click(button(r.container, "连接"));
    await settle();
    expect(r.container.textContent).toContain("WXYZ");
    click(button(r.container, "返回"));
    expect(shown).toBe(false);
    r.unmount();
    await advance(9000);
    expect(polls).toBe(0);
  });
});
