"""Real-window timing of the folder tree's assistant sections (WebKitGTK under Xvfb, WebKitWebDriver).

Seeds a store with N messages in one inbox (default 10,000), every one labelled (a quarter per
class) but the newest 50, and E calendar events today (default 500); starts vyr-mail on it (with its
agent core, no model configured) and measures, per run, after a visit to the Gmail mailbox's folder
(which the assistant may not read, so the sections go):
  - the inbox selected (a click on its folder) to the four smart-inbox groups painted with their
    counts: the first read of the groups, before the classification round has returned;
  - the same click to the open group's rows painted (those in view: the lists put only what is
    near view into the document);
  - the schedule's answer (a user-timing mark the page sets when `ai_events_list` answers) to its
    cards painted (of E events);
  - the schedule's answer after its refresh, with one more event stored at its top, to that card
    painted (away from the folder switch's other work);
  - a message dragged to another group to both counts repainted;
  - the suggestion centre's answer to its digest, follow-ups and unsubscribe candidates painted.
"Painted" is the next animation frame after the change is in the document. Prints medians, min and
max; no peer client has these sections.

Usage: assistant_sections.py <vyr-mail> <vyr-seed-store> [messages] [runs] [events]"""
import datetime
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import webdriver  # noqa: E402

VYR_MAIL, SEED = sys.argv[1:3]
COUNT = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 15
EVENTS = int(sys.argv[5]) if len(sys.argv) > 5 else 500
CLASSES = ("important", "notification", "newsletter", "promotion")

HELPERS = """
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const tick = () => new Promise((r) => setTimeout(r, 0));
const folder = (name) => [...document.querySelectorAll('.folder-tree [role=treeitem]')].find((b) => b.querySelector('.folder__name').textContent === name);
const count = (cls) => +(document.querySelector(`.sec-group[data-class=${cls}] [data-testid=group-count]`)?.textContent ?? -1);
const markAfter = (name, t0) => performance.getEntriesByName('vyr-sections:' + name).find((m) => m.startTime >= t0);
const until = async (cond, ms = 20000) => { const end = performance.now() + ms; while (!cond()) { if (performance.now() > end) throw new Error('timed out'); await tick(); } };
"""

# Away to another folder (the mailbox's empty archive, or the Gmail mailbox, which the assistant may
# not read, so the sections go), then back to the inbox: its groups mount afresh.
SWITCH = HELPERS + """
const [inbox, events, viaGmail] = arguments;
if (viaGmail) {
  document.querySelector('section[aria-label=Gmail] [role=treeitem]').click();
  await until(() => !document.querySelector('[data-testid=assistant-sections]'));
} else {
  folder('Archive').click();
  await until(() => document.querySelectorAll('.sec-group').length === 4 && count('important') === 0 && !document.querySelector('[data-testid=smart-progress]'));
}
await frame(); await frame();
const t0 = performance.now();
folder(inbox).click();
await until(() => count('important') > 0 && count('promotion') > 0);
await frame();
const heads = performance.now() - t0;
const groupsAnswer = markAfter('groups', t0).startTime - t0;
await until(() => document.querySelectorAll('.msg-list [role=option]').length > 0);
await frame();
const list = performance.now() - t0;
const rowsIn = (sel) => document.querySelectorAll(`.sec-group[data-class=important] ${sel}`).length;
await until(() => rowsIn('.sec-row[data-id]') > 0 && rowsIn('.sec-row--loading') === 0);
await frame();
const rows = performance.now() - t0;
let schedule = null;
if (viaGmail) {
  await until(() => markAfter('events', t0) && document.querySelectorAll('[data-testid=schedule-view] .sec-card').length > 0);
  await frame();
  schedule = performance.now() - markAfter('events', t0).startTime;
}
return { heads, rows, schedule, groupsAnswer, list };
"""

