import { act, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, click, render } from "../test/render";
import { settle } from "../test/fakeShell";
import { LocaleProvider } from "../i18n";
import { ComposerAssistBar, adoptResult, adoptRichResult } from "./ComposerAssistBar";
import { plainToRich } from "../composer/text";
import { ContactProfile, dormantBadge } from "./ContactProfile";
import { fail, installProvider, later, ok, removeProvider, type Reply } from "./testProvider";

afterEach(() => {
  cleanup();
  removeProvider();
});

const scope = { kind: "composer", accountId: "acc1" };

let shownBody = "";
function Host({ initial, html = false }: { initial: string; html?: boolean }) {
  const [body, setBody] = useState(initial);
  shownBody = body;
  return (
    <div className="vyr-composer">
      <textarea className="vyr-composer__body" value={body} onChange={(e) => setBody(e.target.value)} />
      <ComposerAssistBar scope={scope} body={body} html={html} setBody={setBody} />
    </div>
  );
}

const buttons = () => [...document.querySelectorAll("button")];
const button = (text: string) => buttons().find((b) => b.textContent === text)!;

describe("composer assist bar", () => {
  it("rewrites the selection only and adopts the result in its place", async () => {
    const p = installProvider({
      ai_translation_preference: ok({ available: true, enabled: false, online: true }),
      ai_settings_get_glossary: ok([{ source: "PO", target: "采购单" }]),
      ai_text_transform: ok({ text: "尊敬的王总" }),
    });
    render(<LocaleProvider initial="zh-CN"><Host initial={"王总你好，\n附件是报价。"} /></LocaleProvider>);
    await settle();
    expect(buttons().map((b) => b.textContent)).toEqual(["改得正式", "改得亲切", "改得简洁", "润色"]);
    const area = document.querySelector("textarea")!;
    area.setSelectionRange(0, 4);
    click(button("改得正式"));
    await settle();
    expect(p.named("ai_text_transform")).toEqual([{ scope, req: { op: "rewriteFormal", text: "王总你好", targetLang: null, glossary: [{ source: "PO", target: "采购单" }] } }]);
    expect(document.querySelector("[data-testid=ai-diff]")!.textContent).toContain("王总你好");
    click(button("采用"));
    expect(document.querySelector("textarea")!.value).toBe("尊敬的王总，\n附件是报价。");
  });

  it("offers translation only while the preference is on and drops a result once the body changed", async () => {
    const reply = later<Reply>();
    installProvider({
      ai_translation_preference: ok({ available: true, enabled: true, online: true }),
      ai_settings_get_glossary: ok([]),
      ai_text_transform: () => reply.promise,
    });
    render(<LocaleProvider initial="en-US"><Host initial="你好" /></LocaleProvider>);
    await settle();
    expect(buttons().map((b) => b.textContent)).toContain("Translate");
    click(button("Translate"));
    await settle();
    const area = document.querySelector("textarea")!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, "你好！");
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    reply.release(ok({ text: "Hello" }));
    await settle();
    expect(document.querySelector("[data-testid=ai-diff]")).toBeNull();
  });

  it("says so for a blank body and calls nothing", async () => {
    const p = installProvider({ ai_translation_preference: ok({ available: false, enabled: false, online: false }) });
    render(<LocaleProvider initial="zh-CN"><Host initial="   " /></LocaleProvider>);
    await settle();
    click(button("润色"));
    await settle();
    expect(document.body.textContent).toContain("请先输入正文");
    expect(p.named("ai_text_transform")).toHaveLength(0);
  });

  const quoted = (head: string) => `\n\n${head}\n发件人：Ann <ann@x.example>\n主题：Plan\n\n> 原文第一行\n原文第二行`;
  it.each([
    ["a reply", "------ 原始邮件 ------"],
    ["a forward", "------ 转发邮件 ------"],
    ["a reply quoted in the other language", "------ Original Message ------"],
  ])("rewrites only the user's own text of %s and keeps the quote as it was", async (_what, head) => {
    const p = installProvider({
      ai_translation_preference: ok({ available: true, enabled: false, online: true }),
      ai_settings_get_glossary: ok([]),
      ai_text_transform: ok({ text: "您好，已收到，谢谢。" }),
    });
    render(<LocaleProvider initial="zh-CN"><Host initial={`好的收到\n谢谢${quoted(head)}`} /></LocaleProvider>);
    await settle();
    click(button("改得正式"));
    await settle();
    expect(p.named("ai_text_transform").map((a) => (a.req as { text: string }).text)).toEqual(["好的收到\n谢谢"]);
    click(button("采用"));
    expect(document.querySelector("textarea")!.value).toBe(`您好，已收到，谢谢。${quoted(head)}`);
  });

  it("keeps the quote of a rich reply and says so when nothing of the user's own is written yet", async () => {
    const p = installProvider({
      ai_translation_preference: ok({ available: true, enabled: false, online: true }),
      ai_settings_get_glossary: ok([]),
      ai_text_transform: ok({ text: "Dear Ann," }),
    });
    const quote = quoted("------ 原始邮件 ------");
    render(<LocaleProvider initial="zh-CN"><Host html initial={plainToRich(`hi ann${quote}`)} /></LocaleProvider>);
    await settle();
    click(button("改得正式"));
    await settle();
    expect(p.named("ai_text_transform").map((a) => (a.req as { text: string }).text)).toEqual(["hi ann"]);
    click(button("采用"));
    expect(shownBody).toBe(plainToRich(`Dear Ann,${quote}`));
    cleanup();
    render(<LocaleProvider initial="zh-CN"><Host initial={quote} /></LocaleProvider>);
    await settle();
    click(button("润色"));
    await settle();
    expect(document.body.textContent).toContain("请先输入正文");
    expect(p.named("ai_text_transform")).toHaveLength(1);
  });

  it("replaces a range or the whole body", () => {
    expect(adoptResult("abcdef", { start: 1, end: 3 }, "X")).toBe("aXdef");
    expect(adoptResult("abcdef", undefined, "X")).toBe("X");
    expect(adoptRichResult("<b>hi</b>", "X")).toBe("X");
  });
});

