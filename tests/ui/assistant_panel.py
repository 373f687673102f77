"""The assistant panel in the real vyr-mail window (WebKitGTK under Xvfb, WebKitWebDriver) over a
seeded store: its place and width, the mailbox line, the welcome, a question answered by the real
agent core from a loopback model provider (tools, egress line, stop, mailbox switch, draft review),
the voice button with its data terms or notice and Escape, the task history, the assistant's
availability with and without the core (without it neither the reader, the contact profile nor the
composer offers an assistant operation); screenshots light and dark in both languages.

Usage: assistant_panel.py <vyr-mail> <vyr-seed-store> <artifacts folder>"""
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import webdriver  # noqa: E402
from assistant_settings import ELEMENT, Page, Provider  # noqa: E402
from assistant_steps import ask, open_panel, text_reply, tool_call  # noqa: E402

VYR_MAIL, SEED, ARTIFACTS = sys.argv[1:4]
check = webdriver.Checks()


GERMAN = ("Sehr geehrte Damen und Herren, anbei finden Sie den Quartalsbericht. Die Besprechung wurde auf Donnerstag "
          "verschoben. Bitte lesen Sie die Details und geben Sie uns bis Freitag Bescheid.")


def seed_mail(db):
    """One mail with its body, the one the model drafts a reply to, and a German one."""
    raw = ("From: Carol <carol@corp.test>\r\nTo: seed@example.com\r\nSubject: 季度计划\r\nDate: 2026-12-12T09:00:00Z\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n周五能确认吗？\r\n").encode()
    con = sqlite3.connect(db)
    con.execute("INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, to_addr, date, raw)"
                " VALUES ('acc1:INBOX:9001', 'acc1', 'acc1:INBOX', 9001, '季度计划', 'Carol', 'carol@corp.test', 'seed@example.com', ?, ?)",
                ("2026-12-12T09:00:00Z", raw))
    # A German mail: long enough for the reader to recognise its language and offer a translation.
    raw = ("From: Dieter <dieter@firma.test>\r\nTo: seed@example.com\r\nSubject: Quartalsbericht\r\nDate: 2026-12-11T09:00:00Z\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + GERMAN + "\r\n").encode()
    con.execute("INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, to_addr, date, raw)"
                " VALUES ('acc1:INBOX:9002', 'acc1', 'acc1:INBOX', 9002, 'Quartalsbericht', 'Dieter', 'dieter@firma.test', 'seed@example.com', ?, ?)",
                ("2026-12-11T09:00:00Z", raw))
    # The Gmail account gets a folder, so the main window can move to it.
    con.execute("INSERT INTO folders (id, account_id, name, path) VALUES ('gm1:INBOX', 'gm1', 'INBOX', 'INBOX')")
    con.execute("INSERT INTO messages (id, account_id, folder_id, uid, subject, from_addr, to_addr, date)"
                " VALUES ('gm1:INBOX:1', 'gm1', 'gm1:INBOX', 1, 'Gmail note', 'g@example.com', 'seed@gmail.com', '2026-12-12T08:00:00Z')")
    con.commit()
    con.close()


def script(provider, *answers):
    provider.control("/__mock/clear", {})
    provider.control("/__mock/script", {"key": "POST /chat/completions", "answers": list(answers)})


LAST_ANSWER = "([...document.querySelectorAll('[data-testid=ai-msg-assistant]')].pop()?.textContent || '')"


def ask_while_model_works(page, provider, text, late_reply):
    """Asks, and returns once the model has the question; its reply comes 4 s later."""
    script(provider, text_reply(late_reply, 4000))
    before = len(provider.log())
    ask(page, text)
    deadline = time.time() + 20
    while len(provider.log()) == before and time.time() < deadline:
        time.sleep(0.05)


def chat_in_window(page, provider):
    """The real chat turn: the model (the loopback provider) answers plain completions; the core runs
    the tools over the store and the page receives the reply as "ai://chat-event" events."""
    cfg = page.invoke("ai_config_get")["data"]
    page.invoke("ai_secret_set", {"slot": "assistant", "providerId": "deepseek", "secret": "sk-panel"})
    saved = page.invoke("ai_config_set", {"cfg": {**cfg, "assistant": {"providerId": "deepseek", "modelId": "deepseek-flash", "baseUrl": provider.origin, "format": "openai_chat"}}})
    check("the assistant slot points at the loopback provider", saved.get("ok") is True, saved)

    # A question: the model searches the mailbox once, then answers after a pause.
    script(provider, tool_call("c1", "search_mails", {"query": "Seeded"}), text_reply("今天有 3 封未读邮件。", 1500))
    ask(page, "今天有什么邮件？")
    thinking = page.wait("return !!document.querySelector('[data-testid=ai-thinking]') && !document.querySelector('[data-testid=ai-msg-assistant]') && 'thinking'", timeout=10)
    check("while the model works the panel says so and shows no answer yet", thinking == "thinking", thinking)
    page.shot("ai-panel-thinking-light-zh.png", settle=0.2)
    done = page.wait(f"return !document.querySelector('[data-testid=ai-thinking]') && {LAST_ANSWER}", timeout=40)
    check("the reply arrives as the turn's delta event", bool(done) and done.startswith("今天有 3 封未读邮件。"), done)
    check("the tool step and what left the machine are shown under the reply", bool(done) and "调用 1 个工具" in done, done)
    asked = [e for e in provider.log() if "/chat/completions" in json.dumps(e)]
    check("the core asked the model twice: the tool call, then the answer", len(asked) == 2, len(asked))
    page.shot("ai-panel-answer-light-zh.png")

    # Stop once the model has the question: the native side confirms, the late reply never shows.
    ask_while_model_works(page, provider, "再说一遍", "迟到的回答")
    page.click(page.el("return document.querySelector('[data-testid=ai-stop]')"))
    stopped = page.wait("const t = document.querySelector('[data-testid=ai-log]').innerText; return !document.querySelector('[data-testid=ai-thinking]') && t.includes('已停止') && t", timeout=20)
    check("stop while the model works: the native side confirms, the turn ends marked stopped",
          bool(stopped) and "停止请求尚未确认" not in stopped, stopped)
    page.shot("ai-panel-stopped-light-zh.png")

    # Stop at once after sending, before the native side has started the turn: the stop pre-empts
    # it and is confirmed; the turn is refused when it starts and its reply never shows.
    script(provider, text_reply("又一个迟到的回答", 3000))
    ask(page, "还有呢")
    page.click(page.el("return document.querySelector('[data-testid=ai-stop]')"))
    said = page.wait("const t = document.querySelector('[data-testid=ai-log]').innerText; const i = t.lastIndexOf('还有呢');"
                     " const tail = t.slice(i); return (tail.includes('停止请求尚未确认') || tail.includes('已停止')) && tail", timeout=20)
    check("an early stop is confirmed", bool(said) and "已停止" in said and "停止请求尚未确认" not in said, said)
    ended = page.wait("return !document.querySelector('[data-testid=ai-thinking]') && document.querySelector('[data-testid=ai-log]').innerText", timeout=20)
    check("after an early stop the turn has ended and the panel is usable", bool(ended), ended)
    page.shot("ai-panel-stop-unconfirmed-light-zh.png")
    time.sleep(3.5)
    log = page.js("return document.querySelector('[data-testid=ai-log]').innerText")
    check("the stopped turns' late replies never reach the panel", "迟到的回答" not in log, log[-300:])
    print("panel after the stops:\n" + log[-300:], flush=True)

    # A draft by the model's draft_reply opens the review; an edited recipient disables direct send.
    script(provider, tool_call("c1", "draft_reply", {"messageId": "acc1:INBOX:9001", "body": "好的，周五见。"}),
           text_reply("草稿已备好，请审阅。"))
    ask(page, "帮我回复最新一封")
    review = page.wait("const r = document.querySelector('[data-testid=ai-review]'); return r && {to: r.querySelector('[data-testid=ai-review-to]').value,"
                       " subject: r.querySelector('[data-testid=ai-review-subject]').value, body: r.querySelector('[data-testid=ai-review-body]').value}", timeout=40)
    check("the model's draft opens the review with its recipient, subject and body",
          bool(review) and review["to"] == "carol@corp.test" and review["subject"] == "Re: 季度计划" and review["body"].startswith("好的，周五见。"), review or page.js("return document.querySelector('[data-testid=ai-log]').innerText"))
    page.shot("ai-review-draft-light-zh.png")
    page.set_value(page.el("return document.querySelector('[data-testid=ai-review-to]')"), "someone.else@example.com")
    buttons = page.wait("const q = (id) => document.querySelector(`[data-testid=${id}]`); return q('ai-review-send').disabled && !q('ai-review-send-edited').disabled && 'ok'")
    check("an edited recipient disables direct send and leaves send-as-edited", buttons == "ok", buttons)
    page.shot("ai-review-edited-light-zh.png")
    page.click(page.el("return document.querySelector('[data-testid=ai-review-send-edited]')"))
    # The account card's sign-in section reads the account's state first: wait for its button.
    outcome = page.wait("const a = document.querySelector('[data-testid=ai-review-account]'); if (a) return !!a.querySelector('button') && 'account: ' + a.innerText;"
                        " const n = document.querySelector('[data-testid=ai-review-notice]'); if (n) return 'notice: ' + n.innerText;"
                        " return !document.querySelector('[data-testid=ai-review]') && 'closed'", timeout=40)
    # Without a signed-in account the send road refuses before anything is confirmed or sent: the
    # review names the account, says that this draft (the installation's) must be drafted again
    # after the sign-in rather than sent again, and offers the sign-in, never "expired".
    check("the reviewed send without a signed-in account names the account, asks for a new draft after the sign-in and offers it",
          bool(outcome) and outcome.startswith("account: 账户异常")
          and "发送 AI 草稿需要先登录 VYR 账号；未登录时起草的草稿登录后无法发送，请登录后让助手重新起草" in outcome
          and "登录" in outcome.split("重新起草", 1)[-1] and "重新发送" not in outcome and "过期" not in outcome, outcome)
    print(f"reviewed send: {outcome}", flush=True)
    page.shot("ai-review-sent-light-zh.png")
    header = page.js("return [...document.querySelectorAll('[data-testid=ai-review] p')].map((p) => p.innerText).find((t) => t.startsWith('发件人')) || ''")
    check("the Chinese review names the only mailbox after the dictionary's full-width colon", header.startswith("发件人："), header)
    if outcome != "closed":
        review_in_english(page)
        page.click(page.el("return document.querySelector('[data-testid=ai-review-discard]')"))
    page.js("document.querySelector('[data-testid=ai-receipts]').open = true")
    receipts = page.wait("const r = [...document.querySelectorAll('[data-testid=ai-receipt]')]; return r.length > 0 && r.map((x) => x.innerText)", timeout=15)
    check("the task history lists the turns' receipts", bool(receipts) and len(receipts) <= 20, receipts)
    page.shot("ai-panel-receipts-light-zh.png")

    unreachable_provider_in_window(page)

    # Another mailbox in the main window while a turn runs: the turn is cancelled and the panel
    # starts over on the new mailbox; the old turn's reply never shows.
    consent = page.invoke("gmail_ai_consent_set", {"accountId": "gm1", "consent": page.invoke("ai_config_get")["data"]})
    check("the Gmail mailbox gets the assistant consent", consent.get("ok") is True, consent)
    page.js("window.dispatchEvent(new Event('gmail-ai-consent-changed'))")
    boxes = page.wait("const o = [...document.querySelectorAll('[data-testid=ai-mailbox] option')].map((x) => x.textContent); return o.length === 2 && o", timeout=10)
    check("the panel now offers both mailboxes", bool(boxes) and "seed@gmail.com" in boxes, boxes)
    ask_while_model_works(page, provider, "慢慢想", "旧邮箱的回答")
    page.click(page.el("return [...document.querySelectorAll('section[aria-label=Gmail] [role=treeitem]')][0]"))
    switched = page.wait("const box = document.querySelector('[data-testid=ai-mailbox]'); return box.selectedOptions[0]?.textContent === 'seed@gmail.com'"
                         " && !document.querySelector('[data-testid=ai-thinking]') && !document.querySelector('[data-testid=ai-msg-user]') && 'switched'", timeout=10)
    check("moving to the Gmail mailbox ends the running turn and clears the conversation", switched == "switched",
          switched or page.js("return document.querySelector('[data-testid=ai-log]').innerText"))
    page.shot("ai-panel-switched-light-zh.png")
    time.sleep(4.5)
    log = page.js("return document.querySelector('[data-testid=ai-log]').innerText")
    check("the old mailbox's late reply never reaches the panel", "旧邮箱的回答" not in log, log[-200:])


def review_in_english(page):
    """The draft still pending after the refused send, taken up again in the English window: its
    header separates the only mailbox with the English colon, and the refused send says in English
    that a sign-in does not make this draft sendable. Leaves the Chinese window with the review open."""
    page.reload("light", "en-US")
    check("en-US: the panel opens", open_panel(page))
    page.click(page.el("return [...document.querySelectorAll('#mail-assistant button')].find((b) => b.textContent.startsWith('Restore draft: '))", timeout=20))
    header = page.wait("const r = document.querySelector('[data-testid=ai-review]'); return r && [...r.querySelectorAll('p')].map((p) => p.innerText).find((t) => t.startsWith('From'))", timeout=20)
    check("the English review names the only mailbox as 'From: ' with no full-width colon",
          bool(header) and header.startswith("From: ") and "\uff1a" not in page.js("return document.querySelector('[data-testid=ai-review]').innerText"), header)
    page.click(page.el("return document.querySelector('[data-testid=ai-review-send-edited]')"))
    card = page.wait("const a = document.querySelector('[data-testid=ai-review-account]'); return a?.querySelector('button') && a.innerText", timeout=40)
    check("the English review says to sign in and have the draft made again, in English",
          bool(card) and card.startswith("Account problem") and "then ask the assistant to draft it again" in card
          and not re.search(r"[\u4e00-\u9fff]", card), card)
    print(f"English review: {header} / {card}", flush=True)
    page.shot("ai-review-signed-out-light-en.png")
    page.reload("light", "zh-CN")
    check("zh-CN: the panel opens again", open_panel(page))
    page.click(page.el("return [...document.querySelectorAll('#mail-assistant button')].find((b) => b.textContent.startsWith('恢复草稿'))", timeout=20))
    page.wait("return !!document.querySelector('[data-testid=ai-review]')", timeout=20)


def error_card_in_english(page, provider):
    """A turn the model provider fails, in the English window: the card reads as the error code's
    English text, with the native side's own message underneath as its detail."""
    provider.control("/__mock/clear", {})
    provider.control("/__mock/script", {"key": "POST /chat/completions", "answers": [],
                                        "sticky": {"status": 500, "headers": {"Content-Type": "application/json"},
                                                   "body": json.dumps({"error": {"message": "upstream exploded"}})}})
    ask(page, "What came in today?")
    card = page.wait("const c = document.querySelector('[data-testid=ai-error]'); return c && {text: c.querySelector('span')?.textContent,"
                     " detail: c.querySelector('[data-testid=ai-error-detail]')?.textContent ?? null}", timeout=40)
    check("a failed turn in English reads as the code's English text with the native detail underneath",
          bool(card) and bool(card["text"]) and not re.search(r"[\u4e00-\u9fff]", card["text"]) and bool(card["detail"]), card)
    print(f"English error card: {card}", flush=True)
    page.shot("ai-panel-error-light-en.png")


def no_usable_mailbox(page):
    """The panel is open when the last usable mailbox goes: the Gmail consent is withdrawn and the
    other mailbox switched off in the account list; on the Gmail folder the panel uses no mailbox
    and says so."""
    page.reload("light", "zh-CN")
    page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)
    open_panel(page)
    revoked = page.invoke("gmail_ai_consent_set", {"accountId": "gm1", "consent": None})
    page.js("window.dispatchEvent(new Event('gmail-ai-consent-changed'))")
    page.wait("return document.querySelectorAll('[data-testid=ai-mailbox] option').length === 1", timeout=10)
    page.click(page.el("return document.querySelector('.titlebar [aria-haspopup]')"))
    page.click(page.el("return [...document.querySelectorAll('[role^=menuitem]')].find((m) => m.textContent.trim().startsWith('账户'))"))
    page.click(page.el("return document.querySelector('.acc-row[data-account=acc1] [data-action=toggle]')"))
    off = page.wait("return !!document.querySelector('.acc-row--disabled[data-account=acc1]')", timeout=10)
    check("the only other mailbox is switched off and the Gmail consent withdrawn", bool(off) and revoked.get("ok"), [off, revoked])
    page.close_dialog_any()
    page.click(page.el("return [...document.querySelectorAll('section[aria-label=Gmail] [role=treeitem]')][0]", timeout=20))
    state = page.wait("const q = (s) => document.querySelector(s); const n = q('#mail-assistant [role=alert]')?.textContent;"
                      " return n && {notice: n, input: q('[data-testid=ai-input]').disabled, send: q('[data-testid=ai-send]').disabled}", timeout=10)
    check("with no usable mailbox the panel names the unavailable one and takes no question",
          state == {"notice": "seed@gmail.com 暂不可用", "input": True, "send": True},
          state or page.js("return document.getElementById('mail-assistant')?.innerText"))
    page.shot("ai-panel-no-mailbox-light-zh.png")
    acc1 = next(a for a in page.invoke("account_list")["data"] if a["id"] == "acc1")
    on = page.invoke("account_update", {"cfg": {**acc1, "disabled": False}})
    check("the mailbox is switched on again", on.get("ok"), on)


