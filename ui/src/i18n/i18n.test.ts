import { afterEach, describe, expect, it, vi } from "vitest";
import { enUS, zhCN, translate, translateError, errorText, initialLocale, systemLocale, fillPlaceholders } from ".";
import { announceLocale } from "./LocaleProvider";

type Tree = { [k: string]: string | Tree };

function leaves(tree: Tree, prefix = ""): [string, string][] {
  const out: [string, string][] = [];
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.push([key, v]);
    else out.push(...leaves(v, key));
  }
  return out;
}
const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("dictionaries", () => {
  const zh = leaves(zhCN as unknown as Tree);
  const en = leaves(enUS as unknown as Tree);

  it("have the same keys in the same order", () => {
    expect(en.map(([k]) => k)).toEqual(zh.map(([k]) => k));
    expect(Object.keys(enUS)).toEqual(Object.keys(zhCN));
  });

  it("use the same placeholders for every key and no empty text", () => {
    const zhMap = new Map(zh);
    for (const [key, text] of en) {
      expect(placeholders(text), key).toEqual(placeholders(zhMap.get(key)!));
      expect(text.trim(), key).not.toBe("");
      expect(zhMap.get(key)!.trim(), key).not.toBe("");
    }
  });

  it("hold a text for every key the page's code asks for by name", () => {
    // Every module of the page, as source text; keys built at run time (template strings) are not seen.
    const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}"], {
      query: "?raw",
      import: "default",
      eager: true,
    }) as Record<string, string>;
    const zhMap = new Map(zh);
    const enMap = new Map(en);
    const used = new Set<string>();
    for (const text of Object.values(sources))
      for (const m of text.matchAll(/\bt\(\s*["']([A-Za-z][\w]*(?:\.[\w]+)+)["']/g)) used.add(m[1]);
    expect(used.size).toBeGreaterThan(100); // the scan found the page's calls
    const missing = [...used].filter((k) => !zhMap.has(k) || !enMap.has(k));
    expect(missing).toEqual([]);
  });

  it.each([
    ["onboarding.title", "欢迎使用 VYR Mail", "Welcome to VYR Mail"],
    ["window.writeMailShortcut", "写邮件 (N)", "New Message (N)"],
    ["actions.syncProgress", "同步中 {fetched}/{total}", "Syncing {fetched}/{total}"],
    ["mail.unreadTotal", "未读 {n} · 共 {total} 封", "{n} unread of {total}"],
    ["composer.sendFailed", "发送失败：{msg}", "Send failed: {msg}"],
    ["settings.diagOk", "连接正常：{data}", "Connection OK: {data}"],
    ["notify.newMail", "新邮件", "New message"],
    // A code without a text of its own is not known to be a connection failure: the text says nothing of one.
    ["errors.fallback", "操作未能完成：请稍后重试。", "The operation could not be completed: please retry later."],
    ["errors.TLS_REQUIRED", "需要加密连接：请选择 SSL 或 STARTTLS。", "Encrypted connection required: choose SSL or STARTTLS."],
    ["reader.repliedMeta", "发件人：{name} <{addr}>\n主题：{subject}", "From: {name} <{addr}>\nSubject: {subject}"],
  ])("fix the product text of %s", (key, zh, en) => {
    expect(translate("zh-CN", key)).toBe(zh);
    expect(translate("en-US", key)).toBe(en);
  });

  it("keep the emphasis marks of the irreversible-send warning", () => {
    expect(translate("zh-CN", "ai.review.l3Irreversible")).toMatch(/\*\*[^*]+\*\*/);
    expect(translate("en-US", "ai.review.l3Irreversible")).toMatch(/\*\*[^*]+\*\*/);
  });
});

describe("translate", () => {
  it("fills every occurrence of each placeholder and leaves unknown ones", () => {
    expect(translate("en-US", "mail.unreadTotal", { n: 3, total: 120 })).toBe("3 unread of 120");
    expect(translate("zh-CN", "actions.syncProgress", { fetched: 5 })).toBe("同步中 5/{total}");
    expect(fillPlaceholders("{a}-{a}-{b}", { a: "x" })).toBe("x-x-{b}");
  });

  it("inserts values literally, including replacement patterns and braces", () => {
    expect(translate("en-US", "composer.sendFailed", { msg: "$& and $1 and {msg}" })).toBe("Send failed: $& and $1 and {msg}");
  });

  it.each([
    ["a missing key", "mail.nope", "mail.nope"],
    ["a group", "account.wizard", "account.wizard"],
    ["a path through a text", "common.close.more", "common.close.more"],
    ["an inherited property", "common.constructor", "common.constructor"],
    ["an empty key", "", ""],
  ])("returns the key itself for %s", (_, key, expected) => {
    expect(translate("en-US", key)).toBe(expected);
  });

  it("falls back to Chinese for a key only Chinese has", () => {
    const section = (enUS as unknown as Record<string, Record<string, string>>).common;
    const saved = section.retry;
    delete section.retry;
    try {
      expect(translate("en-US", "common.retry")).toBe("重试");
    } finally {
      section.retry = saved;
    }
  });
});

describe("initial locale", () => {
  afterEach(() => localStorage.clear());

  it.each([
    [["fr-FR", "zh-TW"], "zh-CN"],
    [["en-GB", "zh-CN"], "en-US"],
    [["de"], "en-US"],
    [["ZH-hk"], "zh-CN"],
    [[], "en-US"],
  ])("derives %j as %s", (languages, expected) => {
    expect(systemLocale({ languages })).toBe(expected);
  });

  it("uses the single language when no list is given, and Chinese without a navigator", () => {
    expect(systemLocale({ language: "en-AU" })).toBe("en-US");
    expect(systemLocale(null)).toBe("zh-CN");
  });

  it("prefers a stored locale and ignores any other stored value", () => {
    localStorage.setItem("vyr-mail-locale", "en-US");
    expect(initialLocale({ languages: ["zh-CN"] })).toBe("en-US");
    localStorage.setItem("vyr-mail-locale", "ja-JP");
    expect(initialLocale({ languages: ["zh-CN"] })).toBe("zh-CN");
  });

  it("falls back to the system when storage throws", () => {
    const spy = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    try {
      expect(initialLocale({ languages: ["en-US"] })).toBe("en-US");
    } finally {
      spy.mockRestore();
    }
  });
});

describe("counted texts", () => {
  it.each([
    ["ai.panel.egress", { read: 1, chars: 1, tools: 1 }, "Read 1 message, sent 1 character, used 1 tool"],
    ["ai.panel.egress", { read: 3, chars: 0, tools: 2 }, "Read 3 messages, sent 0 characters, used 2 tools"],
    ["search.resultCount", { n: 1 }, "1 message found"],
    ["mail.deleteConfirm", { n: 1 }, "Delete 1 message?"],
    ["mail.deleteConfirm", { n: 4 }, "Delete 4 messages?"],
  ])("words %s with %j in English by its count", (key, values, text) => {
    expect(translate("en-US", key, values)).toBe(text);
  });

  it("keeps a counted word whose value is missing, and leaves Chinese texts as they are", () => {
    expect(fillPlaceholders("{n} {n|tool|tools}", {})).toBe("{n} {n|tool|tools}");
    expect(translate("zh-CN", "ai.panel.egress", { read: 1, chars: 1, tools: 1 })).toBe("已读取 1 封邮件，发送 1 字，调用 1 个工具");
  });
});

describe("error translation", () => {
  it.each([
    [{ code: "NOT_FOUND", message: "邮件 42" }, "zh-CN", "未找到：邮件 42"],
    [{ code: "INVALID_ARGUMENT", message: "port" }, "en-US", "Invalid input: port"],
    [{ code: "INVALID_ARGUMENT", message: "操作失败：请稍后重试。" }, "en-US", "Invalid input"],
    [{ code: "INVALID_ARGUMENT", message: "操作失败：请稍后重试。" }, "zh-CN", "参数不正确：操作失败：请稍后重试。"],
    [{ code: "NOT_FOUND", message: "邮件 42" }, "en-US", "Not found"],
    [{ code: "NOT_FOUND", message: "message 42" }, "en-US", "Not found: message 42"],
    [{ code: "AUTH_FAILED", message: "raw server text" }, "en-US", "Sign-in failed: check your password/auth code, or enable IMAP/SMTP in your mail settings."],
    [{ code: "SOMETHING_NEW", message: "secret raw detail" }, "zh-CN", "操作未能完成：请稍后重试。"],
    [{ code: "SOMETHING_NEW", message: "secret raw detail" }, "en-US", "The operation could not be completed: please retry later."],
    [{ code: "", message: "x" }, "en-US", "The operation could not be completed: please retry later."],
    // A message too large for the server says so, not that the connection failed.
    [{ code: "MESSAGE_TOO_LARGE", message: "操作失败：请稍后重试。" }, "zh-CN", "邮件超出服务器允许的大小，未能发送：请删减或压缩附件后重试。"],
    [{ code: "MESSAGE_TOO_LARGE", message: "操作失败：请稍后重试。" }, "en-US",
     "The message is larger than the server accepts and was not sent: remove or shrink attachments, then send again."],
    // The codes that are connection failures keep their connection texts.
    [{ code: "HOST_UNREACHABLE", message: "" }, "en-US", "Cannot reach the server: check the host name and your network."],
    [{ code: "MAIL_NETWORK", message: "" }, "zh-CN", "无法连接邮件中心：请检查网络后重试。"],
    [{ code: "RECIPIENT_REFUSED", message: "bob@x.example\n550 5.1.1 User unknown" }, "zh-CN", "服务器拒收了收件人 bob@x.example，服务器回复：550 5.1.1 User unknown"],
    [{ code: "RECIPIENT_REFUSED", message: "bob@x.example\n550 5.1.1 User unknown" }, "en-US", "The server refused the recipient bob@x.example. Server reply: 550 5.1.1 User unknown"],
    // The server's words are outside input: line breaks, escapes and direction overrides go, length is capped.
    [{ code: "RECIPIENT_REFUSED", message: "bob@x.example\n550\r\n\u202Eevil\u0007 " + "y".repeat(400) }, "en-US", `The server refused the recipient bob@x.example. Server reply: 550 evil ${"y".repeat(291)}…`],
    [{ code: "RECIPIENT_REFUSED", message: "no line feed" }, "en-US", "The operation could not be completed: please retry later."],
    [{ code: "fallback.x", message: "x" }, "en-US", "The operation could not be completed: please retry later."],
  ] as const)("translates %j in %s", (error, locale, expected) => {
    expect(translateError(error, locale)).toBe(expected);
  });

  it("follows the locale last announced on the document", () => {
    announceLocale("en-US");
    expect(errorText({ code: "NETWORK", message: "" })).toBe("Network error: check your connection.");
    announceLocale("zh-CN");
    expect(errorText({ code: "NETWORK", message: "" })).toBe("网络错误：请检查网络连接。");
    expect(document.documentElement.lang).toBe("zh-CN");
  });
});
