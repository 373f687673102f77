"""The add-account wizard against a server that accepts the connection and never answers, in the real
vyr-mail window over a mailbox on Dovecot (127.0.0.1):
- while the connection test runs, "back" is enabled; it leaves at once, the native test lets go of
  its connection straight away and never starts the SMTP side, and the stopped test's late answer
  changes nothing; the form opened again holds what was typed;
- the dialog's close button and Escape during a test do the same and close the dialog at once;
- a test left to run out shows the time-out after its full length (IMAP socket time-out, then the
  SMTP side's limit), and the window keeps running afterwards: the page's script engine releases an
  idle context some ten to twenty seconds after its last use, which is when an answer that came a
  minute after its question used to bring the window down.
Screenshots of the wizard during and after the test (light) land in the artifacts folder.

Usage: silent_server.py <vyr-mail> <artifacts folder>"""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mail_e2e as e2e  # noqa: E402  (the servers, the page helpers, the dictionary)
from mail_e2e import ELEMENT, T, webdriver  # noqa: E402

check = webdriver.Checks()

# How long the window must keep running after the time-out was shown: past the moment the page's
# idle script context is released (ten seconds without use, checked every ten).
QUIET_AFTER = 25


class SilentServer:
    """Accepts connections on 127.0.0.1 and never sends a byte; notes when a client lets go."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.closed = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        # What the client sends (a TLS hello) is read and dropped; nothing is ever answered.
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        with self.lock:
            self.closed += 1
        conn.close()

    def counts(self):
        with self.lock:
            return self.accepted, self.closed

    def stop(self):
        self.sock.close()


def wait_for(pred, timeout, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def shot(page, name):
    """A screenshot of the window; on a loaded machine the driver may take long to deliver one."""
    try:
        page.shot(name)
    except Exception as e:  # noqa: BLE001 - reported as its own check
        check(f"screenshot {name}", False, f"{type(e).__name__}: {e}"[:300])


def open_form(page):
    """The wizard's generic form, from the sidebar's add button."""
    add = page.wait("return document.querySelector('.sidebar__add')", timeout=5, what="the sidebar's add button")
    page.click(add[ELEMENT])
    page.find("return dialog(arguments[0])", T("account.add.title"), what="the add-account dialog")
    page.click(page.find("return document.querySelector('[data-preset=generic]')", what="the generic preset"))


def fill_silent(page, imap, smtp):
    fields = {"acc-displayName": "Silent", "acc-email": "silent@test.example", "acc-password": "pw-silent",
              "acc-imapHost": "127.0.0.1", "acc-imapPort": str(imap.port),
              "acc-smtpHost": "127.0.0.1", "acc-smtpPort": str(smtp.port)}
    for fid, value in fields.items():
        page.set_value(page.find(f"return document.getElementById('{fid}')", what=fid), value)


def back_button(page):
    return page.js("const b = all('.acc-actions button').find((e) => e.textContent.trim() === arguments[0]);"
                   " return b ? {el: b, disabled: b.disabled} : null", T("common.back"))


def back_stops_the_test(page):
    imap, smtp = SilentServer(), SilentServer()
    try:
        open_form(page)
        fill_silent(page, imap, smtp)
        page.click(page.find("return document.querySelector('.acc-actions button[type=submit]')", what="test button"))
        testing = page.wait("return byText('.acc-actions button', arguments[0])", T("account.wizard.testing"), timeout=5)
        check("the test button says it is testing", bool(testing))
        check("the native test reaches the silent server", wait_for(lambda: imap.counts()[0] == 1, 10), imap.counts())
        shot(page, "accounts-wizard-silent-testing-light.png")
        back = back_button(page)
        check("back is enabled while the test runs", back is not None and back["disabled"] is False, back)
        if back is None:
            return
        t0 = time.time()
        page.click(back["el"][ELEMENT])
        left = page.wait("return document.querySelector('[data-preset=generic]') && !document.getElementById('acc-email')",
                         timeout=3)
        check("back leaves the form at once", bool(left), f"{time.time() - t0:.1f} s")
        check("the native test lets go of the silent server at once",
              wait_for(lambda: imap.counts()[1] == 1, 3), imap.counts())
        print(f"     back to connection closed: {(time.time() - t0) * 1000:.0f} ms", flush=True)
        time.sleep(1)
        check("the stopped test never starts its SMTP side", smtp.counts() == (0, 0), smtp.counts())
        check("nothing of the stopped test shows", not page.js("return !!document.querySelector('.acc-error')"))
        # The same preset again: the form holds what was typed.
        page.click(page.find("return document.querySelector('[data-preset=generic]')", what="the generic preset"))
        kept = page.wait("const v = (id) => document.getElementById(id)?.value; return v('acc-email') !== undefined &&"
                         " [v('acc-displayName'), v('acc-email'), v('acc-password'), v('acc-imapHost'), v('acc-imapPort'),"
                         " v('acc-smtpHost'), v('acc-smtpPort')]", timeout=3)
        check("back keeps what was typed", kept == ["Silent", "silent@test.example", "pw-silent", "127.0.0.1", str(imap.port),
                                                     "127.0.0.1", str(smtp.port)], kept)
        shot(page, "accounts-wizard-silent-back-kept-light.png")
        page.keys("\ue00c")  # Escape: the dialog is free to close again
        check("the dialog closes afterwards",
              bool(page.wait("return !dialog(arguments[0])", T("account.add.title"), timeout=3)))
    finally:
        imap.stop()
        smtp.stop()


def close_stops_the_test(page, how):
    """The dialog's close button or Escape while the test runs: the test stops on the native side and
    the dialog closes at once, long before the test's own time-out."""
    imap, smtp = SilentServer(), SilentServer()
    try:
        open_form(page)
        fill_silent(page, imap, smtp)
        page.click(page.find("return document.querySelector('.acc-actions button[type=submit]')", what="test button"))
        testing = page.wait("return byText('.acc-actions button', arguments[0])", T("account.wizard.testing"), timeout=5)
        check(f"{how}: the test runs", bool(testing))
        check(f"{how}: the native test reaches the silent server", wait_for(lambda: imap.counts()[0] == 1, 10), imap.counts())
        t0 = time.time()
        if how == "the close button":
            page.click(page.find("return document.querySelector('.vyr-modal__close')", what="the dialog's close button"))
        else:
            page.keys("\ue00c")
        closed = page.wait("return !dialog(arguments[0])", T("account.add.title"), timeout=3)
        took = time.time() - t0
        check(f"{how} during the test closes the dialog at once", bool(closed), f"{took:.1f} s")
        print(f"     {how} to dialog closed: {took * 1000:.0f} ms", flush=True)
        check(f"{how}: the native test lets go of the silent server at once",
              wait_for(lambda: imap.counts()[1] == 1, 3), imap.counts())
        time.sleep(1)
        check(f"{how}: the stopped test never starts its SMTP side", smtp.counts() == (0, 0), smtp.counts())
        shot(page, f"accounts-wizard-silent-closed-{'button' if how == 'the close button' else 'escape'}-light.png")
        # Opened again: a fresh wizard, free to test.
        open_form(page)
        fresh = page.wait("const e = document.getElementById('acc-email'); return e && {email: e.value,"
                          " free: !document.querySelector('.acc-actions button[type=submit]').disabled}", timeout=3)
        check(f"{how}: the wizard opens afresh afterwards", fresh == {"email": "", "free": True}, fresh)
        page.keys("\ue00c")
        page.wait("return !dialog(arguments[0])", T("account.add.title"), timeout=3)
    finally:
        imap.stop()
        smtp.stop()


