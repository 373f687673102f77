"""The contact profile in the real vyr-mail window (WebKitGTK under Xvfb, WebKitWebDriver): a
correspondent's thread, commitments extracted by the real agent core from a loopback model provider,
and the commitment buttons (done, dismiss, add to schedule) acting through the real commands, with
the store checked after each; screenshots light and dark in both languages.

Usage: contact_profile.py <vyr-mail> <vyr-seed-store> <artifacts folder>"""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import webdriver  # noqa: E402
from assistant_settings import Page, Provider  # noqa: E402

VYR_MAIL, SEED, ARTIFACTS = sys.argv[1:4]
check = webdriver.Checks()

ANN = "ann@corp.test"
THREAD = [
    ("acc1:INBOX:9001", 9001, "2026-12-10T09:00:00Z", "请在周五前把合同寄给我，我下周一安排付款。"),
    ("acc1:INBOX:9002", 9002, "2026-12-11T09:00:00Z", "补充：12 月 18 日开会讨论交付。"),
]
ITEMS = [
    {"who": "them", "what": "安排付款", "dueHint": "下周一", "confidence": 0.9, "messageId": "acc1:INBOX:9001"},
    {"who": "me", "what": "寄出合同", "dueHint": "周五", "confidence": 0.9, "messageId": "acc1:INBOX:9001"},
    {"who": "them", "what": "开会讨论交付", "dueHint": "2026-12-18", "confidence": 0.9, "messageId": "acc1:INBOX:9002"},
]


def seed_thread(db):
    """Two mails from one correspondent with their bodies, newest in the inbox."""
    con = sqlite3.connect(db)
    for mid, uid, date, body in THREAD:
        raw = (f"From: Ann <{ANN}>\r\nTo: seed@example.com\r\nSubject: 合同\r\nDate: {date}\r\n"
               "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n").encode()
        con.execute("INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, to_addr, date, raw)"
                    " VALUES (?, 'acc1', 'acc1:INBOX', ?, '合同', 'Ann', ?, 'seed@example.com', ?, ?)", (mid, uid, ANN, date, raw))
    con.commit()
    con.close()


def stored(db):
    con = sqlite3.connect(db)
    try:
        return {what: (status, event) for what, status, event in con.execute("SELECT what, status, derived_event_id FROM ai_commitments")}
    finally:
        con.close()


def pending_rows(page):
    return page.js("return [...document.querySelectorAll('[data-testid=ai-profile] .ai-list li')].filter((li) => li.querySelectorAll('button').length === 3)"
                   ".map((li) => li.innerText)")


def press(page, what, label):
    """Clicks the named button on the commitment row that reads `what`."""
    page.click(page.el("const li = [...document.querySelectorAll('[data-testid=ai-profile] .ai-list li')].find((l) => l.innerText.includes(arguments[0]));"
                       " return li && [...li.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1])", what, label))


def open_profile(page, drv):
    page.click(page.el("return [...document.querySelectorAll('.msg-list [role=option]')].find((o) => o.innerText.includes('合同'))", timeout=20))
    page.wait("return !!document.querySelector('.reader, [data-testid=reader], iframe')", timeout=10)
    page.js("document.activeElement?.blur?.()")
    drv.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": [
        {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "i"}, {"type": "keyUp", "value": "i"}, {"type": "keyUp", "value": "\ue009"}]}]})
    drv.cmd("DELETE", "/actions")
    return page.wait("return !!document.querySelector('[data-testid=ai-profile]') && document.querySelector('[data-testid=ai-profile]').innerText", timeout=15)


