"""The folder tree's assistant sections in the real vyr-mail window (WebKitGTK under Xvfb, driven by
WebKitWebDriver) over a Dovecot mailbox of a few hundred messages on 127.0.0.1, with the real agent
core classifying and digesting through a loopback model provider:
- smart-inbox groups painted from the store at once, a classification round, the counts checked
  against the store, a message dragged to another group and one moved by the row's choice, the
  rule the corrections suggest kept, a message deleted from the reader gone from its group and
  count at once and after the next sync, a row whose message is gone opening nothing (both languages), the promotion clean-up with protected mail left in place (a
  sender's receipts kept while its sales go), its counts of a sender's mail in the group and in the
  rest of the folder and its note that the mail moves to Trash (both languages), the removed message
  open in the reader closed, and after the next sync the cleaned mail in the server's Trash;
- the schedule with events read from the mailbox's calendar invitations, a tentative one confirmed,
  a recurring one muted, its source message opened, an event added;
- the suggestion centre's digest and egress, the follow-up waiting for an answer with its promises
  (the contact profile opens from the badge and settles one), the reply, a bulk unsubscribe that
  opens the pages through the desktop's browser;
screenshots light and dark, Chinese and English, at 1920x1080, 1440x900 (the window's default) and
1024x700, with no label of the sidebar cut.

Usage: assistant_sections.py <vyr-mail> <artifacts folder>"""
import datetime
import email.policy
import os
import random
import re
import shutil
import sqlite3
import sys
import tempfile
import time
from email.message import EmailMessage
from email.utils import format_datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mail_e2e as e2e  # noqa: E402  (the servers and the environment check)
from mail_e2e import webdriver  # noqa: E402
from assistant_settings import Page, Provider  # noqa: E402
from assistant_steps import text_reply  # noqa: E402

check = webdriver.Checks()
ACCOUNT = "acc-sections"
NOW = time.time()
DIGEST = "今天有两件事需要你处理：合同审批和客户问题。"

# (count, sender, subject, class the model gives, unsubscribe link, read)
SENDERS = [
    # A long address: the sidebar shortens it, never the unread count beside it.
    (50, "Weekly Digest <weekly-digest-newsletter@weekly.test>", "Weekly digest #{i}", "https://weekly.test/unsub?u=7", False),
    (40, "Shop Deals <deals@shop.test>", "Flash sale #{i}", "https://shop.test/unsub?u=7", False),
    (50, "CI <noreply@ci.test>", "Build #{i} passed", None, True),
    (60, "Boss <boss@corp.test>", "Project plan #{i}", None, True),
    (40, "Client <client@customer.test>", "Customer question #{i}", None, False),
]
# Recent mail, so the first classification round (the 100 newest) holds it.
RECENT = [
    (8, "Partner <promo@partner.test>", "Partner offer #{i}", None, False),
    (12, "Shop Orders <orders@shop.test>", "订单号 {i} 已发货", None, True),
    # Two of the deals' mails are receipts: protected one by one while the sales go.
    (2, "Shop Deals <deals@shop.test>", "Your receipt #{i}", "https://shop.test/unsub?u=7", False),
]
DEALS = 42  # 40 sales and 2 receipts
RULES = [["weekly.test", "newsletter"], ["shop.test", "promotion"], ["ci.test", "notification"]]


def mail(sender, subject, body, hours_ago, unsubscribe=None, calendar=None, to=e2e.USER):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = to
    m["Subject"] = subject
    m["Date"] = format_datetime(datetime.datetime.fromtimestamp(NOW - hours_ago * 3600).astimezone())
    m["Message-ID"] = f"<sec-{abs(hash((sender, subject, hours_ago)))}@test>"
    if unsubscribe:
        m["List-Unsubscribe"] = f"<{unsubscribe}>"
    m.set_content(body)
    if calendar:
        m.add_attachment(calendar.encode(), maintype="text", subtype="calendar", filename="invite.ics")
    return m.as_bytes(policy=email.policy.SMTP)


def utc(dt):
    return dt.astimezone(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def invite(uid, title, start):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
            f"UID:{uid}\r\nDTSTAMP:{utc(datetime.datetime.now())}\r\nDTSTART:{utc(start)}\r\n"
            f"DTEND:{utc(start + datetime.timedelta(hours=1))}\r\nSUMMARY:{title}\r\nLOCATION:3F 会议室\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n")


def seed_sent(servers):
    """Three messages the user sent (Dave answers his later) and two old ones in INBOX, so that the
    inbox has been read once before the mail arrives."""
    c = servers.imap()
    try:
        for i in (1, 2):
            c.append("INBOX", "(\\Seen)", None, mail("Boss <boss@corp.test>", f"Welcome {i}", "Hello.", 900 + i))
        for to, subject, days in (("Carol <carol@corp.test>", "Budget", 5), ("Dave <dave@corp.test>", "Proposal", 4), ("Boss <boss@corp.test>", "Plan", 1)):
            c.append("Sent", "(\\Seen)", None, mail(f"Ada <{e2e.USER}>", subject, "Any news?", days * 24, to=to))
    finally:
        c.logout()


def deliver_inbox(servers):
    """A few hundred messages arriving in INBOX at once (one command): the account's first sync
    takes only the newest few, while mail arriving later is taken whole."""
    today = datetime.datetime.now().replace(hour=16, minute=0, second=0, microsecond=0)
    tomorrow = (today + datetime.timedelta(days=1)).replace(hour=10)
    # (hours ago, message, flags)
    batch = [
        (0.2, mail("Events <events@corp.test>", "Design review", "Invitation attached.", 0.2, calendar=invite("review-1", "Design review", today)), ""),
        (0.3, mail("Events <events@corp.test>", "Launch rehearsal", "Invitation attached.", 0.3, calendar=invite("launch-1", "Launch rehearsal", tomorrow)), ""),
        (60, mail("Dave <dave@corp.test>", "Re: Proposal", "Looks good, thanks.", 60), "(\\Seen)"),
    ]
    hour = 0.5
    for count, sender, subject, unsub, seen in RECENT:
        for i in range(count):
            hour += 0.25
            batch.append((hour, mail(sender, subject.format(i=i + 1), f"Message {i + 1}.", hour, unsub), "(\\Seen)" if seen else ""))
    rng = random.Random(7)
    rest = [(sender, subject.format(i=i + 1), unsub, seen) for count, sender, subject, unsub, seen in SENDERS for i in range(count)]
    rng.shuffle(rest)
    for n, (sender, subject, unsub, seen) in enumerate(rest):
        batch.append((6 + n * 1.5, mail(sender, subject, f"Body of {subject}.", 6 + n * 1.5, unsub), "(\\Seen)" if seen else ""))
    # Oldest first, as mail reaches a server: the newest message gets the highest UID.
    batch.sort(key=lambda b: -b[0])
    c = servers.imap()
    try:
        data = [b"X1 APPEND INBOX"]
        for _, m, f in batch:
            data.append((b" " + f.encode() if f else b"") + b" {%d+}\r\n" % len(m) + m)
        c.send(b"".join(data) + b"\r\n")
        while True:
            line = c.readline()
            if line.startswith(b"X1 ") or not line:
                break
        assert line.startswith(b"X1 OK"), line
    finally:
        c.logout()
    return len(batch)


