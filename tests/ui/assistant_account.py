"""The assistant with a signed-in account in the real vyr-mail window (WebKitGTK under Xvfb,
WebKitWebDriver): sign-in through the loopback account service, the managed model assigned to the
empty slots, a draft of the assistant reviewed and sent to a mail-center mailbox (queued), a send
whose answer is lost (pending, then reconciled from the task history), voice input recorded from a
private PulseAudio server (data terms, phases, stop, the 20 s automatic finish, Escape), and a draft
of a local mailbox over Dovecot approved and sent through the SMTP server, malformed recipients
typed into its review in both languages, and a review whose mailbox's password is gone from the
vault sending the user to the mailbox's re-authorization; screenshots land in tests/artifacts/.

Usage: assistant_account.py <vyr-mail-center> <artifacts folder> <mail-center port> <account-service port>

The application build carries both mocks' loopback origins; the certificates of the mocks, Dovecot
and the SMTP server come from test CAs, all trusted through SSL_CERT_FILE. Exits 77 when the machine lacks part of the environment."""
import base64
import fcntl
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
sys.path.insert(0, HERE)
sys.path.insert(0, SUPPORT)
import harness_util  # noqa: E402
import webdriver  # noqa: E402
import center_screens as cs  # noqa: E402  (reads the same first three arguments)
import mail_e2e as e2e  # noqa: E402  (Dovecot and the SMTP server on loopback, and the message maker)
from assistant_settings import Page, Provider  # noqa: E402
from assistant_steps import ask, open_panel, text_reply, tool_call  # noqa: E402

ACCOUNT_PORT = int(sys.argv[4])
check = cs.check
T = cs.T
ME = cs.ME


class AccountService:
    """The account and managed-model service on its compiled-in port, over TLS with its own CA."""

    def __init__(self):
        self.proc, line = harness_util.start_on_fixed_port(
            ["/usr/bin/python3", os.path.join(SUPPORT, "account_service.py"), "--tls", "--port", str(ACCOUNT_PORT)])
        if not line or line[0] != "READY":
            raise RuntimeError(f"the account service did not start: {line}")
        self.origin = f"https://127.0.0.1:{ACCOUNT_PORT}"
        self.ca = line[2]
        self.ctx = ssl.create_default_context(cafile=self.ca)

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.origin + path, data=data, method="POST" if body is not None else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5, context=self.ctx) as r:
            return json.loads(r.read() or b"null")

    def script(self, key, answers=(), sticky=None):
        body = {"key": key, "answers": [json_answer(a) for a in answers]}
        if sticky is not None:
            body["sticky"] = json_answer(sticky)
        self.control("/__mock/script", body)

    def log(self):
        return self.control("/__mock/log")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


def json_answer(a):
    status, body = a
    return {"status": status, "headers": {"Content-Type": "application/json"}, "body": json.dumps(body)}


def pulse_server():
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "pulse_server.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if len(line) < 3 or line[0] != "READY":
        raise RuntimeError(f"the sound server did not start: {line}")
    return proc, line[2]


MODELS = {"data": [{"id": "vyr-managed-1", "name": "VYR Managed", "supports_tools": True, "max_input_tokens": 64000,
                    "max_output_tokens": 4000, "rates": {"input": 1, "output": 2, "cache_read": 0, "cache_write": 0}}]}
CREDITS = {"data": {"enabled": True, "summary": {"available_micro": 5000000, "reserved_micro": 0, "debt_micro": 0},
                    "buckets": [], "next_grants": []}}
TERMS = {"data": [{"reviewId": "voice-terms.v1", "provider": "Loopback Speech", "termsUrl": f"https://127.0.0.1:{ACCOUNT_PORT}/terms",
                   "retention": "不保存", "deletion": "立即删除", "processingRegion": "本机"}]}
VOICE_PATH = "/api/v1/products/managed/v1/audio/transcriptions/mail"


def connect_center(drv, page):
    """Adds the mail-center mailbox A through the onboarding card (the service authorizes at once)."""
    page.wait("return !!document.querySelector('.onboarding__card') && window.__c.click(arguments[0])", T("onboarding.addFirst"), timeout=20)
    page.wait("return !!document.querySelector('.acc-preset[data-preset=vyr]')", timeout=15)
    drv.execute("document.querySelector('.acc-preset[data-preset=vyr]').click()")
    page.wait("return !!document.querySelector('[data-testid=center-connect]')")
    drv.execute("window.__c.click(arguments[0])", T("center.connect"))
    page.wait("return !!document.querySelector('.center-connect__choice input[type=checkbox]')", timeout=20)
    drv.execute("document.querySelector('.center-connect__choice input[type=checkbox]').click()")
    page.wait("return !window.__c.btn(arguments[0]).disabled", T("center.addSelected"))
    drv.execute("window.__c.click(arguments[0])", T("center.addSelected"))
    return page.wait("return !document.querySelector('[role=dialog]') && window.__c.rows().length > 0", timeout=20)


