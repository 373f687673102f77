import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, click, render } from "../test/render";
import { settle } from "../test/fakeShell";
import { LocaleProvider } from "../i18n";
import { AiSettingsDialog } from "./AiSettingsDialog";
import { EMPTY_SLOT, MANAGED_ID, type AiConfig } from "./settingsModel";
import { endpointFor } from "./catalogue";
import { fail, installProvider, ok, removeProvider, type Handler, type Reply } from "./testProvider";

afterEach(() => {
  cleanup();
  removeProvider();
  localStorage.clear();
  vi.useRealTimers();
});

const baseConfig: AiConfig = { assistant: EMPTY_SLOT, summarizer: EMPTY_SLOT, embedding: EMPTY_SLOT, cloudDataReviews: [] };
const managedStatus = {
  enabled: true,
  models: [{ id: "m1", name: "托管一号", dataPolicy: [{ reviewId: "r1", provider: "Cloud P", termsUrl: "https://p.example/t", processingRegion: "CN", retention: "0 d", deletion: "" }, { reviewId: "r2", provider: "Cloud Q", termsUrl: "https://q.example/t" }] }],
};

function provider(over: Record<string, Handler | Reply> = {}) {
  let stored: AiConfig = { ...baseConfig };
  return installProvider({
    ai_config_get: () => ok(stored),
    ai_config_set: ({ cfg }) => {
      stored = cfg as AiConfig;
      return ok(stored);
    },
    ai_secret_set: ok(null),
    ai_managed_status: ok(managedStatus),
    ai_account_me: fail("NEEDS_REAUTH", "请重新登录"),
    ai_translation_preference: ok({ available: true, enabled: false, online: true }),
    gmail_ai_consent_status: ok({ accounts: [] }),
    ai_autonomy_get: ok({ level: "confirmAll", whitelist: [] }),
    ai_autonomy_set: ok(null),
    ai_settings_get_glossary: ok([]),
    ai_settings_set_glossary: ok(true),
    ai_list_rules: ok([]),
    ai_notify_strictness_get: ok("smart"),
    ai_notify_strictness_set: ({ strictness }) => ok(strictness),
    ai_semantic_status: ok({ state: "ready", indexed: 10, total: 10, model: "embed-x" }),
    ...over,
  });
}

async function open(locale: "zh-CN" | "en-US" = "zh-CN") {
  const r = render(
    <LocaleProvider initial={locale}>
      <AiSettingsDialog open onClose={() => {}} />
    </LocaleProvider>,
  );
  await settle(10);
  return r.container.ownerDocument.body;
}

