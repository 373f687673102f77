"""The mail-center screens in the real vyr-mail window (WebKitGTK under Xvfb, WebKitWebDriver) with
the real native side, against the stateful HTTPS mock of the mail-center desktop API on 127.0.0.1.

Usage: center_screens.py <vyr-mail-center> <artifacts folder> [port]

The application build carries the mock's loopback origin. Links leave the application through the
desktop's opener, which here is a recording program registered for https links. Each check prints
"ok" or "FAIL"; the run fails when any check failed, and exits 77 when the machine lacks part of
the environment (Xvfb, WebKitWebDriver, node)."""
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import harness_util  # noqa: E402
import webdriver  # noqa: E402

VYR_MAIL, ARTIFACTS = sys.argv[1:3]
PORT = int(sys.argv[3]) if len(sys.argv) > 3 else 47613
ME = "a@center.test"
check = webdriver.Checks()
ZH = {}
EN = {}


def T(key, **values):
    return webdriver.translate(ZH, key, **values)


def mid(i):
    """The service's message ids are UUIDs."""
    return f"00000000-0000-4000-8000-{i:012d}"


def message(i, folder="inbox", **extra):
    m = {"id": mid(i), "mailbox": ME, "folder": folder, "subject": f"主题 {i}", "sender": f"Sender {i} <s{i}@ext.test>",
         "recipients": [ME], "cc": [], "reply_to": [], "received_at": f"2026-12-01T{8 + i % 10:02d}:{i % 60:02d}:00Z",
         "is_read": i % 3 != 0, "starred": False, "parse_state": "parsed", "text_body": f"正文 {i}", "attachments": []}
    m.update(extra)
    return m


WORLD = {
    "mailboxes": [{"address": ME, "name": "A", "enabled": True}, {"address": "b@center.test", "name": "B", "enabled": True},
                  {"address": "off@center.test", "name": "Off", "enabled": False}],
    "authorize_after": 2,
    "messages": [message(i) for i in range(1, 13)] + [
        # A reply goes to reply_to, without the user's own address in it.
        message(20, subject="回复目标", reply_to=[f"Me <{ME.upper()}>", "Other <other@ext.test>"], received_at="2026-12-02T10:00:00Z"),
        # Reply all: recipients and cc in other spellings, the own address among them.
        message(21, subject="Re: 全部回复", sender="Boss <boss@ext.test>", recipients=[ME, "Team@Ext.test"],
                cc=["team@ext.test", "boss@EXT.test", "Carol <carol@ext.test>"], received_at="2026-12-02T11:00:00Z",
                attachments=[{"part_index": 1, "filename": "a.pdf", "byte_size": 1200, "content_type": "application/pdf",
                              "scan_status": "clean"}]),
        message(22, subject="尚未解析", parse_state="pending", received_at="2026-12-02T09:00:00Z"),
        message(30, folder="archive"), message(31, folder="spam"),
        message(32, folder="trash"),
    ],
    "outbound": [
        {"id": "o-sent", "mailbox": ME, "status": "sent", "last_error": None, "created_at": "2026-12-01T07:00:00Z",
         "payload": {"to": ["x@ext.test"], "subject": "已发出的信", "text": "sent text", "attachments": []}, "compose": None},
    ],
}