def sign_in(page, service, opened_log):
    """Sign-in from the title bar's account button: the flow is created at the service, its page
    goes to the desktop's opener, and the window follows the flow until it is completed."""
    login_url = f"https://127.0.0.1:{ACCOUNT_PORT}/login/fl-window"
    service.script("POST /api/v1/auth/desktop/flows", [(200, {"data": {"flow_id": "fl-window", "login_url": login_url, "expires_in": 300}})])
    # Two polls say "pending" before the browser side completes the flow.
    service.script("GET /api/v1/auth/desktop/flows/fl-window", [(200, {"status": "pending"}), (200, {"status": "pending"})],
                   sticky=(200, {"status": "completed", "ticket": "tk-window"}))
    service.script("POST /api/v1/auth/desktop/ticket-exchange",
                   [(200, {"access_token": "at-window", "refresh_token": "rt-window", "device_id": "dev-window", "email": "ann@vyr.test"})])
    service.script("GET /api/v1/auth/me", sticky=(200, {"user_id": "u-ann", "display_name": "安娜", "email": "ann@vyr.test",
                                                        "email_bound": True, "portal_url": None}))
    service.script("GET /api/v1/products/managed/credits", sticky=(200, CREDITS))
    service.script("GET /api/v1/products/managed/v1/models", sticky=(200, MODELS))

    page.click(page.el("return document.querySelector('.ai-account-button button')"))
    page.click(page.button(T("ai.account.login"), within="document.querySelector('.ai-account-panel')"))
    pending = page.wait("return document.querySelector('.ai-account-panel')?.innerText.includes(arguments[0])", T("ai.account.browserPending"))
    check("while the browser signs in the account panel says so", bool(pending))
    page.shot("ai-account-pending-light-zh.png")
    opened = cs.until(lambda: os.path.exists(opened_log) and open(opened_log).read().split(), timeout=10)
    check("the sign-in page goes to the desktop's opener", bool(opened) and opened[-1] == login_url, opened)
    signed = page.wait("const l = document.querySelector('.ai-account-button button')?.getAttribute('aria-label') || '';"
                       " return l.startsWith('已登录') && l", timeout=30)
    check("once the flow completes the title bar names the signed-in user",
          signed == T("ai.account.signedInAs", name="安娜", email=T("ai.account.emailSuffix", email="ann@vyr.test")), signed)
    panel = page.wait("const t = document.querySelector('.ai-account-panel')?.innerText || ''; return t.includes('安娜') && t", timeout=10) or \
        page.js("return document.querySelector('.ai-account-panel')?.innerText || ''")
    check("the account panel shows the user and offers sign-out", "安娜" in panel and T("ai.account.logout") in panel, panel)
    page.shot("ai-account-signed-in-light-zh.png")
    paths = [e["path"] for e in service.log()]
    exchange = [e for e in service.log() if e["path"] == "/api/v1/auth/desktop/ticket-exchange"]
    check("the ticket is exchanged once, after the flow completed",
          len(exchange) == 1 and paths.count("/api/v1/auth/desktop/flows/fl-window") >= 3, paths)
    page.click(page.el("return document.querySelector('.ai-account-button button')"))

    # Signed in, the managed model fills the two empty slots.
    cfg = None
    deadline = time.time() + 15
    while time.time() < deadline:
        cfg = page.invoke("ai_config_get").get("data") or {}
        if (cfg.get("assistant") or {}).get("modelId") and (cfg.get("summarizer") or {}).get("modelId"):
            break
        time.sleep(0.3)
    check("after sign-in the managed model is assigned to the empty assistant and summary slots",
          all((cfg.get(s) or {}).get("modelId") == "vyr-managed-1" for s in ("assistant", "summarizer")), cfg)
    return cfg