def browser_recorder(desk, root):
    """The desktop's web browser for this run: a script that writes down each address it is given."""
    log = os.path.join(root, "opened.txt")
    script = os.path.join(root, "browser.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\necho \"$1\" >> {log}\n")
    os.chmod(script, 0o755)
    apps = os.path.join(desk.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "vyr-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script + " %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    os.makedirs(desk.env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(desk.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=vyr-test-browser.desktop\nx-scheme-handler/https=vyr-test-browser.desktop\n")
    return log


class Store:
    def __init__(self, path):
        self.path = path

    def rows(self, sql, *args):
        con = sqlite3.connect(self.path, timeout=10)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def run(self, sql, *args):
        con = sqlite3.connect(self.path, timeout=10)
        try:
            con.execute(sql, args)
            con.commit()
        finally:
            con.close()

    def ids(self, sender):
        return [r[0] for r in self.rows("SELECT id FROM messages WHERE from_addr=? AND deleted=0 ORDER BY date DESC", sender)]


SECTIONS = "document.querySelector('[data-testid=assistant-sections]')"
GROUP = "document.querySelector('.sec-group[data-class=' + arguments[0] + ']')"


def counts(page):
    return page.js("return Object.fromEntries([...document.querySelectorAll('.sec-group')].map((g) => [g.dataset.class, +g.querySelector('[data-testid=group-count]').textContent]))")


def settled(page, timeout=60):
    """The smart-inbox groups painted and their classification round over."""
    return page.wait(f"return !!{SECTIONS} && document.querySelectorAll('.sec-group').length === 4"
                     " && !document.querySelector('[data-testid=smart-progress]') && 'settled'", timeout=timeout)


def drag(page, message_id, cls):
    """A drag of one row onto another group, as WebKit delivers it to the page."""
    page.js("const row = document.querySelector(`.sec-row[data-id=\"${arguments[0]}\"]`);"
            f"const target = {GROUP.replace('arguments[0]', 'arguments[1]')};"
            "const dt = new DataTransfer();"
            "const fire = (el, type) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: dt}));"
            "fire(row, 'dragstart'); fire(target, 'dragenter'); fire(target, 'dragover'); fire(target, 'drop'); fire(row, 'dragend');",
            message_id, cls)


def press(page, el):
    """A real click on an element, brought into the middle of its scrolling sidebar first."""
    page.js("arguments[0].scrollIntoView({block: 'center'})", el)
    page.click(el)


def button_in(page, root_js, text):
    return page.el(f"const r = {root_js}; return r && [...r.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0] || b.getAttribute('aria-label') === arguments[0])", text)


def fold(page, section, want_open=True):
    # After a reload the sections mount once the mailbox's folders have been read: wait for them.
    head = f"document.querySelector('.sec-fold[data-section={section}] .sec-fold__head')"
    state = page.wait(f"return {head}?.getAttribute('aria-expanded')", timeout=20)
    if (state == "true") != want_open:
        press(page, page.el(f"return {head}"))


def smart_inbox(page, store, zh):
    check("the sections sit under the mailbox's folders in the sidebar",
          page.js(f"return !!document.querySelector('.sidebar .account-group [data-testid=assistant-sections]')"))
    t0 = time.time()
    check("the groups settle after one classification round", settled(page) == "settled")
    print(f"     groups painted and classified in {time.time() - t0:.1f} s", flush=True)
    names = page.js("return [...document.querySelectorAll('.sec-group__name')].map((n) => n.textContent)")
    check("four groups in class order with the dictionary's names", names == ["重要", "通知", "订阅", "推广"], names)
    stored = dict(store.rows("SELECT l.label, COUNT(*) FROM message_labels l JOIN messages m ON m.id = l.message_pk"
                             " WHERE m.folder_id = ? AND m.deleted = 0 GROUP BY l.label", zh["inbox"]))
    # The groups are read once more after the round; that answer may still be on its way.
    deadline = time.time() + 10
    while time.time() < deadline and counts(page) != {c: min(200, stored.get(c, 0)) for c in ("important", "notification", "newsletter", "promotion")}:
        time.sleep(0.1)
    shown = counts(page)
    check("each group's count is the store's number of labelled messages",
          all(shown[c] == min(200, stored.get(c, 0)) for c in shown) and sum(shown.values()) >= 100,
          (shown, stored, page.js("return document.querySelector('[data-testid=smart-inbox] [data-testid=section-notice]')?.innerText")))
    check("the folder still holds unlabelled mail: the unclassified badge shows",
          "未分类" in page.js(f"return {GROUP}.textContent", "important"))
    opened = page.js("return [...document.querySelectorAll('.sec-group')].filter((g) => g.querySelector('.sec-rows')).map((g) => g.dataset.class)")
    check("only the important group is open", opened == ["important"], opened)
    page.wait("return document.querySelectorAll('.sec-group[data-class=important] .sec-row[data-id]').length > 0", timeout=10)

    # Choosing a message opens it in the reader.
    partner = store.ids("promo@partner.test")
    first = partner[0]
    press(page, page.el("return document.querySelector(`.sec-row[data-id=\"${arguments[0]}\"] .sec-row__open`)", first))
    subject = page.wait("return document.querySelector('.vyr-reader__subject')?.textContent", timeout=10)
    check("a message chosen in a group opens in the reader", subject and subject.startswith("Partner offer"), subject)
    page.js("document.querySelector('[data-testid=assistant-sections]').scrollIntoView({block: 'start'})")
    page.shot("sections-smart-light-zh-1920.png")

    # The model put the partner's offers among the important mail; the user disagrees twice.
    before = counts(page)
    drag(page, first, "promotion")
    moved = page.wait(f"return !{GROUP}.querySelector(`[data-id=\"${{arguments[1]}}\"]`) && 'moved'", "important", first, timeout=2)
    after = counts(page)
    check("a drag to the promotions repaints both counts at once",
          moved == "moved" and after["important"] == before["important"] - 1 and after["promotion"] == before["promotion"] + 1, (before, after))
    deadline = time.time() + 10
    while time.time() < deadline and store.rows("SELECT label, source FROM message_labels WHERE message_pk=?", first) != [("promotion", "user")]:
        time.sleep(0.1)
    check("the correction is stored as the user's only label", store.rows("SELECT label, source FROM message_labels WHERE message_pk=?", first) == [("promotion", "user")],
          store.rows("SELECT label, source FROM message_labels WHERE message_pk=?", first))
    second = partner[1]
    press(page, page.el("return document.querySelector(`.sec-row[data-id=\"${arguments[0]}\"] .sec-row__open`)", second))
    select = page.el("return document.querySelector(`.sec-row[data-id=\"${arguments[0]}\"] .sec-row__move select`)", second)
    page.set_value(select, "promotion")
    offer = page.wait("return document.querySelector('[data-testid=rule-suggestion]')?.innerText", timeout=15)
    check("the second correction offers a rule for the sender", bool(offer) and "promo@partner.test" in offer and "「推广」" in offer,
          (offer, store.rows("SELECT label, source FROM message_labels WHERE message_pk=?", second),
           store.rows("SELECT message_pk, from_addr, new_label FROM label_corrections"),
           page.js("const s = document.querySelector(`.sec-row[data-id=\"${arguments[0]}\"]`); return s && [s.className, s.closest('.sec-group').dataset.class, s.querySelector('select')?.value]", second),
           page.js("return document.querySelector('[data-testid=smart-inbox] [data-testid=section-notice]')?.innerText")))
    page.shot("sections-rule-suggestion-light-zh.png")
    if not offer:
        return
    press(page, button_in(page, "document.querySelector('[data-testid=rule-suggestion]')", "以后都这样"))
    saved = page.wait("return document.querySelector('[data-testid=section-notice] span')?.textContent", timeout=10)
    rules = page.invoke("ai_list_rules").get("data") or []
    check("keeping it stores the rule", saved == "规则已保存，以后会自动这样归类" and any(r.get("value") == "promo@partner.test" and r.get("class") == "promotion" and not r.get("builtin") for r in rules),
          (saved, [r for r in rules if not r.get("builtin")]))


PROMO_LABELLED = ("SELECT COUNT(*) FROM messages m JOIN message_labels l ON l.message_pk = m.id"
                  " WHERE m.from_addr = ? AND m.deleted = 0 AND l.label = 'promotion'")


def split_of(page, who):
    """The counts line the clean-up dialog shows under a sender."""
    return page.js("const li = [...document.querySelectorAll('[data-testid=cleanup-dialog] li')].find((l) => l.querySelector('.sec-cleanup__who')?.textContent === arguments[0]);"
                   " return li && li.querySelector('[data-testid=cleanup-split]')?.textContent", who)


def find_in_group(page, cls, name, subject=""):
    """The first row of a sender (by display name), whose subject starts with the given text, listed in
    a group, scrolling the group's window until its row is painted; its message id, or None."""
    if page.js(f"return {GROUP}.querySelector('.sec-group__toggle').getAttribute('aria-expanded')", cls) != "true":
        press(page, page.el(f"return {GROUP}.querySelector('.sec-group__toggle')", cls))
    find = (f"return [...{GROUP}.querySelectorAll('.sec-row[data-id]')].find((r) => r.querySelector('.sec-row__from')?.textContent === arguments[1]"
            " && r.querySelector('.sec-row__subject')?.textContent.startsWith(arguments[2]))")
    for _ in range(60):
        row = page.wait(f"{find}?.dataset.id || false", cls, name, subject, timeout=1)
        if row:
            return row
        page.js(f"const w = {GROUP}.querySelector('.sec-win'); if (w) {{ w.scrollTop += 240; w.dispatchEvent(new Event('scroll')); }}", cls)
    return None


def open_row(page, row):
    press(page, page.el("return document.querySelector(`.sec-row[data-id=\"${arguments[0]}\"] .sec-row__open`)", row))


def open_from_group(page, cls, name, subject=""):
    """Opens in the reader the first message of a sender listed in a group (see find_in_group)."""
    row = find_in_group(page, cls, name, subject)
    if row:
        open_row(page, row)
    return row


def open_from_promotions(page, name, subject=""):
    return open_from_group(page, "promotion", name, subject)


def shown_in(page, cls, message_id):
    """Whether a group's window still lists a message (painted or not: its ids are the group's own)."""
    return page.js(f"return !!{GROUP}.querySelector(`.sec-row[data-id=\"${{arguments[1]}}\"]`)", cls, message_id)


def important_labelled(store, inbox):
    return store.rows("SELECT COUNT(*) FROM messages m JOIN message_labels l ON l.message_pk = m.id"
                      " WHERE m.folder_id = ? AND m.deleted = 0 AND l.label = 'important'", inbox)[0][0]


def delete_from_reader(page, store, inbox, zh):
    """A message deleted from the reader leaves its group and the group's count at once, and stays
    gone after the next sync; a row whose message the store no longer holds opens nothing."""
    words = (("删除", "已移到已删除", "立即同步", "这封邮件已不在此文件夹中，可能已被删除或移走。") if zh
             else ("Delete", "Moved to Trash", "Sync now", "This message is no longer in this folder; it may have been deleted or moved."))
    lang = "zh" if zh else "en"
    settled(page)
    page.js(f"{SECTIONS}.scrollIntoView({{block: 'start'}})")
    row = open_from_group(page, "important", "Boss", "Project plan")
    subject = page.wait("const s = document.querySelector('.vyr-reader__subject')?.textContent; return s?.startsWith('Project plan') && s", timeout=10)
    check(f"{lang}: a Boss message opens from the important group", bool(row) and subject and subject.startswith("Project plan"), (row, subject))
    if not row:
        return
    before = counts(page)["important"]
    press(page, button_in(page, "document.querySelector('.reader-col')", words[0]))
    t0 = time.time()
    toast = page.wait("return [...document.querySelectorAll('.vyr-toast')].map((t) => t.textContent).find((t) => t.includes(arguments[0]))", words[1], timeout=20)
    gone = page.wait(f"return !{GROUP}.querySelector(`.sec-row[data-id=\"${{arguments[1]}}\"]`) && 'gone'", "important", row, timeout=2)
    after = counts(page)["important"]
    check(f"{lang}: deleted from the reader ({words[1]}), the message leaves the important group and its count at once",
          bool(toast) and gone == "gone" and after == before - 1, (toast, gone, before, after, f"{time.time() - t0:.1f} s"))
    page.shot(f"sections-deleted-light-{lang}.png")
    # The next sync: the status bar's button, as the user would.
    press(page, page.el("return document.querySelector('.statusbar__sync')"))
    page.wait("return document.querySelector('.statusbar__sync')?.disabled && 'busy'", timeout=3)
    synced = page.wait("return !document.querySelector('.statusbar__sync').disabled && 'done'", timeout=60)
    deadline = time.time() + 10
    want = min(200, important_labelled(store, inbox))
    while time.time() < deadline and counts(page)["important"] != want:
        time.sleep(0.1)
    check(f"{lang}: after the next sync the message is still out of the group, whose count is the store's",
          synced == "done" and not shown_in(page, "important", row) and counts(page)["important"] == want == after,
          (synced, shown_in(page, "important", row), counts(page), want, after,
           store.rows("SELECT deleted FROM messages WHERE id=?", row)))
    # A row whose message went behind the page's back (another window, a sync in between) opens nothing.
    stale = find_in_group(page, "important", "Boss", "Project plan")
    if not stale:
        check(f"{lang}: another Boss message is listed", False)
        return
    store.run("UPDATE messages SET deleted=1 WHERE id=?", stale)
    open_row(page, stale)
    notice = page.wait("return [...document.querySelectorAll('[data-testid=smart-inbox] [data-testid=section-notice]')].map((n) => n.innerText).find((t) => t.includes(arguments[0]))",
                       words[3], timeout=10)
    reader = page.js("return document.querySelector('.vyr-reader__subject')?.textContent || null")
    check(f"{lang}: a row whose message the store marks deleted opens nothing, says so and leaves the group",
          bool(notice) and words[3] in notice and reader is None and not shown_in(page, "important", stale), (notice, reader))
    page.shot(f"sections-gone-notice-light-{lang}.png")
    # Put back, so the later checks count the mail they seeded.
    store.run("UPDATE messages SET deleted=0 WHERE id=?", stale)


def server_count(servers, folder, sender):
    """The messages of a sender in a folder of the Dovecot account, as the server itself answers."""
    c = servers.imap()
    try:
        typ, _ = c.select(folder, readonly=True)
        if typ != "OK":
            return None
        typ, data = c.search(None, "FROM", f'"{sender}"')
        return len(data[0].split()) if typ == "OK" else None
    finally:
        c.logout()


def row_text(page, who):
    """A chosen sender's line in the clean-up's confirmation."""
    return page.js("const li = [...document.querySelectorAll('[data-testid=cleanup-dialog] .sec-cleanup__chosen li')].find((l) => l.querySelector('.sec-cleanup__who')?.textContent === arguments[0]);"
                   " return li && li.querySelector('[data-testid=cleanup-row]')?.textContent", who)


def cleanup(page, store, servers):
    # A message the clean-up is about to remove is open in the reader.
    deal = open_from_promotions(page, "Shop Deals", "Flash sale")
    subject = page.wait("return document.querySelector('.vyr-reader__subject')?.textContent", timeout=10)
    check("a deals message opens from the promotions", bool(deal) and subject and subject.startswith("Flash sale"), (deal, subject))
    # The partner's offers: the two the user moved sit among the promotions, the rest among the
    # important mail. The clean-up works on the whole folder, and the dialog must say so.
    partner_total = len(store.ids("promo@partner.test"))
    partner_promo = store.rows(PROMO_LABELLED, "promo@partner.test")[0][0]
    check("the partner has mail in two groups", 0 < partner_promo < partner_total, (partner_promo, partner_total))

    press(page, button_in(page, "document.querySelector('.sec-group[data-class=promotion]')", "清理此类"))
    listed = page.wait("const l = document.querySelector('[data-testid=cleanup-dialog] .sec-cleanup__list');"
                       " return l && [...l.querySelectorAll('li')].map((li) => [li.querySelector('.sec-cleanup__who').textContent, li.querySelector('input').checked, !!li.querySelector('.sec-tag')])", timeout=15)
    by = {k: (ticked, tag) for k, ticked, tag in (listed or [])}
    check("the clean-up lists the group's senders: the deals ticked with their protected receipts marked, the order sender all protected and unticked",
          by.get("deals@shop.test") == (True, True) and by.get("orders@shop.test") == (False, True), listed)
    tags = page.js("return Object.fromEntries([...document.querySelectorAll('[data-testid=cleanup-dialog] li')].map((li) => [li.querySelector('.sec-cleanup__who').textContent, li.querySelector('.sec-tag')?.textContent]))")
    check("the tags name the deals' two protected receipts and the orders as protected", tags.get("deals@shop.test") == "2 封受保护" and tags.get("orders@shop.test") == "受保护", tags)
    want = f"本文件夹共 {partner_total} 封：「推广」中 {partner_promo} 封，其他位置 {partner_total - partner_promo} 封"
    check("the partner's line counts its mail in the group and in the rest of the folder", split_of(page, "promo@partner.test") == want,
          (split_of(page, "promo@partner.test"), want))
    # The first classification round took only the newest mail: part of the deals is still unlabelled.
    deals_promo = store.rows(PROMO_LABELLED, "deals@shop.test")[0][0]
    want = f"本文件夹共 {DEALS} 封：「推广」中 {deals_promo} 封，其他位置 {DEALS - deals_promo} 封"
    check(f"the deals' line counts its mail in the group and the rest of its {DEALS}", split_of(page, "deals@shop.test") == want,
          (split_of(page, "deals@shop.test"), want))
    scope = page.js("return document.querySelector('[data-testid=cleanup-scope]')?.textContent || ''")
    check("the dialog says the clean-up takes a sender's whole folder to Trash, protected mail staying",
          "所选发件人在本文件夹中的邮件都会移到已删除，而不只是「推广」中的邮件；受保护的邮件保留在原处" in scope, scope)
    page.shot("sections-cleanup-choose-light-zh.png")
    # The user keeps the partner's offers and ticks the protected sender as well: that one is left
    # in place, and the page says so.
    def tick(who):
        press(page, page.el("return [...document.querySelectorAll('[data-testid=cleanup-dialog] li')].find((li) => li.textContent.includes(arguments[0])).querySelector('input')", who))

    # Only the protected sender ticked: nothing would move, so the clean-up is not offered, and the
    # dialog says why.
    for who in ("orders@shop.test", "promo@partner.test", "deals@shop.test"):
        tick(who)
    nothing = page.js("return document.querySelector('[data-testid=cleanup-nothing]')?.textContent")
    next_off = page.js("return [...document.querySelectorAll('[data-testid=cleanup-dialog] button')].find((b) => b.textContent.trim() === '下一步').disabled")
    check("with only the all-protected sender ticked, Next is disabled and the dialog says nothing would move",
          next_off is True and nothing == "所选发件人的邮件都受保护（验证码、行程、账单等），没有可移到已删除的邮件。", (next_off, nothing))
    page.shot("sections-cleanup-nothing-light-zh.png")
    tick("deals@shop.test")
    orders_promo = store.rows(PROMO_LABELLED, "orders@shop.test")[0][0]
    press(page, button_in(page, "document.querySelector('[data-testid=cleanup-dialog]')", "下一步"))
    total = page.js("return document.querySelector('[data-testid=cleanup-total]')?.textContent")
    text = page.js("return document.querySelector('[data-testid=cleanup-dialog]').innerText")
    note = page.js("return document.querySelector('[data-testid=cleanup-trash-note]')?.textContent")
    both = DEALS + 12
    check("the confirmation counts message by message: the deals' sales move, their receipts and the orders stay",
          total == f"所选发件人在本文件夹中共 {both} 封邮件：「推广」中 {deals_promo + orders_promo} 封，文件夹其他位置 {both - deals_promo - orders_promo} 封。"
                   "其中 40 封将移到已删除，14 封受保护，保留在原处。"
          and row_text(page, "deals@shop.test") == f"{want} · 40 封将移到已删除，2 封受保护，保留" and row_text(page, "orders@shop.test") == "12 封受保护",
          (total, row_text(page, "deals@shop.test"), row_text(page, "orders@shop.test")))
    check("the confirmation says the mail moves to 已删除 on the server too, and nothing of this computer's list only",
          note == "邮件会移到已删除，服务器上也一样，可以从已删除中恢复。" and "本机" not in text and "不受影响" not in text, (note, text))
    page.shot("sections-cleanup-confirm-light-zh.png")
    press(page, button_in(page, "document.querySelector('[data-testid=cleanup-dialog]')", "开始清理"))
    kept = page.wait("return document.querySelector('[data-testid=cleanup-protected]')?.textContent", timeout=20)
    deals = [r[0] for r in store.rows("SELECT subject FROM messages WHERE from_addr='deals@shop.test' AND deleted=0 ORDER BY subject")]
    orders = store.rows("SELECT COUNT(*) FROM messages WHERE from_addr='orders@shop.test' AND deleted=0")[0][0]
    done = page.js("return document.querySelector('[data-testid=cleanup-dialog]').innerText")
    partner = len(store.ids("promo@partner.test"))
    check("the deals' sales are cleaned up, their 2 receipts, the 12 protected order mails and the unticked partner's stay, and the dialog says both",
          deals == ["Your receipt #1", "Your receipt #2"] and orders == 12 and partner == 8
          and kept == "14 封受保护的邮件（验证码、行程、账单等）已保留在原处" and "已清理 40 封邮件" in done, (deals, orders, partner, kept, done))
    page.shot("sections-cleanup-done-light-zh.png")
    press(page, button_in(page, "document.querySelector('[data-testid=cleanup-dialog]')", "关闭"))
    closed = page.wait("return !document.querySelector('.vyr-reader__subject') && 'closed'", timeout=10)
    check("the removed message open in the reader closes", closed == "closed",
          page.js("return document.querySelector('.vyr-reader__subject')?.textContent"))
    page.shot("sections-cleanup-reader-closed-light-zh.png")

    # The next sync carries the clean-up to the server: the sales sit in its Trash, the receipts stay.
    t0 = time.time()
    synced = page.invoke("sync_account", {"accountId": ACCOUNT})
    deadline = time.time() + 30
    where = None
    while time.time() < deadline:
        where = (server_count(servers, "INBOX", "deals@shop.test"), server_count(servers, "Trash", "deals@shop.test"))
        if where == (2, 40):
            break
        time.sleep(0.5)
    check("after the next sync the server's Trash holds the 40 cleaned sales and its INBOX only the 2 receipts",
          where == (2, 40), (where, synced, store.rows("SELECT COUNT(*) FROM pending_ops")))
    print(f"     clean-up on the server after {time.time() - t0:.1f} s", flush=True)


def cleanup_english(page, store):
    """The clean-up dialog's counts on the English page: the partner still has mail in two groups."""
    total = len(store.ids("promo@partner.test"))
    promo = store.rows(PROMO_LABELLED, "promo@partner.test")[0][0]
    press(page, button_in(page, "document.querySelector('.sec-group[data-class=promotion]')", "Clean up this group"))
    page.wait("return document.querySelector('[data-testid=cleanup-dialog] .sec-cleanup__list li') && 'listed'", timeout=15)
    want = f"{total} messages in this folder: {promo} in “Promotions”, {total - promo} elsewhere"
    check("English: the partner's line counts its mail in the group and elsewhere in the folder", split_of(page, "promo@partner.test") == want,
          (split_of(page, "promo@partner.test"), want))
    scope = page.js("return document.querySelector('[data-testid=cleanup-scope]')?.textContent || ''")
    check("English: the dialog says a sender's mail in the folder goes to Trash",
          "a chosen sender's messages in this folder move to Trash, not only those in “Promotions”; protected messages stay in place" in scope, scope)
    page.shot("sections-cleanup-choose-light-en.png")
    ticked = page.js("return [...document.querySelectorAll('[data-testid=cleanup-dialog] li')].filter((li) => li.querySelector('input').checked).map((li) => li.querySelector('.sec-cleanup__who').textContent)")
    press(page, button_in(page, "document.querySelector('[data-testid=cleanup-dialog]')", "Next"))
    note = page.js("return document.querySelector('[data-testid=cleanup-trash-note]')?.textContent")
    confirm = page.js("return document.querySelector('[data-testid=cleanup-total]')?.textContent")
    text = page.js("return document.querySelector('[data-testid=cleanup-dialog]').innerText")
    check("English: only the partner is ticked, and the confirmation says its mail moves to Trash, on the server too",
          ticked == ["promo@partner.test"] and note == "Messages move to Trash, on the server too, and can be restored from there."
          and confirm == f"All {total} messages from the chosen senders in this folder will move to Trash: {promo} in “Promotions” and {total - promo} elsewhere in the folder."
          and "this computer" not in text and "not touched" not in text, (ticked, note, confirm, text))
    page.shot("sections-cleanup-confirm-light-en.png")
    press(page, button_in(page, "document.querySelector('[data-testid=cleanup-dialog]')", "Back"))
    press(page, button_in(page, "document.querySelector('[data-testid=cleanup-dialog]')", "Cancel"))
    page.wait("return !document.querySelector('[data-testid=cleanup-dialog]') && 'gone'", timeout=5)


def schedule(page, store):
    fold(page, "schedule")
    cards = page.wait("const v = document.querySelector('[data-testid=schedule-view]');"
                      " const c = [...v.querySelectorAll('.sec-card')].map((x) => x.innerText.replace(/\\s+/g, ' '));"
                      " return c.length >= 4 && c", timeout=30)
    parts = page.js("return Object.fromEntries(['tentative', 'today', 'next'].map((p) => [p, [...document.querySelectorAll(`[data-testid=schedule-view] .sec-card[data-part=${p}] .sec-card__title`)].map((t) => t.textContent)]))")
    titles = page.js("return [...document.querySelectorAll('[data-testid=schedule-view] .sec-part__title')].map((t) => t.textContent)")
    check("the invitations read from the mailbox and the stored events fill the three parts",
          "Design review" in parts["today"] and "晨会" in parts["today"] and parts["next"] == ["Launch rehearsal"]
          and parts["tentative"] == ["和客户吃饭"] and titles == ["待定 1", "今天 2", "即将到来 1"],
          (parts, titles, cards, store.rows("SELECT id, title, start_at, confirmed FROM ai_events"), int(time.time()),
           page.js("return [...document.querySelectorAll('.msg-list [role=option]')].length")))
    standup = page.js("return [...document.querySelectorAll('.sec-card')].find((c) => c.textContent.includes('晨会')).innerText")
    check("the recurring, approximate event carries both tags", "重复" in standup and "约" in standup, standup)
    page.js("document.querySelector('[data-testid=schedule-view]').scrollIntoView({block: 'start'})")
    page.shot("sections-schedule-light-zh.png")

    def card(title):
        return f"[...document.querySelectorAll('.sec-card')].find((c) => c.querySelector('.sec-card__title').textContent === '{title}')"

    press(page, page.el(f"return {card('和客户吃饭')}.querySelector('.sec-card__main')"))
    press(page, button_in(page, card("和客户吃饭"), "添加提醒"))
    moved = page.wait("return [...document.querySelectorAll('.sec-card')].find((c) => c.dataset.part !== 'tentative' && c.textContent.includes('和客户吃饭')) && 'moved'", timeout=10)
    check("confirming the tentative event stores it confirmed and moves its card", moved == "moved" and store.rows("SELECT confirmed FROM ai_events WHERE id='ev-dinner'") == [(1,)],
          store.rows("SELECT confirmed FROM ai_events WHERE id='ev-dinner'"))
    press(page, page.el(f"return {card('晨会')}.querySelector('.sec-card__main')"))
    press(page, button_in(page, card("晨会"), "静音"))
    muted = page.wait(f"return {card('晨会')}.textContent.includes('已静音') && 'muted'", timeout=10)
    check("muting stores it and tags the card", muted == "muted" and store.rows("SELECT muted FROM ai_events WHERE id='ev-standup'") == [(1,)])
    press(page, page.el(f"return {card('Design review')}.querySelector('.sec-card__main')"))
    press(page, button_in(page, card("Design review"), "原邮件"))
    subject = page.wait("return document.querySelector('.vyr-reader__subject')?.textContent === 'Design review' && 'shown'", timeout=10)
    check("the source message opens in the reader", subject == "shown")
    press(page, page.el("return document.querySelector('.vyr-reader__sender--link')"))
    sender = page.wait("const p = document.querySelector('[data-testid=ai-profile]')?.innerText; return p && p.includes('events@corp.test') && p", timeout=15)
    check("the reader's sender opens that sender's contact profile", bool(sender), sender)
    press(page, page.el("return document.querySelector('.vyr-modal__close')"))
    page.wait("return !document.querySelector('[data-testid=ai-profile]')", timeout=5)
    press(page, button_in(page, card("Design review"), "查看日程"))
    shown = page.wait("return document.querySelector('[data-testid=event-dialog]')?.innerText", timeout=5)
    check("open shows the event with its place", bool(shown) and "3F 会议室" in shown, shown)
    page.shot("sections-event-open-light-zh.png")
    press(page, page.el("return document.querySelector('.vyr-modal__close')"))
    press(page, button_in(page, "document.querySelector('[data-testid=schedule-view] .sec-toolbar')", "添加日程"))
    form = "document.querySelector('[data-testid=event-add]')"
    page.set_value(page.el(f"return {form}.querySelectorAll('input')[0]"), "牙医复诊")
    press(page, button_in(page, form, "保存"))
    added = page.wait(f"return {card('牙医复诊')} && 'added'", timeout=10)
    check("an added event is stored as the user's and shows", added == "added" and store.rows("SELECT source, confirmed FROM ai_events WHERE title='牙医复诊'") == [("user", 1)],
          store.rows("SELECT source, confirmed FROM ai_events WHERE title='牙医复诊'"))


def suggestions(page, store, opened_log):
    fold(page, "suggest")
    press(page, button_in(page, "document.querySelector('[data-testid=suggestion-centre]')", "生成建议"))
    digest = page.wait("return document.querySelector('[data-testid=suggest-digest]')?.innerText", timeout=40)
    egress = page.js("return document.querySelector('[data-testid=suggest-egress]')?.textContent || ''")
    chars = int((re.search(r"(\d+)", egress) or [0, 0])[1])
    check("the digest is the model's, with the characters it was sent", bool(digest) and DIGEST in digest and chars > 0, (digest, egress))
    follow = page.js("return document.querySelector('[data-testid=suggest-follow]').innerText")
    check("Carol's budget mail waits five days with her two promises; Dave's answered proposal and the fresh plan do not show",
          "Budget" in follow and "已等待 5 天" in follow and "2 项承诺" in follow and "Proposal" not in follow and "Plan" not in follow, follow)
    unsub = page.js("return [...document.querySelectorAll('[data-testid=suggest-unsub] li')].map((li) => [li.querySelector('.sec-unsub__who').textContent, li.querySelector('input').checked])")
    check("the busy newsletters and promotions are offered for unsubscribing, ticked",
          ["weekly-digest-newsletter@weekly.test", True] in unsub and ["deals@shop.test", True] in unsub, unsub)
    page.js("document.querySelector('[data-testid=suggestion-centre]').scrollIntoView({block: 'end'})")
    page.shot("sections-suggestions-light-zh.png")

    press(page, button_in(page, "document.querySelector('[data-testid=suggest-follow]')", "2 项承诺"))
    profile = page.wait("const p = document.querySelector('[data-testid=ai-profile]')?.innerText; return p && p.includes('发送预算表') && p", timeout=15)
    check("the promise badge opens Carol's profile with her commitments", bool(profile) and "carol@corp.test" in profile and "发送预算表" in profile, profile)
    page.shot("sections-profile-light-zh.png")
    press(page, page.el("const li = [...document.querySelectorAll('[data-testid=ai-profile] .ai-list li')].find((l) => l.innerText.includes('发送预算表'));"
                       " return li && [...li.querySelectorAll('button')].find((b) => b.textContent.trim() === '已完成')"))
    page.wait("return ![...document.querySelectorAll('[data-testid=ai-profile] .ai-list li')].some((l) => l.innerText.includes('发送预算表'))", timeout=10)
    check("a commitment settled from the profile is stored done", store.rows("SELECT status FROM ai_commitments WHERE id='cm-budget'") == [("done",)],
          store.rows("SELECT status FROM ai_commitments WHERE id='cm-budget'"))
    press(page, page.el("return document.querySelector('.vyr-modal__close')"))

    press(page, button_in(page, "document.querySelector('[data-testid=suggest-follow]')", "回复"))
    to = page.wait("const d = [...document.querySelectorAll('[role=dialog]')].find((x) => x.querySelector('input')); return d && [...d.querySelectorAll('input')].map((i) => i.value).join('|')", timeout=10)
    check("reply opens the composer to Carol with the conversation's subject", bool(to) and "carol@corp.test" in to and "Re: Budget" in to, to)
    page.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    page.wait("return !document.querySelector('[role=dialog]')", timeout=5)

    press(page, button_in(page, "document.querySelector('[data-testid=suggest-unsub]')", "批量退订"))
    confirm = page.wait("return document.querySelector('[data-testid=unsub-confirm]')?.innerText", timeout=5)
    check("bulk unsubscribing asks first, naming the pages' hosts", bool(confirm) and "weekly.test" in confirm and "shop.test" in confirm, confirm)
    press(page, button_in(page, "document.querySelector('[data-testid=unsub-confirm]')", "确认退订"))
    deadline = time.time() + 10
    while time.time() < deadline and not (os.path.exists(opened_log) and len(open(opened_log).read().split()) >= 2):
        time.sleep(0.1)
    opened = open(opened_log).read().split() if os.path.exists(opened_log) else []
    check("the desktop's browser receives both unsubscribe pages",
          sorted(opened) == ["https://shop.test/unsub?u=7", "https://weekly.test/unsub?u=7"], (opened, page.js("return document.querySelector('[data-testid=suggestion-centre] [data-testid=section-notice]')?.innerText")))


def seed_assistant_data(store):
    """Stored events (a tentative dinner, a recurring approximate stand-up) and Carol's two promises."""
    today9 = int(datetime.datetime.now().replace(hour=9, minute=0, second=0, microsecond=0).timestamp())
    dinner = int((datetime.datetime.now().replace(hour=19, minute=30, second=0, microsecond=0) + datetime.timedelta(days=1)).timestamp())
    source = store.ids("client@customer.test")[0]
    for eid, title, start, rrule, confirmed, approximate in (
            ("ev-dinner", "和客户吃饭", dinner, "", 0, 0),
            ("ev-standup", "晨会", today9 - 3 * 86400, "FREQ=DAILY", 1, 1)):
        store.run("INSERT INTO ai_events (id, title, start_at, end_at, all_day, location, description, rrule, source, source_message,"
                  " confidence, confirmed, remind_minutes, muted, approximate, created_at) VALUES (?,?,?,?,0,'','',?,'llm',?,80,?,15,0,?,0)",
                  eid, title, start, start + 3600, rrule, source, confirmed, approximate)
    for cid, what in (("cm-budget", "发送预算表"), ("cm-review", "安排评审")):
        store.run("INSERT INTO ai_commitments (id, contact_addr, message_id, who, what, due_hint, confidence, status, derived_event_id, created_at)"
                  " VALUES (?, 'carol@corp.test', ?, 'me', ?, '周五', 90, 'pending', '', 0)", cid, source, what)


def looks(page, drv, store):
    """The sections light and dark, in both languages, at both window sizes."""
    for w, h in ((1920, 1080), (1440, 900), (1024, 700)):
        drv.cmd("POST", "/window/rect", {"width": w, "height": h})
        time.sleep(0.5)
        for theme in ("light", "dark"):
            for locale in ("zh-CN", "en-US"):
                page.reload(theme, locale)
                tag = f"{theme}-{locale.split('-')[0]}-{w}"
                ok = settled(page, 60)
                fold(page, "suggest")
                press(page, button_in(page, "document.querySelector('[data-testid=suggestion-centre]')", "生成建议" if locale == "zh-CN" else "Get suggestions"))
                ready = page.wait("return document.querySelector('[data-testid=suggest-digest]') && document.querySelectorAll('[data-testid=schedule-view] .sec-card').length > 0 && 'ready'", timeout=40)
                size = page.js("return [innerWidth, innerHeight]")
                check(f"{tag}: the three sections show", ok == "settled" and ready == "ready" and abs(size[0] - w) <= 2, (ok, ready, size))
                page.js(f"{SECTIONS}.scrollIntoView({{block: 'start'}})")
                page.shot(f"sections-{tag}-top.png")
                # Every label, count and tag of the sections shows whole (the window's default is 1440x900).
                cut = page.js(webdriver.CUT_SIDEBAR_LABELS)
                page.js("document.querySelector('[data-testid=suggestion-centre]').scrollIntoView({block: 'end'})")
                page.shot(f"sections-{tag}-bottom.png")
                cut += page.js(webdriver.CUT_SIDEBAR_LABELS)
                check(f"{tag}: no label of the sidebar is cut", cut == [], cut)
                if tag == "light-en-1920":
                    cleanup_english(page, store)
                if locale == "en-US":
                    # Every text of the sections but the mail's own (senders, subjects, titles, the model's digest).
                    words = page.js(f"const w = document.createTreeWalker({SECTIONS}, NodeFilter.SHOW_TEXT); const out = [];"
                                    " for (let n = w.nextNode(); n; n = w.nextNode())"
                                    "   if (!n.parentElement.closest('.sec-row, .sec-card__title, .sec-digest, .sec-unsub__who, [hidden]')) out.push(n.textContent);"
                                    " return out.join(' | ')")
                    check(f"{tag}: the English sections' own words hold no Chinese", not re.search(r"[\u4e00-\u9fff]", words), words[:400])


def main():
    absent = e2e.missing_environment()
    if absent:
        print(f"NOT RUN: this machine lacks {', '.join(absent)}", flush=True)
        return 77
    root = tempfile.mkdtemp(prefix="vyr-sections-")
    os.chmod(root, 0o755)
    servers = desk = drv = provider = None
    try:
        t0 = time.time()
        servers = e2e.Servers(root).start()
        seed_sent(servers)
        desk = webdriver.Desktop(os.path.join(root, "desk"), screen="1920x1080x24").start()
        desk.env["SSL_CERT_FILE"] = servers.ca_bundle
        opened_log = browser_recorder(desk, root)
        provider = Provider()
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(e2e.VYR_MAIL), ["--automation"])
        drv.cmd("POST", "/window/rect", {"width": 1920, "height": 1080})
        page = Page(drv, e2e.ARTIFACTS)
        check("the window opens", page.reload("light", "zh-CN"))
        cfg = e2e.probe_config(id=ACCOUNT, displayName="Ada", email=e2e.USER, imapPort=servers.imaps, smtpPort=servers.smtp["ports"]["tls"])
        added = page.invoke("account_add", {"cfg": cfg, "password": e2e.PASSWORD})
        check("the account is added", isinstance(added, dict) and added.get("ok"), added)
        store = Store(os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail", "vyr-mail.db"))
        deadline = time.time() + 30
        while time.time() < deadline and store.rows("SELECT COUNT(*) FROM messages WHERE account_id=?", ACCOUNT)[0][0] < 5:
            time.sleep(0.2)
        seeded = 2 + deliver_inbox(servers)
        deadline = time.time() + 90
        while time.time() < deadline:
            n = store.rows("SELECT COUNT(*) FROM messages WHERE account_id=? AND folder_id LIKE '%INBOX'", ACCOUNT)[0][0]
            sent = store.rows("SELECT COUNT(*) FROM messages WHERE account_id=? AND folder_id LIKE '%Sent'", ACCOUNT)[0][0]
            if n >= seeded and sent >= 3:
                break
            time.sleep(0.3)
        check(f"the first sync stores the {seeded} inbox and 3 sent messages", n >= seeded and sent >= 3, (n, sent))
        print(f"     seeded and synced in {time.time() - t0:.1f} s", flush=True)
        inbox = store.rows("SELECT folder_id FROM messages WHERE account_id=? AND folder_id LIKE '%INBOX' LIMIT 1", ACCOUNT)[0][0]
        seed_assistant_data(store)

        # Classification and the digest run on the summarizer slot: the loopback provider.
        cfg = page.invoke("ai_config_get")["data"]
        page.invoke("ai_secret_set", {"slot": "summarizer", "providerId": "deepseek", "secret": "sk-sections"})
        saved = page.invoke("ai_config_set", {"cfg": {**cfg, "summarizer": {"providerId": "deepseek", "modelId": "deepseek-flash", "baseUrl": provider.origin, "format": "openai_chat"}}})
        check("the summarizer slot points at the loopback provider", saved.get("ok") is True, saved)
        provider.control("/__mock/clear", {})
        provider.control("/__mock/script", {"key": "POST /chat/completions", "answers": [],
                                            "sticky": {"classify": RULES, "default": "important", "otherwise": text_reply(DIGEST)}})

        page.reload("light", "zh-CN")
        check("the inbox lists", page.wait("return document.querySelectorAll('.msg-list [role=option]').length > 0", timeout=30))
        smart_inbox(page, store, {"inbox": inbox})
        delete_from_reader(page, store, inbox, zh=True)
        page.reload("light", "en-US")
        delete_from_reader(page, store, inbox, zh=False)
        page.reload("light", "zh-CN")
        schedule(page, store)
        suggestions(page, store, opened_log)
        cleanup(page, store, servers)
        looks(page, drv, store)
        print(f"     whole run {time.time() - t0:.1f} s", flush=True)
    finally:
        if drv:
            drv.quit()
        if provider:
            provider.stop()
        if desk:
            desk.stop()
        if servers:
            servers.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