def unreachable_provider_in_window(page):
    """An own model endpoint that refuses the connection: nothing was sent, so the panel says the
    provider cannot be reached and names its host, in either language; then the provider is back."""
    cfg = page.invoke("ai_config_get")["data"]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        host = f"127.0.0.1:{s.getsockname()[1]}"
    closed = {**cfg, "assistant": {**cfg["assistant"], "baseUrl": f"http://{host}/v1"}}
    check("the assistant slot points at a closed port", page.invoke("ai_config_set", {"cfg": closed}).get("ok") is True)
    texts = {"zh-CN": f"无法连接模型服务商 {host}：请检查端点地址与网络。",
             "en-US": f"Cannot reach the model provider {host}: check the endpoint address and your network."}
    for locale in ("zh-CN", "en-US"):
        page.reload("light", locale)
        page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)
        check(f"{locale}: the panel opens", open_panel(page))
        ask(page, "hello")
        card = page.wait("return !document.querySelector('[data-testid=ai-thinking]') && document.querySelector('[data-testid=ai-error]')?.innerText", timeout=40)
        check(f"{locale}: the card names the unreachable provider", bool(card) and texts[locale] in card, card)
        check(f"{locale}: the card never calls it unconfirmed", bool(card) and "勿重复提交" not in card and "unconfirmed" not in card, card)
        page.shot(f"ai-panel-unreachable-light-{locale.split('-')[0]}.png")
    check("the provider is back", page.invoke("ai_config_set", {"cfg": cfg}).get("ok") is True)
    page.reload("light", "zh-CN")
    page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)
    check("the panel opens again", open_panel(page))