const $ = <T extends Element = HTMLElement>(root: ParentNode, sel: string) => root.querySelector<T>(sel)!;
const buttonText = (root: ParentNode, text: string) => [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === text)!;
function choose(sel: HTMLSelectElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(sel, value);
    sel.dispatchEvent(new Event("change", { bubbles: true }));
  });
}
function type(el: HTMLInputElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("translation preference", () => {
  it.each([
    [{ available: true, enabled: false, online: true }, "阅读外文邮件时显示翻译按钮"],
    [{ available: true, enabled: true, online: false }, "离线时无法翻译"],
    [{ available: false, enabled: false, online: false }, "登录后使用翻译"],
  ])("greys the switch unless the service answered and says why (%o)", async (preference, hint) => {
    provider({ ai_translation_preference: ok(preference) });
    const body = await open();
    expect($(body, "[data-testid=ai-translate-hint]").textContent).toBe(hint);
    expect($<HTMLInputElement>(body, "[data-testid=ai-translate-pref]").disabled).toBe(!preference.online);
  });
});

describe("model slots", () => {
  it.each([
    [undefined, "助手模型"],
    ["summarizer", "摘要模型"],
    ["embedding", "助手模型"],
  ] as const)("opened for the %s slot shows the %s tab first", async (initialTab, selected) => {
    provider({ ai_config_get: ok({ ...baseConfig, summarizer: { providerId: "deepseek", modelId: "deepseek-chat", baseUrl: "https://api.deepseek.com/v1", format: "openai_chat" } }) });
    render(
      <LocaleProvider initial="zh-CN">
        <AiSettingsDialog open initialTab={initialTab} onClose={() => {}} />
      </LocaleProvider>,
    );
    await settle(10);
    const tabs = [...document.body.querySelectorAll<HTMLButtonElement>("[role=tab]")];
    expect(tabs.filter((b) => b.getAttribute("aria-selected") === "true").map((b) => b.textContent)).toEqual([selected]);
    // The slot's own fields follow the tab.
    expect($<HTMLSelectElement>(document.body, "[data-testid=ai-provider]").value).toBe(initialTab === "summarizer" ? "deepseek" : "");
  });

  it("offers the managed provider first, hides Claude presets, and leaves the embedding tab closed", async () => {
    provider();
    const body = await open();
    const options = [...$<HTMLSelectElement>(body, "[data-testid=ai-provider]").options].map((o) => o.value);
    expect(options.slice(0, 2)).toEqual(["", MANAGED_ID]);
    expect(options).toHaveLength(33);
    const embedding = [...body.querySelectorAll<HTMLButtonElement>("[role=tab]")][2];
    expect(embedding.disabled).toBe(true);
    expect(embedding.title).toBe("向量模型暂不可用");
    choose($(body, "[data-testid=ai-provider]"), "anthropic");
    expect([...$<HTMLSelectElement>(body, "[data-testid=ai-model]").options].map((o) => o.value)).toEqual([""]);
  });

  it("saves a typed key through the vault first, clears the field and never shows it again", async () => {
    const p = provider();
    const body = await open();
    choose($(body, "[data-testid=ai-provider]"), "zhipu");
    choose($(body, "[data-testid=ai-model]"), "zhipu-coding-plan-openai");
    expect($<HTMLSelectElement>(body, "[data-testid=ai-model]").value).toBe("glm-5.3-flash");
    type($(body, "[data-testid=ai-key]"), "sk-secret-123");
    click(buttonText(body, "保存"));
    await settle();
    expect(p.calls.map((c) => c.cmd).filter((c) => c === "ai_secret_set" || c === "ai_config_set")).toEqual(["ai_secret_set", "ai_config_set"]);
    expect(p.named("ai_secret_set")[0]).toEqual({ slot: "assistant", providerId: "zhipu", secret: "sk-secret-123" });
    expect((p.named("ai_config_set")[0].cfg as AiConfig).assistant).toEqual({
      providerId: "zhipu",
      modelId: "glm-5.3-flash",
      baseUrl: endpointFor("zhipu", "coding", "openai_chat")!.apiBase,
      format: "openai_chat",
    });
    expect($<HTMLInputElement>(body, "[data-testid=ai-key]").value).toBe("");
    expect(body.innerHTML).not.toContain("sk-secret-123");
    expect($(body, "[data-testid=ai-slot-notice]").textContent).toBe("已保存");
  });

  it("keeps the slots closed and saving off while the stored configuration cannot be read, until a retry reads it", async () => {
    let reads = 0;
    const stored: AiConfig = { ...baseConfig, assistant: { providerId: "deepseek", modelId: "deepseek-chat", baseUrl: "https://api.deepseek.com", format: "openai_chat" } };
    const p = provider({ ai_config_get: () => (++reads === 1 ? fail("STORAGE", "database is locked") : ok(stored)) });
    const body = await open();
    const notice = $(body, "[data-testid=ai-slot-notice]");
    expect(notice.getAttribute("role")).toBe("alert");
    expect(notice.textContent).toContain("无法读取当前的模型设置");
    expect(buttonText(body, "保存").disabled).toBe(true);
    expect(buttonText(body, "测试").disabled).toBe(true);
    expect($<HTMLSelectElement>(body, "[data-testid=ai-provider]").disabled).toBe(true);
    click(buttonText(body, "保存"));
    click(buttonText(body, "测试"));
    // Another tab does not hide the failure.
    click([...body.querySelectorAll<HTMLButtonElement>("[role=tab]")][1]);
    click([...body.querySelectorAll<HTMLButtonElement>("[role=tab]")][0]);
    expect($(body, "[data-testid=ai-slot-notice]").textContent).toContain("无法读取当前的模型设置");
    await settle();
    expect(p.named("ai_config_set")).toEqual([]);
    expect(p.named("ai_test_connection")).toEqual([]);
    click(buttonText(body, "重试"));
    await settle();
    expect(body.querySelector("[data-testid=ai-slot-notice]")).toBeNull();
    expect($<HTMLSelectElement>(body, "[data-testid=ai-provider]").value).toBe("deepseek");
    expect(buttonText(body, "保存").disabled).toBe(false);
  });

  it("stops at a failed key save with a translated message and does not store the configuration", async () => {
    const p = provider({ ai_secret_set: fail("SECRET_STORE", "keyring locked") });
    const body = await open();
    choose($(body, "[data-testid=ai-provider]"), "deepseek");
    choose($(body, "[data-testid=ai-model]"), "deepseek-flash");
    type($(body, "[data-testid=ai-key]"), "sk-1");
    click(buttonText(body, "测试"));
    await settle();
    const notice = $(body, "[data-testid=ai-slot-notice]").textContent!;
    expect(notice).not.toMatch(/SECRET_STORE|keyring/);
    expect(notice).toMatch(/[\u4e00-\u9fff]/);
    expect(p.named("ai_config_set")).toHaveLength(0);
    expect(p.named("ai_test_connection")).toHaveLength(0);
  });

  it("tests the saved slot and shows the latency, or the error in the slot's own line", async () => {
    const p = provider({ ai_test_connection: ok({ latencyMs: 42 }) });
    const body = await open();
    choose($(body, "[data-testid=ai-provider]"), "deepseek");
    choose($(body, "[data-testid=ai-model]"), "deepseek-flash");
    click(buttonText(body, "测试"));
    await settle();
    expect(p.named("ai_test_connection")[0]).toMatchObject({ slot: "assistant", cfg: { providerId: "deepseek", modelId: "deepseek-flash" } });
    expect($(body, "[data-testid=ai-slot-notice]").textContent).toBe("连接正常，耗时 42 毫秒");
    p.handlers.ai_test_connection = fail("TIMEOUT", "upstream timed out");
    click(buttonText(body, "测试"));
    await settle();
    expect($(body, "[data-testid=ai-slot-notice]").textContent).toBe("连接超时：请稍后重试，或检查防火墙设置。");
    // The provider refused the probe: the command succeeds and its data says so.
    p.handlers.ai_test_connection = ok({ ok: false, latencyMs: 80, detail: "AI_PROVIDER_AUTH: Incorrect API key provided" });
    click(buttonText(body, "测试"));
    await settle();
    const refused = $(body, "[data-testid=ai-slot-notice]");
    expect(refused.className).toContain("error");
    expect(refused.textContent).not.toMatch(/连接正常|Incorrect|AI_PROVIDER_AUTH/);
  });

  it("refuses to test a managed model before its disclosures are accepted, then stores and revokes them", async () => {
    const p = provider({ ai_test_connection: ok({ latencyMs: 5 }), ai_cloud_reviews_revoke: ok(null) });
    const body = await open();
    choose($(body, "[data-testid=ai-provider]"), MANAGED_ID);
    choose($(body, "[data-testid=ai-model]"), "m1");
    expect(body.querySelector("[data-testid=ai-key]")).toBeNull();
    expect(body.textContent).toContain("Cloud P");
    expect(body.textContent).toContain("处理地区：CN");
    click(buttonText(body, "测试"));
    await settle();
    expect($(body, "[data-testid=ai-slot-notice]").textContent).toBe("请先确认云端处理说明");
    expect(p.named("ai_test_connection")).toHaveLength(0);

    click($(body, "[data-testid=ai-cloud-accept]"));
    click(buttonText(body, "保存"));
    await settle();
    expect((p.named("ai_config_set")[0].cfg as AiConfig).cloudDataReviews).toEqual(["r1", "r2"]);
    expect($(body, "[data-testid=ai-slot-notice]").textContent).toBe("已保存");

    click($(body, "[data-testid=ai-cloud-accept]"));
    await settle();
    expect(p.named("ai_cloud_reviews_revoke")).toEqual([{ reviewIds: ["r1", "r2"] }]);
    expect($<HTMLInputElement>(body, "[data-testid=ai-cloud-accept]").checked).toBe(false);
  });
});

describe("Gmail consent", () => {
  it("allows a mailbox only when a configured slot is ready and fires the change event", async () => {
    const p = provider({
      gmail_ai_consent_status: ok({ accounts: [{ accountId: "g1", email: "me@gmail.com", granted: false, active: false }] }),
      gmail_ai_consent_set: ok(null),
    });
    const body = await open();
    const section = () => $(body, "[data-testid=ai-gmail-consent]");
    expect(section().textContent).toContain("需要使用 VYR 托管模型");
    expect(buttonText(section(), "允许").disabled).toBe(true);
    choose($(body, "[data-testid=ai-provider]"), "deepseek");
    choose($(body, "[data-testid=ai-model]"), "deepseek-flash");
    expect(buttonText(section(), "允许").disabled).toBe(false);
    const changed = vi.fn();
    window.addEventListener("gmail-ai-consent-changed", changed);
    click(buttonText(section(), "允许"));
    await settle();
    window.removeEventListener("gmail-ai-consent-changed", changed);
    expect(p.named("gmail_ai_consent_set")[0]).toMatchObject({ accountId: "g1", consent: { assistant: { providerId: "deepseek" } } });
    expect(changed).toHaveBeenCalled();
    p.handlers.gmail_ai_consent_set = fail("INTERNAL", "x");
    click(buttonText(section(), "允许"));
    await settle();
    expect(section().textContent).toContain("授权状态更新失败");
  });
});

describe("autonomy, glossary, rules, notification filter", () => {
  it("saves the level at once and keeps the whitelist lower-case and free of duplicates", async () => {
    const p = provider();
    const body = await open();
    click(body.querySelector("input[name=ai-level][value=L3]"));
    await settle();
    expect(p.named("ai_autonomy_set")[0]).toEqual({ cfg: { level: "whitelistAuto", whitelist: [] } });
    expect($(body, "[data-testid=ai-autonomy]").textContent).toContain("L3 下发出的邮件无法撤回。");
    click($(body, "[data-testid=ai-whitelist-domain]"));
    type($(body, "[data-testid=ai-whitelist-entry]"), " @Example.COM ");
    click(buttonText($(body, "[data-testid=ai-whitelist]"), "添加"));
    await settle();
    expect(p.named("ai_autonomy_set")[1]).toEqual({ cfg: { level: "whitelistAuto", whitelist: [{ value: "@example.com", domainRule: true }] } });
    type($(body, "[data-testid=ai-whitelist-entry]"), "example.com");
    click(buttonText($(body, "[data-testid=ai-whitelist]"), "添加"));
    await settle();
    expect(p.named("ai_autonomy_set")).toHaveLength(2);
    expect($(body, "[data-testid=ai-autonomy-notice]").textContent).toBe("已在白名单中");
  });

  it("moves a glossary kept on the device to the native side once", async () => {
    localStorage.setItem("vyr-mail-ai-glossary-v1", JSON.stringify([{ source: " invoice ", target: "发票" }]));
    const terms: unknown[] = [];
    const p = provider({
      ai_settings_set_glossary: ({ terms: t }) => {
        terms.splice(0, terms.length, ...(t as unknown[]));
        return ok(true);
      },
      ai_settings_get_glossary: () => ok(terms),
    });
    const body = await open();
    expect(p.named("ai_settings_set_glossary")).toEqual([{ terms: [{ source: "invoice", target: "发票" }] }]);
    expect(localStorage.getItem("vyr-mail-ai-glossary-v1")).toBeNull();
    expect($(body, "[data-testid=ai-glossary]").textContent).toContain("invoice → 发票");
    cleanup();
    await open();
    expect(p.named("ai_settings_set_glossary")).toHaveLength(1);
  });

  it("stores the glossary whole on each change and says when storing failed", async () => {
    const p = provider({ ai_settings_set_glossary: fail("STORAGE", "disk full") });
    const body = await open();
    const section = $(body, "[data-testid=ai-glossary]");
    type(section.querySelector<HTMLInputElement>("input[aria-label=原文]")!, " PO ");
    type(section.querySelector<HTMLInputElement>("input[aria-label=译文]")!, "采购单");
    click(buttonText(section, "添加"));
    await settle();
    expect(p.named("ai_settings_set_glossary").at(-1)).toEqual({ terms: [{ source: "PO", target: "采购单" }] });
    expect($(body, "[data-testid=ai-glossary-error]").textContent).not.toMatch(/STORAGE|disk/);
  });

  it("deletes user rules, keeps built-in ones, and says when a rule turned out locked", async () => {
    let rules = [
      { id: "1", value: "news@shop.example", kind: "fromAddr", hits: 3, builtin: false },
      { id: "2", value: "shop.example", kind: "fromDomain", hits: 0, builtin: false },
      { id: "b", value: "^\\[ad\\]", kind: "subjectRegex", hits: 9, builtin: true },
    ];
    const p = provider({
      ai_list_rules: () => ok(rules),
      ai_delete_rule: ({ ruleId }) => {
        if (ruleId === "2") return ok(false);
        rules = rules.filter((r) => r.id !== ruleId);
        return ok(true);
      },
    });
    const body = await open();
    const rows = () => [...body.querySelectorAll("[data-testid=ai-rule]")];
    expect(rows().map((r) => r.textContent)).toEqual(["news@shop.example地址命中 3 次删除规则", "shop.example域名命中 0 次删除规则", "^\\[ad\\]正则命中 9 次内置"]);
    click(buttonText(rows()[0], "删除规则"));
    await settle();
    expect(p.named("ai_delete_rule")).toEqual([{ ruleId: "1" }]);
    expect($(body, "[data-testid=ai-rules-notice]").textContent).toBe("规则已删除");
    expect(rows()).toHaveLength(2);
    click(buttonText(rows()[0], "删除规则"));
    await settle();
    expect($(body, "[data-testid=ai-rules-notice]").textContent).toBe("内置规则不能删除");
  });

  it("reads and sets the notification strictness, showing a failure in its section", async () => {
    const p = provider();
    const body = await open();
    expect(body.querySelector<HTMLInputElement>("input[name=ai-notify][value=smart]")!.checked).toBe(true);
    click(body.querySelector("input[name=ai-notify][value=contactsOnly]"));
    await settle();
    expect(p.named("ai_notify_strictness_set")).toEqual([{ strictness: "contactsOnly" }]);
    expect(body.querySelector<HTMLInputElement>("input[name=ai-notify][value=contactsOnly]")!.checked).toBe(true);
    p.handlers.ai_notify_strictness_set = fail("STORAGE", "disk full");
    click(body.querySelector("input[name=ai-notify][value=all]"));
    await settle();
    const text = $(body, "[data-testid=ai-notify-notice]").textContent!;
    expect(text).not.toMatch(/STORAGE|disk/);
    expect(body.querySelector<HTMLInputElement>("input[name=ai-notify][value=contactsOnly]")!.checked).toBe(true);
  });

  it("shows the English interface's texts without Chinese fallbacks for a failure", async () => {
    provider({ ai_autonomy_get: fail("AI_HOST", "助手未安装") });
    const body = await open("en-US");
    const text = $(body, "[data-testid=ai-autonomy-notice]").textContent!;
    expect(text).not.toMatch(/[\u4e00-\u9fff]|AI_HOST/);
    expect(text.length).toBeGreaterThan(0);
  });
});

describe("semantic index", () => {
  it("polls the rebuild every second while it runs and stops when it ends", async () => {
    vi.useFakeTimers();
    let done = 0;
    const p = provider({
      ai_rebuild_index: ok({ jobId: "j", done: 0, total: 30, running: true, cancelled: false, lastError: "" }),
      ai_rebuild_progress: () => {
        done += 10;
        return ok({ jobId: "j", done, total: 30, running: done < 30, cancelled: false, lastError: "" });
      },
    });
    const body = await open();
    expect($(body, "[data-testid=ai-semantic-line]").textContent).toBe("语义索引已就绪（10 封）");
    click(buttonText(body, "重建索引"));
    await settle();
    expect($(body, "[data-testid=ai-semantic-progress]").textContent).toBe("正在重建索引 0/30");
    await act(async () => void (await vi.advanceTimersByTimeAsync(999)));
    expect(p.named("ai_rebuild_progress")).toHaveLength(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    await settle();
    expect($(body, "[data-testid=ai-semantic-progress]").textContent).toBe("正在重建索引 10/30");
    await act(async () => void (await vi.advanceTimersByTimeAsync(5000)));
    await settle();
    expect(p.named("ai_rebuild_progress")).toHaveLength(3);
    expect(body.querySelector("[data-testid=ai-semantic-progress]")).toBeNull();
  });
});
