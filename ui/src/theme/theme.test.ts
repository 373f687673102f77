import { afterEach, describe, expect, it, vi } from "vitest";
import { applyTheme, followSystemTheme, readThemeChoice, setTheme } from "./theme";
import { avatarColor, avatarColorIndex, avatarInitial } from "./avatar";

type Listener = () => void;

/** A controllable colour-scheme preference. */
function fakeSystem(dark: boolean) {
  const listeners = new Set<Listener>();
  const mql = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, l: Listener) => listeners.add(l),
    removeEventListener: (_: string, l: Listener) => listeners.delete(l),
  };
  vi.stubGlobal("matchMedia", vi.fn(() => mql));
  return {
    set(next: boolean) {
      dark = next;
      listeners.forEach((l) => l());
    },
    listeners,
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  localStorage.clear();
  delete document.documentElement.dataset.theme;
});

describe("theme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["blue", "system"],
    [null, "system"],
  ])("reads the stored choice %s as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem("vyr-mail-theme", stored);
    expect(readThemeChoice()).toBe(expected);
  });

  it("reads system when storage throws, and setTheme still applies when writing throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(readThemeChoice()).toBe("system");
    setTheme("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
  });

  it("resolves system from the preference and never writes system", () => {
    fakeSystem(true);
    expect(applyTheme("system")).toBe("dark");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(applyTheme("light")).toBe("light");
  });

  it("resolves system as light when the preference cannot be queried", () => {
    vi.stubGlobal("matchMedia", undefined);
    expect(applyTheme("system")).toBe("light");
  });

  it("follows the system live only while the choice is system", () => {
    const sys = fakeSystem(false);
    setTheme("system");
    const stop = followSystemTheme();
    sys.set(true);
    expect(document.documentElement.dataset.theme).toBe("dark");
    setTheme("light");
    sys.set(false);
    sys.set(true);
    expect(document.documentElement.dataset.theme).toBe("light");
    stop();
    expect(sys.listeners.size).toBe(0);
  });
});

describe("avatar", () => {
  it("takes the first character of the trimmed name, upper-cased, or ?", () => {
    expect(avatarInitial("  alice ")).toBe("A");
    expect(avatarInitial("张三")).toBe("张");
    expect(avatarInitial("   ")).toBe("?");
    expect(avatarInitial("")).toBe("?");
    expect(avatarInitial("😀 smile")).toBe("😀");
  });

  it("hashes UTF-16 units with 32-bit wrap-around into one of eight colours", () => {
    // Reference values computed by hand: "a" = 97 -> 1; "ab" = 97*31+98 = 3105 -> 1.
    expect(avatarColorIndex("a")).toBe(1);
    expect(avatarColorIndex("ab")).toBe(3105 % 8);
    expect(avatarColorIndex("")).toBe(0);
    // A long name overflows 32 bits; the result is stable and in range.
    const long = "Maximilian Alexander von Hohenzollern-Sigmaringen <max@example.org>";
    expect(avatarColorIndex(long)).toBe(avatarColorIndex(long));
    expect(avatarColorIndex(long)).toBeGreaterThanOrEqual(0);
    expect(avatarColorIndex(long)).toBeLessThan(8);
    expect(avatarColor("bob")).toMatch(/^var\(--palette-[0-7]\)$/);
  });

  it("matches a wrapping reference implementation", () => {
    const ref = (s: string) => {
      let v = 0n;
      for (const c of s.split("").map((ch) => BigInt(ch.charCodeAt(0)))) v = BigInt.asIntN(32, v * 31n + c);
      return Number((v < 0n ? -v : v) % 8n);
    };
    for (const name of ["Alice", "张三", "x".repeat(50), "Zoë Ωmega", "😀😀"]) expect(avatarColorIndex(name), name).toBe(ref(name));
  });
});