def task_history_in_window(page):
    """Classification before a summary model is set: the real core books every claimed message's task
    failed. The task history names the task and the reason in the page's language, and its long
    references wrap inside the panel."""
    r = page.invoke("ai_classify_now", {"folderId": "acc1:INBOX"})
    check("classification without a summary model fails and says what is missing",
          r.get("ok") is False and "摘要模型" in (r.get("error") or {}).get("message", ""), r)
    for locale, task, why in (("zh-CN", "邮件分类", "未设置摘要模型，无法分类"),
                              ("en-US", "Mail classification", "No summary model is set, so mail cannot be classified")):
        page.reload("light", locale)
        page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)
        check(f"{locale}: the panel opens for the task history", open_panel(page))
        page.js("const d = document.querySelector('[data-testid=ai-receipts]'); d.open = true; d.scrollIntoView();")
        rows = page.wait("const rows = [...document.querySelectorAll('[data-testid=ai-receipt]')];"
                         " return rows.length > 0 && rows.map((r) => ({task: r.querySelector('.ai-receipt__task').textContent,"
                         " why: r.querySelector('[data-testid=ai-receipt-why]')?.textContent ?? null,"
                         " ref: r.querySelector('.ai-receipt__ref').textContent}))", timeout=15)
        check(f"{locale}: the failed classifications are listed", bool(rows), rows)
        if not rows:
            continue
        failed = [x for x in rows if x["ref"].startswith("classify-")]
        check(f"{locale}: each failed classification reads as {task!r} with its reason",
              bool(failed) and all(x["task"] == task and x["why"] == why for x in failed), rows[:3])
        geo = page.js("const p = document.getElementById('mail-assistant').getBoundingClientRect();"
                      " const d = document.querySelector('[data-testid=ai-receipts]');"
                      " const rows = [...d.querySelectorAll('[data-testid=ai-receipt], [data-testid=ai-receipt] *')];"
                      " return {w: Math.round(p.width), vw: innerWidth, scroll: d.scrollWidth, client: d.clientWidth,"
                      " outside: rows.filter((e) => e.getBoundingClientRect().right > p.right + 0.5).length}")
        check(f"{locale}: the rows wrap within the panel, which keeps its width",
              geo["scroll"] <= geo["client"] and geo["outside"] == 0
              and abs(geo["w"] - max(340, min(400, geo["vw"] * 0.27))) <= 1, geo)
        if locale == "en-US":
            text = page.js("return document.querySelector('[data-testid=ai-receipts]').innerText")
            check("the English task history holds no Chinese", not re.search(r"[\u4e00-\u9fff]", text), text[:300])
        page.shot(f"ai-panel-receipts-light-{locale.split('-')[0]}.png")


