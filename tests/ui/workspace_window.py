"""The mail workspace in the real vyr-mail window (WebKitGTK under Xvfb, WebKitWebDriver) over a
seeded store: layout sizes, the list, keyboard opening, the unread filter, the shortcuts and about
dialogs, in both themes, with screenshots; at the default window size, the sidebar's words whole and a
folder whose messages cannot be read saying so (with a retry that reads them once the store is back),
in both languages; with a second mailbox of a long address and the assistant panel open, a crowded
message in the reader (unsubscribe confirmation, phishing alert, detected event) and the accounts
dialog whole at 1440x900 and 1024x700, every text shortened with "…" whole on hover, in both
languages and themes.

Usage: workspace_window.py <vyr-mail> <vyr-seed-store> <artifacts folder>"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import webdriver  # noqa: E402

VYR_MAIL, SEED, ARTIFACTS = sys.argv[1:4]
check = webdriver.Checks()


def wait(drv, script, *args, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            v = drv.execute(script, *args)
            if v:
                return v
        except webdriver.WebDriverError:
            pass
        time.sleep(0.05)
    return None


def key(drv, k, target="document.body"):
    drv.execute(f"{target}.dispatchEvent(new KeyboardEvent('keydown', {{key: arguments[0], bubbles: true}}))", k)


def shoot(drv, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    time.sleep(0.4)  # entry animations
    drv.screenshot(os.path.join(ARTIFACTS, name))


LAYOUT = """
const box = (s) => { const e = document.querySelector(s); if (!e) return null; const r = e.getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]; };
return {
  titlebar: box('.titlebar'), sidebar: box('.sidebar'), list: box('.list-col'), status: box('.statusbar'),
  rows: document.querySelectorAll('.msg-list [role=option]').length,
  title: document.querySelector('.list-head__title')?.textContent,
  counts: document.querySelector('.statusbar__counts')?.textContent,
  folders: [...document.querySelectorAll('[role=treeitem]')].map((f) => f.textContent),
  platform: document.documentElement.dataset.platform,
  brand: !!document.querySelector('.titlebar .brand'), winButtons: document.querySelectorAll('.win-btn').length,
};"""


LONG_ADDRESS = "lin.xiaoyu.project-coordination-office@subsidiary-division.test.example"
LONG_NAME = "林晓雨 · Project Coordination Office, Subsidiary Division"
CROWDED = "acc1:INBOX:9001"
# What a window may leave out of the check of cut words: the mail's own words that the sidebar and
# the list shorten (they carry their whole text as a tooltip, checked on its own).
MAIL_WORDS = (".sec-row, .sec-card__title, .sec-digest, .sec-unsub__who, .sec-follow .sec-hint, .account-group__who,"
              " .msg-row__from, .msg-row__subject, .msg-row__preview, .vyr-reader__sender, [hidden]")


def seed_crowded(db_path):
    """A second mailbox with a long name and address, and a message that fills the reader's head: a
    long sender, a web unsubscribe address, a phishing alert and a detected event; it is also among the
    important mail of the smart-inbox groups."""
    with sqlite3.connect(db_path, isolation_level=None) as db:
        cols = [c[1] for c in db.execute("PRAGMA table_info(accounts)")]
        row = dict(zip(cols, db.execute("SELECT * FROM accounts WHERE id = 'acc1'").fetchone()))
        row.update(id="acc2", display_name=LONG_NAME, email=LONG_ADDRESS)
        db.execute(f"INSERT INTO accounts ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))})", [row[c] for c in cols])
        raw = (f"From: \"{LONG_NAME}\" <{LONG_ADDRESS}>\r\nTo: seed@example.com\r\nSubject: 团购订单确认\r\n"
               "Date: Thu, 17 Dec 2026 09:00:00 +0000\r\nList-Unsubscribe: <https://tuan.example.cn/unsubscribe?u=8841>\r\n"
               "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nMIME-Version: 1.0\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n此事请保密，请输入您的密码以确认订单。\r\n").encode()
        db.execute("INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, to_addr, date, raw)"
                   " VALUES (?, 'acc1', 'acc1:INBOX', 9001, '团购订单确认', ?, ?, 'seed@example.com', '2026-12-17T09:00:00Z', ?)",
                   (CROWDED, LONG_NAME, LONG_ADDRESS, raw))
        db.execute("INSERT INTO message_labels (message_pk, label, source) VALUES (?, 'important', 'llm')", (CROWDED,))
        start = int(time.mktime((2026, 12, 17, 6, 30, 0, 0, 0, -1)))
        db.execute("INSERT INTO ai_events (id, title, start_at, end_at, all_day, location, description, rrule, source, source_message,"
                   " confidence, confirmed, remind_minutes, muted, approximate, created_at)"
                   " VALUES ('ev-review', '季度产品评审会议（线上，全体项目协调办公室成员参加）', ?, ?, 0, '', '', '', 'llm', ?, 80, 0, 15, 0, 1, 0)",
                   (start, start + 3600, CROWDED))


def panes_whole(drv, dictionary):
    """With the assistant panel open and the crowded message in the reader (its unsubscribe
    confirmation asked), at the window's default size and at 1024x700, in both languages and themes:
    nothing of the sidebar, the reader or the panel is cut or out of reach sideways, and every text
    shortened with "…" says its whole value on hover; likewise in the accounts dialog."""
    for w, h in ((1440, 900), (1024, 700)):
        drv.cmd("POST", "/window/rect", {"width": w, "height": h})
        for theme in ("light", "dark"):
            for locale in ("zh-CN", "en-US"):
                tr = lambda k, **v: webdriver.translate(dictionary[locale], k, **v)  # noqa: E731
                tag = f"{theme}-{locale.split('-')[0]}-{w}"
                drv.execute("window.__vyrOld = true; localStorage.setItem('vyr-mail-theme', arguments[0]);"
                            "localStorage.setItem('vyr-mail-locale', arguments[1]); location.hash = ''; location.reload();", theme, locale)
                wait(drv, "return !window.__vyrOld && document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)
                size = drv.execute("return [innerWidth, innerHeight]")
                drv.execute("document.querySelector('.titlebar [aria-controls=mail-assistant]').click()")
                boxes = wait(drv, "const o = [...document.querySelectorAll('[data-testid=ai-mailbox] option')].map((x) => x.textContent);"
                                  " return o.length >= 2 && o", timeout=10)
                wait(drv, "const r = document.querySelector(`.msg-list [role=option][data-id='${arguments[0]}']`); r?.click(); return !!r", CROWDED)
                ready = wait(drv, "const q = (s) => document.querySelector(s); return q('.vyr-reader .vyr-phish--alert') && q('.vyr-schedule__row')"
                                  " && [...document.querySelectorAll('.vyr-reader__actions button')].find((b) => b.textContent.trim() === arguments[0])",
                             tr("reader.unsubscribe.action"), timeout=15)
                if ready:
                    drv.execute("arguments[0].click()", ready)
                confirm = wait(drv, "return document.querySelector('.vyr-unsub__confirm')?.textContent")
                check(f"{tag}: the crowded message shows its banners and the unsubscribe confirmation with both mailboxes in the panel",
                      abs(size[0] - w) <= 2 and bool(boxes) and LONG_ADDRESS in boxes and bool(ready) and bool(confirm)
                      and tr("reader.unsubscribe.confirmBody", host="tuan.example.cn") in confirm, (size, boxes, confirm))
                time.sleep(0.3)  # entry animations
                cut = drv.execute(webdriver.CUT_WORDS, ".titlebar, .sidebar, .list-col, .reader-col, #mail-assistant, .statusbar", MAIL_WORDS)
                check(f"{tag}: nothing of the title bar, the sidebar, the list, the reader, the panel or the status bar is cut or out of reach",
                      cut == [], cut)
                bare = drv.execute(webdriver.ELLIPSIZED_WITHOUT_TITLE)
                check(f"{tag}: every text cut with an ellipsis shows its whole value on hover", bare == [], bare)
                mailbox = drv.execute("const s = document.querySelector('[data-testid=ai-mailbox]'); return s.title === s.selectedOptions[0]?.textContent")
                check(f"{tag}: the panel's mailbox selector names the whole chosen address on hover", mailbox)
                shoot(drv, f"panes-{tag}.png")
                drv.execute("document.querySelector(`.account-group[aria-label='${arguments[0]}']`)?.scrollIntoView({block: 'center'})", LONG_NAME)
                shoot(drv, f"panes-sidebar-{tag}.png")
                if theme == "light":
                    drv.execute("document.querySelector('.titlebar [aria-haspopup]').click()")
                    wait(drv, "const i = [...document.querySelectorAll('[role^=menuitem]')].find((x) => x.textContent.trim().startsWith(arguments[0]));"
                              " i?.click(); return !!i", tr("menu.accounts").rstrip(".…"))
                    rows = wait(drv, "return document.querySelectorAll('[role=dialog] .acc-row').length")
                    cut = drv.execute(webdriver.CUT_WORDS, "[role=dialog]", "[hidden]")
                    bare = drv.execute(webdriver.ELLIPSIZED_WITHOUT_TITLE, "[role=dialog] *")
                    check(f"{tag}: the accounts dialog shows every row whole or with its whole text on hover",
                          rows == 3 and cut == [] and bare == [], (rows, cut, bare))
                    shoot(drv, f"accounts-{tag}.png")
                    key(drv, "Escape")
                    wait(drv, "return !document.querySelector('[role=dialog]')")


def main():
    root = tempfile.mkdtemp(prefix="vyr-ws-")
    desk = webdriver.Desktop(root).start()
    data_dir = os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail")
    drv = None
    try:
        # A new user: no store yet, the onboarding card in place of the workspace.
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        for theme in ("light", "dark"):
            drv.execute("window.__vyrOld = true; localStorage.setItem('vyr-mail-theme', arguments[0]);"
                        "localStorage.setItem('vyr-mail-locale', 'zh-CN'); location.reload();", theme)
            card = wait(drv, "return !window.__vyrOld && document.querySelector('.onboarding__card')?.textContent", timeout=20)
            chips = drv.execute("return [...document.querySelectorAll('.onboarding__chip')].map((c) => c.textContent)")
            check(f"{theme}: a new user sees the onboarding card", card and "添加第一个邮箱账户" in card and len(chips) == 7
                  and not drv.execute("return !!document.querySelector('.statusbar')"), [card, chips])
            shoot(drv, f"onboarding-{theme}.png")
        drv.quit()
        drv = None
        os.makedirs(data_dir, exist_ok=True)
        subprocess.run([SEED, os.path.join(data_dir, "vyr-mail.db"), "240"], check=True)
        # A crowded sidebar for the check of its words: most of the inbox classified important (a big
        # count beside the "unclassified" tag) and a tentative event of today read from a message.
        with sqlite3.connect(os.path.join(data_dir, "vyr-mail.db"), isolation_level=None) as db:
            db.executemany("INSERT INTO message_labels (message_pk, label, source) VALUES (?, 'important', 'llm')",
                           [(f"acc1:INBOX:{i}",) for i in range(1, 201)])
            evening = int(time.mktime(time.localtime()[:3] + (23, 0, 0, 0, 0, -1)))
            db.execute("INSERT INTO ai_events (id, title, start_at, end_at, all_day, location, description, rrule, source, source_message,"
                       " confidence, confirmed, remind_minutes, muted, approximate, created_at)"
                       " VALUES ('ev-1', 'Dinner', ?, ?, 0, '', '', 'FREQ=WEEKLY', 'llm', 'acc1:INBOX:3', 80, 0, 15, 1, 1, 0)",
                       (evening, evening + 1800))
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        check("page loads", bool(wait(drv, "return document.readyState === 'complete' && !!window.__vyrTest")))
        for theme in ("light", "dark"):
            # The old document keeps a mark, so the waits below see only the reloaded one.
            drv.execute("window.__vyrOld = true; localStorage.setItem('vyr-mail-theme', arguments[0]);"
                        "localStorage.setItem('vyr-mail-locale', 'zh-CN'); location.hash = ''; location.reload();", theme)
            shown = wait(drv, "return !window.__vyrOld && document.querySelectorAll('.msg-list [role=option]').length > 0",
                         timeout=20)
            check(f"{theme}: the inbox lists seeded mail", bool(shown))
            r = drv.execute(LAYOUT)
            check(f"{theme}: window regions have their sizes", r["titlebar"] and r["titlebar"][1] == 44 and r["sidebar"][0] == 264
                  and r["list"][0] == 400 and r["status"][1] == 28, r)
            check(f"{theme}: inbox title, counts and folder tree", r["title"] == "收件箱" and "共 240 封" in (r["counts"] or "")
                  and "已加载 100 封" in r["counts"] and any(f.startswith("收件箱") for f in r["folders"]), r)
            check(f"{theme}: only visible rows are in the document", 0 < r["rows"] < 40, r)
            check(f"{theme}: brand and window buttons off the Mac", r["platform"] == "other" and r["brand"] and r["winButtons"] == 3, r)

            key(drv, "j")
            opened = wait(drv, "return document.querySelector('.msg-row--selected') && document.querySelector('.reader-col article')"
                               " && !document.querySelector('.reader-skeleton')", timeout=10)
            check(f"{theme}: j opens the newest message in the reader", bool(opened))
            key(drv, "j")
            sel = wait(drv, "const id = document.querySelector('.msg-row--selected')?.dataset.id;"
                            " return id === 'acc1:INBOX:239' ? id : null", timeout=5) or \
                drv.execute("return document.querySelector('.msg-row--selected')?.dataset.id")
            check(f"{theme}: a second j moves to the next message", sel == "acc1:INBOX:239", sel)
            shoot(drv, f"workspace-{theme}.png")

            drv.execute("document.querySelector('.msg-row__check').click(); document.querySelectorAll('.msg-row__check')[1].click();")
            bar = wait(drv, "return document.querySelector('.batch-bar')?.textContent")
            check(f"{theme}: checking rows shows the batch bar", bar and "已选择 2 封" in bar, bar)
            shoot(drv, f"workspace-batch-{theme}.png")
            drv.execute("[...document.querySelectorAll('.list-toolbar button')].find((b) => b.textContent.includes('取消选择'))?.click()")

            key(drv, "?")
            help_rows = wait(drv, "return document.querySelectorAll('[role=dialog] .shortcuts tr').length")
            check(f"{theme}: ? opens the shortcuts help", help_rows == 14, help_rows)
            key(drv, "j")
            time.sleep(0.2)
            still = drv.execute("return document.querySelector('.msg-row--selected')?.dataset.id")
            check(f"{theme}: list keys are ignored while a dialog is open", still == sel, still)
            shoot(drv, f"shortcuts-{theme}.png")
            key(drv, "Escape")
            check(f"{theme}: Escape closes the help", bool(wait(drv, "return !document.querySelector('[role=dialog]')")))

            drv.execute("[...document.querySelectorAll('.list-toolbar button')].find((b) => b.getAttribute('aria-pressed') !== null).click()")
            unread = wait(drv, "return !document.querySelector('.list-status') && document.querySelector('.list-toolbar [aria-pressed=true]')"
                               " && [...document.querySelectorAll('.msg-list [role=option]')].every((r) => r.classList.contains('msg-row--unseen'))"
                               " && document.querySelectorAll('.msg-list [role=option]').length", timeout=10)
            check(f"{theme}: the unread filter shows only unread rows", bool(unread), unread)

        # At the window's default size the sidebar's own words show whole, in either language.
        dictionary = {locale: webdriver.load_dictionary(locale) for locale in ("zh-CN", "en-US")}
        for locale, inbox in (("zh-CN", "收件箱"), ("en-US", "Inbox")):
            drv.execute("window.__vyrOld = true; localStorage.setItem('vyr-mail-theme', 'light');"
                        "localStorage.setItem('vyr-mail-locale', arguments[0]); location.hash = ''; location.reload();", locale)
            shown = wait(drv, "return !window.__vyrOld && document.querySelectorAll('.msg-list [role=option]').length > 0"
                              " && [...document.querySelectorAll('[role=treeitem]')].map((f) => f.textContent)", timeout=20)
            size = drv.execute("return [innerWidth, innerHeight]")
            # The tentative event chosen: its card shows its actions.
            wait(drv, "const c = document.querySelector('.sec-card[data-id=ev-1] .sec-card__main'); c?.click(); return !!c")
            wait(drv, "return document.querySelector('.sec-card[data-id=ev-1] .sec-card__actions')")
            cut = drv.execute(webdriver.CUT_SIDEBAR_LABELS)
            check(f"{locale}: at the default size {size} no sidebar label is cut", shown and any(f.startswith(inbox) for f in shown)
                  and size == [1440, 900] and cut == [], (shown, size, cut))
            shoot(drv, f"sidebar-{locale.split('-')[0]}-1440.png")
            drv.execute("document.querySelector('.sec-card[data-id=ev-1]')?.scrollIntoView({block: 'center'})")
            shoot(drv, f"sidebar-card-{locale.split('-')[0]}-1440.png")

            # The store cannot answer the folder's messages (their table is away): the list says the
            # read failed, not that the folder is empty, and counts nothing as loaded.
            store = sqlite3.connect(os.path.join(data_dir, "vyr-mail.db"), isolation_level=None, timeout=10)
            # The legacy form leaves the triggers' text alone (this sqlite3 cannot read the full-text ones).
            store.execute("PRAGMA legacy_alter_table=ON")
            store.execute("ALTER TABLE messages RENAME TO messages_away")
            try:
                drv.execute("document.querySelector('[role=treeitem]').click()")
                failure = wait(drv, "return !document.querySelector('.msg-list') && document.querySelector('.list-col [role=alert]')?.textContent")
                pane = drv.execute("return document.querySelector('.list-col').textContent")
                counts = drv.execute("return document.querySelector('.statusbar__counts').textContent")
                texts = [webdriver.translate(dictionary[locale], k) for k in ("mail.noMail", "mail.emptyFolder")]
                failed = webdriver.translate(dictionary[locale], "mail.listLoadFailed", msg="")
                loaded = webdriver.translate(dictionary[locale], "mail.loadedCount", n=0)
                check(f"{locale}: a failed read of the folder says so with a retry, not that it is empty", failure
                      and failure.startswith(failed) and webdriver.translate(dictionary[locale], "common.retry") in failure
                      and not any(t in pane for t in texts) and loaded not in counts, (failure, pane, counts))
                shoot(drv, f"list-failed-{locale.split('-')[0]}.png")
            finally:
                store.execute("ALTER TABLE messages_away RENAME TO messages")
                store.close()
            drv.execute("[...document.querySelectorAll('.list-col [role=alert] button')].at(-1).click()")
            back = wait(drv, "return !document.querySelector('.list-col [role=alert]') && document.querySelectorAll('.msg-list [role=option]').length")
            check(f"{locale}: the retry reads the folder once the store answers again", bool(back), back)
        drv.execute("window.__vyrOld = true; localStorage.setItem('vyr-mail-locale', 'zh-CN'); localStorage.setItem('vyr-mail-theme', 'dark');"
                    " location.reload();")
        wait(drv, "return !window.__vyrOld && document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)

        drv.execute("document.querySelector('button[aria-label=\"更多\"]').click()")
        about = wait(drv, "const i = [...document.querySelectorAll('[role^=menuitem]')].find((x) => x.textContent === '关于'); i?.click(); return !!i")
        dlg = wait(drv, "return document.querySelector('[role=dialog] .about')?.textContent", timeout=10)
        check("the about dialog shows the application and its update panel", about and dlg and "VYR Mail" in dlg, dlg)
        shoot(drv, "about-dark.png")

        # A second mailbox with a long address and a message that crowds the reader's head.
        drv.quit()
        drv = None
        seed_crowded(os.path.join(data_dir, "vyr-mail.db"))
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        check("the page loads again", bool(wait(drv, "return document.readyState === 'complete' && !!window.__vyrTest")))
        panes_whole(drv, dictionary)
    finally:
        if drv:
            drv.quit()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