def draft_review(page, provider, item, question, local=False):
    """The model drafts a reply; the tools name a mail-center item by mailbox and item id."""
    message_id = item if local else page.js("return document.querySelector('[data-testid=ai-mailbox]').value") + ":" + item
    provider.control("/__mock/clear", {})
    provider.control("/__mock/script", {"key": "POST /chat/completions", "answers": [
        tool_call("c1", "draft_reply", {"messageId": message_id, "body": "收到，周五前给你答复。"}),
        text_reply("草稿已备好，请审阅。")]})
    ask(page, question)
    return page.wait("const r = document.querySelector('[data-testid=ai-review]'); return r && {to: r.querySelector('[data-testid=ai-review-to]').value,"
                     " subject: r.querySelector('[data-testid=ai-review-subject]').value, body: r.querySelector('[data-testid=ai-review-body]').value}",
                     timeout=40)


def receipts(page):
    page.js("document.querySelector('[data-testid=ai-receipts]').open = true")
    return page.wait("const r = [...document.querySelectorAll('[data-testid=ai-receipt]')]; return r.length > 0 && r.map((x) => x.innerText)", timeout=15) or []


def review_and_receipts(drv, page, mock, provider, service):
    """A draft of the model, reviewed and sent to the mail-center mailbox: queued. A second send
    whose answer is lost stays pending, and the task history settles it by asking the service."""
    cfg = page.invoke("ai_config_get")["data"]
    page.invoke("ai_secret_set", {"slot": "assistant", "providerId": "deepseek", "secret": "sk-window"})
    saved = page.invoke("ai_config_set", {"cfg": {**cfg, "assistant": {"providerId": "deepseek", "modelId": "deepseek-flash",
                                                                      "baseUrl": provider.origin, "format": "openai_chat"}}})
    check("the assistant slot points at the loopback provider", saved.get("ok") is True, saved)
    # The message the model answers, opened once so its body is in the mailbox's cache.
    cs.open_row(drv, cs.mid(1))
    shown = page.wait("return document.querySelector('[data-testid=center-reader] article')?.textContent", timeout=15)
    check("the message opens in the reader", bool(shown) and "主题 1" in shown, shown)
    check("the panel opens on the mail-center mailbox", open_panel(page))
    box = page.wait("return document.querySelector('[data-testid=ai-mailbox]')?.selectedOptions[0]?.textContent")
    check("the mailbox line names the mail-center mailbox", bool(box) and ME in box, box)

    # The chat events as they arrive, for the report of a failed step.
    page.js("window.__chatEvents = []; window.__VYR_IPC__.listen('ai://chat-event', (e) => window.__chatEvents.push(e.payload));"
            "const inv = window.__VYR_IPC__.invoke.bind(window.__VYR_IPC__);"
            "window.__VYR_IPC__.invoke = async (c, a) => { try { return await inv(c, a); } catch (e) { window.__chatEvents.push({cmd: c, err: e}); throw e; } };")
    review = draft_review(page, provider, cs.mid(1), "帮我回复这封")
    check("the model's draft opens the review locked to the sender",
          bool(review) and review["to"] == "s1@ext.test" and review["subject"] == "Re: 主题 1" and review["body"].startswith("收到"),
          review or [page.js("return document.querySelector('[data-testid=ai-log]').innerText"), len(provider.log()),
                     [e["method"] + " " + e["path"] for e in service.log()][-6:],
                     json.dumps(page.js("return window.__chatEvents"), ensure_ascii=False)[-800:]])
    page.shot("ai-review-center-light-zh.png")
    before = len(mock.posts())
    page.click(page.el("return document.querySelector('[data-testid=ai-review-send]:not([disabled])')"))
    closed = page.wait("return !document.querySelector('[data-testid=ai-review]') && document.getElementById('mail-assistant').innerText.includes(arguments[0])",
                       T("ai.panel.sendQueued"), timeout=30)
    notice = page.js("const n = document.querySelector('[data-testid=ai-review-notice]'); return n ? n.innerText : ''")
    check("approved and queued: the review closes and the panel says the mail is queued", bool(closed), notice)
    posts = mock.posts()[before:]
    check("the service received the reviewed mail once, to the locked recipient",
          len(posts) == 1 and posts[0].get("to") == ["s1@ext.test"] and posts[0].get("subject") == "Re: 主题 1", posts)
    page.shot("ai-review-queued-light-zh.png")
    rows = receipts(page)
    check("the task history lists the send with its state text", any(T("ai.panel.receiptStates.queued") in r for r in rows), rows)

    # The next send reaches the service but its answer is lost: the outcome stays open.
    cs.open_row(drv, cs.mid(2))
    page.wait("return document.querySelector('[data-testid=center-reader] article')?.textContent.includes('主题 2')", timeout=15)
    review = draft_review(page, provider, cs.mid(2), "也回复这封")
    check("a second draft opens the review", bool(review) and review["to"] == "s2@ext.test", review)
    # With the recipient emptied, neither send button can be used.
    page.set_value(page.el("return document.querySelector('[data-testid=ai-review-to]')"), "")
    empty = page.wait("const q = (id) => document.querySelector(`[data-testid=${id}]`); return q('ai-review-send').disabled && q('ai-review-send-edited').disabled && 'both'")
    check("an empty recipient disables both send buttons", empty == "both", empty)
    page.set_value(page.el("return document.querySelector('[data-testid=ai-review-to]')"), "s2@ext.test")
    mock.write("lose", "POST /outbound")
    page.click(page.el("return document.querySelector('[data-testid=ai-review-send-edited]:not([disabled])')"))
    pending = page.wait("return document.querySelector('[data-testid=ai-review-notice]')?.innerText", timeout=30)
    check("a lost answer keeps the review open with the translated pending notice and no resend",
          bool(pending) and pending.startswith(T("errors.AI_SEND_PENDING")) and not re.search(r"AI_[A-Z_]+", pending), pending)
    page.shot("ai-review-pending-light-zh.png")
    # Sending again from the same review is refused: the first attempt may have gone out.
    page.click(page.el("return document.querySelector('[data-testid=ai-review-send-edited]:not([disabled])')"))
    again = page.wait("const n = document.querySelector('[data-testid=ai-review-notice]')?.innerText; return n !== arguments[0] && n", pending, timeout=20)
    check("a second send of the same draft is refused with a translated notice", bool(again) and not re.search(r"[A-Za-z]{4,}", again), again)
    print(f"second send: {again}", flush=True)
    page.click(page.el("return document.querySelector('.vyr-modal__close')"))
    page.wait("return !document.querySelector('[data-testid=ai-review]')")
    page.js("document.querySelector('[data-testid=ai-receipts]').open = false")
    rows = receipts(page)
    unknown = page.wait("return [...document.querySelectorAll('[data-testid=ai-receipt]')].map((x) => x.innerText).find((t) => t.includes(arguments[0]))",
                        T("ai.panel.receiptStates.pending_unknown"), timeout=10) or ""
    check("the lost send is listed with an open state and a reconcile button",
          bool(unknown) and T("ai.panel.reconcile") in unknown, rows)
    page.shot("ai-panel-receipt-unknown-light-zh.png")
    page.click(page.el("return [...document.querySelectorAll('[data-testid=ai-receipt]')].find((x) => x.innerText.includes(arguments[0]))"
                       ".querySelector('button')", T("ai.panel.receiptStates.pending_unknown")))
    settled = page.wait("return [...document.querySelectorAll('[data-testid=ai-receipt] pre')].map((x) => x.innerText).join('|')", timeout=20)
    check("reconcile asks the service and shows the item's state", settled and T("ai.panel.receiptStates.pending") in settled, settled)
    states = page.wait("const r = [...document.querySelectorAll('[data-testid=ai-receipt]')].map((x) => x.innerText);"
                       " return !r.some((t) => t.includes(arguments[0])) && r", T("ai.panel.receiptStates.pending_unknown"), timeout=10)
    check("after reconcile the send is booked queued", bool(states) and sum(T("ai.panel.receiptStates.queued") in r for r in states) >= 2, states)
    sent = [p for p in mock.posts() if p.get("to") == ["s2@ext.test"]]
    check("the lost send reached the service exactly once", len(sent) == 1, len(sent))
    page.shot("ai-panel-receipts-reconciled-light-zh.png")