# Per language: the panel's not-available text, the reader's summary button, the profile's extract
# button, the reader's reply button and failure texts of the assistant that must not show.
NO_CORE_TEXTS = (
    ("zh-CN", "此安装未包含 AI 助手，助手不可用。", "总结会话", "提取承诺", "回复", ("连接失败", "AI host")),
    ("en-US", "The assistant is not available in this installation.", "Summarize thread", "Extract commitments", "Reply",
     ("Connection failed", "AI host")),
)


def ctrl_key(page, k):
    page.js("document.activeElement?.blur?.()")
    page.drv.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": [
        {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}, {"type": "keyUp", "value": "\ue009"}]}]})
    page.drv.cmd("DELETE", "/actions")


def failures_shown(page, words):
    """The alerts on the page and any of the assistant's failure texts it reads."""
    return page.js("return {alerts: [...document.querySelectorAll('[role=alert]')].map((a) => a.innerText),"
                   " words: arguments[0].filter((w) => document.body.innerText.includes(w))}", list(words))


def entry_points_without_core(page, locale, text, summarize, extract, reply, failures):
    """Without the core the reader, the contact profile (Ctrl+I) and the composer offer none of the
    assistant's operations and show none of its failures."""
    tag = locale.split("-")[0]
    actions = open_german(page)
    check(f"{locale}: without the core the reader offers its actions but no thread summary",
          bool(actions) and reply in actions and summarize not in actions, actions)
    # The German message is one the reader offers to translate when the assistant runs (checked
    # with the core); give it the time it takes there.
    time.sleep(2)
    check(f"{locale}: without the core the reader offers no translation",
          not page.js("return !!document.querySelector('.vyr-translate__strip, .vyr-translate__confirm')"))
    page.shot(f"reader-no-core-light-{tag}.png")

    ctrl_key(page, "i")
    shown = page.wait("const p = document.querySelector('[data-testid=ai-profile]');"
                      " return p && p.querySelector('.ai-hint') && p.innerText.includes('Quartalsbericht') && p.innerText", timeout=15)
    check(f"{locale}: Ctrl+I opens the sender's profile, read from the store, with the thread", bool(shown), shown)
    state = page.js("const p = document.querySelector('[data-testid=ai-profile]'); return {extract: [...p.querySelectorAll('button')]"
                    ".some((b) => b.textContent.trim() === arguments[0]), notice: p.querySelector('[data-testid=ai-unavailable]')?.textContent}", extract)
    check(f"{locale}: without the core the profile offers no extraction and says the assistant is not available",
          state == {"extract": False, "notice": text}, state)
    time.sleep(0.5)
    shown = failures_shown(page, failures)
    check(f"{locale}: Ctrl+I shows no failure", shown == {"alerts": [], "words": []}, shown)
    page.shot(f"profile-no-core-light-{tag}.png")
    page.click(page.el("return document.querySelector('[data-testid=ai-profile]')?.closest('[role=dialog]')?.querySelector('.vyr-modal__close')"))
    page.wait("return !document.querySelector('[data-testid=ai-profile]')", timeout=5)

    page.click(page.button(reply, "document.querySelector('.vyr-reader__actions')"))
    area = page.wait("return !!document.querySelector('[role=dialog] textarea.vyr-composer__body, [role=dialog] .vyr-composer [contenteditable]')", timeout=10)
    check(f"{locale}: the reply opens in the composer", bool(area))
    time.sleep(0.5)
    bar = page.js("return {bar: !!document.querySelector('[data-testid=ai-assist-bar]'), mic: !!document.querySelector('[data-testid=ai-mic]')}")
    check(f"{locale}: without the core the composer offers no assistant bar and no voice", bar == {"bar": False, "mic": False}, bar)
    shown = failures_shown(page, failures)
    check(f"{locale}: the composer shows no failure", shown == {"alerts": [], "words": []}, shown)
    page.shot(f"composer-no-core-light-{tag}.png")
    page.click(page.el("return document.querySelector('.vyr-composer')?.closest('[role=dialog]')?.querySelector('.vyr-modal__close')"))
    check(f"{locale}: the composer closes", bool(page.wait("return !document.querySelector('.vyr-composer')", timeout=5)))