def test_runs_out(page):
    imap, smtp = SilentServer(), SilentServer()
    try:
        open_form(page)
        fill_silent(page, imap, smtp)
        t0 = time.time()
        page.click(page.find("return document.querySelector('.acc-actions button[type=submit]')", what="test button"))
        shown = page.wait("const e = document.querySelector('.acc-error'); return e && e.textContent.trim()", timeout=150)
        took = time.time() - t0
        print(f"     silent server to time-out shown: {took:.1f} s", flush=True)
        check("a test against a silent server ends with the time-out text", shown == T("errors.TIMEOUT"), shown)
        check("both sides were tried and let go",
              wait_for(lambda: imap.counts() == (1, 1) and smtp.counts() == (1, 1), 3), [imap.counts(), smtp.counts()])
        # Nothing touches the page meanwhile: its script context goes idle and is released.
        time.sleep(QUIET_AFTER)
        try:
            r = page.invoke("ping")
        except Exception as e:  # noqa: BLE001 - the window being gone is what this reports
            r = f"{type(e).__name__}: {e}"
        check(f"the window keeps running {QUIET_AFTER} s after the time-out", isinstance(r, dict) and r.get("ok") is True, r)
        if not isinstance(r, dict):
            return
        still = page.js("const e = document.querySelector('.acc-error'); return e && e.textContent.trim()")
        check("the time-out text is still shown", still == T("errors.TIMEOUT"), still)
        shot(page, "accounts-wizard-silent-timeout-light.png")
    finally:
        imap.stop()
        smtp.stop()


