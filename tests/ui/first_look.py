"""What a new user sees first, in the real vyr-mail window (WebKitGTK under Xvfb, WebKitWebDriver):
an html newsletter whose images are parts of the message (cid:) shows them, the window has one title
area (the page's) that fits the screen, under bare Xvfb and under a window manager, whose buttons
drive the window, and the shortcuts help in both languages. In both languages also: the More menu's
assistant entries, a foreign message with a calendar part in a 1024x700 window (the reader's body in
the top third, the part's name, the translation and summary asking for their set-up), and the list's
clock. Screenshots go to the artifacts folder.

Usage: first_look.py <vyr-mail> <vyr-seed-store> <artifacts folder>"""
import datetime
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import webdriver  # noqa: E402

VYR_MAIL, SEED, ARTIFACTS = sys.argv[1:4]
check = webdriver.Checks()
NEWEST = "acc1:INBOX:30"
FOREIGN = "acc1:INBOX:29"
TODAY = NEWEST
# An unusual colour, so that counting its pixels in a screenshot finds only the inline image.
COLOUR = (0xE0, 0x15, 0x7A)


def png(width, height, rgb):
    """A solid-colour PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def newsletter_raw():
    import base64
    image = base64.encodebytes(png(160, 80, COLOUR)).decode().replace("\n", "\r\n")
    html = ('<html><body style="background:#ffffff"><h1 style="font-family:sans-serif">Weekly picks</h1>'
            '<p>The picture below travels inside this message.</p>'
            '<img src="cid:banner.1@news.example" width="160" height="80" alt="banner"></body></html>')
    return ("From: News <news@example.com>\r\nTo: seed@example.com\r\nSubject: Weekly picks\r\n"
            "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <picks@news.example>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/related; boundary=\"REL\"\r\n\r\n"
            "--REL\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n"
            "--REL\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-ID: <banner.1@news.example>\r\nContent-Disposition: inline\r\n\r\n" + image +
            "--REL--\r\n").encode()


def foreign_raw():
    """A German message with a calendar part that names no file."""
    body = ("Sehr geehrte Damen und Herren, anbei finden Sie die Einladung zur Besprechung am Donnerstag. "
            "Bitte bestätigen Sie den Termin und bringen Sie den Quartalsbericht mit.")
    ics = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//first look//EN\r\nBEGIN:VEVENT\r\nUID:look-1@example.de\r\n"
           "DTSTART:20261203T090000Z\r\nDTEND:20261203T100000Z\r\nSUMMARY:Besprechung\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    return ("From: Firma <info@firma.example>\r\nTo: seed@example.com\r\nSubject: Einladung zur Besprechung\r\n"
            "Date: Mon, 30 Nov 2026 09:00:00 +0000\r\nMessage-ID: <einladung@firma.example>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"MIX\"\r\n\r\n"
            "--MIX\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body + "\r\n"
            "--MIX\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n" + ics +
            "--MIX--\r\n").encode()


READER_LAYOUT = """
const r = (s) => { const e = document.querySelector(s); if (!e) return null; const b = e.getBoundingClientRect();
  return {top: Math.round(b.top), width: Math.round(b.width)}; };