describe("contact profile", () => {
  it.each([
    [{ daysSince: 60 }, { key: "ai.profile.dormant", days: 60 }],
    [{ daysSince: 44 }, undefined],
    [{ daysSince: 10, dormant: true }, { key: "ai.profile.dormant", days: 10 }],
    [{ daysSince: 90, dormant: false }, undefined],
    [{ daysSince: -1, dormant: true }, { key: "ai.profile.dormantNew", days: -1 }],
  ])("dormant badge of %j", (p, want) => {
    expect(dormantBadge(p)).toEqual(want);
  });

  it("acts on a commitment and reloads", async () => {
    const p = installProvider({
      ai_contact_profile: ok({ stat: { displayName: "", receivedCount: 3, sentCount: 1, threadCount: 2, attachmentCount: 0 }, daysSince: 3, commitments: [{ id: "c1", who: "me", what: "发合同", dueHint: "周五", status: "pending" }], threads: [], weekly: [] }),
      ai_commitment_action: ok(null),
    });
    render(<LocaleProvider initial="zh-CN"><ContactProfile addr="ann@example.com" onClose={() => {}} /></LocaleProvider>);
    await settle();
    expect(document.querySelector("[data-testid=ai-profile]")!.textContent).toContain("ann");
    click(button("已完成"));
    await settle();
    expect(p.named("ai_commitment_action")).toEqual([{ id: "c1", action: "done" }]);
    expect(p.named("ai_contact_profile")).toHaveLength(2);
  });

  it("keeps a refused action's error on screen after the reload", async () => {
    installProvider({
      ai_contact_profile: ok({ stat: { displayName: "", receivedCount: 3, sentCount: 1, threadCount: 2, attachmentCount: 0 }, daysSince: 3, commitments: [{ id: "c1", who: "me", what: "发合同", dueHint: "周五", status: "pending" }], threads: [], weekly: [] }),
      ai_commitment_action: fail("INVALID_ARGUMENT", "无法识别截止时间"),
    });
    render(<LocaleProvider initial="zh-CN"><ContactProfile addr="ann@example.com" onClose={() => {}} /></LocaleProvider>);
    await settle();
    click(button("加入日程"));
    await settle();
    expect(document.querySelector("[data-testid=ai-profile] [role=alert]")?.textContent ?? "").not.toBe("");
  });
});