def voice(drv, page, service):
    """Voice input from the private sound server: the data terms first, then recording, stopped by
    the user; a second dictation finishes itself after 20 s; Escape cancels a third."""
    service.script(f"GET {VOICE_PATH}", sticky=(200, TERMS))
    service.script(f"POST {VOICE_PATH}", [(200, {"data": {"text": " 请在周五前回复团队 "}}), (200, {"data": {"text": "自动结束的录音"}})])
    page.set_value(page.el("return document.querySelector('[data-testid=ai-input]')"), "")
    page.click(page.el("return document.querySelector('[data-testid=ai-mic]:not([disabled])')", timeout=30))
    terms = page.wait("return document.querySelector('[data-testid=ai-voice-terms]')?.innerText", timeout=15)
    check("the microphone first shows the service's data terms", bool(terms) and "Loopback Speech" in terms and "本机" in terms, terms)
    page.shot("ai-voice-terms-light-zh.png")
    page.click(page.button(T("ai.voice.accept"), within="document.querySelector('[data-testid=ai-voice-terms]')"))
    rec = page.wait("return document.querySelector('[data-testid=ai-voice-phase]')?.innerText === arguments[0]", T("ai.voice.recording"), timeout=15)
    check("after the terms are accepted the phase says recording", bool(rec),
          page.js("return document.querySelector('[data-testid=ai-voice]')?.innerText"))
    page.shot("ai-voice-recording-light-zh.png")
    time.sleep(1.5)
    page.click(page.el("return document.querySelector('[data-testid=ai-mic]:not([disabled])')"))
    text = page.wait("const v = document.querySelector('[data-testid=ai-input]').value; return v && !document.querySelector('[data-testid=ai-voice-phase]') && v", timeout=20)
    check("stopping sends the recording and puts the transcript in the input", text == "请在周五前回复团队", text)
    uploads = [e for e in service.log() if e["method"] == "POST" and e["path"] == VOICE_PATH]
    heard = json.loads(uploads[0]["body"]) if uploads else {}
    pcm = base64.b64decode(heard.get("pcm", "")) if heard else b""
    check("the upload carries over a second of sound from the sound server, with the accepted terms named",
          len(pcm) > 32000 and any(v == "voice-terms.v1" for k, v in uploads[0]["headers"] if k.lower() == "x-vyr-mail-data-reviews"),
          [len(pcm), uploads[0]["headers"] if uploads else None])
    page.shot("ai-voice-transcript-light-zh.png")

    # The second dictation is left running: it ends itself after 20 s.
    page.set_value(page.el("return document.querySelector('[data-testid=ai-input]')"), "")
    page.click(page.el("return document.querySelector('[data-testid=ai-mic]:not([disabled])')"))
    page.wait("return document.querySelector('[data-testid=ai-voice-phase]')?.innerText === arguments[0]", T("ai.voice.recording"), timeout=15)
    t0 = time.time()
    auto = page.wait("const v = document.querySelector('[data-testid=ai-input]').value; return v && v", timeout=40)
    took = time.time() - t0
    check("a dictation left running finishes by itself after 20 s", auto == "自动结束的录音" and 19.0 <= took <= 30.0, [auto, round(took, 1)])

    # The third is cancelled with Escape: nothing is uploaded and the panel stays.
    count = len([e for e in service.log() if e["method"] == "POST" and e["path"] == VOICE_PATH])
    page.click(page.el("return document.querySelector('[data-testid=ai-mic]:not([disabled])')"))
    page.wait("return document.querySelector('[data-testid=ai-voice-phase]')?.innerText === arguments[0]", T("ai.voice.recording"), timeout=15)
    drv.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": [{"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
    drv.cmd("DELETE", "/actions")
    gone = page.wait("return !!document.getElementById('mail-assistant') && !document.querySelector('[data-testid=ai-voice-phase]') && 'idle'", timeout=10)
    time.sleep(1.0)
    after = len([e for e in service.log() if e["method"] == "POST" and e["path"] == VOICE_PATH])
    check("Escape cancels the recording, uploads nothing and leaves the panel open", gone == "idle" and after == count, [gone, count, after])


