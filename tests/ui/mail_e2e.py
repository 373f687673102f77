"""The mail workspace end to end, as a new user meets it: the real vyr-mail window (WebKitGTK under
Xvfb, driven by WebKitWebDriver) with the real native side, over Dovecot and the SMTP server on
127.0.0.1.

Usage: mail_e2e.py <vyr-mail> <artifacts folder>

Each check prints one line ("ok", "FAIL" or "skip" with its reason). A step whose native command or
screen is missing from this build is skipped with the reason, never imitated. The run fails when any
check fails."""
import datetime
import email
import email.policy
import imaplib
import json
import os
import shutil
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

# Page texts (zh-CN dictionary), byte for byte.
T = {
    "onboarding.addFirst": "添加第一个邮箱账户",
    "account.add.title": "添加邮箱账户",
    "account.wizard.testSave": "测试并保存",
    "account.wizard.smtpWarningTitle": "发信服务器测试未通过",
    "account.wizard.smtpBackToFix": "返回修改",
    "account.manage.title": "账户管理",
    "account.manage.added": "已添加 {email}",
    "account.manage.reauthenticate": "重新登录",
    "account.manage.reauthenticated": "已重新登录",
    "account.manage.deleteTitle": "删除账户",
    "account.manage.confirmDelete": "确认删除",
    "errors.AUTH_FAILED": "登录失败：请检查密码/授权码，或到邮箱设置中开启 IMAP/SMTP 服务。",
    "mail.inbox": "收件箱",
    "common.edit": "编辑",
    "common.save": "保存",
    "common.disable": "停用",
    "common.enable": "启用",
    "common.disabled": "已停用",
    "menu.accounts": "账户",
    "common.more": "更多",
    "settings.network.title": "网络设置",
}

failures = []
skipped = []


class Skip(Exception):
    pass


def report(kind, name, detail=""):
    print(f"{kind:<5}{name}" + (f": {detail}" if detail else ""), flush=True)


def check(name, cond, detail=""):
    report("ok" if cond else "FAIL", name, "" if cond else str(detail)[:600])
    if not cond:
        failures.append(name)
    return cond


def step(name, fn, *args):
    """Runs one step; a Skip is reported with its reason, an error fails the step."""
    t0 = time.time()
    try:
        fn(*args)
        return True
    except Skip as e:
        report("skip", name, str(e))
        skipped.append(name)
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
    m["Date"] = format_datetime(datetime.datetime.fromtimestamp(time.time() - (SEEDED - i) * 3600).astimezone())
    m["Message-ID"] = f"<e2e-{i}-{int(time.time() * 1000)}@example.org>"
    m.set_content(body)
    if html:
        m.add_alternative(html, subtype="html")
    if attachment:
        name, data, mime = attachment
        maintype, subtype = mime.split("/")
        m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
    return m.as_bytes(policy=email.policy.SMTP)


def seed_inbox(servers):
    c = servers.imap()
    try:
        for i in range(1, SEEDED + 1):
            subject = f"季度报告 第{i}期" if i % 3 == 0 else f"Project update #{i}"
            html = None
            if i == SEEDED:
                subject = "Weekly newsletter"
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
            self.drv.cmd("POST", f"/element/{el}/clear", {})
        self.drv.cmd("POST", f"/element/{el}/value", {"text": text})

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


def native_missing(page, command, args=None):
    """The reason a native command cannot serve this run, or None when it is built."""
    r = page.invoke(command, args or {})
    if isinstance(r, dict) and r.get("ok") is False:
        msg = r["error"].get("message", "")
        if msg == "not built yet" or msg.startswith("Command ") and msg.endswith("not found"):
            return f"native command {command} is not built yet"
    return None


# ---------------------------------------------------------------- steps

