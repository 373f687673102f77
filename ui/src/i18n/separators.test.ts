import { describe, expect, it } from "vitest";
import { folderLabel } from "../workspace/folders";
import { translate } from "./translate";
import type { Locale } from "./types";

// The page's own modules (dictionaries and tests aside), as text.
const sources = import.meta.glob<string>(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}", "!./zh-CN.ts", "!./en-US.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});

/** The places where a colon is written between a shown value and a text next to it. */
function gluedColons(text: string): string[] {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
  const found: string[] = [];
  // A full-width colon beside an expression (`{t("a")}：{b}`), or a colon of either width after a
  // translated word in a template (`${t("a")}: ${b}`).
  for (const re of [/[}][^\S\n]*：|：[^\S\n]*[{$]/g, /\$\{(?:t|translate)\([^}]*\)\}[^\S\n]*[:：]/g]) {
    for (const m of code.matchAll(re)) found.push(m[0]);
  }
  return found;
}

describe("separators", () => {
  it("are never written into the page's modules next to a shown value", () => {
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    const glued = Object.entries(sources).flatMap(([path, text]) => gluedColons(text).map((g) => `${path}: ${g}`));
    expect(glued).toEqual([]);
  });

  it("finds the forms it looks for", () => {
    expect(gluedColons('<p>{t("composer.from")}：{email}</p>')).toHaveLength(1);
    expect(gluedColons("const s = `${t(\"a\")}: ${b}`;")).toHaveLength(1);
    expect(gluedColons('// {t("a")}：{b}\nconst x = a ? { b: 1 } : { c: 2 };')).toEqual([]);
  });

  it.each<[Locale, string]>([
    ["zh-CN", "收件箱 · 文件夹邮件数：未读 2 · 共 5 封"],
    ["en-US", "Inbox · Folder counts: 2 unread of 5"],
  ])("%s: a folder's label takes the locale's separator", (locale, label) => {
    const t = (key: string, values?: Record<string, unknown>) => translate(locale, key, values as Record<string, string | number>);
    expect(folderLabel(t, { id: "f", name: "INBOX", specialUse: "inbox", unreadCount: 2, totalCount: 5 } as never, locale)).toBe(label);
  });
});