def approved_local(drv, page, provider, servers):
    """A local mailbox over Dovecot and the SMTP server: the reviewed draft is approved and sent at
    once, and the task history says it was sent."""
    c = servers.imap()
    try:
        c.append("INBOX", "", None, e2e.message(1, "周五的会议", "周五下午三点可以吗？", sender="Carol <carol@corp.test>"))
    finally:
        c.logout()
    cfg = e2e.probe_config(id="acc-local", displayName="Ada", email=e2e.USER, imapPort=servers.imaps,
                           smtpPort=servers.smtp["ports"]["tls"])
    added = page.invoke("account_add", {"cfg": cfg, "password": e2e.PASSWORD})
    check("the local mailbox is added", isinstance(added, dict) and added.get("ok") is True, added)
    page.reload("light", "zh-CN")
    row = page.wait("const r = [...document.querySelectorAll('.msg-list [role=option]')].find((x) => x.textContent.includes('周五的会议'));"
                    " return r && r.dataset.id", timeout=40)
    check("the local inbox lists the message after the first sync", bool(row), row)
    page.js("[...document.querySelectorAll('.msg-list [role=option]')].find((x) => x.dataset.id === arguments[0]).click()", row)
    page.wait("return (document.querySelector('.reader')?.innerText || '').includes('三点')", timeout=20)
    check("the panel opens on the local mailbox", open_panel(page))
    review = draft_review(page, provider, row, "回复卡罗尔", local=True)
    check("the model's draft of a local message opens the review", bool(review) and review["to"] == "carol@corp.test", review)
    before = len(servers.spool())
    page.click(page.el("return document.querySelector('[data-testid=ai-review-send]:not([disabled])')"))
    closed = page.wait("return !document.querySelector('[data-testid=ai-review]') && 'closed'", timeout=40)
    notice = page.js("return document.querySelector('[data-testid=ai-review-notice]')?.innerText || ''")
    check("approved: the review closes once the server took the mail", closed == "closed", notice)
    spool = servers.spool()[before:]
    check("the SMTP server received the reviewed mail once, to the locked recipient",
          len(spool) == 1 and spool[0]["rcpt_tos"] == ["carol@corp.test"], [s.get("rcpt_tos") for s in spool])
    rows = receipts(page)
    sent = page.wait("return [...document.querySelectorAll('[data-testid=ai-receipt]')].map((x) => x.innerText).find((t) => t.includes('smtp-'))", timeout=10)
    check("the task history lists the local send as sent, named as a send",
          bool(sent) and sent.startswith(T("ai.panel.tasks.smtp")) and T("ai.panel.receiptStates.sent") in sent, rows)
    page.shot("ai-review-approved-light-zh.png")