def open_german(page):
    """Opens the German mail in the reader; answers the labels of the reader's action buttons."""
    page.click(page.el("return document.querySelector(`.msg-list [role=option][data-id='acc1:INBOX:9002']`)", timeout=20))
    return page.wait("const a = document.querySelector('.vyr-reader__actions');"
                     " return document.querySelector('.vyr-reader__subject')?.textContent === 'Quartalsbericht' && a"
                     " && [...a.querySelectorAll('button')].map((b) => b.textContent.trim())", timeout=20)


def entry_points_with_core(page):
    """With the core the reader offers the German mail's thread summary and translation, and the
    reply's composer the assistant bar: the places the installation without the core must not offer."""
    for locale, _, summarize, _, reply, _ in NO_CORE_TEXTS:
        page.reload("light", locale)
        page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)
        actions = open_german(page)
        check(f"{locale}: with the core the reader offers the thread summary", bool(actions) and summarize in actions, actions)
        check(f"{locale}: with the core the reader offers to translate the German mail",
              bool(page.wait("return !!document.querySelector('.vyr-translate__strip')", timeout=15)))
        page.click(page.button(reply, "document.querySelector('.vyr-reader__actions')"))
        check(f"{locale}: with the core the reply's composer has the assistant bar",
              bool(page.wait("return !!document.querySelector('[role=dialog] [data-testid=ai-assist-bar]')", timeout=10)))
        page.click(page.el("return document.querySelector('.vyr-composer')?.closest('[role=dialog]')?.querySelector('.vyr-modal__close')"))
        page.wait("return !document.querySelector('.vyr-composer')", timeout=5)