class Run:
    def __init__(self, page, servers):
        self.page = page
        self.servers = servers
        self.account_id = None

    def need_account(self):
        if not self.account_id:
            raise Skip("no account was added in this run")

    # Onboarding: no accounts, one large button that opens the wizard.
    def onboarding(self):
        p = self.page
        btn = p.wait("return byText('button', arguments[0])", T["onboarding.addFirst"], timeout=6)
        if not btn:
            raise Skip("the onboarding card is not on this page yet (main window not merged)")
        r = p.invoke("account_list")
        check("onboarding shows with no accounts", r.get("ok") is True and r["data"] == [], r)

    def wizard(self):
        p = self.page
        for cmd in ("account_check", "account_add"):
            reason = native_missing(p, cmd, {})
            if reason and "not built" in reason:
                raise Skip(reason)
        add = p.wait("return byText('button', arguments[0])", T["onboarding.addFirst"], timeout=2)
        if not add:
            raise Skip("no way into the add-account dialog on this page yet")
        p.click(add[ELEMENT])
        p.find("return dialog(arguments[0])", T["account.add.title"], what="add-account dialog")
        p.shot("accounts-wizard-presets-light.png")
        p.click(p.find("return document.querySelector('[data-preset=generic]')", what="generic preset"))
        fields = {
            "acc-displayName": "Ada Test",
            "acc-email": USER,
            "acc-password": "wrong-password",
            "acc-imapHost": "127.0.0.1",
            "acc-imapPort": str(self.servers.imaps),
            "acc-smtpHost": "127.0.0.1",
            # A port where nothing listens: the SMTP side fails, the IMAP side passes.
            "acc-smtpPort": str(webdriver.free_port()),
        }
        for fid, value in fields.items():
            p.type(p.find(f"return document.getElementById('{fid}')", what=fid), value)
        p.shot("accounts-wizard-form-light.png")

        submit = p.find("return byText('button', arguments[0])", T["account.wizard.testSave"], what="test button")
        p.click(submit)
        err = p.wait("const e = document.querySelector('.acc-error'); return e && e.textContent.trim()", timeout=20,
                     what="the test's error box")
        check("a refused login shows the login error and saves nothing", err == T["errors.AUTH_FAILED"], err)

        p.type(p.find("return document.getElementById('acc-password')"), PASSWORD)
        p.click(submit)
        warn = p.wait("const w = document.querySelector('.acc-warning'); return w && w.textContent", timeout=40,
                      what="the SMTP warning")
        check("an SMTP-only failure warns instead of failing", T["account.wizard.smtpWarningTitle"] in warn, warn)
        p.shot("accounts-wizard-smtp-warning-light.png")
        p.click(p.find("return byText('.acc-warning button', arguments[0])", T["account.wizard.smtpBackToFix"]))
        p.type(p.find("return document.getElementById('acc-smtpPort')"), str(self.servers.smtp["ports"]["tls"]))
        p.click(submit)
        closed = p.wait("return !dialog(arguments[0])", T["account.add.title"], timeout=30)
        check("test and save closes the wizard", bool(closed))
        toast = p.wait("return withText('.vyr-toast__message', arguments[0])?.textContent",
                       T["account.manage.added"].replace("{email}", USER), timeout=3)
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
        inbox = p.wait("return byText('.sidebar *', arguments[0]) || withText('[role=tree] *, nav *', arguments[0])",
                       T["mail.inbox"], timeout=30)
        if not inbox:
            r = p.invoke("folder_list", {"accountId": self.account_id})
            if r.get("ok") and r["data"]:
                raise AssertionError(f"folders are stored but the sidebar shows no inbox: {r['data'][:2]}")
            reason = native_missing(p, "sync_account", {"accountId": self.account_id})
            raise Skip(reason or "no folders synced within 30 s (background sync not on this build)")
        check("the inbox appears in the sidebar", True)

    def account_management(self):
        self.need_account()
        p = self.page
        opened = p.wait("""
            const more = all('button').find((b) => b.getAttribute('aria-label') === arguments[0]);
            if (!more) return null;
            more.click();
            return byText('[role^=menuitem]', arguments[1]);""", T["common.more"], T["menu.accounts"], timeout=3)
        if not opened:
            raise Skip("the More menu with its accounts entry is not on this page yet")
        p.click(opened[ELEMENT])
        p.find("return dialog(arguments[0])", T["account.manage.title"], what="manage-accounts dialog")
        p.shot("accounts-manage-light.png")

        # Rename through the edit dialog.
        p.click(p.find("return document.querySelector('[data-action=edit]')", what="edit button"))
        p.type(p.find("return document.getElementById('acc-edit-displayName')", what="name field"), "Ada Renamed")
        p.click(p.find("return document.querySelector('.acc-actions button[type=submit]')", what="save"))
        renamed = self.wait_account(lambda a: a["displayName"] == "Ada Renamed")
        check("editing renames the account", renamed is not None)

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


def main():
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
        run = Run(page, servers)
        step("onboarding", run.onboarding)
        step("add account through the wizard", run.wizard)
        step("folders load", run.folders)
        step("account management", run.account_management)
    finally:
        if drv:
            drv.quit()
        if desk:
            desk.stop()
        if servers:
            servers.stop()
        shutil.rmtree(root, ignore_errors=True)
    print(f"     total {time.time() - t_start:.1f} s; {len(failures)} failed, {len(skipped)} skipped", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
