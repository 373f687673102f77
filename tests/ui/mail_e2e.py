"""The mail workspace end to end, as a new user meets it: the real vyr-mail window (WebKitGTK under
Xvfb, driven by WebKitWebDriver) with the real native side, over Dovecot and the SMTP server on
127.0.0.1.

Usage: mail_e2e.py <vyr-mail> <artifacts folder>

Each check prints one line, "ok" or "FAIL" with its reason, and the run fails when any check fails.
Nothing is skipped:
- a screen, control or dialog a step expects that is not on the page fails the step, and so does a
  native command the page calls that the build does not have, and every step after a failed wizard
  (they have no account to work with);
- a missing test environment (Xvfb, WebKitWebDriver, Dovecot, node) is no pass either: the run prints
  a banner and exits 77, which ctest reports as "Skipped" in its summary; with CI set in the
  environment it exits 1 and fails."""
import base64
import datetime
import email
import email.policy
import imaplib
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from email.message import EmailMessage
from email.utils import format_datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import webdriver  # noqa: E402

VYR_MAIL, ARTIFACTS = sys.argv[1:3]
SUPPORT = os.path.join(HERE, "..", "support")

# The mailbox the new user adds: the SMTP server knows only this user, so Dovecot gets it too.
USER = "user@test.example"
PASSWORD = "secret-pass"
SEEDED = 24          # messages in INBOX before the account is added
UNREAD = 5           # of which unseen

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))


DICT = {}  # loaded once the environment is known to have node
DICT_EN = {}  # the few English texts the run reads


def T(key, **values):
    return webdriver.translate(DICT, key, **values)


failures = []


class Missing(Exception):
    """Something the step expects is not there: the step fails with this reason."""


def report(kind, name, detail=""):
    print((kind + " ").ljust(5) + name + (f": {detail}" if detail else ""), flush=True)


def check(name, cond, detail=""):
    report("ok" if cond else "FAIL", name, "" if cond else str(detail)[:600])
    if not cond:
        failures.append(name)
    return cond


def step(name, fn, *args):
    """Runs one step; a missing screen, control or command and any error fail the step."""
    t0 = time.time()
    try:
        fn(*args)
        return True
    except Missing as e:
        report("FAIL", name, f"missing: {e}")
        failures.append(name)
    except Exception as e:  # noqa: BLE001 - one broken step must not hide the others
        report("FAIL", name, f"{type(e).__name__}: {e}"[:600])
        failures.append(name)
    finally:
        print(f"     ({name}: {(time.time() - t0) * 1000:.0f} ms)", flush=True)
    return False


# ---------------------------------------------------------------- servers on 127.0.0.1

class Servers:
    def __init__(self, root):
        self.root = root
        self.procs = []

    def start(self):
        dov = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "dovecot_harness.py"), "--dir",
                                os.path.join(self.root, "dovecot"), "--users", "2", "--instances", "full"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(dov)
        smtp = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "smtp_server.py")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(smtp)
        self.dovecot = json.loads(dov.stdout.readline())
        if "error" in self.dovecot:
            raise RuntimeError(self.dovecot["error"])
        line = smtp.stdout.readline().split()
        if not line or line[0] != "READY":
            raise RuntimeError("SMTP server did not start")
        with open(os.path.join(line[2], "info.json")) as f:
            self.smtp = json.load(f)
        # Dovecot re-reads its passwd-file when it changes: the SMTP server's user joins it.
        with open(os.path.join(self.dovecot["root"], "passwd"), "a", encoding="utf-8") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}::::::\n")
        # One trust file for both test certificates.
        self.ca_bundle = os.path.join(self.root, "ca-bundle.pem")
        with open(self.ca_bundle, "w") as out:
            for p in (self.dovecot["ca_file"], self.smtp["ca"]):
                with open(p) as f:
                    out.write(f.read().strip() + "\n")
        return self

    @property
    def imaps(self):
        return self.dovecot["full"]["imaps"]

    def imap(self):
        ctx = ssl.create_default_context(cafile=self.dovecot["ca_file"])
        c = imaplib.IMAP4_SSL("127.0.0.1", self.imaps, ssl_context=ctx)
        c.login(USER, PASSWORD)
        return c

    def spool(self):
        folder = self.smtp["spool"]
        out = []
        for name in sorted(os.listdir(folder)):
            if name.endswith(".json"):
                with open(os.path.join(folder, name)) as f:
                    out.append(json.load(f))
        return out

    def stop(self):
        for p in self.procs:
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def message(i, subject, body, sender="Ada Lovelace <ada@example.org>", html=None, attachment=None):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = USER
    m["Subject"] = subject
    # One message an hour, the newest last.
    m["Date"] = format_datetime(datetime.datetime.fromtimestamp(time.time() - max(SEEDED - i, 0) * 3600).astimezone())
    m["Message-ID"] = f"<e2e-{i}-{int(time.time() * 1000)}@example.org>"
    m.set_content(body)
    if html:
        m.add_alternative(html, subtype="html")
    if attachment:
        name, data, mime = attachment
        maintype, subtype = mime.split("/")
        m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
    return m.as_bytes(policy=email.policy.SMTP)


def seeded_subject(i):
    if i == SEEDED:
        return "Weekly newsletter"
    return f"季度报告 第{i}期" if i % 3 == 0 else f"Project update #{i}"


def seed_inbox(servers):
    c = servers.imap()
    try:
        for i in range(1, SEEDED + 1):
            subject = seeded_subject(i)
            html = None
            if i == SEEDED:
                html = "<html><body><h1>Newsletter</h1>" + "<p>Paragraph of news.</p>" * 40 + "</body></html>"
            attachment = ("plan.txt", b"the plan\n", "text/plain") if i == SEEDED - 1 else None
            flags = "" if i > SEEDED - UNREAD else "(\\Seen)"
            c.append("INBOX", flags, None, message(i, subject, f"Body of message {i}.", html=html, attachment=attachment))
    finally:
        c.logout()


