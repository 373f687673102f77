"""Start to first painted workspace of the real vyr-mail window under Xvfb, without WebDriver.

  first_paint.py <vyr-mail> <vyr-seed-store> [runs=7] [messages=2000]

The program is started directly (no automation session) with VYR_STARTUP_TRACE naming a file; it
writes its start-up marks there with CLOCK_MONOTONIC in nanoseconds, the clock this script reads just
before it starts the process. Marks: module (application module loaded), assets (page assets
unpacked), shell (GTK application built), gtk-startup, setup (store and state ready), window (window
shown), page-committed (the web process has the page), page-loaded, painted (the workspace or the
onboarding card is in the document and the frame showing it has been drawn by the page),
on-screen (the first time after that the window drew the page's frame). Each run is a fresh start: a new
desktop and new home folder; "fresh" without a store (the onboarding card), "store" with a seeded store
of N messages (the workspace with the inbox). Medians and every run are printed in milliseconds."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import webdriver  # noqa: E402

VYR_MAIL = os.path.abspath(sys.argv[1])
SEED = sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 7
MESSAGES = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
MARKS = ["module", "assets", "shell", "gtk-startup", "setup", "window", "page-committed", "page-response", "page-main",
         "page-dcl", "page-loaded", "page-load", "page-fcp", "page-data", "page-ready", "painted", "on-screen"]


def one_run(seed_db):
    root = tempfile.mkdtemp(prefix="vyr-paint-")
    desk = webdriver.Desktop(root).start()
    trace = os.path.join(root, "trace.txt")
    env = dict(desk.env, VYR_STARTUP_TRACE=trace)
    if seed_db:
        data = os.path.join(env["XDG_DATA_HOME"], "com.brovane.mail")
        os.makedirs(data)
        shutil.copy(seed_db, os.path.join(data, "vyr-mail.db"))
    proc = None
    try:
        t0 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        proc = subprocess.Popen([VYR_MAIL], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        marks, draws = {}, []
        deadline = time.time() + 30
        while time.time() < deadline:
            time.sleep(0.002)
            if not os.path.exists(trace):
                continue
            marks, draws = {}, []
            with open(trace) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) != 2:
                        continue
                    at = (int(parts[1]) - t0) / 1e6
                    if parts[0] == "draw":
                        draws.append(at)
                    elif parts[0] not in marks:
                        marks[parts[0]] = at
            if "painted" in marks and draws and draws[-1] >= marks.get("page-fcp", 0):
                break
        # On screen: the first time the window drew the view after the page painted its workspace.
        if "painted" in marks:
            after = [d for d in draws if d >= max(marks.get("page-ready", 0), marks.get("page-fcp", 0))]
            if after:
                marks["on-screen"] = after[0]
        return marks
    finally:
        if proc:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)


def report(name, runs):
    print(f"{name}: start to mark, median ms (every run)")
    for m in MARKS:
        vals = [r[m] for r in runs if m in r]
        if vals:
            print(f"  {m:15s} {statistics.median(vals):8.1f}   {' '.join(f'{v:.1f}' for v in vals)}")
    missing = sum(1 for r in runs if "painted" not in r)
    if missing:
        print(f"  {missing} run(s) never painted within 30 s")


def main():
    seed_db = os.path.join(tempfile.gettempdir(), f"vyr-paint-seed-{MESSAGES}.db")
    if not os.path.exists(seed_db):
        subprocess.run([SEED, seed_db, str(MESSAGES)], check=True, stdout=subprocess.DEVNULL)
    one_run(None)  # the first start after a build also fills the system's file cache
    report("fresh (no store)", [one_run(None) for _ in range(RUNS)])
    report(f"store of {MESSAGES} messages", [one_run(seed_db) for _ in range(RUNS)])


if __name__ == "__main__":
    main()
