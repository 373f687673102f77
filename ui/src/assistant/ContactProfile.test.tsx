import { afterEach, describe, expect, it } from "vitest";
import { cleanup, click, render } from "../test/render";
import { fail, installShell, ok, removeShell, settle, waitFor } from "../test/fakeShell";
import { LocaleProvider, useLocale } from "../i18n";
import { ContactProfile } from "./ContactProfile";

afterEach(() => {
  cleanup();
  removeShell();
});

/** A promise the test settles when it likes. */
function later<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const profileOf = (name: string, what = "") => ({
  stat: { displayName: name, receivedCount: 3, sentCount: 1, threadCount: 1, attachmentCount: 0 },
  daysSince: 3,
  weekly: [],
  commitments: what ? [{ id: "c1", who: "me", what, dueHint: "下周", status: "pending" }] : [],
  threads: [],
});

const shownText = () => document.querySelector("[data-testid=ai-profile]")?.textContent ?? "";
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === text) ?? null;

function view(addr: string) {
  return (
    <LocaleProvider initial="en-US">
      <ContactProfile addr={addr} onClose={() => {}} />
    </LocaleProvider>
  );
}

describe("contact profile answers", () => {
  it.each([
    ["after the new contact's answer", true, ok(profileOf("Ann Early", "send the contract"))],
    ["before the new contact's answer", false, ok(profileOf("Ann Early", "send the contract"))],
    ["as a failure", true, fail("STORAGE", "disk I/O error")],
  ])("an answer for the contact shown before arriving %s is dropped", async (_, bobFirst, annAnswer) => {
    const asked = new Map<string, ReturnType<typeof later<unknown>>>();
    installShell({
      ai_contact_profile: (a) => {
        const l = later<unknown>();
        asked.set(String(a.addr), l);
        return l.promise;
      },
    });
    const r = render(view("ann@example.com"));
    await waitFor(() => asked.has("ann@example.com"));
    // The user moves on to Bob before Ann's profile arrives.
    r.rerender(view("bob@example.com"));
    await waitFor(() => asked.has("bob@example.com"));
    const bob = () => asked.get("bob@example.com")!.resolve(ok(profileOf("Bob Later")));
    const ann = () => asked.get("ann@example.com")!.resolve(annAnswer);
    if (bobFirst) bob();
    ann();
    await settle();
    if (!bobFirst) {
      expect(shownText()).not.toContain("Ann Early");
      bob();
    }
    await waitFor(() => shownText().includes("Bob Later"));
    await settle();
    expect(shownText()).toContain("bob@example.com");
    expect(shownText()).not.toMatch(/Ann Early|send the contract|ann@example\.com/);
    expect(document.querySelector("[data-testid=ai-profile] [role=alert]")).toBeNull();
  });

  it("a refusal the native side words in Chinese reads on the English page as the code's text with the native words beneath", async () => {
    installShell({
      ai_contact_profile: () => ok(profileOf("Ann", "send the contract")),
      ai_commitment_action: () => fail("INVALID_ARGUMENT", "无法识别截止时间，请先写明具体日期（如 2026-03-05 或 2026-03-05 14:00）"),
    });
    function Switch() {
      const { setLocale } = useLocale();
      return <button type="button" data-testid="to-zh" onClick={() => setLocale("zh-CN")} />;
    }
    render(
      <LocaleProvider initial="en-US">
        <Switch />
        <ContactProfile addr="ann@example.com" onClose={() => {}} />
      </LocaleProvider>,
    );
    await waitFor(() => button("Add to schedule"));
    click(button("Add to schedule"));
    const alert = await waitFor(() => document.querySelector<HTMLElement>("[data-testid=ai-profile] [role=alert]"));
    expect(alert.textContent).not.toContain("Operation failed");
    expect(alert.firstChild?.textContent).toBe("Invalid input");
    expect(alert.querySelector("[data-testid=ai-profile-error-detail]")?.textContent).toBe("无法识别截止时间，请先写明具体日期（如 2026-03-05 或 2026-03-05 14:00）");
    // The error follows a language switch: the Chinese page shows the native sentence itself.
    click(document.querySelector("[data-testid=to-zh]"));
    await waitFor(() => alert.textContent === "无法识别截止时间，请先写明具体日期（如 2026-03-05 或 2026-03-05 14:00）");
  });
});
