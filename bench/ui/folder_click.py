"""Real-window timing of the mail workspace (WebKitGTK under Xvfb, driven by WebKitWebDriver).

Seeds a store with N messages in one inbox (default 100,000), starts vyr-mail on it and measures:
  - folder click to list painted (the click, the page's mail_list call, the render and two frames);
  - the rows in the document while 100 messages are loaded and while the unread filter holds
    tens of thousands (the list renders only what the viewport shows);
  - scrolling the filtered list frame by frame: frame intervals and frames over 2 x 16.7 ms.
Prints medians; a peer figure is not available (no other client renders this list).

Usage: folder_click.py <vyr-mail> <vyr-seed-store> [messages] [runs]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import webdriver  # noqa: E402

VYR_MAIL, SEED = sys.argv[1:3]
COUNT = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 15

CLICK = """
const tree = () => [...document.querySelectorAll('[role=treeitem]')];
const inbox = tree().find((b) => b.getAttribute('aria-selected') === 'true') || tree()[0];
const rows = () => document.querySelectorAll('.msg-list [role=option]').length;
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const t0 = performance.now();
inbox.click();
// The selection empties the list at once; the reply fills it again.
while (rows() === 0) await new Promise((r) => setTimeout(r, 0));
await frame();
await frame();
return { ms: performance.now() - t0, rows: rows() };
"""

SCROLL = """
const list = document.querySelector('.msg-list');
const times = [];
let last = performance.now();
const step = Math.round(list.clientHeight * 0.9);
for (let i = 0; i < arguments[0]; i++) {
  list.scrollTop += step;
  await new Promise((r) => requestAnimationFrame(() => r()));
  const now = performance.now();
  times.push(now - last);
  last = now;
}
return { times, rows: document.querySelectorAll('.msg-list [role=option]').length, top: list.scrollTop };
"""


def wait(drv, script, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            v = drv.execute(script)
            if v:
                return v
        except webdriver.WebDriverError:
            pass
        time.sleep(0.05)
    return None


def main():
    root = tempfile.mkdtemp(prefix="vyr-bench-ui-")
    desk = webdriver.Desktop(root).start()
    data_dir = os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail")
    os.makedirs(data_dir)
    t = time.time()
    subprocess.run([SEED, os.path.join(data_dir, "vyr-mail.db"), str(COUNT)], check=True)
    print(f"seeded {COUNT} messages in {time.time() - t:.1f} s")
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        if not wait(drv, "return document.querySelectorAll('.msg-list [role=option]').length > 0"):
            raise SystemExit("the list never showed")
        clicks = []
        for _ in range(RUNS):
            r = drv.execute_async(CLICK)
            clicks.append(r["ms"])
        rows_all = r["rows"]
        ipc = [drv.execute_async("const t0 = performance.now(); await window.__vyrTest.invokeCommand('mail_list',"
                                 " {accountId: 'acc1', folderId: 'acc1:INBOX', offset: 0, limit: 100});"
                                 " return performance.now() - t0;") for _ in range(RUNS)]
        print(f"of which the mail_list round trip (100 envelopes): median {statistics.median(ipc):.1f} ms")
        base = [drv.execute_async("const t0 = performance.now(); document.body.classList.toggle('bench-probe');"
                                  " await new Promise((r) => requestAnimationFrame(() => r()));"
                                  " await new Promise((r) => requestAnimationFrame(() => r()));"
                                  " return performance.now() - t0;") for _ in range(RUNS)]
        print(f"baseline, two frames after a trivial style change: median {statistics.median(base):.1f} ms")
        print(f"load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        print(f"folder click -> list painted, {COUNT} messages in the folder: median {statistics.median(clicks):.1f} ms,"
              f" min {min(clicks):.1f}, max {max(clicks):.1f} ({RUNS} runs); rows in the document: {rows_all}")

        drv.execute("[...document.querySelectorAll('.list-toolbar button')].find((b) => b.getAttribute('aria-pressed') !== null).click()")
        t = time.time()
        if not wait(drv, "return !document.querySelector('.list-status') && document.querySelectorAll('.msg-list [role=option]').length > 0", 300):
            raise SystemExit("the unread filter never finished")
        loaded = drv.execute("return document.querySelector('.statusbar__counts').textContent")
        print(f"unread filter over the folder: {time.time() - t:.1f} s to page it in; status bar: {loaded}")
        s = drv.execute_async(SCROLL, 240, timeout=120)
        times = s["times"][5:]
        slow = sum(1 for x in times if x > 33.4)
        print(f"scrolling the filtered list, {len(times)} frames of 0.9 viewport: median frame {statistics.median(times):.1f} ms,"
              f" p95 {sorted(times)[int(len(times) * 0.95)]:.1f} ms, frames over 33 ms: {slow}; rows in the document: {s['rows']}")
    finally:
        if drv:
            drv.quit()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