# ---------------------------------------------------------------- the page

HELPERS = """
const visible = (e) => !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
const all = (sel, root) => [...(root || document).querySelectorAll(sel)].filter(visible);
const byText = (sel, text, root) => all(sel, root).find((e) => e.textContent.trim() === text) || null;
const withText = (sel, text, root) => all(sel, root).find((e) => e.textContent.includes(text)) || null;
const dialog = (title) => all('[role=dialog]').find((d) => {
  const h = document.getElementById(d.getAttribute('aria-labelledby') || '');
  return h && h.textContent.trim() === title;
}) || null;
"""

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Page:
    def __init__(self, drv):
        self.drv = drv

    def js(self, script, *args):
        return self.drv.execute(HELPERS + script, *args)

    def js_async(self, script, *args, timeout=15):
        return self.drv.execute_async(HELPERS + script, *args, timeout=timeout)

    def wait(self, script, *args, timeout=8.0, what=None):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = self.js(script, *args)
                if last:
                    return last
            except webdriver.WebDriverError as e:
                last = str(e)[:200]
            time.sleep(0.05)
        if what:
            raise AssertionError(f"timed out waiting for {what} (last: {last})")
        return None

    def find(self, script, *args, timeout=8.0, what="element"):
        r = self.wait(script, *args, timeout=timeout, what=what)
        if not isinstance(r, dict) or ELEMENT not in r:
            raise AssertionError(f"{what}: not an element ({r})")
        return r[ELEMENT]

    def click(self, el):
        self.drv.cmd("POST", f"/element/{el}/click", {})

    def type(self, el, text, clear=True):
        if clear:
            # WebDriver's own clear does not always reach a React-held field: the page can render its
            # old value back before the keys arrive. Emptied as typing would empty it, and checked.
            self.set_value(el, "")
        if text:
            self.drv.cmd("POST", f"/element/{el}/value", {"text": text})

    def set_value(self, el, text):
        """Sets a text field as typing would (the page sees an input event), for text whose Shift
        characters WebDriver's keyboard may drop under Xvfb; waits until the field holds it."""
        self.js("const e = arguments[0];"
                "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, arguments[1]);"
                "e.dispatchEvent(new Event('input', {bubbles: true}));", {ELEMENT: el}, text)
        self.wait("return arguments[0].value === arguments[1]", {ELEMENT: el}, text, timeout=3, what="the field's value")

    def keys(self, *keys):
        acts = []
        for k in keys:
            acts += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.drv.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kbd", "actions": acts}]})
        self.drv.cmd("DELETE", "/actions")

    def invoke(self, name, args=None):
        return self.drv.execute_async(
            "return await window.__vyrTest.invokeCommand(arguments[0], arguments[1] ?? undefined)", name, args)

    def shot(self, name, settle=0.4):
        os.makedirs(ARTIFACTS, exist_ok=True)
        time.sleep(settle)  # entry animations
        self.drv.screenshot(os.path.join(ARTIFACTS, name))

    def set_theme(self, theme):
        # The page's own theme store, as the More menu sets it.
        self.js("localStorage.setItem('vyr-mail-theme', arguments[0]);"
                "document.documentElement.dataset.theme = arguments[0] === 'dark' ? 'dark' : 'light';", theme)
        time.sleep(0.3)  # colour transitions


def open_window(root, servers):
    """The real window under its own Xvfb, trusting the servers' CA, with its test bridge ready:
    (desktop, driver, page)."""
    desk = webdriver.Desktop(os.path.join(root, "desk")).start()
    desk.env["SSL_CERT_FILE"] = servers.ca_bundle
    drv = webdriver.Driver(desk.env)
    drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
    page = Page(drv)
    page.wait("return document.readyState === 'complete' && !!window.__vyrTest", timeout=15)
    return desk, drv, page


def probe_config(**over):
    """A configuration no server accepts: probes of commands that must not reach any server."""
    cfg = {"id": "e2e-probe", "displayName": "", "email": "", "imapHost": "127.0.0.1", "imapPort": 1,
           "imapTls": "ssl", "smtpHost": "127.0.0.1", "smtpPort": 1, "smtpTls": "ssl", "smtpRoute": "system",
           "useProxy": False, "authMethod": "password", "oauth": None, "colorIndex": 0, "signature": None,
           "disabled": False}
    cfg.update(over)
    return cfg


def native_state(page, command, args=None):
    """"built" or "absent" (the build has no such command). The arguments must be well formed (the
    dispatcher checks them before any body) and harmless."""
    r = page.invoke(command, args or {})
    if isinstance(r, dict) and r.get("ok") is False:
        msg = r["error"].get("message", "")
        if msg.startswith("Command ") and msg.endswith("not found"):
            return "absent"
    return "built"


def require_native(page, command, args=None):
    """Fails the step unless the native command is built."""
    state = native_state(page, command, args)
    if state != "built":
        raise Missing(f"native command {command} is not in this build")


def need(found, what):
    """Fails the step when a screen or control it expects is not on the page."""
    if not found:
        raise Missing(what)
    return found


# ---------------------------------------------------------------- steps