DRAG = HELPERS + """
await until(() => !document.querySelector('[data-testid=smart-progress]'));
const row = document.querySelector('.sec-group[data-class=important] .sec-row[data-id]');
const target = document.querySelector('.sec-group[data-class=promotion]');
const before = [count('important'), count('promotion')];
const dt = new DataTransfer();
const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
await frame();
const t0 = performance.now();
fire(row, 'dragstart'); fire(target, 'dragover'); fire(target, 'drop'); fire(row, 'dragend');
await until(() => count('promotion') === before[1] + 1 && count('important') === before[0] - 1);
await frame();
const ms = performance.now() - t0;
// The native correction's answer, before the next run.
await new Promise((r) => setTimeout(r, 150));
return ms;
"""

# The schedule read again (its refresh: the folder's mail read for events, then the list) after
# one more tentative event was stored, at the top of the list: its answer to that card painted.
REFRESH = HELPERS + """
const [title] = arguments;
const refresh = document.querySelectorAll('[data-testid=schedule-view] .sec-toolbar button')[1];
await until(() => !refresh.disabled);
await frame();
const t0 = performance.now();
refresh.click();
const card = () => [...document.querySelectorAll('[data-testid=schedule-view] .sec-card__title')].some((t) => t.textContent === title);
await until(() => markAfter('events', t0) && card(), 60000);
await frame();
return performance.now() - markAfter('events', t0).startTime;
"""

SUGGEST = HELPERS + """
const fold = document.querySelector('.sec-fold[data-section=suggest] .sec-fold__head');
if (fold.getAttribute('aria-expanded') !== 'true') fold.click();
const run = document.querySelector('[data-testid=suggestion-centre] .sec-toolbar button');
await until(() => !run.disabled);
await frame();
const t0 = performance.now();
run.click();
await until(() => markAfter('suggestions', t0), 60000);
await until(() => !run.disabled && document.querySelector('[data-testid=suggest-unsub]'));
await frame();
return { painted: performance.now() - markAfter('suggestions', t0).startTime, total: performance.now() - t0,
         unsub: document.querySelectorAll('[data-testid=suggest-unsub] li').length };
"""


def seed(db):
    subprocess.run([SEED, db, str(COUNT)], check=True, stdout=subprocess.DEVNULL)
    con = sqlite3.connect(db)
    ids = [r[0] for r in con.execute("SELECT id FROM messages WHERE folder_id='acc1:INBOX' ORDER BY date DESC, id DESC")]
    con.executemany("INSERT INTO message_labels (message_pk, label, source, at) VALUES (?, ?, 'llm', 0)",
                    [(mid, CLASSES[i % 4]) for i, mid in enumerate(ids[50:])])
    con.execute("INSERT INTO folders (id, account_id, name, path) VALUES ('gm1:INBOX', 'gm1', 'INBOX', 'INBOX')")
    con.execute("INSERT INTO folders (id, account_id, name, path) VALUES ('acc1:Archive', 'acc1', 'Archive', 'Archive')")
    day = int(datetime.datetime.now().replace(hour=0, minute=0, second=0, microsecond=0).timestamp())
    con.executemany("INSERT INTO ai_events (id, title, start_at, end_at, all_day, location, description, rrule, source, source_message,"
                    " confidence, confirmed, remind_minutes, muted, approximate, created_at)"
                    " VALUES (?, ?, ?, NULL, 0, '', '', ?, 'user', '', 100, ?, 15, ?, ?, 0)",
                    [(f"ev-{i}", f"Event {i}", day + 60 + i * 150, "FREQ=WEEKLY" if i % 25 == 0 else "", int(i % 3 != 0),
                      int(i % 7 == 0), int(i % 11 == 0)) for i in range(EVENTS)])
    con.commit()
    con.close()


def wait(drv, script, timeout=60):
    return drv.wait(script, timeout=timeout)


def stats(xs):
    return f"median {statistics.median(xs):.1f} ms, min {min(xs):.1f}, max {max(xs):.1f} ({len(xs)} runs)"