def main():
    absent = e2e.missing_environment()
    if absent:
        print(f"NOT RUN: this machine lacks {', '.join(absent)}", flush=True)
        return 1 if os.environ.get("CI") else 77
    e2e.DICT.update(webdriver.load_dictionary())
    root = tempfile.mkdtemp(prefix="vyr-silent-")
    os.chmod(root, 0o755)
    servers = desk = drv = None
    t_start = time.time()
    try:
        servers = e2e.Servers(root).start()
        e2e.seed_inbox(servers)
        desk, drv, page = e2e.open_window(root, servers)
        page.js("window.__vyrOld = true; localStorage.setItem('vyr-mail-locale', 'zh-CN');"
                " localStorage.setItem('vyr-mail-theme', 'light'); location.reload();")
        page.wait("return !window.__vyrOld && document.readyState === 'complete' && !!window.__vyrTest"
                  " && document.documentElement.lang === 'zh-CN'", timeout=15)
        # A mailbox in the window, as a user has when adding a second account.
        cfg = e2e.probe_config(id="acc-silent", displayName="Ada", email=e2e.USER, imapPort=servers.imaps,
                               smtpPort=servers.smtp["ports"]["tls"])
        t0 = time.time()
        # A login and a vault write: slow on a loaded machine, so the wait is generous.
        r = drv.execute_async("return await window.__vyrTest.invokeCommand('account_add', arguments[0])",
                              {"cfg": cfg, "password": e2e.PASSWORD}, timeout=60)
        print(f"     account_add: {time.time() - t0:.1f} s", flush=True)
        check("the mailbox is added", isinstance(r, dict) and r.get("ok") is True, r)
        page.js("location.reload();")
        check("the window lists the mailbox's mail", bool(page.wait(
            "return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=40)))
        for name, fn in (("back stops a running test", back_stops_the_test),
                         ("the close button stops a running test", lambda p: close_stops_the_test(p, "the close button")),
                         ("Escape stops a running test", lambda p: close_stops_the_test(p, "Escape")),
                         ("a test left to run out", test_runs_out)):
            t0 = time.time()
            try:
                fn(page)
            except Exception as e:  # noqa: BLE001 - one broken step must not hide the other
                where = traceback.extract_tb(e.__traceback__)[-1]
                check(name, False, f"{type(e).__name__}: {e} (line {where.lineno}: {where.line})"[:600])
            print(f"     ({name}: {time.time() - t0:.1f} s)", flush=True)
    finally:
        if drv:
            drv.quit()
        if desk:
            desk.stop()
        if servers:
            servers.stop()
        shutil.rmtree(root, ignore_errors=True)
    print(f"     total {time.time() - t_start:.1f} s; {len(check.failures)} failed", flush=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