def rewrite_reply(page):
    """A reply to Ann's mail made formal through the real core: only the user's own text goes to the
    model and is replaced; the quoted mail stays as it was."""
    page.js("document.activeElement?.blur?.(); document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    page.wait("return !document.querySelector('[data-testid=ai-profile]')", timeout=5)
    page.click(page.button("回复", "document.querySelector('.vyr-reader__actions')"))
    area = page.el("return document.querySelector('textarea.vyr-composer__body')", timeout=10)
    quote = page.wait("return arguments[0].value.includes('------ 原始邮件 ------') && arguments[0].value", area, timeout=5)
    check("the reply opens with the quoted mail", bool(quote), quote)
    page.set_value(area, "好的收到" + (quote or ""))
    page.provider.answer(200, {"choices": [{"message": {"content": "您好，已收到，谢谢。"}, "finish_reason": "stop"}],
                               "usage": {"prompt_tokens": 9, "completion_tokens": 9, "total_tokens": 18}})
    asked_before = len([e for e in page.provider.log() if "/chat/completions" in json.dumps(e)])
    page.click(page.button("改得正式", "document.querySelector('[data-testid=ai-assist-bar]')"))
    diff = page.wait("return document.querySelector('[data-testid=ai-diff]')?.innerText", timeout=40)
    check("the formal rewrite comes back for review", bool(diff) and "您好，已收到，谢谢。" in diff, diff)
    page.shot("composer-rewrite-reply-light-zh.png")
    asked = [json.dumps(e, ensure_ascii=False) for e in page.provider.log() if "/chat/completions" in json.dumps(e)][asked_before:]
    check("only the user's own text went to the model, not the quote",
          len(asked) == 1 and "好的收到" in asked[0] and all(t[3] not in asked[0] for t in THREAD) and "原始邮件" not in asked[0], asked)
    page.click(page.button("采用"))
    after = page.wait("return arguments[0].value.startsWith('您好') && arguments[0].value", area, timeout=5)
    check("adopting replaces the user's own text and keeps the quote as it was", after == "您好，已收到，谢谢。" + (quote or ""), after)
    page.click(page.el("return document.querySelector('.vyr-composer')?.closest('[role=dialog]')?.querySelector('.vyr-modal__close')"))
    page.wait("return !document.querySelector('.vyr-composer')", timeout=5)


def main():
    root = tempfile.mkdtemp(prefix="vyr-profile-")
    desk = webdriver.Desktop(root).start()
    data_dir = os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail")
    os.makedirs(data_dir)
    db = os.path.join(data_dir, "vyr-mail.db")
    subprocess.run([SEED, db, "30"], check=True)
    seed_thread(db)
    provider = Provider()
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        page = Page(drv, ARTIFACTS)
        page.provider = provider
        check("the window opens", page.reload("light", "zh-CN"))
        # Extraction runs on the summarizer slot, here the loopback provider.
        cfg = page.invoke("ai_config_get")["data"]
        slot = {"providerId": "deepseek", "modelId": "deepseek-flash", "baseUrl": provider.origin, "format": "openai_chat"}
        page.invoke("ai_secret_set", {"slot": "summarizer", "providerId": "deepseek", "secret": "sk-profile"})
        saved = page.invoke("ai_config_set", {"cfg": {**cfg, "summarizer": slot}})
        check("the summarizer slot points at the loopback provider", saved.get("ok") is True, saved)
        answer = {"choices": [{"message": {"content": json.dumps({"items": ITEMS}, ensure_ascii=False)}, "finish_reason": "stop"}],
                  "usage": {"prompt_tokens": 9, "completion_tokens": 9, "total_tokens": 18}}
        provider.answer(200, answer)

        text = open_profile(page, drv)
        check("Ctrl+I on Ann's mail opens her profile with the thread and no commitments yet",
              bool(text) and ANN in text and "合同" in text and len(pending_rows(page)) == 0, text)
        page.click(page.el("const li = [...document.querySelectorAll('[data-testid=ai-profile] .ai-list li')].find((l) => l.innerText.includes('合同'));"
                           " return li && li.querySelector('button')"))
        rows = page.wait("const r = [...document.querySelectorAll('[data-testid=ai-profile] .ai-list li')].filter((li) => li.querySelectorAll('button').length === 3);"
                         " return r.length === 3 && r.map((li) => li.innerText)", timeout=40)
        check("extraction through the real core lists the three commitments with their actions", bool(rows), rows or page.js("return document.querySelector('[data-testid=ai-profile]').innerText"))
        asked = [e for e in provider.log() if "/chat/completions" in json.dumps(e)]
        check("the thread went to the model once", len(asked) == 1, len(asked))
        page.shot("ai-profile-commitments-light-zh.png")

        press(page, "安排付款", "已完成")
        left = page.wait("const r = [...document.querySelectorAll('[data-testid=ai-profile] .ai-list li')].filter((li) => li.querySelectorAll('button').length === 3);"
                         " return r.length === 2 && r.map((li) => li.innerText)", timeout=30)
        check("done: the commitment leaves the pending list and is stored done", bool(left) and stored(db).get("安排付款", ("",))[0] == "done", (left, stored(db)))

        press(page, "寄出合同", "加入日程")
        alert = page.wait("return document.querySelector('[data-testid=ai-profile] [role=alert]')?.innerText", timeout=30)
        check("add to schedule without a readable date says so in Chinese and keeps it pending",
              bool(alert) and "无法识别截止时间" in alert and stored(db)["寄出合同"][0] == "pending" and len(pending_rows(page)) == 2, (alert, stored(db)))
        page.shot("ai-profile-undated-light-zh.png")

        # The same refusal on the English page: the code's text with the native reason beneath it,
        # never "retry later" (retrying cannot help).
        page.reload("light", "en-US")
        open_profile(page, drv)
        press(page, "寄出合同", "Add to schedule")
        alert = page.wait("return document.querySelector('[data-testid=ai-profile] [role=alert]')?.innerText", timeout=30)
        check("English: add to schedule without a readable date reads as invalid input with the native reason beneath",
              bool(alert) and alert.startswith("Invalid input") and "无法识别截止时间" in alert and "retry" not in alert, alert)
        page.shot("ai-profile-undated-light-en.png")
        page.reload("light", "zh-CN")
        open_profile(page, drv)

        press(page, "开会讨论交付", "加入日程")
        left = page.wait("const r = [...document.querySelectorAll('[data-testid=ai-profile] .ai-list li')].filter((li) => li.querySelectorAll('button').length === 3);"
                         " return r.length === 1 && r.map((li) => li.innerText)")
        status, event = stored(db).get("开会讨论交付", ("", ""))
        events = page.invoke("ai_events_list", {"from": 0, "until": 4102444800})
        titles = [e.get("title") for e in events.get("data", [])] if events.get("ok") else events
        check("add to schedule stores it scheduled with its event in the calendar",
              bool(left) and status == "scheduled" and bool(event) and "待跟进：开会讨论交付" in titles, (left, status, event, titles))

        press(page, "寄出合同", "忽略")
        empty = page.wait("return document.querySelector('[data-testid=ai-profile]').innerText.includes('没有承诺事项') || "
                          "[...document.querySelectorAll('[data-testid=ai-profile] .ai-list li')].every((li) => li.querySelectorAll('button').length !== 3) && 'none'")
        check("dismiss: no pending commitment is left and it is stored dismissed", bool(empty) and stored(db)["寄出合同"][0] == "dismissed", (empty, stored(db)))
        page.shot("ai-profile-settled-light-zh.png")
        rewrite_reply(page)

        for theme, locale in (("dark", "zh-CN"), ("light", "en-US"), ("dark", "en-US")):
            page.reload(theme, locale)
            text = open_profile(page, drv)
            check(f"{theme} {locale}: the profile opens", bool(text) and ANN in text, text)
            if locale == "en-US":
                labels = page.js("return document.querySelector('[data-testid=ai-profile]').closest('[role=dialog]')?.innerText || ''")
                # The mail's own Chinese subject may show; the page's own words are English.
                check(f"{theme}: the English profile's labels hold no Chinese", not re.search(r"[\u4e00-\u9fff]", labels.replace("合同", "")), labels[:300])
            page.shot(f"ai-profile-{theme}-{locale.split('-')[0]}.png")
    finally:
        if drv:
            drv.quit()
        provider.stop()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