def main():
    root = tempfile.mkdtemp(prefix="vyr-bench-sections-")
    desk = webdriver.Desktop(root).start()
    data_dir = os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail")
    os.makedirs(data_dir)
    t = time.time()
    db = os.path.join(data_dir, "vyr-mail.db")
    seed(db)
    print(f"seeded {COUNT} messages (all but 50 labelled) and {EVENTS} events today in {time.time() - t:.1f} s")
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        if not wait(drv, "return document.querySelectorAll('.sec-group').length === 4"):
            raise SystemExit("the sections never showed")
        inbox = drv.execute("return document.querySelector('.folder--selected .folder__name').textContent")
        folders = [drv.execute_async(SWITCH, inbox, EVENTS, False, timeout=60) for _ in range(RUNS)]
        switches = [drv.execute_async(SWITCH, inbox, EVENTS, True, timeout=60) for _ in range(RUNS)]
        ipc = [drv.execute_async("const t0 = performance.now(); await window.__vyrTest.invokeCommand('ai_inbox_buckets',"
                                 " {folderId: 'acc1:INBOX', limit: 200}); return performance.now() - t0;") for _ in range(RUNS)]
        drags = [drv.execute_async(DRAG, timeout=60) for _ in range(RUNS)]
        refreshes = []
        for i in range(RUNS):
            con = sqlite3.connect(db, timeout=10)
            day = int(datetime.datetime.now().replace(hour=0, minute=0, second=0, microsecond=0).timestamp())
            con.execute("INSERT INTO ai_events (id, title, start_at, end_at, all_day, location, description, rrule, source, source_message,"
                        " confidence, confirmed, remind_minutes, muted, approximate, created_at)"
                        " VALUES (?, ?, ?, NULL, 0, '', '', '', 'user', '', 100, 0, 15, 0, 0, 0)", (f"ev-bench-{i}", f"Bench {i}", day + 1 + i))
            con.commit()
            con.close()
            refreshes.append(drv.execute_async(REFRESH, f"Bench {i}", timeout=90))
        suggest = [drv.execute_async(SUGGEST, timeout=120) for _ in range(max(3, RUNS // 3))]
        base = [drv.execute_async("const t0 = performance.now(); document.body.classList.toggle('bench-probe');"
                                  " await new Promise((r) => requestAnimationFrame(() => r()));"
                                  " await new Promise((r) => requestAnimationFrame(() => r()));"
                                  " return performance.now() - t0;") for _ in range(RUNS)]
        print(f"baseline, two frames after a trivial style change: {stats(base)}")
        print(f"load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        print(f"of which the ai_inbox_buckets round trip ({COUNT} messages, 4 x 200 ids): {stats(ipc)}")
        print(f"inbox selected after the archive -> four groups painted with their counts: {stats([s['heads'] for s in folders])};"
              f" of which waiting for the groups' answer: {stats([s['groupsAnswer'] for s in folders])}")
        print(f"  for comparison, its message list painted: {stats([s['list'] for s in folders])};"
              f" the open group's rows in view painted: {stats([s['rows'] for s in folders])}")
        print(f"inbox selected after the Gmail mailbox (the sections mount afresh) -> four groups painted: {stats([s['heads'] for s in switches])};"
              f" of which waiting for the groups' answer: {stats([s['groupsAnswer'] for s in switches])}")
        print(f"  for comparison, its message list painted: {stats([s['list'] for s in switches])}")
        print(f"  the open group's rows in view painted: {stats([s['rows'] for s in switches])}")
        print(f"schedule answer ({EVENTS} events) -> its cards painted: {stats([s['schedule'] for s in switches])}")
        print(f"schedule answer after a refresh ({EVENTS + RUNS} events) -> the new card painted: {stats(refreshes)}")
        print(f"drag to another group -> both counts repainted: {stats(drags)}")
        print(f"suggestion centre answer -> painted: {stats([s['painted'] for s in suggest])};"
              f" whole run (gathering, digest without a model): {stats([s['total'] for s in suggest])};"
              f" unsubscribe candidates shown: {suggest[-1]['unsub']}")
    finally:
        if drv:
            drv.quit()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