class Mock:
    def __init__(self, root):
        self.dir = os.path.join(root, "mock")
        os.makedirs(self.dir)
        self.write("world.json", WORLD)
        # The port is fixed at build time; a test of another build tree may hold it for a while.
        self.proc, line = harness_util.start_on_fixed_port(
            ["/usr/bin/python3", os.path.join(HERE, "..", "support", "center_mock.py"), str(PORT), self.dir])
        if not line or line[0] != "READY":
            raise RuntimeError(f"the mail-center mock did not start: {line}")
        self.ca = line[2]

    def write(self, name, value):
        tmp = os.path.join(self.dir, name + ".tmp")
        with open(tmp, "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))
        os.replace(tmp, os.path.join(self.dir, name))

    def remove(self, name):
        try:
            os.remove(os.path.join(self.dir, name))
        except FileNotFoundError:
            pass

    def requests(self):
        try:
            with open(os.path.join(self.dir, "requests.jsonl")) as f:
                return [json.loads(x) for x in f if x.strip()]
        except FileNotFoundError:
            return []

    def posts(self, path="/api/v1/mail/desktop/outbound"):
        return [json.loads(r["body"]) for r in self.requests() if r["method"] == "POST" and r["path"] == path]

    def world(self):
        with open(os.path.join(self.dir, "world-state.json")) as f:
            return json.load(f)

    def set_down(self, down):
        if down:
            self.write("down", "1")
        else:
            self.remove("down")
        deadline = time.time() + 5
        while time.time() < deadline:
            with open(os.path.join(self.dir, "state")) as f:
                if f.read().strip() == ("down" if down else "up"):
                    return
            time.sleep(0.02)
        raise RuntimeError("the mock did not change state")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(5)


def opener(desk, root):
    """Registers a recording program as the desktop's handler of https links; answers the log's path."""
    log = os.path.join(root, "opened.txt")
    script = os.path.join(root, "record-open.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{log}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(desk.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "vyr-test-opener.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={script} %u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n")
    os.makedirs(desk.env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(desk.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=vyr-test-opener.desktop\n"
                "x-scheme-handler/http=vyr-test-opener.desktop\n")
    return log


def wait(drv, script, *args, timeout=15):
    return drv.wait(script, *args, timeout=timeout)


def until(fn, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    return None


def shoot(drv, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    # Two animation frames, so the picture is of a frame painted after the last change.
    drv.execute_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;")
    time.sleep(0.2)
    drv.screenshot(os.path.join(ARTIFACTS, name))


HELPERS = """
window.__c = {
  btn: (text, root) => [...(root || document).querySelectorAll('button')].find((b) => b.textContent.trim() === text || b.getAttribute('aria-label') === text),
  click: (text, root) => { const b = window.__c.btn(text, root); if (b && !b.disabled) { b.click(); return true; } return false; },
  set: (el, value) => {
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', {bubbles: true}));
  },
  composer: () => document.querySelector('[data-testid=center-composer]'),
  field: (suffix) => document.querySelector(`[data-testid=center-composer] input[id$='-${suffix}']`),
  body: () => document.querySelector('[data-testid=center-composer] textarea'),
  status: () => document.querySelector('[data-testid=center-composer-status]')?.textContent ?? null,
  rows: () => [...document.querySelectorAll('[data-testid=center-list] .msg-list [role=option]')].map((r) => r.dataset.id),
  folder: (name) => [...document.querySelectorAll('[data-center-account] [role=treeitem]')].find((f) => f.querySelector('.folder__name')?.textContent === name),
  key: (k) => document.body.dispatchEvent(new KeyboardEvent('keydown', {key: k, bubbles: true})),
  invoke: (cmd, args) => window.__VYR_IPC__.invoke(cmd, args),
};
return true;
"""


def helpers(drv):
    drv.execute(HELPERS)


def open_row(drv, mid):
    drv.execute("document.querySelector(`[data-testid=center-list] [role=option][data-id='${arguments[0]}']`)?.click()", mid)


def local_drafts(drv, account):
    """The account's drafts as the device keeps them."""
    r = drv.execute_async("return await window.__VYR_IPC__.invoke('center_local_draft',"
                          " {accountId: arguments[0], action: 'list', value: null});", account)
    return r.get("data") if isinstance(r, dict) and r.get("ok") else r


def type_body(drv, text):
    drv.execute("window.__c.set(window.__c.body(), arguments[0])", text)


def wait_status(drv, text, timeout=10):
    return wait(drv, "return window.__c.status() === arguments[0]", text, timeout=timeout)


def unreachable(drv, mock, tr, tag="zh"):
    """The service out of reach while connecting: the error says so (no talk of drafts) and Back
    leads to the provider list."""
    mock.set_down(True)
    try:
        drv.execute("window.__c.click(arguments[0])", tr("center.connect"))
        error = wait(drv, "return document.querySelector('.center-connect__error')?.textContent", timeout=15)
        check(f"{tag}: connecting while the service is out of reach says so, without drafts",
              error == tr("center.connectUnreachable"), error)
        shoot(drv, f"center-connect-unreachable-{tag}.png")
        drv.execute("window.__c.click(arguments[0])", tr("common.back"))
        back = wait(drv, "return !document.querySelector('[data-testid=center-connect]') && !!document.querySelector('.acc-preset[data-preset=vyr]')")
        check(f"{tag}: Back leads from the connect screen to the provider list", bool(back))
    finally:
        mock.set_down(False)


def connect(drv, mock, log):
    """The connect screen from the onboarding card: an expired flow, then a flow that succeeds."""
    drv.execute("window.__c.click(arguments[0])", T("onboarding.addFirst"))
    vyr = wait(drv, "return document.querySelector('.acc-preset[data-preset=vyr]')?.textContent")
    first = drv.execute("return document.querySelector('.acc-preset')?.dataset.preset")
    check("the preset grid starts with the mail center, marked one-click", first == "vyr" and vyr
          and T("provider.vyr") in vyr and T("account.wizard.oneClick") in vyr, [first, vyr])
    drv.execute("document.querySelector('.acc-preset[data-preset=vyr]').click()")
    screen = wait(drv, "return document.querySelector('[data-testid=center-connect]')?.textContent")
    check("the preset opens the connect screen", screen and T("center.title") in screen and T("center.guide") in screen, screen)
    shoot(drv, "center-connect-light.png")
    unreachable(drv, mock, T)
    drv.execute("document.querySelector('.acc-preset[data-preset=vyr]').click()")
    wait(drv, "return !!document.querySelector('[data-testid=center-connect]')")

    # The page's clock jumps 301 s after the flow starts: the next poll ends it as expired.
    drv.execute("const real = Date.now.bind(Date); window.__skew = 0; Date.now = () => real() + window.__skew;")
    drv.execute("window.__c.click(arguments[0])", T("center.connect"))
    waiting = wait(drv, "return document.querySelector('[data-testid=center-waiting]')?.textContent")
    check("while the flow runs the user code is shown", waiting == T("center.waiting", code="WXYZ-2345"), waiting)
    url = until(lambda: os.path.exists(log) and open(log).read().split())
    check("the verification URL reaches the desktop's opener",
          url and url[0].startswith(f"https://127.0.0.1:{PORT}/desktop/connect?flow="), url)
    drv.execute("window.__skew = 301000")
    expired = wait(drv, "return document.querySelector('.center-connect__error')?.textContent", timeout=8)
    exchanges = [r for r in mock.requests() if r["path"].endswith("/desktop-auth/exchange")]
    check("an expired flow says so and polls no more", expired == T("center.expired") and not exchanges, [expired, len(exchanges)])
    drv.execute("window.__skew = 0")

    drv.execute("window.__c.click(arguments[0])", T("center.connect"))
    choice = wait(drv, "return document.querySelector('.center-connect__choice')?.textContent", timeout=20)
    starts = [r for r in mock.requests() if r["path"].endswith("/desktop-auth/start")]
    polls = [r["at"] for r in mock.requests() if r["path"].endswith("/desktop-auth/exchange")]
    gaps = [round(b - a, 2) for a, b in zip([starts[-1]["at"]] + polls, polls)] if starts else []
    check("polls run 3 s after the start and 3 s after each answer", len(polls) == 3 and all(2.9 <= g < 4.0 for g in gaps), gaps)
    check("the enabled mailboxes are offered", choice and "A · a@center.test" in choice and "B · b@center.test" in choice
          and "off@center.test" not in choice, choice)
    drv.execute("document.querySelector('.center-connect__choice input[type=checkbox]').click()")
    wait(drv, "return !window.__c.btn(arguments[0]).disabled", T("center.addSelected"))
    shoot(drv, "center-choose-light.png")
    drv.execute("window.__c.click(arguments[0])", T("center.addSelected"))
    inbox = wait(drv, "return !document.querySelector('[role=dialog]') && document.querySelector('[data-testid=center-list]')?.dataset.view"
                      " === 'inbox' && window.__c.rows().length > 0", timeout=15)
    check("adding selects the new mailbox's inbox", bool(inbox))


def views(drv, mock):
    unread_inbox = sum(1 for m in WORLD["messages"] if m["folder"] == "inbox" and not m["is_read"])
    # The counts arrive after the list.
    wait(drv, "const f = [...document.querySelectorAll('[data-center-account] [role=treeitem]')];"
              " return f.length === 6 && f[0].textContent === arguments[0]", T("mail.inbox") + str(unread_inbox))
    names = drv.execute("return [...document.querySelectorAll('[data-center-account] [role=treeitem]')].map((x) => x.textContent)")
    check("six views with the inbox's unread count", names and names[0] == T("mail.inbox") + str(unread_inbox), names)
    rows = drv.execute("return window.__c.rows()")
    inbox_ids = [m["id"] for m in sorted((m for m in WORLD["messages"] if m["folder"] == "inbox"),
                                         key=lambda m: m["received_at"], reverse=True)]
    check("the inbox lists the service's messages, newest first", rows == inbox_ids, rows)
    counts = drv.execute("return document.querySelector('.statusbar__counts')?.textContent")
    check("the status bar has the inbox total", counts == T("mail.unreadTotal", n=unread_inbox, total=len(inbox_ids)), counts)
    for view in ("sent", "drafts", "archive", "spam", "trash", "inbox"):
        label = {"spam": "junk"}.get(view, view)
        drv.execute("window.__c.folder(arguments[0]).click()", T(f"mail.{label}"))
        head = wait(drv, "const l = document.querySelector('[data-testid=center-list]');"
                         " return l?.dataset.view === arguments[0] && l.querySelector('.list-head__title').textContent", view)
        check(f"the {view} view opens with its heading", head == T(f"center.views.{view}"), head)
        if view == "sent":
            wait(drv, "return window.__c.rows().includes('o-sent')")
            open_row(drv, "o-sent")
            shown = wait(drv, "const s = document.querySelector('[data-testid=center-outbound-status]')?.textContent;"
                              " const h = document.querySelector('[data-testid=center-reader] h1')?.textContent; return s && h && [s, h]")
            check("a sent item opens read-only with its status", shown == [T("center.status.sent"), "已发出的信"], shown)
    wait(drv, "return window.__c.rows().length > 0")


def reader_and_replies(drv, mock):
    # The newest unread message: a row near the top, which the list draws.
    unread = max((m for m in WORLD["messages"] if m["folder"] == "inbox" and not m["is_read"]), key=lambda m: m["received_at"])
    open_row(drv, unread["id"])
    body = wait(drv, "return document.querySelector('[data-testid=center-reader] article')?.textContent")
    check("opening shows the message in the reader", body and unread["subject"] in body, body)
    read = until(lambda: next(m for m in mock.world()["messages"] if m["id"] == unread["id"])["is_read"])
    check("opening an unread message marks it read on the service", bool(read))
    shoot(drv, "center-reader-light.png")

    open_row(drv, mid(22))
    pending = wait(drv, "return document.querySelector('[data-testid=center-reader]')?.textContent")
    check("an unparsed message is not opened", pending and T("center.parsePending") in pending, pending)

    open_row(drv, mid(20))
    wait(drv, "return document.querySelector('[data-testid=center-reader] article h1, [data-testid=center-reader] article h2')"
              "?.textContent === '回复目标'")
    drv.execute("window.__c.key('r')")
    to = wait(drv, "return window.__c.composer() && window.__c.field('to').value")
    check("a reply goes to reply_to without the own address", to == "other@ext.test", to)
    drv.execute("window.__c.click(arguments[0], document.querySelector('[role=dialog]'))", T("common.close"))
    closed = wait(drv, "return !window.__c.composer()", timeout=10)

    open_row(drv, mid(21))
    wait(drv, "return document.querySelector('[data-testid=center-reader] article h1, [data-testid=center-reader] article h2')"
              "?.textContent === 'Re: 全部回复'")
    drv.execute("window.__c.key('a')")
    got = wait(drv, "return window.__c.composer() && [window.__c.field('to').value, window.__c.field('cc').value,"
                    " window.__c.field('subject').value]")
    check("reply all: cc de-duplicated case-insensitively, first spelling kept, own address dropped",
          got == ["boss@ext.test", "Team@Ext.test, carol@ext.test", "Re: 全部回复"], got)
    shoot(drv, "center-composer-light.png")
    drv.execute("window.__c.click(arguments[0], document.querySelector('[role=dialog]'))", T("common.close"))
    check("closing a reply saves it and closes", bool(closed and wait(drv, "return !window.__c.composer()", timeout=10)))
    drv.execute("window.__c.key('f')")
    fwd = wait(drv, "const box = [...document.querySelectorAll('[data-testid=center-composer] label')]"
                    ".find((l) => l.textContent.trim() === arguments[0])?.querySelector('input');"
                    " return window.__c.composer() && [window.__c.field('to').value, window.__c.field('subject').value, !!box?.checked]",
               T("center.includeAttachments"))
    check("a forward of a message with attachments has no targets and includes the attachments",
          fwd == ["", "Re: 全部回复", True], fwd)
    drv.execute("window.__c.click(arguments[0], document.querySelector('[role=dialog]'))", T("common.close"))
    wait(drv, "return !window.__c.composer()", timeout=10)


def page_state(drv, mock, clicked, since):
    """What a failed check saw: whether its click landed, the notices shown since, the mock's last requests."""
    shown = drv.execute("return window.__seen")
    busy = drv.execute("return document.querySelector('[data-testid=center-list]')?.dataset.busy")
    last = [(round(r["at"] - since, 3), r["method"], r["path"], (r.get("body") or "")[:80]) for r in mock.requests() if r["at"] > since - 1][:12]
    rows = drv.execute("return window.__c.rows()")
    return f"clicked={clicked} busy={busy} rows={rows} notices since={shown} last requests (s after the click)={last}"


def actions(drv, mock):
    def msg(mid):
        return next(m for m in mock.world()["messages"] if m["id"] == mid)

    # A row near the top: the list draws only the rows in view.
    open_row(drv, mid(20))
    wait(drv, "return document.querySelector('[data-testid=center-reader] article')")
    drv.execute("window.__c.key('s')")
    check("s stars the selected message", bool(until(lambda: msg(mid(20))["starred"])))
    idle = "return document.querySelector('[data-testid=center-list]')?.dataset.busy === 'false'"
    wait(drv, idle)
    # The row's read toggle: unread again.
    check_at = time.time()
    drv.execute("document.querySelector(`[data-testid=center-list] [role=option][data-id='${arguments[0]}']`).querySelector('.msg-row__check').click()", mid(20))
    wait(drv, "const b = document.querySelector('.batch-bar') && window.__c.btn(arguments[0], document.querySelector('.batch-bar'));"
              " return b && !b.disabled", T("mail.markUnread"))
    drv.execute("window.__seen = []; new MutationObserver(() => { for (const e of document.querySelectorAll('.vyr-toast, [role=alert]'))"
                " if (!window.__seen.includes(e.textContent)) window.__seen.push(e.textContent); })"
                ".observe(document.body, {subtree: true, childList: true, characterData: true})")
    # The row shows as checked, alone, before the batch bar acts on it.
    checked = wait(drv, "const ids = [...document.querySelectorAll('[data-testid=center-list] .msg-row--checked')].map((r) => r.dataset.id);"
                        " return ids.length === 1 && ids[0] === arguments[0] ? ids : null", mid(20), timeout=5) \
        or drv.execute("return [...document.querySelectorAll('[data-testid=center-list] .msg-row--checked')].map((r) => r.dataset.id)")
    # Only the batch bar's button: without a bar, the same label is a row's own toggle.
    clicked = drv.execute("const bar = document.querySelector('.batch-bar');"
                          " return bar ? window.__c.click(arguments[0], bar) : 'no batch bar'", T("mail.markUnread"))
    clicked_at = time.time()
    unread = until(lambda: msg(mid(20))["is_read"] is False)
    check("the batch bar marks unread", bool(unread), "" if unread else f"checked rows {checked}; clicked {clicked_at - check_at:.3f} s after the check; "
          + page_state(drv, mock, clicked, check_at))
    # Keys are ignored until the action has ended.
    wait(drv, idle)
    drv.execute("window.__c.key('x')")
    confirm = wait(drv, "return document.querySelector('[role=dialog]')?.textContent")
    check("x asks before deleting", confirm and T("mail.deleteConfirm", n=1) in confirm, confirm)
    drv.execute("window.__c.click(arguments[0], document.querySelector('[role=dialog]'))", T("common.delete"))
    check("deleting moves the message to the trash", bool(until(lambda: msg(mid(20))["folder"] == "trash")))
    wait(drv, idle)
    gone = wait(drv, "return !window.__c.rows().includes(arguments[0])", mid(20))
    check("the deleted message leaves the inbox", bool(gone))

    drv.execute("window.__c.folder(arguments[0]).click()", T("mail.trash"))
    wait(drv, "return window.__c.rows().includes(arguments[0])", mid(20))
    # Every row of the trash is marked deleted; "unread only" still lists its unread message.
    drv.execute("window.__c.click(arguments[0])", T("mail.unreadOnly"))
    only = wait(drv, "const r = window.__c.rows(); return r.length === 1 && r[0] === arguments[0] && r", mid(20), timeout=8) \
        or drv.execute("return [window.__c.rows(), document.querySelector('[data-testid=center-list]')?.textContent]")
    check("the trash's unread filter lists its unread message", only == [mid(20)], only)
    shoot(drv, "center-trash-unread-light.png")
    drv.execute("window.__c.click(arguments[0])", T("mail.unreadOnly"))
    wait(drv, "return window.__c.rows().length > 1")
    drv.execute("document.querySelector(`[data-testid=center-list] [role=option][data-id='${arguments[0]}']`).querySelector('.msg-row__check').click()", mid(20))
    wait(drv, "const b = window.__c.btn(arguments[0]); return b && !b.disabled", T("center.restore"))
    drv.execute("window.__c.click(arguments[0])", T("center.restore"))
    check("restore brings it back to the inbox", bool(until(lambda: msg(mid(20))["folder"] == "inbox")))
    wait(drv, idle)
    drv.execute("window.__c.folder(arguments[0]).click()", T("mail.inbox"))
    wait(drv, "return document.querySelector('[data-testid=center-list]')?.dataset.view === 'inbox' && window.__c.rows().length")

    wait(drv, "return !window.__c.btn(arguments[0]).disabled", T("mail.markFolderRead"))
    # A folder read the service refuses names the mail center's reason, not the generic text.
    mock.write("script.json", {"POST /api/v1/mail/desktop/message-actions": [{"status": 500}]})
    drv.execute("window.__seen = []; window.__c.click(arguments[0])", T("mail.markFolderRead"))
    refused = T("mail.batchFailed", msg=T("center.errors.MAIL_UNAVAILABLE"))
    shown = wait(drv, "return window.__seen.includes(arguments[0])", refused, timeout=8)
    if shown:
        shoot(drv, "center-folder-read-failed-light.png")
    check("a refused folder read names the mail center's reason", bool(shown), drv.execute("return window.__seen"))
    mock.remove("script.json")
    wait(drv, idle)
    wait(drv, "return !window.__c.btn(arguments[0]).disabled", T("mail.markFolderRead"))
    drv.execute("window.__c.click(arguments[0])", T("mail.markFolderRead"))
    all_read = until(lambda: all(m["is_read"] for m in mock.world()["messages"] if m["folder"] == "inbox"))
    check("mark folder read marks the whole inbox on the service", bool(all_read))
    badge = wait(drv, "return window.__c.folder(arguments[0]) && !window.__c.folder(arguments[0]).querySelector('.vyr-badge')",
                 T("mail.inbox"))
    check("the inbox count follows", bool(badge))


def drafts(drv, mock):
    compose_btn = T("window.writeMail")

    def new_composer():
        drv.execute("document.querySelector(`.titlebar button[aria-label='${arguments[0]}']`).click()", compose_btn)
        return wait(drv, "return !!window.__c.composer() && !!window.__c.body()")

    def close():
        drv.execute("window.__c.click(arguments[0], document.querySelector('[role=dialog]'))", T("common.close"))
        return wait(drv, "return !window.__c.composer()", timeout=10)

    before = len(mock.posts())
    opened = new_composer()
    time.sleep(1.2)
    check("an untouched new draft closes without being posted", bool(opened) and bool(close()) and len(mock.posts()) == before)

    def typed(text, status):
        """Types the body and waits for the save it causes; answers the posts it made."""
        n = len(mock.posts())
        type_body(drv, text)
        until(lambda: len(mock.posts()) > n or None, timeout=10)
        wait_status(drv, status)
        time.sleep(0.3)
        return mock.posts()[n:]

    new_composer()
    posts = typed("x", T("center.saved"))
    draft_id = posts[0]["id"] if posts else None
    seen = "" if posts else drv.execute("return [window.__c.body()?.value, window.__c.status()]")
    check("the first save posts the draft as new and says saved", len(posts) == 1 and posts[0]["revision"] == "new"
          and posts[0]["send"] is False and drv.execute("return window.__c.status()") == T("center.saved"), [posts, seen])
    first_rid = posts[0]["request_id"] if posts else None
    posts = typed("xy", T("center.saved"))
    check("the next save is based on the revision the service gave", len(posts) == 1 and posts[0]["revision"] == first_rid, posts)

    # The network is gone: the save stays on the device with its attempt.
    mock.set_down(True)
    type_body(drv, "xyz")
    check("a save without the network says saved offline", bool(wait_status(drv, T("center.savedOffline"))),
          drv.execute("return window.__c.status()"))
    account = drv.execute("return document.querySelector('[data-center-account]').dataset.centerAccount")
    stored = local_drafts(drv, account)
    mine = [d for d in stored if d.get("id") == draft_id] if isinstance(stored, list) else []
    check("the attempt is kept on the device", mine and mine[0].get("attempt", {}).get("body", {}).get("text") == "xyz", stored)
    offline_rid = mine[0]["attempt"]["body"]["request_id"] if mine else None
    mock.set_down(False)
    posts = typed("xyz1", T("center.saved"))
    check("back online, the next save posts the kept attempt once, then the new text",
          [p["request_id"] for p in posts][:1] == [offline_rid] and len(posts) == 2 and posts[1]["text"] == "xyz1", posts)

    # The service takes a post whose answer is lost.
    mock.write("lose", "POST /outbound")
    posts = typed("xyz12", T("center.savedOffline"))
    lost_rid = posts[0]["request_id"] if posts else None
    posts = typed("xyz123", T("center.saved"))
    check("an attempt the service already has is not posted again", len(posts) == 1 and posts[0]["request_id"] != lost_rid
          and posts[0]["revision"] == lost_rid, posts)
    item = next(o for o in mock.world()["outbound"] if o["id"] == draft_id)
    check("the service holds the latest text", item["payload"]["text"] == "xyz123" and item["status"] == "draft", item)

    # A send whose answer is lost is finished by the next save, never sent twice.
    n = len(mock.posts())
    drv.execute("window.__c.set(window.__c.field('to'), 'rcpt@ext.test')")
    until(lambda: len(mock.posts()) > n or None, timeout=10)
    wait_status(drv, T("center.saved"))
    mock.write("lose", "POST /outbound")
    drv.execute("window.__c.click(arguments[0], window.__c.composer())", T("composer.send"))
    failed = wait(drv, "return window.__c.status() === arguments[0]", T("center.errors.MAIL_NETWORK"), timeout=10)
    check("a send with a lost answer shows the network error", bool(failed), drv.execute("return window.__c.status()"))
    sends = [p for p in mock.posts() if p["send"]]
    type_body(drv, "xyz123 later")
    queued = wait(drv, "return !window.__c.composer() && document.querySelector('[data-testid=center-notice]')?.textContent", timeout=10)
    check("the next save finishes the send and closes the composer", queued == T("center.queued"), queued)
    check("the send was posted once", len([p for p in mock.posts() if p["send"]]) == len(sends) == 1, mock.posts()[-2:])
    item = next(o for o in mock.world()["outbound"] if o["id"] == draft_id)
    stored = local_drafts(drv, account)
    kept = [d for d in stored if d.get("text") == "xyz123 later"] if isinstance(stored, list) else []
    check("the sent draft is queued and the later edit kept as a new local draft",
          item["status"] == "pending" and not any(d.get("id") == draft_id for d in stored) and len(kept) == 1
          and kept[0]["revision"] == "new" and kept[0]["id"] != draft_id, [item["status"], stored])

    # A conflict is permanent for the draft.
    new_composer()
    type_body(drv, "c")
    wait_status(drv, T("center.saved"))
    mock.write("script.json", {"POST /api/v1/mail/desktop/outbound": [{"status": 409}]})
    type_body(drv, "cc")
    conflict = wait_status(drv, T("center.errors.MAIL_CONFLICT"))
    mock.remove("script.json")
    n = len(mock.posts())
    type_body(drv, "ccc")
    time.sleep(1.5)
    check("a conflict stays: later saves fail without posting", bool(conflict)
          and drv.execute("return window.__c.status()") == T("center.errors.MAIL_CONFLICT") and len(mock.posts()) == n)
    check("a draft in conflict can still be closed", bool(close()))

    drv.execute("window.__c.folder(arguments[0]).click()", T("mail.drafts"))
    rows = wait(drv, "return document.querySelector('[data-testid=center-list]')?.dataset.view === 'drafts' && window.__c.rows()")
    check("the drafts view lists each draft once", rows and len(rows) == len(set(rows)) and kept and kept[0]["id"] in rows, rows)


def offline_and_access(drv, mock):
    drv.execute("window.__c.folder(arguments[0]).click()", T("mail.inbox"))
    wait(drv, "return document.querySelector('[data-testid=center-list]')?.dataset.view === 'inbox' && window.__c.rows().length")
    mock.set_down(True)
    drv.execute("document.querySelector('.statusbar__sync').click()")
    notice = wait(drv, "return document.querySelector('[data-testid=center-offline]')?.textContent", timeout=10)
    prefix = T("center.offline", time="").rstrip("）)")
    check("cached data is shown with the offline notice and its time", notice and notice.startswith(prefix)
          and len(notice) > len(prefix) + 4 and len(drv.execute("return window.__c.rows()")) > 0,
          [notice, prefix, drv.execute("return window.__c.rows()")])
    shoot(drv, "center-offline-light.png")
    mock.set_down(False)

    mock.write("script.json", {"GET /api/v1/mail/desktop/messages": [{"status": 401}]})
    drv.execute("document.querySelector('.statusbar__sync').click()")
    lost = wait(drv, "return document.querySelector('[data-testid=center-access-lost]')?.textContent", timeout=10)
    check("a 401 shows the access-lost screen", lost and T("center.permissionChanged") in lost and T("center.reconnect") in lost, lost)
    shoot(drv, "center-access-lost-light.png")
    drv.execute("window.__c.click(arguments[0])", T("center.reconnect"))
    again = wait(drv, "return document.querySelector('[role=dialog] [data-testid=center-connect]')")
    check("reconnect opens the connect screen", bool(again))
    mock.remove("script.json")


def looks(drv):
    """The inbox in the dark theme and in English."""
    for theme, locale, name in (("dark", "zh-CN", "center-inbox-dark.png"), ("light", "en-US", "center-inbox-en-light.png"),
                                ("dark", "en-US", "center-inbox-en-dark.png")):
        drv.execute("window.__vyrOld = true; localStorage.setItem('vyr-mail-theme', arguments[0]);"
                    "localStorage.setItem('vyr-mail-locale', arguments[1]); location.reload();", theme, locale)
        wait(drv, "return !window.__vyrOld && document.readyState === 'complete'", timeout=20)
        helpers(drv)
        dictionary = EN if locale == "en-US" else ZH
        inbox = webdriver.translate(dictionary, "mail.inbox")
        wait(drv, "return !!window.__c.folder(arguments[0])", inbox, timeout=15)
        drv.execute("window.__c.folder(arguments[0]).click()", inbox)
        head = wait(drv, "return window.__c.rows().length > 0 && document.querySelector('[data-testid=center-list] .list-head__title').textContent")
        check(f"{theme} {locale}: the inbox heading", head == webdriver.translate(dictionary, "center.views.inbox"), head)
        shoot(drv, name)
        if (theme, locale) == ("light", "en-US"):
            # The connect screen in English, reached from the sidebar's add button.
            drv.execute("document.querySelector('.sidebar__add')?.click()")
            wait(drv, "return !!document.querySelector('.acc-preset[data-preset=vyr]')")
            drv.execute("document.querySelector('.acc-preset[data-preset=vyr]').click()")
            wait(drv, "return !!document.querySelector('[data-testid=center-connect]')")
            unreachable(drv, looks.mock, lambda k, **v: webdriver.translate(dictionary, k, **v), "en")
            drv.execute("document.querySelector('.vyr-modal__close')?.click()")
            wait(drv, "return !document.querySelector('[role=dialog]')")


def main():
    for tool in ("Xvfb", "WebKitWebDriver", "node"):
        if not shutil.which(tool):
            print(f"SKIPPED: {tool} is missing", flush=True)
            return 1 if os.environ.get("CI") else 77
    ZH.update(webdriver.load_dictionary("zh-CN"))
    EN.update(webdriver.load_dictionary("en-US"))
    root = tempfile.mkdtemp(prefix="vyr-center-ui-")
    desk = webdriver.Desktop(root).start()
    log = opener(desk, root)
    mock = Mock(root)
    desk.env["SSL_CERT_FILE"] = mock.ca
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        drv.execute("window.__vyrOld = true; localStorage.setItem('vyr-mail-theme', 'light');"
                    "localStorage.setItem('vyr-mail-locale', 'zh-CN'); location.reload();")
        check("page loads", bool(wait(drv, "return !window.__vyrOld && !!document.querySelector('.onboarding__card')", timeout=20)))
        helpers(drv)
        for name, fn in (("connect", connect), ("views", views), ("reader", reader_and_replies), ("actions", actions),
                         ("drafts", drafts), ("looks", looks), ("offline", offline_and_access)):
            t0 = time.time()
            try:
                if name == "connect":
                    fn(drv, mock, log)
                elif name == "looks":
                    looks.mock = mock
                    fn(drv)
                    drv.execute("window.__vyrOld = true; localStorage.setItem('vyr-mail-theme', 'light');"
                                "localStorage.setItem('vyr-mail-locale', 'zh-CN'); location.reload();")
                    wait(drv, "return !window.__vyrOld && document.readyState === 'complete'", timeout=20)
                    helpers(drv)
                    wait(drv, "return !!window.__c.folder(arguments[0])", T("mail.inbox"), timeout=15)
                else:
                    fn(drv, mock)
            except Exception as e:  # noqa: BLE001 - one broken step must not hide the others
                check(f"{name} ran", False, f"{type(e).__name__}: {e}"[:600])
            print(f"     ({name}: {(time.time() - t0) * 1000:.0f} ms)", flush=True)
    finally:
        if drv:
            drv.quit()
        mock.stop()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