return {inner: [innerWidth, innerHeight], list: r('.list-col'), reader: r('.reader-col'), body: r('.vyr-reader__body')};"""


def menu_item(drv, label):
    drv.execute("document.querySelector('.titlebar button[aria-haspopup]').click()")
    return wait(drv, "const i = [...document.querySelectorAll('[role^=menuitem]')].find((x) => x.textContent === arguments[0]);"
                     " if (i) i.click(); return !!i", label, timeout=5)


def narrow_reader(drv, locale, texts):
    """The More menu, then a foreign message with a calendar part in a 1024x700 window."""
    check(f"{locale}: More names the assistant panel entry for what it opens",
          menu_item(drv, texts["panelMenu"]) and wait(drv, "return !!document.querySelector('[data-testid=ai-panel]')", timeout=5),
          drv.execute("return [...document.querySelectorAll('[role^=menuitem]')].map((m) => m.textContent)"))
    drv.execute("document.querySelector('[data-testid=ai-panel] .ai-panel__header button')?.click()")
    check(f"{locale}: the panel closes", bool(wait(drv, "return !document.querySelector('[data-testid=ai-panel]')", timeout=5)))
    check(f"{locale}: More names the settings entry for what it opens",
          menu_item(drv, texts["settingsMenu"]) and wait(drv, "return !!document.querySelector('[data-testid=ai-settings]')", timeout=5))
    key(drv, "Escape")
    wait(drv, "return !document.querySelector('[role=dialog]')")

    times = drv.execute("return document.querySelector(`.msg-row[data-id='${arguments[0]}'] .msg-row__time`)?.textContent", TODAY)
    check(f"{locale}: today's time in the list follows the language's clock", bool(times) and bool(re.fullmatch(texts["clock"], times)), times)

    before = drv.execute("return [innerWidth, innerHeight]")
    drv.cmd("POST", "/window/rect", {"width": 1024, "height": 700})
    wait(drv, "return innerWidth === 1024 && innerHeight === 700", timeout=5)
    drv.execute("document.querySelector(`.msg-row[data-id='${arguments[0]}']`)?.click()", FOREIGN)
    wait(drv, "return !!document.querySelector('.vyr-translate__strip') && !!document.querySelector('.vyr-reader__body')", timeout=10)
    box = drv.execute(READER_LAYOUT)
    check(f"{locale}: at 1024x700 the list gives way and the body starts in the top third",
          box["body"] and box["list"] and 320 <= box["list"]["width"] < 400 and box["body"]["top"] < box["inner"][1] / 3, box)
    names = drv.execute("return [...document.querySelectorAll('.vyr-attachment__name')].map((b) => b.textContent)")
    check(f"{locale}: a calendar part without a file name is named in the interface's language", names == [texts["calendar"]], names)
    meta = drv.execute("return document.querySelector('.vyr-reader__meta')?.textContent")
    check(f"{locale}: the reader's date follows the same clock", bool(meta) and bool(re.search(texts["headerClock"], meta)), meta)
    shoot(drv, f"reader-narrow-{locale}.png")

    strip = drv.execute("const s = document.querySelector('.vyr-translate__strip'); return s && Math.round(s.getBoundingClientRect().height)")
    check(f"{locale}: the narrow translation strip keeps one line", bool(strip) and strip < 48, strip)
    drv.execute("document.querySelector('.vyr-translate__strip .vyr-btn--primary')?.click()")
    alert = wait(drv, "const a = document.querySelector('.vyr-translate__error'); return a && [a.querySelector('span').textContent,"
                      " [...a.querySelectorAll('button')].map((b) => b.textContent)]", timeout=5)
    check(f"{locale}: translating while nobody is signed in asks for the sign-in", alert == [texts["signIn"], [texts["login"]]], alert)
    drv.execute("document.querySelector('.vyr-translate__error button')?.click()")
    panel = wait(drv, "const p = document.querySelector('.ai-account-panel'); return p && p.querySelector('button') && p.textContent", timeout=10)
    check(f"{locale}: its button opens the account's sign-in", bool(panel) and texts["login"] in panel, panel)
    shoot(drv, f"reader-translate-signin-{locale}.png")
    key(drv, "Escape")

    drv.execute("[...document.querySelectorAll('.vyr-reader__actions button')].find((b) => b.textContent === arguments[0])?.click()",
                texts["summarize"])
    summary = wait(drv, "const a = document.querySelector('.vyr-summary__error'); return a && [a.querySelector('span').textContent,"
                        " [...a.querySelectorAll('button')].map((b) => b.textContent)]", timeout=20)
    check(f"{locale}: a summary without its model says what to set up, with the way there",
          summary == [texts["summarizer"], [texts["openSettings"]]], summary)
    shoot(drv, f"reader-summary-setup-{locale}.png")
    drv.execute("document.querySelector('.vyr-summary__error button')?.click()")
    check(f"{locale}: the button opens the assistant settings", bool(wait(drv, "return !!document.querySelector('[data-testid=ai-settings]')", timeout=5)))
    tab = wait(drv, "const t = [...document.querySelectorAll('[data-testid=ai-settings] [role=tab][aria-selected=true]')];"
                    " return t.length === 1 && t[0].textContent", timeout=5)
    check(f"{locale}: the settings open on the summary model's tab", tab == texts["summaryTab"], tab)
    shoot(drv, f"reader-summary-settings-tab-{locale}.png")
    key(drv, "Escape")
    wait(drv, "return !document.querySelector('[role=dialog]')")
    drv.cmd("POST", "/window/rect", {"width": before[0], "height": before[1]})
    wait(drv, "return innerWidth === arguments[0]", before[0], timeout=5)


def colour_pixels(path):
    """How many pixels of the screenshot have exactly COLOUR (ImageMagick's histogram)."""
    out = subprocess.run(["convert", path, "-alpha", "off", "-format", "%c", "histogram:info:-"],
                         capture_output=True, text=True).stdout
    want = "#%02X%02X%02X" % COLOUR
    return sum(int(line.split(":")[0]) for line in out.splitlines() if want in line.upper())


def wait(drv, script, *args, timeout=15):
    return drv.wait(script, *args, timeout=timeout)


def key(drv, k):
    drv.execute("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], bubbles: true}))", k)


def shoot(drv, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    time.sleep(0.4)  # entry animations
    # Two animation frames: the screenshot then shows a painted frame, not one from before a reload.
    drv.execute_async("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;")
    path = os.path.join(ARTIFACTS, name)
    drv.screenshot(path)
    return path


def open_page(drv, locale):
    drv.execute("window.__vyrOld = true; localStorage.setItem('vyr-mail-theme', 'light');"
                "localStorage.setItem('vyr-mail-locale', arguments[0]); location.hash = ''; location.reload();", locale)
    return wait(drv, "return !window.__vyrOld && document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)


def x_window(env):
    """The application's top-level X window: its id, geometry and frame extents."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    # The largest window of the application's class (the others are 10x10 helper windows).
    best = None
    for line in tree.splitlines():
        if '("vyr-mail" "Vyr-mail")' in line:
            w, h = (int(v) for v in line.split(")")[-1].split()[0].split("+")[0].split("x"))
            if best is None or w * h > best[1]:
                best = (line.split()[0], w * h)
    if not best:
        return None
    wid = best[0]
    info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
    geo = {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in info.splitlines() if ":" in l)}
    props = subprocess.run(["xprop", "-id", wid, "_NET_FRAME_EXTENTS", "_NET_WM_STATE", "_MOTIF_WM_HINTS"],
                           env=env, capture_output=True, text=True).stdout
    return {"id": wid, "width": int(geo.get("Width", 0)), "height": int(geo.get("Height", 0)),
            "y": int(geo.get("Absolute upper-left Y", 0)), "props": props}


CHROME = """
const r = (s) => { const e = document.querySelector(s); if (!e) return null; const b = e.getBoundingClientRect();
  return {top: Math.round(b.top), bottom: Math.round(b.bottom), height: Math.round(b.height)}; };
return {inner: [innerWidth, innerHeight], outer: [outerWidth, outerHeight], screen: [screen.availWidth, screen.availHeight],
  titlebar: r('.titlebar'), status: r('.statusbar'), buttons: document.querySelectorAll('.win-btn').length,
  labels: [...document.querySelectorAll('.win-btn')].map((b) => b.getAttribute('aria-label'))};"""


def chrome(drv, desk, where):
    c = drv.execute(CHROME)
    check(f"{where}: one set of window buttons, the page's", c["buttons"] == 3, c)
    check(f"{where}: the page's title area is at the top of the window", c["titlebar"] and c["titlebar"]["top"] == 0, c)
    check(f"{where}: the window fits the screen with its status bar in view",
          c["status"] and c["status"]["bottom"] == c["inner"][1] and c["inner"][1] <= c["screen"][1], c)
    xw = x_window(desk.env)
    check(f"{where}: the X window is the page's size (no native title bar) and fits the screen",
          xw and xw["height"] == c["inner"][1] and xw["width"] == c["inner"][0] and xw["y"] + xw["height"] <= c["screen"][1],
          [xw, c])
    # The whole screen as X shows it, title bars of any kind included.
    name = "window-chrome-" + ("openbox" if where == "window manager" else "xvfb") + "-screen.png"
    subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, name)], env=desk.env, capture_output=True)
    return xw


def x_window_until(env, ok, timeout=8):
    """The window's state once `ok` holds for it (a loaded machine can take a while), or the last seen."""
    deadline = time.time() + timeout
    st = x_window(env)
    while not (st and ok(st["props"])) and time.time() < deadline:
        time.sleep(0.1)
        st = x_window(env)
    return st


def start_window_manager(desk, root):
    """openbox on the test's screen, once it owns the screen (its check window set on the root)."""
    log = open(os.path.join(root, "openbox.log"), "ab")
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=desk.env, stdout=log, stderr=log)
    deadline = time.time() + 15
    while time.time() < deadline and wm.poll() is None and "window id" not in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=desk.env, capture_output=True, text=True).stdout:
        time.sleep(0.1)
    return wm


def window_manager_checks(drv, desk):
    x_window_until(desk.env, lambda p: "_NET_FRAME_EXTENTS(CARDINAL)" in p)
    xw = chrome(drv, desk, "window manager")
    check("window manager: no frame drawn around the window", xw and "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0" in xw["props"],
          xw and xw["props"])
    shoot(drv, "window-chrome-openbox.png")
    # The page's maximise button drives the window: a second click restores it.
    drv.execute("document.querySelectorAll('.win-btn')[1].click()")
    st = x_window_until(desk.env, lambda p: "_NET_WM_STATE_MAXIMIZED_VERT" in p)
    check("window manager: the page's maximise button maximises the window",
          st and "_NET_WM_STATE_MAXIMIZED_VERT" in st["props"], st and st["props"])
    drv.execute("document.querySelectorAll('.win-btn')[1].click()")
    st = x_window_until(desk.env, lambda p: "MAXIMIZED" not in p)
    check("window manager: a second click restores it", st and "MAXIMIZED" not in st["props"], st and st["props"])
    drv.execute("document.querySelectorAll('.win-btn')[0].click()")
    st = x_window_until(desk.env, lambda p: "_NET_WM_STATE_HIDDEN" in p)
    check("window manager: the page's minimise button minimises the window", st and "_NET_WM_STATE_HIDDEN" in st["props"],
          st and st["props"])


READER_TEXTS = {
    "zh-CN": {"panelMenu": "AI 助手面板", "settingsMenu": "AI 设置", "clock": r"\d\d:\d\d", "headerClock": r"\d\d:\d\d(?! ?[AP]M)",
              "calendar": "日历事件", "signIn": "登录后使用翻译", "login": "登录", "summarize": "总结会话",
              "summarizer": "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）", "openSettings": "打开 AI 设置",
              "summaryTab": "摘要模型"},
    "en-US": {"panelMenu": "AI assistant panel", "settingsMenu": "AI settings", "clock": r"\d\d:\d\d [AP]M",
              "headerClock": r"\d{1,2}:\d\d\s[AP]M", "calendar": "Calendar event", "unnamed": "Attachment", "signIn": "Sign in to translate",
              "login": "Sign in", "summarize": "Summarize thread",
              "summarizer": "Set up a summary model in AI settings first (classification, summaries, rewriting, polishing and translation use it).",
              "openSettings": "Open AI settings", "summaryTab": "Summary model"},
}

SHORTCUTS = {
    "zh-CN": {"j / ↓": "下一封邮件", "k / ↑": "上一封邮件", "Enter": "打开选中的邮件", "n": "写邮件", "x": "移到已删除",
              "Ctrl+K": "搜索"},
    "en-US": {"j / ↓": "Next message", "k / ↑": "Previous message", "Enter": "Open the selected message",
              "n": "New Message", "x": "Move to Trash", "Ctrl+K": "Search"},
}


def main():
    root = tempfile.mkdtemp(prefix="vyr-look-")
    desk = webdriver.Desktop(root).start()
    data_dir = os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail")
    os.makedirs(data_dir, exist_ok=True)
    db = os.path.join(data_dir, "vyr-mail.db")
    subprocess.run([SEED, db, "30"], check=True)
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE messages SET raw=?, subject='Weekly picks', has_attachments=1 WHERE id=?",
                     (newsletter_raw(), NEWEST))
        conn.execute("UPDATE messages SET raw=?, subject='Einladung zur Besprechung', from_name='Firma',"
                     " from_addr='info@firma.example', has_attachments=1 WHERE id=?", (foreign_raw(), FOREIGN))
        # A message of today, so that the list shows its time.
        today = datetime.datetime.now().astimezone().replace(hour=14, minute=5, second=0, microsecond=0)
        conn.execute("UPDATE messages SET date=? WHERE id=?", (today.isoformat(), TODAY))
    drv = None
    wm = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        check("page loads", bool(wait(drv, "return document.readyState === 'complete' && !!window.__vyrTest", timeout=20)))
        for locale in ("zh-CN", "en-US"):
            check(f"{locale}: the inbox lists the seeded mail", bool(open_page(drv, locale)))
            key(drv, "?")
            rows = wait(drv, "const rows = [...document.querySelectorAll('[role=dialog] .shortcuts tr')];"
                             " return rows.length && rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent]);")
            table = dict(rows or [])
            want = SHORTCUTS[locale]
            check(f"{locale}: the shortcuts help describes each key by what it does",
                  all(table.get(k) == v for k, v in want.items()) and not any("⌘" in k for k in table), table)
            shoot(drv, f"shortcuts-help-{locale}.png")
            key(drv, "Escape")
            wait(drv, "return !document.querySelector('[role=dialog]')")
            key(drv, "n")
            composer = wait(drv, "return document.querySelector('[role=dialog]')?.textContent", timeout=5)
            check(f"{locale}: n opens a new message", composer and want["n"] in composer, composer)
            key(drv, "Escape")
            wait(drv, "return !document.querySelector('[role=dialog]')")
            narrow_reader(drv, locale, READER_TEXTS[locale])

        # The newsletter: its picture is a part of the message, shown in the body frame.
        drv.execute("document.querySelector(`.msg-row[data-id='${arguments[0]}']`)?.click()", NEWEST)
        frame = wait(drv, "return !!document.querySelector('iframe.vyr-reader__frame')", timeout=10)
        check("the newsletter opens in the body frame", bool(frame))
        seen = 0
        deadline = time.time() + 10
        while time.time() < deadline:
            path = shoot(drv, "reader-inline-image.png")
            seen = colour_pixels(path)
            if seen >= 160 * 80 * 0.9:
                break
            time.sleep(0.3)
        check("the inline image's pixels are painted", seen >= 160 * 80 * 0.9, seen)
        atts = drv.execute("return [...document.querySelectorAll('.vyr-attachment__name')].map((b) => b.textContent)")
        body = drv.execute_async("return await window.__vyrTest.invokeCommand('mail_get_body',"
                                 " {messageId: arguments[0], allowRemote: false})", NEWEST)
        # A part that names no file ("attachment" in the command's answer) reads in the interface's language.
        listed = [a["filename"] if a["filename"] != "attachment" else READER_TEXTS["en-US"]["unnamed"]
                  for a in (body.get("data") or {}).get("attachments", [])]
        check("the reader lists as attachments exactly what the body command lists", atts == listed, [atts, listed])

        chrome(drv, desk, "bare Xvfb")
        shoot(drv, "window-chrome-xvfb.png")
        drv.quit()
        drv = None

        if shutil.which("openbox"):
            # The first window must be gone: a closing one of the same size would be taken for the new.
            deadline = time.time() + 10
            while x_window(desk.env) and time.time() < deadline:
                time.sleep(0.1)
            wm = start_window_manager(desk, root)
            drv = webdriver.Driver(desk.env)
            drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
            check("window manager: the inbox lists the seeded mail",
                  bool(wait(drv, "return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=20)))
            time.sleep(0.5)
            # A window manager that came up without taking the window (seen now and then under Xvfb)
            # is started once more: it adopts the windows already mapped.
            framed = lambda p: "_NET_FRAME_EXTENTS(CARDINAL)" in p  # noqa: E731
            st = x_window_until(desk.env, framed)
            if not (st and framed(st["props"])):
                with open(os.path.join(root, "openbox.log"), errors="replace") as f:
                    said = f.read()[-400:]
                print(f"     window manager did not take the window (exit {wm.poll()}; {said!r}): started again", flush=True)
                wm.terminate()
                wm.wait()
                wm = start_window_manager(desk, root)
            window_manager_checks(drv, desk)
        else:
            check("a window manager (openbox) is installed for the window checks", False, "scripts/install-deps installs it")
    finally:
        if drv:
            drv.quit()
        if wm:
            wm.terminate()
            wm.wait()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