class Run:
    def __init__(self, page, servers):
        self.page = page
        self.servers = servers
        self.account_id = None

    def need_account(self):
        if not self.account_id:
            raise Missing("an account: none was added in this run (see the wizard step)")

    # Onboarding: no accounts, one large button that opens the wizard.
    def onboarding(self):
        p = self.page
        need(p.wait("return byText('button', arguments[0])", T("onboarding.addFirst"), timeout=6),
             "the onboarding card's add button")
        r = p.invoke("account_list")
        check("onboarding shows with no accounts", r.get("ok") is True and r["data"] == [], r)

    def wizard(self):
        p = self.page
        for cmd, args in (("account_check", {"cfg": probe_config(), "password": "x"}),
                          ("account_add", {"cfg": probe_config(), "password": ""})):
            require_native(p, cmd, args)
        add = need(p.wait("return byText('button', arguments[0])", T("onboarding.addFirst"), timeout=2),
                   "the onboarding card's add button")
        p.click(add[ELEMENT])
        need(p.wait("return dialog(arguments[0])", T("account.add.title"), timeout=3),
             "the add-account dialog after the onboarding button")
        shown = p.js("return dialog(arguments[0]).innerText", T("account.add.title"))
        check("the add-account dialog shows its title once", shown.count(T("account.add.title")) == 1, shown[:200])
        p.shot("accounts-wizard-presets-light.png")
        p.click(p.find("return document.querySelector('[data-preset=generic]')", what="generic preset"))
        # Bound and never listening: connections are refused, and no other test's server can take it.
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))
        self.refusing = refusing
        fields = {
            "acc-displayName": "Ada Test",
            "acc-email": USER,
            "acc-password": "wrong-password",
            "acc-imapHost": "127.0.0.1",
            "acc-imapPort": str(self.servers.imaps),
            "acc-smtpHost": "127.0.0.1",
            # A port where nothing listens: the SMTP side fails, the IMAP side passes.
            "acc-smtpPort": str(refusing.getsockname()[1]),
        }
        for fid, value in fields.items():
            p.type(p.find(f"return document.getElementById('{fid}')", what=fid), value)
        p.shot("accounts-wizard-form-light.png")

        submit = p.find("return byText('button', arguments[0])", T("account.wizard.testSave"), what="test button")
        t0 = time.time()
        p.click(submit)
        err = p.wait("const e = document.querySelector('.acc-error'); return e && e.textContent.trim()", timeout=20,
                     what="the test's error box")
        check("a refused login shows the login error and saves nothing", err == T("errors.AUTH_FAILED"), err)
        print(f"     refused test: {(time.time() - t0) * 1000:.0f} ms")

        p.type(p.find("return document.getElementById('acc-password')"), PASSWORD)
        t0 = time.time()
        p.click(submit)
        warn = p.wait("const w = document.querySelector('.acc-warning'); return w && w.textContent", timeout=40,
                      what="the SMTP warning")
        check("an SMTP-only failure warns instead of failing", T("account.wizard.smtpWarningTitle") in warn, warn)
        print(f"     test with the SMTP side failing: {(time.time() - t0) * 1000:.0f} ms")
        p.shot("accounts-wizard-smtp-warning-light.png")
        p.click(p.find("return byText('.acc-warning button', arguments[0])", T("account.wizard.smtpBackToFix")))
        p.type(p.find("return document.getElementById('acc-smtpPort')"), str(self.servers.smtp["ports"]["tls"]))
        t0 = time.time()
        p.click(submit)
        closed = p.wait("return !dialog(arguments[0])", T("account.add.title"), timeout=30)
        check("test and save closes the wizard", bool(closed))
        print(f"     test and save: {(time.time() - t0) * 1000:.0f} ms")
        toast = p.wait("return withText('.vyr-toast__message', arguments[0])?.textContent",
                       T("account.manage.added", email=USER), timeout=3)
        check("the added toast names the address", bool(toast), toast)
        r = p.invoke("account_list")
        accounts = r.get("data") or []
        check("the account is stored as entered", len(accounts) == 1 and accounts[0]["email"] == USER
              and accounts[0]["displayName"] == "Ada Test" and accounts[0]["id"].startswith("acc-")
              and accounts[0]["smtpPort"] == self.servers.smtp["ports"]["tls"], r)
        if accounts:
            self.account_id = accounts[0]["id"]

    def folders(self):
        self.need_account()
        p = self.page
        find_inbox = "return all('.folder-tree .folder').find((f) => f.textContent.includes(arguments[0])) || null"
        inbox = p.wait(find_inbox, T("mail.inbox"), timeout=8)
        if not inbox:
            # No background pass yet: the user presses the status bar's sync button.
            require_native(p, "sync_account", {"accountId": "e2e-no-such-account"})
            sync = p.find("return document.querySelector('.statusbar__sync')", what="sync button")
            p.click(sync)
            inbox = p.wait(find_inbox, T("mail.inbox"), timeout=20)
        check("the inbox appears in the sidebar", bool(inbox))
        if inbox:
            p.click(inbox[ELEMENT])

    def more_menu(self, label):
        """Opens the More menu and picks an entry; None when the menu or entry is not on the page."""
        p = self.page
        trigger = p.wait("return all('button').find((b) => [arguments[0], arguments[1]].includes(b.getAttribute('aria-label'))) || null",
                         T("common.more"), DICT_EN.get("more"), timeout=2)
        if not trigger:
            return None
        p.click(trigger[ELEMENT])
        entry = p.wait("return byText('[role^=menuitem]', arguments[0])", label, timeout=2)
        if not entry:
            p.keys("\ue00c")  # Escape
            return None
        p.click(entry[ELEMENT])
        return True

    def theme(self, theme):
        """Switches the theme as the user does, through the More menu."""
        label = T("settings.themeDark") if theme == "dark" else T("settings.themeLight")
        modal = self.page.js("return !!document.querySelector('[aria-modal=true]')")
        if modal or not self.more_menu(label) or not self.page.wait(
                "return document.documentElement.dataset.theme === arguments[0]", theme, timeout=2):
            # Behind an open dialog the menu is out of reach: the stored choice, applied directly.
            self.page.set_theme(theme)
        time.sleep(0.3)  # colour transitions

    def rows(self):
        return self.page.js("return all('.msg-list [role=option]').map((r) => ({id: r.dataset.id, "
                            "subject: r.querySelector('.msg-row__subject')?.textContent || '', "
                            "unseen: r.classList.contains('msg-row--unseen') || /unread|未读/.test(r.getAttribute('aria-label') || ''), "
                            "selected: r.getAttribute('aria-selected') === 'true'}))")

    def list_shows_mail(self):
        self.need_account()
        p = self.page
        need(p.wait("const r = all('.msg-list [role=option]'); return r.length ? r.length : null", timeout=20),
             "message rows (none within 20 s after the folders loaded)")
        subjects = [r["subject"] for r in self.rows()]
        check("the list shows the synced inbox, newest first", subjects[:2] == ["Weekly newsletter", f"Project update #{SEEDED - 1}"],
              subjects[:4])
        title = p.js("return document.querySelector('.list-head__title')?.textContent")
        count = p.js("return document.querySelector('.list-head__count')?.textContent")
        check("the list header names the inbox and its unread count", title == T("mail.inbox") and count == T("mail.unread", n=UNREAD),
              [title, count])
        self.theme("light")
        p.shot("mail-main-light.png")
        self.theme("dark")
        p.shot("mail-main-dark.png")
        self.theme("light")

    def unread_filter(self):
        self.need_account()
        p = self.page
        toggle = need(p.wait("return byText('.list-toolbar button', arguments[0])", T("mail.unreadOnly"), timeout=3),
                      "the unread-only toggle on the list pane")
        p.click(toggle[ELEMENT])
        n = p.wait("const r = all('.msg-list [role=option]'); return r.length === arguments[0] ? r.length : null", UNREAD,
                   timeout=5)
        check("the unread filter shows only the unseen messages", n == UNREAD, self.rows())
        p.click(toggle[ELEMENT])
        n = p.wait("return all('.msg-list [role=option]').length > arguments[0]", UNREAD, timeout=5)
        check("switching the filter off shows every message again", bool(n))

    def new_mail(self):
        self.need_account()
        p = self.page
        c = self.servers.imap()
        try:
            c.append("INBOX", "", None, message(SEEDED + 1, "Arrived while open", "Fresh news."))
        finally:
            c.logout()
        row = p.wait("return all('.msg-row__subject').some((e) => e.textContent === 'Arrived while open')", timeout=12)
        events = p.js("return window.__e2eEvents || []")
        check("a message appended by another client appears after mail://new", bool(row) and "mail://new" in events,
              f"row shown: {bool(row)}, events: {events}")

    def open_message(self, subject):
        p = self.page
        row = p.find("return all('.msg-list [role=option]').find((r) => r.querySelector('.msg-row__subject')?.textContent === arguments[0]) || null",
                     subject, what=f"row {subject}")
        p.click(row)
        return p.wait("const r = document.querySelector('.reader-col'); return r && r.textContent.includes(arguments[0])", subject,
                      timeout=5, what=f"reader with {subject}")

    def reader(self):
        self.need_account()
        p = self.page
        t0 = time.time()
        self.open_message("Weekly newsletter")
        print(f"     newsletter open to reader painted: {(time.time() - t0) * 1000:.0f} ms (driver round trips included)")
        require_native(p, "mail_mark", {"messageIds": [], "seen": True})
        seen = None
        deadline = time.time() + 5
        while time.time() < deadline and not seen:
            e = self.envelope("Weekly newsletter")
            seen = e if e and e.get("flags", {}).get("seen") else None
            time.sleep(0.1)
        check("opening a message marks it seen on the native side", seen is not None)
        p.shot("mail-reader-light.png")
        self.theme("dark")
        p.shot("mail-reader-dark.png")
        self.theme("light")

    def envelope(self, subject):
        r = self.page.invoke("mail_list", {"accountId": self.account_id, "folderId": f"{self.account_id}:INBOX",
                                           "offset": 0, "limit": 100})
        for e in (r.get("data") or []) if r.get("ok") else []:
            if e.get("subject") == subject:
                return e
        return None

    def shortcuts(self):
        self.need_account()
        p = self.page
        need(p.js("return !!document.querySelector('.msg-list [role=option]')"), "a message list to move through")
        p.js("document.activeElement && document.activeElement.blur()")
        sel = lambda: p.js("return all('.msg-list [role=option]').findIndex((r) => r.getAttribute('aria-selected') === 'true')")  # noqa: E731
        start = sel()
        p.keys("j")
        after_j = p.wait("return all('.msg-list [role=option]').findIndex((r) => r.getAttribute('aria-selected') === 'true')",
                         timeout=2)
        p.keys("k")
        time.sleep(0.2)
        after_k = sel()
        check("j moves to the next message and k back", after_j == start + 1 and after_k == start, [start, after_j, after_k])
        # Keys typed into the search box stay there.
        box = p.find("return document.querySelector('.search-box__input')", what="search box")
        p.click(box)
        p.keys("j")
        time.sleep(0.2)
        check("list keys are ignored while typing in an input", sel() == start and
              p.js("return document.querySelector('.search-box__input').value") == "j")
        p.type(box, "")
        p.js("document.activeElement.blur()")
        p.keys("?")
        help_open = p.wait("return dialog(arguments[0])", T("settings.shortcuts"), timeout=3)
        check("? opens the shortcuts help", bool(help_open))
        if help_open:
            p.shot("dialog-shortcuts-light.png")
            p.keys("j")
            time.sleep(0.2)
            check("list keys are ignored while a dialog is open", sel() == start)
        p.keys("\ue00c")
        check("Escape closes it", bool(p.wait("return !dialog(arguments[0])", T("settings.shortcuts"), timeout=2)))

    def star_delete_restore(self):
        self.need_account()
        p = self.page
        for cmd, args in (("mail_mark", {"messageIds": [], "flagged": True}), ("mail_move", {"messageIds": [], "destination": "trash"})):
            require_native(p, cmd, args)
        subject = f"Project update #{SEEDED - 2}"
        self.open_message(subject)
        p.js("document.activeElement && document.activeElement.blur()")
        p.keys("s")
        starred = None
        deadline = time.time() + 5
        while time.time() < deadline and not starred:
            e = self.envelope(subject)
            starred = e if e and e.get("flags", {}).get("flagged") else None
            time.sleep(0.1)
        check("s stars the open message on the server side", starred is not None)
        p.keys("x")
        gone = p.wait("return !all('.msg-row__subject').some((e) => e.textContent === arguments[0])", subject, timeout=5)
        toast = p.wait("return withText('.vyr-toast__message', arguments[0])", T("reader.movedToTrash"), timeout=3)
        check("x moves it to the trash at once with a notice", bool(gone) and bool(toast))
        trash = p.find("return all('.folder').find((f) => f.textContent.includes(arguments[0])) || null", T("mail.trash"),
                       what="trash folder")
        p.click(trash)
        row = p.find("return all('.msg-list [role=option]').find((r) => r.querySelector('.msg-row__subject')?.textContent === arguments[0]) || null",
                     subject, what="trashed row")
        p.click(p.find("return arguments[0].querySelector('input[type=checkbox]')", {ELEMENT: row}, what="row check box"))
        p.click(p.find("return byText('.list-toolbar button', arguments[0])", T("center.restore"), what="restore button"))
        p.wait("return !all('.msg-row__subject').some((e) => e.textContent === arguments[0])", subject, timeout=5)
        inbox = p.find("return all('.folder').find((f) => f.textContent.includes(arguments[0])) || null", T("mail.inbox"),
                       what="inbox folder")
        p.click(inbox)
        back = p.wait("return all('.msg-row__subject').some((e) => e.textContent === arguments[0])", subject, timeout=5)
        check("restore brings it back to the inbox", bool(back))

    def search(self):
        self.need_account()
        p = self.page
        box = p.find("return document.querySelector('.search-box__input')", what="search box")
        state = native_state(p, "ai_search_unified", {"query": "x", "semantic": False, "limit": 1})
        if state == "absent":
            raise Missing("native command ai_search_unified is not in this build")
        # Notes when the search box shows a running search, to tell when the page has had its answer.
        p.js("window.__e2eSearched = false; new MutationObserver(() => {"
             " if (document.querySelector('.search-box--loading')) window.__e2eSearched = true; })"
             ".observe(document.body, {subtree: true, childList: true, attributes: true});")
        # Enter only once the box holds the words: WebDriver can deliver the key before the last
        # characters have reached the field, and the search is for what the box holds.
        p.type(box, "季度报告")
        p.wait("return arguments[0].value === arguments[1]", {ELEMENT: box}, "季度报告", timeout=3, what="the typed words")
        p.keys("\ue007")
        bar = p.wait("return document.querySelector('.search-results__count')?.textContent", timeout=5,
                     what="search results")
        # Every seeded subject that holds the words (the newsletter took the place of the last one).
        expected = sum(1 for i in range(1, SEEDED + 1) if "季度报告" in seeded_subject(i))
        hits = bar.startswith(T("search.resultCount", n=expected))
        check("a keyword search shows its hits", hits,
              [bar, p.js("return arguments[0].value", {ELEMENT: box}),
               None if hits else p.invoke("ai_search_unified", {"query": "季度报告", "semantic": False, "limit": 50})])
        badges = p.js("return all('.search-results [role=option]').map((r) => r.querySelector('.msg-badge')?.textContent)")
        check("each hit names its folder as the folder tree does", bool(badges) and set(badges) == {T("mail.inbox")}, badges)
        check("hits in their order of relevance carry no day headings",
              p.js("return document.querySelectorAll('.search-results .msg-day').length") == 0)
        p.click(box)
        ring = p.js("const i = document.querySelector('.search-box__input'); const b = i.closest('.search-box');"
                    " return {focused: document.activeElement === i, input: getComputedStyle(i).outlineStyle,"
                    " box: getComputedStyle(b).boxShadow, boxOutline: getComputedStyle(b).outlineStyle}")
        check("the focused search box draws one focus ring, its own", ring["focused"] and ring["input"] == "none"
              and ring["boxOutline"] == "none" and ring["box"] != "none", ring)
        p.shot("search-results-zh.png")
        # The same hits in English: the folder reads in that language too.
        if self.more_menu("English"):
            en = p.wait("return document.documentElement.lang === 'en-US' &&"
                        " all('.search-results [role=option]').map((r) => r.querySelector('.msg-badge')?.textContent)", timeout=3)
            check("in English the hits' folder is the English name", bool(en) and set(en) == {DICT_EN.get("inbox")}, en)
            p.shot("search-results-en.png")
            self.more_menu("简体中文")
            p.wait("return document.documentElement.lang === 'zh-CN'", timeout=3)
        else:
            check("the More menu offers English", False)
        back = p.find("return document.querySelector('.search-results__bar button')", what="back button")
        p.click(back)
        check("back returns to the folder", bool(p.wait("return !document.querySelector('.search-results')", timeout=3)))

    def composer(self):
        self.need_account()
        p = self.page
        compose = p.find("return all('button').find((b) => b.getAttribute('aria-label') === arguments[0]) || null",
                         T("window.writeMail"), what="compose button")
        p.click(compose)
        need(p.wait("return document.querySelector('.vyr-composer')", timeout=3), "the composer after the compose button")
        require_native(p, "compose_send", {"accountId": "", "to": "", "subject": "", "body": ""})
        p.type(p.find("return document.querySelector('.vyr-composer input[id$=\"-to\"]')", what="to field"),
               "friend@example.org")
        p.type(p.find("return document.querySelector('.vyr-composer input[id$=\"-subject\"]')", what="subject field"),
               "Hello from the e2e run")
        body = p.find("return document.querySelector('.vyr-composer__body')", what="body")
        p.click(body)
        p.type(body, "A short note.", clear=False)
        # A file dropped on the composer, as from the file manager.
        p.js("""const dt = new DataTransfer();
                dt.items.add(new File(['the plan, version 2\\n'], 'plan-v2.txt', {type: 'text/plain'}));
                dt.items.add(new File([Uint8Array.from({length: 256}, (_, i) => i)], 'bytes.bin', {type: 'application/octet-stream'}));
                document.querySelector('.vyr-composer').dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));""")
        attached = p.wait("return withText('.vyr-composer__attachment', 'plan-v2.txt')", timeout=5)
        check("a dropped file becomes an attachment", bool(attached))
        p.shot("mail-composer-light.png")
        self.theme("dark")
        p.shot("mail-composer-dark.png")
        self.theme("light")
        self.refused_send("zh")
        p.type(p.find("return document.querySelector('.vyr-composer input[id$=\"-to\"]')", what="to field"),
               "friend@example.org")
        before = len(self.servers.spool())
        p.click(p.find("return byText('.vyr-composer__footer button', arguments[0])", T("composer.send"), what="send"))
        deadline = time.time() + 15
        got = []
        while time.time() < deadline:
            got = self.servers.spool()[before:]
            if got:
                break
            time.sleep(0.1)
        check("send reaches the SMTP server", len(got) == 1 and got[0]["rcpt_tos"] == ["friend@example.org"], got)
        if got:
            msg = email.message_from_bytes(base64.b64decode(got[0]["data"]), policy=email.policy.default)
            files = {part.get_filename(): part.get_payload(decode=True) for part in msg.iter_attachments()}
            check("the sent message carries subject, sender and both attachments, the binary one byte for byte",
                  msg["Subject"] == "Hello from the e2e run" and USER in msg["From"]
                  and files.get("bytes.bin") == bytes(range(256))
                  and (files.get("plan-v2.txt") or b"").replace(b"\r\n", b"\n") == b"the plan, version 2\n",
                  [msg["Subject"], msg["From"], {k: v[:40] for k, v in files.items()}])
            if files.get("plan-v2.txt", b"").endswith(b"\r\n"):
                print("     note: the text attachment was sent 7bit and arrived with CRLF line ends")

    REFUSED = "reject@dest.example"

    MALFORMED = "lisi@@example.com"

    def malformed_send(self, lang):
        """A malformed recipient: the composer names the address and what is wrong with it in the
        page's language, and nothing is sent; the sender's own refusal names it as well."""
        p = self.page
        to = p.find("return document.querySelector('.vyr-composer input[id$=\"-to\"]')", what="to field")
        p.set_value(to, self.MALFORMED)
        before = len(self.servers.spool())
        p.click(p.find("return byText('.vyr-composer__footer button', arguments[0])", T("composer.send") if lang == "zh"
                       else DICT_EN["send"], what="send"))
        shown = p.wait("return document.querySelector('[data-testid=composer-bad-recipient]')?.textContent", timeout=5)
        want = (T("composer.recipientInvalid", field=T("composer.to"), addr=self.MALFORMED, why=T("composer.recipientWhy.manyAt"))
                if lang == "zh" else DICT_EN["malformed"])
        check(f"{lang}: a malformed recipient is named with what is wrong, before anything is sent", shown == want, [shown, want])
        time.sleep(0.5)
        check(f"{lang}: nothing was sent for the malformed recipient",
              len(self.servers.spool()) == before and bool(p.js("return !!document.querySelector('.vyr-composer')")))
        p.shot(f"mail-composer-malformed-{lang}.png")
        r = p.invoke("compose_send", {"accountId": self.account_id, "to": "ok@example.org, " + self.MALFORMED,
                                      "subject": "x", "body": "y"})
        check(f"{lang}: the sender's refusal names the malformed address",
              r.get("ok") is False and (r.get("error") or {}).get("message") == "收件人地址格式不正确：" + self.MALFORMED, r)

    def refused_send(self, lang):
        """A recipient the server refuses at RCPT: the error names it with the server's reply, the
        composer stays open and nothing is stored."""
        p = self.page
        self.malformed_send(lang)
        p.type(p.find("return document.querySelector('.vyr-composer input[id$=\"-to\"]')", what="to field"), self.REFUSED)
        before = len(self.servers.spool())
        p.click(p.find("return byText('.vyr-composer__footer button', arguments[0])", T("composer.send") if lang == "zh"
                       else DICT_EN["send"], what="send"))
        alert = p.wait("return document.querySelector('.vyr-composer__alert--send')?.textContent", timeout=15)
        want = (T("composer.sendFailed", msg=T("errors.RECIPIENT_REFUSED", addr=self.REFUSED, reply="550 5.7.1 Relaying denied"))
                if lang == "zh" else DICT_EN["refused"])
        check(f"{lang}: a refused recipient is named with the server's reply", bool(alert) and want in alert, [alert, want])
        check(f"{lang}: the composer stays open and nothing was stored",
              bool(p.js("return !!document.querySelector('.vyr-composer')")) and len(self.servers.spool()) == before)
        p.shot(f"mail-composer-refused-{lang}.png")
        self.too_large_send(lang)

    TOO_LARGE = "toobig@dest.example"

    def too_large_send(self, lang):
        """A message the server refuses as too large (552 5.3.4): the error says the message is too
        large for the server, not that the connection failed; the composer stays open, nothing stored."""
        p = self.page
        p.type(p.find("return document.querySelector('.vyr-composer input[id$=\"-to\"]')", what="to field"), self.TOO_LARGE)
        before = len(self.servers.spool())
        p.click(p.find("return byText('.vyr-composer__footer button', arguments[0])", T("composer.send") if lang == "zh"
                       else DICT_EN["send"], what="send"))
        want = T("composer.sendFailed", msg=T("errors.MESSAGE_TOO_LARGE")) if lang == "zh" else DICT_EN["tooLarge"]
        alert = p.wait("const t = document.querySelector('.vyr-composer__alert--send')?.textContent;"
                       " return t && t.includes(arguments[0]) ? t : null", want, timeout=15)
        shown = alert or p.js("return document.querySelector('.vyr-composer__alert--send')?.textContent || null")
        check(f"{lang}: a message refused as too large says so, not a connection failure",
              bool(alert) and "Connection failed" not in alert and "连接失败" not in alert, [shown, want])
        check(f"{lang}: after the size refusal the composer stays open and nothing was stored",
              bool(p.js("return !!document.querySelector('.vyr-composer')")) and len(self.servers.spool()) == before)
        p.shot(f"mail-composer-too-large-{lang}.png")

    def refused_send_english(self):
        """The refused recipient once more, in the English interface."""
        self.need_account()
        p = self.page
        if not self.more_menu("English") or not p.wait("return document.documentElement.lang === 'en-US'", timeout=3):
            raise Missing("the More menu's English entry")
        try:
            p.click(p.find("return all('button').find((b) => b.getAttribute('aria-label') === arguments[0]) || null",
                           DICT_EN["write"], what="compose button"))
            need(p.wait("return document.querySelector('.vyr-composer')", timeout=3), "the composer")
            p.type(p.find("return document.querySelector('.vyr-composer input[id$=\"-subject\"]')", what="subject field"), "Refused")
            self.refused_send("en")
            p.click(p.find("return document.querySelector('.vyr-modal__close')", what="the composer's close button"))
            p.wait("return !document.querySelector('.vyr-composer')", timeout=5)
        finally:
            self.more_menu("简体中文")
            p.wait("return document.documentElement.lang === 'zh-CN'", timeout=3)

    def account_management(self):
        self.need_account()
        p = self.page
        need(self.more_menu(T("menu.accounts")), "the More menu with its accounts entry")
        need(p.wait("return dialog(arguments[0])", T("account.manage.title"), timeout=3), "the manage-accounts dialog")
        p.shot("accounts-manage-light.png")
        self.theme("dark")
        p.shot("accounts-manage-dark.png")
        self.theme("light")

        # Rename through the edit dialog.
        p.click(p.find("return document.querySelector('[data-action=edit]')", what="edit button"))
        p.type(p.find("return document.getElementById('acc-edit-displayName')", what="name field"), "Ada Renamed")
        p.click(p.find("return document.querySelector('.acc-actions button[type=submit]')", what="save"))
        renamed = self.wait_account(lambda a: a["displayName"] == "Ada Renamed")
        check("editing renames the account", renamed is not None)
        check("the sidebar shows the new name", bool(p.wait(
            "return all('.account-group__name').some((e) => e.textContent === 'Ada Renamed')", timeout=5)))

        # Disable, then enable again.
        need(self.more_menu(T("menu.accounts")), "the More menu with its accounts entry")
        p.click(p.find("return document.querySelector('[data-action=toggle]')", what="toggle"))
        check("disabling marks the account", self.wait_account(lambda a: a["disabled"] is True) is not None)
        check("the sidebar shows it disabled", bool(p.wait(
            "return all('.account-group__status').some((e) => e.textContent === arguments[0])", T("common.disabled"), timeout=5)))
        p.click(p.find("return document.querySelector('[data-action=toggle]')", what="toggle"))
        check("enabling clears the mark", self.wait_account(lambda a: a["disabled"] is False) is not None)

        # Re-authenticate with a wrong, then the right password.
        require_native(p, "account_reauthenticate", {"id": "", "password": ""})
        p.click(p.find("return document.querySelector('[data-action=reauthenticate]')", what="re-authenticate"))
        field = p.find("return document.getElementById('acc-reauth-password')", what="password field")
        p.type(field, "nope")
        submit = p.find("return document.querySelector('.acc-dialog button[type=submit]')")
        p.click(submit)
        err = p.wait("const e = document.querySelector('.acc-dialog .acc-error'); return e && e.textContent", timeout=10)
        check("a wrong password is refused in the dialog", err == T("errors.AUTH_FAILED"), err)
        p.type(field, PASSWORD)
        p.click(submit)
        started = time.time()
        toast = p.wait("return withText('.vyr-toast__message', arguments[0])", T("account.manage.reauthenticated"), timeout=10)
        check("the right password re-authenticates", bool(toast), "" if toast else
              [round(time.time() - started, 2), p.js("""const e = document.querySelector('.acc-dialog .acc-error');
                  const f = document.getElementById('acc-reauth-password');
                  return {error: e && e.textContent, field: f && f.value.length, open: !!document.querySelector('.acc-dialog'),
                          toasts: all('.vyr-toast__message').map((t) => t.textContent)}""")])
        p.keys("\ue00c")

    def network_settings(self):
        p = self.page
        need(self.more_menu(T("settings.network.title")), "the More menu's network settings entry")
        need(p.wait("return dialog(arguments[0])", T("settings.network.title"), timeout=3), "the network settings dialog")
        field = p.find("return document.querySelector('input[name=proxyUrl]:not([disabled])')", what="proxy field")
        p.type(field, "ftp://nope")
        p.click(p.find("return byText('.acc-network button', arguments[0])", T("settings.network.save")))
        notice = p.wait("return document.querySelector('.acc-notice')?.textContent", timeout=3)
        check("an address that is no HTTP proxy is refused", notice == T("settings.network.invalid"), notice)
        p.set_value(field, "http://127.0.0.1:7897")
        p.click(field)
        p.keys("\ue007")
        notice = p.wait("const t = document.querySelector('.acc-notice')?.textContent; return t === arguments[0] ? t : null",
                        T("settings.network.saved"), timeout=3)
        r = p.invoke("network_settings_get")
        check("Enter saves the proxy address", bool(notice) and r.get("data", {}).get("proxyUrl") == "http://127.0.0.1:7897",
              [notice, r, p.js("return [arguments[0].value, document.querySelector('.acc-notice')?.textContent]", {ELEMENT: field})])
        p.type(field, "")
        p.keys("\ue007")
        p.wait("return document.querySelector('.acc-notice')?.textContent === arguments[0]", T("settings.network.saved"), timeout=3)
        p.keys("\ue00c")

    def about(self):
        p = self.page
        need(self.more_menu(T("menu.about")), "the More menu's about entry")
        shown = p.wait("return dialog(arguments[0])", T("settings.aboutTitle"), timeout=3)
        check("the about dialog opens from the menu", bool(shown))
        if shown:
            p.shot("dialog-about-light.png")
        p.keys("\ue00c")

    def wizard_dark(self):
        """The wizard once more, in the dark theme, from the sidebar's add button."""
        self.need_account()
        p = self.page
        self.theme("dark")
        add = need(p.wait("return document.querySelector('.sidebar__add')", timeout=2), "the sidebar's add button")
        p.click(add[ELEMENT])
        p.find("return dialog(arguments[0])", T("account.add.title"), what="add-account dialog")
        p.shot("accounts-wizard-presets-dark.png")
        p.click(p.find("return document.querySelector('[data-preset=gmailAppPassword]')"))
        p.shot("accounts-wizard-gmail-dark.png")
        p.keys("\ue00c")
        self.theme("light")

    def delete_account(self):
        self.need_account()
        p = self.page
        require_native(p, "account_delete", {"id": ""})
        need(self.more_menu(T("menu.accounts")), "the More menu with its accounts entry")
        p.click(p.find("return document.querySelector('[data-action=delete]')", what="delete button"))
        p.find("return dialog(arguments[0])", T("account.manage.deleteTitle"), what="deletion dialog")
        p.click(p.find("return byText('button', arguments[0])", T("account.manage.confirmDelete")))
        r = None
        deadline = time.time() + 5
        while time.time() < deadline:
            r = p.invoke("account_list")
            if r.get("ok") and r["data"] == []:
                break
            time.sleep(0.1)
        check("deleting removes the account", r.get("ok") and r["data"] == [], r)
        check("the window returns to onboarding", bool(p.wait("return byText('button', arguments[0])",
                                                              T("onboarding.addFirst"), timeout=5)))

    def wait_account(self, pred, timeout=5.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = self.page.invoke("account_list")
            if r.get("ok"):
                for a in r["data"]:
                    if a["id"] == self.account_id and pred(a):
                        return a
            time.sleep(0.1)
        return None


# What the run needs of the machine; without one of them it cannot run at all.
ENVIRONMENT = ("Xvfb", "dbus-daemon", "WebKitWebDriver", "dovecot", "node")


def missing_environment():
    absent = [name for name in ENVIRONMENT if shutil.which(name) is None]
    if subprocess.run(["/usr/bin/python3", "-c", "import aiosmtpd"], capture_output=True).returncode != 0:
        absent.append("python3-aiosmtpd")
    return absent


def main():
    absent = missing_environment()
    if absent:
        banner = "#" * 78
        print(f"{banner}\n# NOT RUN: this machine lacks {', '.join(absent)}; no window check was made.\n{banner}",
              flush=True)
        return 1 if os.environ.get("CI") else 77
    DICT.update(webdriver.load_dictionary())
    english = webdriver.load_dictionary("en-US")
    DICT_EN.update({
        "inbox": webdriver.translate(english, "mail.inbox"),
        "more": webdriver.translate(english, "common.more"),
        "send": webdriver.translate(english, "composer.send"),
        "write": webdriver.translate(english, "window.writeMail"),
        "malformed": webdriver.translate(english, "composer.recipientInvalid", field=webdriver.translate(english, "composer.to"),
                                         addr="lisi@@example.com", why=webdriver.translate(english, "composer.recipientWhy.manyAt")),
        "refused": webdriver.translate(english, "composer.sendFailed", msg=webdriver.translate(
            english, "errors.RECIPIENT_REFUSED", addr="reject@dest.example", reply="550 5.7.1 Relaying denied")),
        "tooLarge": webdriver.translate(english, "composer.sendFailed", msg=webdriver.translate(english, "errors.MESSAGE_TOO_LARGE")),
    })
    root = tempfile.mkdtemp(prefix="vyr-mail-e2e-")
    os.chmod(root, 0o755)
    servers = None
    desk = None
    drv = None
    t_start = time.time()
    try:
        servers = Servers(root).start()
        seed_inbox(servers)
        desk = webdriver.Desktop(os.path.join(root, "desk")).start()
        env = desk.env
        env["SSL_CERT_FILE"] = servers.ca_bundle
        drv = webdriver.Driver(env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        page = Page(drv)
        check("page loads with the bridge", bool(page.wait(
            "return document.readyState === 'complete' && !!window.__vyrTest", timeout=15)))
        # A new user on a Chinese system, light theme.
        page.js("localStorage.setItem('vyr-mail-locale', 'zh-CN'); localStorage.setItem('vyr-mail-theme', 'light');"
                "location.reload();")
        page.wait("return document.readyState === 'complete' && !!window.__vyrTest && document.documentElement.lang === 'zh-CN'",
                  timeout=15)
        page.js("window.__e2eEvents = []; for (const e of ['mail://new', 'sync://state'])"
                " window.__vyrTest.listenEvent(e, () => window.__e2eEvents.push(e));")
        run = Run(page, servers)
        step("onboarding", run.onboarding)
        step("add account through the wizard", run.wizard)
        step("folders load", run.folders)
        step("list shows synced mail", run.list_shows_mail)
        step("unread filter", run.unread_filter)
        step("new mail arrives", run.new_mail)
        step("reader", run.reader)
        step("keyboard shortcuts", run.shortcuts)
        step("star, delete and restore", run.star_delete_restore)
        step("search", run.search)
        step("composer", run.composer)
        step("refused recipient in English", run.refused_send_english)
        step("account management", run.account_management)
        step("network settings", run.network_settings)
        step("about dialog", run.about)
        step("wizard in the dark theme", run.wizard_dark)
        step("delete the account", run.delete_account)
    finally:
        if drv:
            drv.quit()
        if desk:
            desk.stop()
        if servers:
            servers.stop()
        shutil.rmtree(root, ignore_errors=True)
    print(f"     total {time.time() - t_start:.1f} s; {len(failures)} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