# A malformed recipient typed into the review: the page's own rule names it before anything is
# confirmed; one the page lets pass is refused by the native confirmation, named the same way.
BAD_RECIPIENT = {
    "zh-CN": ("收件人地址“carol@@corp.test”无效：含有多个 @", "收件人地址“carol@corp..test”无效：格式无法识别"),
    "en-US": ("To address “carol@@corp.test” is not valid: it has more than one @",
              "To address “carol@corp..test” is not valid: its form cannot be read"),
}


def sends(page):
    """The send facts of the local mailbox (the task history's rows of kind smtp)."""
    facts = page.invoke("ai_execution_facts", {"accountId": "acc-local"}).get("data") or []
    return [(f.get("request_ref"), f.get("state"), f.get("attempt")) for f in facts if f.get("kind") == "smtp"]


def bad_recipient_review(page, servers, locale):
    """The page's own rule names what is wrong with the address (the native refusal cannot: the
    page shows it as unreadable), so a named problem shows the page refused it before confirming."""
    tag = locale.split("-")[0]
    spool, booked = len(servers.spool()), sends(page)
    to = page.el("return document.querySelector('[data-testid=ai-review-to]')")
    shown = {}
    for typed in ("carol@@corp.test", "carol@corp..test"):
        page.set_value(to, typed)
        page.click(page.el("return document.querySelector('[data-testid=ai-review-send-edited]:not([disabled])')"))
        shown[typed] = page.wait("const r = document.querySelector('[data-testid=ai-review]'); const n = r?.querySelector('[data-testid=ai-review-bad-recipient]');"
                                 " const f = r?.querySelector('[data-testid=ai-review-to]');"
                                 " return n && f.getAttribute('aria-invalid') === 'true' && document.activeElement === f && n.innerText", timeout=20)
        if typed == "carol@@corp.test":
            check(f"{locale}: the review names a malformed recipient and what is wrong with it, marks and focuses the field",
                  shown[typed] == BAD_RECIPIENT[locale][0], shown[typed])
            page.shot(f"ai-review-bad-recipient-light-{tag}.png")
    after = sends(page)
    check(f"{locale}: an address the page lets pass is refused at confirmation, named; nothing sent or booked",
          shown["carol@corp..test"] == BAD_RECIPIENT[locale][1] and len(servers.spool()) == spool and after == booked,
          [shown["carol@corp..test"], booked, after])
    page.shot(f"ai-review-refused-recipient-light-{tag}.png")


