import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, key, render } from "../test/render";
import { LocaleProvider, useLocale as useLocaleHook } from "../i18n";
import { Button, CountBadge, Dropdown, Modal, Skeleton, TextField, ToastProvider, useToast, type ToastOptions } from ".";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("Modal", () => {
  it("renders nothing while closed", () => {
    const { container } = render(<Modal open={false} title="T" onClose={() => {}} />);
    expect(container.innerHTML).toBe("");
  });

  it("is a named dialog that takes focus; Escape, the overlay and × close it, clicks inside do not", () => {
    const onClose = vi.fn();
    const { container } = render(
      <LocaleProvider initial="en-US">
        <Modal open title="Settings" onClose={onClose}>
          <p id="inside">body</p>
        </Modal>
      </LocaleProvider>,
    );
    const dialog = container.querySelector('[role="dialog"]')!;
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)!.textContent).toBe("Settings");
    expect(document.activeElement).toBe(dialog);

    click(container.querySelector("#inside"));
    click(dialog);
    expect(onClose).not.toHaveBeenCalled();

    key("Escape");
    click(container.querySelector(".vyr-modal-overlay"));
    const close = container.querySelector('button[aria-label="Close"]');
    click(close);
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it("stops listening for Escape once closed", () => {
    const onClose = vi.fn();
    const r = render(<Modal open title="T" onClose={onClose} />);
    r.rerender(<Modal open={false} title="T" onClose={onClose} />);
    key("Escape");
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("Dropdown", () => {
  const items = [
    { type: "header" as const, label: "Theme" },
    { id: "light", label: "Light", checked: true },
    { id: "dark", label: "Dark", shortcut: "⌘D" },
    { type: "separator" as const },
    { id: "del", label: "Delete", danger: true },
  ];

  it("toggles, reports the choice and closes; outside clicks and Escape close it", () => {
    const onSelect = vi.fn();
    const { container } = render(
      <div>
        <span id="outside">x</span>
        <Dropdown label="Menu" items={items} onSelect={onSelect} />
      </div>,
    );
    const trigger = container.querySelector<HTMLButtonElement>('button[aria-haspopup="menu"]')!;
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    click(trigger);
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    const entries = container.querySelectorAll('[role^="menuitem"]');
    expect([...entries].map((e) => e.textContent)).toEqual(["Light", "Dark⌘D", "Delete"]);
    expect(entries[0].getAttribute("aria-checked")).toBe("true");
    expect(entries[2].className).toContain("danger");

    click(entries[1]);
    expect(onSelect).toHaveBeenCalledWith("dark");
    expect(container.querySelector('[role="menu"]')).toBeNull();

    click(trigger);
    click(container.querySelector("#outside"));
    expect(container.querySelector('[role="menu"]')).toBeNull();

    click(trigger);
    key("Escape");
    expect(container.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });
});

describe("toasts", () => {
  let api: { show: (o: ToastOptions) => void };
  function Grab() {
    api = useToast();
    return null;
  }

  it("keeps the three newest and hides each after its duration, restarting on every change", () => {
    vi.useFakeTimers();
    const { container } = render(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
    const texts = () => [...container.querySelectorAll(".vyr-toast__message")].map((e) => e.textContent);
    act(() => ["1", "2", "3", "4"].forEach((m) => api.show({ message: m })));
    expect(texts()).toEqual(["2", "3", "4"]);

    act(() => vi.advanceTimersByTime(3000));
    act(() => api.show({ message: "5", duration: 10_000 }));
    // The countdown of 3 and 4 started again when 5 was shown.
    act(() => vi.advanceTimersByTime(3000));
    expect(texts()).toEqual(["3", "4", "5"]);
    act(() => vi.advanceTimersByTime(1000));
    expect(texts()).toEqual(["5"]);
  });

  it("offers an action that does not dismiss the toast", () => {
    const onAction = vi.fn();
    const { container } = render(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
    act(() => api.show({ message: "Deleted", actionLabel: "Undo", onAction }));
    click(container.querySelector(".vyr-toast__action"));
    expect(onAction).toHaveBeenCalledOnce();
    expect(container.querySelector('.vyr-toast[role="status"]')).not.toBeNull();
  });

  it("refuses use outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Grab />)).toThrow("useToast must be used within ToastProvider");
  });
});

describe("small controls", () => {
  it.each([
    [0, null],
    [-3, null],
    [1, "1"],
    [99, "99"],
    [100, "99+"],
  ])("a badge of %s shows %s", (count, shown) => {
    const { container } = render(
      <LocaleProvider initial="zh-CN">
        <CountBadge count={count} />
      </LocaleProvider>,
    );
    const badge = container.querySelector(".vyr-badge");
    expect(badge?.textContent ?? null).toBe(shown);
    if (badge) expect(badge.getAttribute("aria-label")).toBe(`${count} 封未读`);
  });

  it("text fields tie the error to the input", () => {
    const { container } = render(<TextField label="email" error="bad" />);
    const input = container.querySelector("input")!;
    expect(input.id).toBe("input-email");
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(input.getAttribute("aria-describedby")).toBe("input-email-error");
    expect(container.querySelector("#input-email-error")!.getAttribute("role")).toBe("alert");
  });

  it("buttons default to type button; skeleton's last bar is shorter", () => {
    const { container } = render(
      <>
        <Button>Go</Button>
        <Skeleton lines={2} />
      </>,
    );
    expect(container.querySelector("button")!.type).toBe("button");
    const bars = container.querySelectorAll<HTMLElement>(".vyr-skeleton__bar");
    expect([...bars].map((b) => b.style.width)).toEqual(["100%", "60%"]);
  });
});

describe("locale provider", () => {
  it("announces the locale, stores the choice and re-renders texts", () => {
    localStorage.clear();
    let set!: (l: "zh-CN" | "en-US") => void;
    function Probe() {
      const { t, setLocale } = useLocaleHook();
      set = setLocale;
      return <span id="probe">{t("common.close")}</span>;
    }
    const { container } = render(
      <LocaleProvider initial="zh-CN">
        <Probe />
      </LocaleProvider>,
    );
    expect(container.querySelector("#probe")!.textContent).toBe("关闭");
    expect(document.documentElement.dataset.locale).toBe("zh-CN");
    act(() => set("en-US"));
    expect(container.querySelector("#probe")!.textContent).toBe("Close");
    expect(document.documentElement.lang).toBe("en-US");
    expect(localStorage.getItem("vyr-mail-locale")).toBe("en-US");
  });

  it("outside the provider gives Chinese and a setLocale that does nothing", () => {
    function Probe() {
      const { t, locale, setLocale } = useLocaleHook();
      setLocale("en-US");
      return <span id="probe">{`${locale}:${t("common.close")}`}</span>;
    }
    const { container } = render(<Probe />);
    expect(container.querySelector("#probe")!.textContent).toBe("zh-CN:关闭");
  });
});