def unavailable_in_window(page):
    """Without the core: the panel says in the page's language that the assistant is not there, and
    offers no input and no red failure; no other place offers the assistant's operations."""
    for locale, text, summarize, extract, reply, failures in NO_CORE_TEXTS:
        page.reload("light", locale)
        page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)
        if not page.js("return !!document.getElementById('mail-assistant')"):
            page.click(page.el("return document.querySelector('.titlebar [aria-controls=mail-assistant]')"))
        shown = page.wait("return document.querySelector('#mail-assistant [data-testid=ai-unavailable]')?.textContent")
        check(f"{locale}: without the core the panel says the assistant is not available", shown == text, shown)
        state = page.js("const p = document.getElementById('mail-assistant'); return {input: !!p.querySelector('textarea, input'),"
                        " alert: !!p.querySelector('[role=alert]'), text: p.innerText}")
        check(f"{locale}: without the core the panel offers no input and shows no failure",
              not state["input"] and not state["alert"] and "AI host" not in state["text"], state)
        if locale == "en-US":
            check("without the core the English panel holds no Chinese", not re.search(r"[\u4e00-\u9fff]", state["text"]), state["text"])
        page.shot(f"ai-panel-no-core-light-{locale.split('-')[0]}.png")
        entry_points_without_core(page, locale, text, summarize, extract, reply, failures)