def bad_recipients(drv, page, provider, servers):
    """The malformed-recipient checks of the review in both languages, on a second draft of the
    local message: made in Chinese, taken up again in English from the panel, then discarded."""
    row = page.js("return [...document.querySelectorAll('.msg-list [role=option]')].find((x) => x.textContent.includes('周五的会议'))?.dataset.id")
    review = draft_review(page, provider, row, "再回复一次", local=True)
    check("a second draft of the local message opens the review", bool(review) and review["to"] == "carol@corp.test", review)
    bad_recipient_review(page, servers, "zh-CN")
    page.reload("light", "en-US")
    page.wait("return [...document.querySelectorAll('.msg-list [role=option]')].some((x) => x.dataset.id === arguments[0])", row, timeout=20)
    page.js("[...document.querySelectorAll('.msg-list [role=option]')].find((x) => x.dataset.id === arguments[0]).click()", row)
    check("en-US: the panel opens on the local mailbox", open_panel(page))
    page.click(page.el("return [...document.querySelectorAll('[data-testid=ai-log] button')].find((b) => b.textContent.includes('周五的会议'))", timeout=20))
    page.wait("return !!document.querySelector('[data-testid=ai-review]')")
    bad_recipient_review(page, servers, "en-US")
    page.click(page.el("return document.querySelector('[data-testid=ai-review-discard]')"))
    page.wait("return !document.querySelector('[data-testid=ai-review]')")


