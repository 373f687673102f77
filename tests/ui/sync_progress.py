"""A large arrival in the real vyr-mail window, over Dovecot on loopback: while the background sync
downloads thousands of new messages, the list header shows "Syncing {fetched}/{total}" from the
sync's progress events, and the text goes once the pass has settled.

Usage: sync_progress.py <vyr-mail> <artifacts folder>"""
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mail_e2e as e2e  # noqa: E402  (the servers, the page helpers and the message maker)
from mail_e2e import webdriver  # noqa: E402

ARRIVAL = int(os.environ.get("VYR_ARRIVAL", "10000"))
check = webdriver.Checks()


def add_account(page, servers):
    cfg = e2e.probe_config(id="acc-progress", displayName="Ada", email=e2e.USER, imapPort=servers.imaps, smtpPort=servers.smtp["ports"]["tls"])
    r = page.invoke("account_add", {"cfg": cfg, "password": e2e.PASSWORD})
    return r


def main():
    absent = e2e.missing_environment()
    if absent:
        print(f"NOT RUN: this machine lacks {', '.join(absent)}", flush=True)
        return 77
    root = tempfile.mkdtemp(prefix="vyr-progress-")
    os.chmod(root, 0o755)
    servers = desk = drv = None
    try:
        servers = e2e.Servers(root).start()
        e2e.seed_inbox(servers)
        desk, drv, page = e2e.open_window(root, servers)
        page.js("window.__vyrOld = true; localStorage.setItem('vyr-mail-locale', 'en-US'); location.reload();")
        page.wait("return !window.__vyrOld && document.readyState === 'complete' && !!window.__vyrTest"
                  " && document.documentElement.lang === 'en-US'", timeout=15)
        r = add_account(page, servers)
        check("the account is added", isinstance(r, dict) and r.get("ok"), r)
        page.js("location.reload();")
        shown = page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0 &&"
                          " document.querySelector('.statusbar')?.textContent.includes(arguments[0])", str(e2e.SEEDED),
                          timeout=40)
        check("the first sync lists the seeded mail", bool(shown))
        # Everything the header and the events show from here on is recorded.
        page.js("window.__progress = {events: [], header: []};"
                "window.__vyrTest.listenEvent('mail://sync-progress', (p) => window.__progress.events.push(p));"
                "const h = document.querySelector('.list-head__count');"
                "new MutationObserver(() => { const t = h.textContent; const l = window.__progress.header;"
                " if (l[l.length - 1] !== t) l.push(t); }).observe(h, {childList: true, characterData: true, subtree: true});")
        c = servers.imap()
        t0 = time.time()
        try:
            # One APPEND with many messages (MULTIAPPEND, LITERAL+): the server commits them together,
            # so the whole arrival shows up at once, as a large delivery does.
            data = [b"X1 APPEND INBOX"]
            for i in range(ARRIVAL):
                m = e2e.message(1000 + i, f"Arrival {i}", f"Body of arrival {i}.")
                data.append(b" {%d+}\r\n" % len(m) + m)
            c.send(b"".join(data) + b"\r\n")
            while True:
                line = c.readline()
                if line.startswith(b"X1 ") or not line:
                    break
            check("the server took the arrival in one command", line.startswith(b"X1 OK"), line)
        finally:
            c.logout()
        print(f"     appended {ARRIVAL} messages in {time.time() - t0:.1f} s", flush=True)
        midway = page.wait("return [...document.querySelectorAll('.list-head__count')].map((e) => e.textContent)"
                           ".find((t) => t.startsWith('Syncing '))", timeout=60)
        page.shot("sync-progress-header.png", settle=0)
        check("the list header shows the sync's progress while mail arrives", bool(midway), midway)
        done = page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0 &&"
                         " !document.querySelector('.list-head__count').textContent.startsWith('Syncing') &&"
                         " window.__progress.events.length > 0 && window.__progress.events[window.__progress.events.length - 1].fetched"
                         " === window.__progress.events[window.__progress.events.length - 1].total", timeout=180)
        seen = page.js("return {n: window.__progress.events.length, last: window.__progress.events.slice(-1)[0],"
                       " header: window.__progress.header.filter((t) => t.startsWith('Syncing')).length,"
                       " sample: window.__progress.header.slice(0, 3)}")
        print(f"     arrival settled {time.time() - t0:.1f} s after the first append: {seen}", flush=True)
        check("progress events arrive from the background sync up to the whole arrival",
              seen["n"] > 0 and seen["last"]["total"] >= ARRIVAL and seen["header"] > 1, seen)
        check("the progress text goes once the pass has settled", bool(done), seen)
    finally:
        if drv:
            drv.quit()
        if desk:
            desk.stop()
        if servers:
            servers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