def main():
    root = tempfile.mkdtemp(prefix="vyr-aipanel-")
    desk = webdriver.Desktop(root).start()
    data_dir = os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail")
    os.makedirs(data_dir)
    subprocess.run([SEED, os.path.join(data_dir, "vyr-mail.db"), "240"], check=True)
    seed_mail(os.path.join(data_dir, "vyr-mail.db"))
    provider = Provider()
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        page = Page(drv, ARTIFACTS)
        check("the window opens", page.reload("light", "zh-CN"))
        check("the list shows", page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20))
        avail = page.invoke("ai_available")
        check("started with the real core beside it, the assistant is available", avail == {"ok": True, "data": True} or avail.get("data") is True, avail)

        check("the panel opens from the title bar", open_panel(page))
        geo = page.js("const r = document.getElementById('mail-assistant').getBoundingClientRect();"
                      "return {w: Math.round(r.width), right: Math.round(innerWidth - r.right), vw: innerWidth,"
                      " focused: document.activeElement?.dataset?.testid, box: document.querySelector('[data-testid=ai-mailbox]')?.selectedOptions[0]?.textContent}")
        check("the panel sits at the right edge, 27 % of the window wide within 340..400 px",
              geo["right"] == 0 and 340 <= geo["w"] <= 400 and abs(geo["w"] - max(340, min(400, geo["vw"] * 0.27))) <= 1, geo)
        check("the input is focused and the mailbox line names the mailbox", geo["focused"] == "ai-input" and bool(geo["box"]), geo)
        welcome = page.js("return document.querySelector('[data-testid=ai-log]').innerText")
        check("the welcome offers the three examples", all(x in welcome for x in ("总结今天的未读邮件", "找出需要我回复的邮件", "起草一封请假邮件")), welcome)
        page.shot("ai-panel-welcome-light-zh.png")

        # A question before any model is set up: the real chat command answers it (an error card).
        input_el = page.el("return document.querySelector('[data-testid=ai-input]')")
        page.click(input_el)
        page.type(input_el, "summarize today")
        drv.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": [{"type": "keyDown", "value": "\ue007"}, {"type": "keyUp", "value": "\ue007"}]}]})
        drv.cmd("DELETE", "/actions")
        check("Enter sends the question", page.wait("return document.querySelector('[data-testid=ai-msg-user]')?.textContent") == "summarize today")
        page.wait("return document.querySelector('[data-testid=ai-error]')?.innerText || (document.querySelector('[data-testid=ai-msg-assistant]') && !document.querySelector('[data-testid=ai-thinking]') && 'answered')", timeout=40)
        page.shot("ai-panel-error-light-zh.png")

        chat_in_window(page, provider)

        # Voice: the data terms when the service names them, else a notice; Escape cancels and the panel stays.
        mic = page.el("return document.querySelector('[data-testid=ai-mic]:not([disabled])')", timeout=40)
        page.click(mic)
        state = page.wait("return document.querySelector('[data-testid=ai-voice-terms]') ? 'terms' : (document.querySelector('[data-testid=ai-voice-error]')?.innerText || '')", timeout=20)
        check("the microphone shows the data terms or a translated notice", state == "terms" or (bool(state) and not re.search(r"[A-Za-z]{3,}", state)), state)
        page.shot("ai-panel-voice-light-zh.png")
        drv.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": [{"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
        drv.cmd("DELETE", "/actions")
        after = page.wait("return !!document.getElementById('mail-assistant') && !document.querySelector('[data-testid=ai-voice-terms]') && 'open'")
        check("Escape leaves the panel open with the terms gone", after == "open", after)

        receipts = page.js("return document.querySelector('[data-testid=ai-receipts] summary').textContent")
        check("the task history is in place", receipts.startswith("任务回执"), receipts)
        task_history_in_window(page)
        entry_points_with_core(page)

        for theme in ("light", "dark"):
            for locale in ("zh-CN", "en-US"):
                page.reload(theme, locale)
                page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)
                check(f"{theme} {locale}: the panel opens", open_panel(page))
                tag = f"{theme}-{locale.split('-')[0]}"
                page.shot(f"ai-panel-{tag}.png")
                if locale == "en-US":
                    text = page.js("return document.getElementById('mail-assistant').innerText")
                    check(f"{theme}: the English panel holds no Chinese", not re.search(r"[\u4e00-\u9fff]", text), text[:300])
                    if theme == "light":
                        error_card_in_english(page, provider)
        # At 1280 px and below the panel overlays the body.
        page.js("document.documentElement.style.width = '1200px'")
        drv.cmd("POST", "/window/rect", {"width": 1200, "height": 800})
        time.sleep(0.5)
        pos = page.js("return getComputedStyle(document.getElementById('mail-assistant')).position")
        check("a narrow window overlays the panel", pos == "absolute" or page.js("return innerWidth") > 1280, pos)
        page.shot("ai-panel-narrow-dark-en.png")

        no_usable_mailbox(page)

        # The same application without its agent core beside it still starts; the assistant says it
        # is unavailable.
        drv.quit()
        drv = None
        bare = os.path.join(root, "no-core")
        os.makedirs(bare)
        for name in os.listdir(os.path.dirname(os.path.abspath(VYR_MAIL))):
            src = os.path.join(os.path.dirname(os.path.abspath(VYR_MAIL)), name)
            if os.path.isfile(src):
                shutil.copy2(src, bare)
        check("the copy has no core beside it", not os.path.exists(os.path.join(bare, "core")))
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.join(bare, os.path.basename(VYR_MAIL)), ["--automation"])
        page = Page(drv, ARTIFACTS)
        check("without the core the window still opens", page.reload("light", "zh-CN"))
        check("without the core the list still shows", page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20))
        avail = page.invoke("ai_available")
        check("without the core the assistant reports itself unavailable", avail.get("ok") is True and avail.get("data") is False, avail)
        unavailable_in_window(page)
    finally:
        if drv:
            drv.quit()
        provider.stop()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