def forget_password(home, account_id):
    """Leaves the application's vault without the mailbox's password (its entry a tombstone), as a
    lost or wiped secret would; answers whether there was one."""
    root = os.path.join(home, ".local", "share", "vyr", "credentials")
    path = os.path.join(root, "credentials.enc")
    with open(os.path.join(root, "credentials.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path) as f:
            vault = json.load(f)
        key = "com.brovane.mail\x1f" + account_id
        had = vault["entries"].get(key) is not None
        vault["entries"][key] = None
        with open(path + ".new", "w") as f:
            json.dump(vault, f)
        os.chmod(path + ".new", 0o600)
        os.replace(path + ".new", path)
    return had


def lapsed_mailbox(page, provider, servers, home):
    """The signed-in user reviews a draft of the local mailbox whose password is gone from the vault:
    the review says the mailbox's authorization must be renewed in the accounts dialog and offers no
    VYR sign-in, in both languages; once the mailbox is signed in again the same review sends."""
    row = page.js("return [...document.querySelectorAll('.msg-list [role=option]')].find((x) => x.textContent.includes('周五的会议'))?.dataset.id")
    review = draft_review(page, provider, row, "Reply to Carol once more", local=True)
    check("en-US: a third draft of the local message opens the review", bool(review) and review["to"] == "carol@corp.test", review)
    check("the mailbox's password is taken out of the vault", forget_password(home, "acc-local"))
    spool, booked = len(servers.spool()), sends(page)
    for locale in ("en-US", "zh-CN"):
        tag = locale.split("-")[0]
        words = cs.EN if locale == "en-US" else cs.ZH
        if locale == "zh-CN":
            page.reload("light", locale)
            page.wait("return [...document.querySelectorAll('.msg-list [role=option]')].some((x) => x.dataset.id === arguments[0])", row, timeout=20)
            page.js("[...document.querySelectorAll('.msg-list [role=option]')].find((x) => x.dataset.id === arguments[0]).click()", row)
            check("zh-CN: the panel opens on the local mailbox", open_panel(page))
            page.click(page.el("return [...document.querySelectorAll('[data-testid=ai-log] button')].find((b) => b.textContent.includes('周五的会议'))", timeout=20))
            page.wait("return !!document.querySelector('[data-testid=ai-review]')")
        page.click(page.el("return document.querySelector('[data-testid=ai-review-send]:not([disabled])')"))
        shown = page.wait("const c = document.querySelector('[data-testid=ai-review-mailbox-auth]');"
                          " return c && {head: c.querySelector('strong').innerText, text: c.querySelector('small').innerText,"
                          " vyr: !!document.querySelector('[data-testid=ai-review-account]')}", timeout=30)
        advice = webdriver.translate(words, "ai.review.mailboxReauth", email=e2e.USER, accounts=webdriver.translate(words, "menu.accounts"),
                                     action=webdriver.translate(words, "account.manage.reauthenticate"))
        check(f"{locale}: the review sends the user to the mailbox's re-authorization and offers no VYR sign-in",
              bool(shown) and shown["head"] == webdriver.translate(words, "ai.panel.accountError") and shown["text"] == advice
              and not shown["vyr"], shown)
        page.shot(f"ai-review-mailbox-reauth-light-{tag}.png")
    check("nothing was sent or booked without the mailbox's password", len(servers.spool()) == spool and sends(page) == booked,
          [booked, sends(page)])
    again = page.invoke("account_reauthenticate", {"id": "acc-local", "password": e2e.PASSWORD})
    check("the mailbox is signed in again from the accounts dialog's command", isinstance(again, dict) and again.get("ok") is True, again)
    page.click(page.el("return document.querySelector('[data-testid=ai-review-send]:not([disabled])')"))
    closed = page.wait("return !document.querySelector('[data-testid=ai-review]') && 'closed'", timeout=40)
    check("then the same review sends the draft, once", closed == "closed" and len(servers.spool()) == spool + 1,
          [closed, len(servers.spool()) - spool])


def looks(page):
    for theme in ("light", "dark"):
        for locale in ("zh-CN", "en-US"):
            page.reload(theme, locale)
            shown = page.wait("return document.querySelector('[data-testid=center-list]')?.dataset.view === 'inbox'"
                              " && document.querySelectorAll('[data-testid=center-list] .msg-list [role=option]').length > 0", timeout=20)
            check(f"{theme} {locale}: with only a mail-center mailbox the window starts on its inbox", bool(shown))
            check(f"{theme} {locale}: the panel opens", open_panel(page))
            page.js("document.querySelector('[data-testid=ai-receipts]').open = true")
            page.wait("return document.querySelectorAll('[data-testid=ai-receipt]').length >= 2", timeout=10)
            tag = f"{theme}-{locale.split('-')[0]}"
            page.shot(f"ai-account-receipts-{tag}.png")
            text = page.js("return document.getElementById('mail-assistant').innerText")
            if locale == "en-US":
                check(f"{theme}: the English panel and its receipts hold no Chinese outside the conversation",
                      not re.search(r"[\u4e00-\u9fff]", page.js("return document.querySelector('[data-testid=ai-receipts]').innerText")), text[-300:])


def main():
    absent = [t for t in ("pulseaudio", "espeak-ng") if not shutil.which(t)] + e2e.missing_environment()
    if absent:
        print(f"SKIPPED: this machine lacks {', '.join(absent)}", flush=True)
        return 1 if os.environ.get("CI") else 77
    cs.ZH.update(webdriver.load_dictionary("zh-CN"))
    cs.EN.update(webdriver.load_dictionary("en-US"))
    root = tempfile.mkdtemp(prefix="vyr-ai-account-")
    os.chmod(root, 0o755)  # Dovecot's own processes read their folder under it
    desk = webdriver.Desktop(root).start()
    opened = cs.opener(desk, root)
    cs.WORLD["authorize_after"] = 0
    mock = cs.Mock(root)
    service = AccountService()
    provider = Provider()
    pulse, pulse_socket = pulse_server()
    servers = e2e.Servers(root).start()
    bundle = os.path.join(root, "cas.pem")
    with open(bundle, "w") as out:
        for ca in (mock.ca, service.ca, servers.dovecot["ca_file"], servers.smtp["ca"]):
            with open(ca) as f:
                out.write(f.read())
    desk.env["SSL_CERT_FILE"] = bundle
    desk.env["PULSE_SERVER"] = pulse_socket
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(cs.VYR_MAIL), ["--automation"])
        page = Page(drv, cs.ARTIFACTS)
        check("the window opens", page.reload("light", "zh-CN"))
        cs.helpers(drv)
        check("the mail-center mailbox is added", bool(connect_center(drv, page)))
        for name, fn in (("sign-in", lambda: sign_in(page, service, opened)),
                         ("review", lambda: review_and_receipts(drv, page, mock, provider, service)),
                         ("voice", lambda: voice(drv, page, service)),
                         ("looks", lambda: looks(page)),
                         ("approved", lambda: approved_local(drv, page, provider, servers)),
                         ("bad recipients", lambda: bad_recipients(drv, page, provider, servers)),
                         ("lapsed mailbox", lambda: lapsed_mailbox(page, provider, servers, desk.env["HOME"]))):
            t0 = time.time()
            try:
                fn()
            except Exception as e:  # noqa: BLE001 - one broken step must not hide the others
                check(f"{name} ran", False, f"{type(e).__name__}: {e}"[:600])
            print(f"     ({name}: {(time.time() - t0) * 1000:.0f} ms)", flush=True)
    finally:
        if drv:
            drv.quit()
        provider.stop()
        service.stop()
        mock.stop()
        pulse.stdin.close()
        pulse.wait(10)
        servers.stop()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
