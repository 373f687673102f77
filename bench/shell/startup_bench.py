"""Start-up and bridge timings of the real vyr-mail window under Xvfb.

  startup_bench.py <vyr-mail> <vyr-seed-store> [messages=200000] [runs=5]

For an empty store and for a store of N messages already at the current schema version (median of
several runs), from the start of the vyr-mail process:
- to the first painted workspace: the workspace element is in the page (and, with messages, the
  first row of the list), and the frame after it has been presented;
- to the first answered command: the page's invokeCommand('ping') has resolved.

How the WebDriver is kept out of the figures:
- the clock starts when the process starts: the driver launches a small launcher in place of
  vyr-mail, which reads the system clock (nanoseconds) just before it replaces itself with
  vyr-mail (exec, same process); the driver's time before the launch is not counted;
- the driver's own session set-up (POST /session, from request to answer) is printed apart;
- the page is observed by short probes through the driver; each probe's own round trip through
  the driver (measured apart on the running page, median of 200) is subtracted from the time the
  probe's answer reaches this script. All host clocks are time.perf_counter_ns / time.time_ns.
- `ping` round trips through the real bridge from the page: calls/s and p50/p99 (page clock).
- `--build-info`: median wall time of the process.
Everything is written in one scratch folder, removed at the end (the generated stores included)."""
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
MESSAGES = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 5

LAUNCHER = """#!/usr/bin/python3
import os, sys, time
with open({stamp!r}, "w") as f:
    f.write(str(time.time_ns()))
os.execv({binary!r}, [{binary!r}] + sys.argv[1:])
"""

# One probe: returns at once (no waiting in the page), so its cost is the driver's round trip.
PROBE = """
  const t = window.__vyrTest;
  const ws = document.querySelector('main.workspace');
  const rows = document.querySelectorAll('.msg-list [role=option]').length;
  let ping = false;
  if (t) { try { ping = (await t.invokeCommand('ping')).ok === true; } catch (e) { ping = false; } }
  return {workspace: !!ws, rows, ping};"""

# The frame after the workspace is in the page has been presented.
NEXT_FRAME = """
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return true;"""

TRIVIAL = "return true;"

# The page clock is coarse here (its step is measured and printed): calls are timed in batches of
# 50, long enough for the step not to matter, and each batch gives the mean time per call.
PING_LOOP = """
  const batches = arguments[0];
  let step = Infinity;
  for (let i = 0, last = performance.now(); i < 100000 && step === Infinity; i++) {
    const now = performance.now();
    if (now > last) step = now - last;
    last = now;
  }
  const per = [];
  const start = performance.now();
  for (let b = 0; b < batches; b++) {
    const a = performance.now();
    for (let i = 0; i < 50; i++) await window.__vyrTest.invokeCommand('ping');
    per.push((performance.now() - a) / 50);
  }
  const total = performance.now() - start;
  per.sort((x, y) => x - y);
  return {perSecond: batches * 50 / (total / 1000), p50: per[Math.floor(batches * 0.5)],
          p99: per[Math.floor(batches * 0.99)], step};"""


def ms_since(t0_ns):
    return (time.time_ns() - t0_ns) / 1e6


def probe_round_trip(drv):
    """The driver's own cost of one probe-sized script on a running page (median, ms)."""
    rt = []
    for _ in range(200):
        a = time.perf_counter_ns()
        drv.execute_async(TRIVIAL)
        rt.append((time.perf_counter_ns() - a) / 1e6)
    return statistics.median(rt)


def startup_run(scratch, seed_db, want_rows, driver_rt):
    root = tempfile.mkdtemp(prefix="run-", dir=scratch)
    desk = webdriver.Desktop(root).start()
    data = os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail")
    os.makedirs(data)
    if seed_db:
        shutil.copy(seed_db, os.path.join(data, "vyr-mail.db"))
    stamp = os.path.join(root, "exec-stamp")
    launcher = os.path.join(root, "launch-vyr-mail")
    with open(launcher, "w") as f:
        f.write(LAUNCHER.format(stamp=stamp, binary=VYR_MAIL))
    os.chmod(launcher, 0o755)
    drv = webdriver.Driver(desk.env)
    try:
        s0 = time.perf_counter_ns()
        drv.start_session(launcher, ["--automation"])
        session_ms = (time.perf_counter_ns() - s0) / 1e6
        with open(stamp) as f:
            t_exec = int(f.read())
        session_after_start = ms_since(t_exec)
        paint = command = None
        probes = 0
        frame = 0.0
        deadline = time.time() + 60
        while (paint is None or command is None) and time.time() < deadline:
            r = drv.execute_async(PROBE, timeout=30)
            probes += 1
            seen = ms_since(t_exec) - driver_rt
            if command is None and r["ping"]:
                command = seen
                command_first_probe = probes == 1
            if paint is None and r["workspace"] and (r["rows"] > 0 or not want_rows):
                a = time.perf_counter_ns()
                drv.execute_async(NEXT_FRAME, timeout=30)
                frame = max((time.perf_counter_ns() - a) / 1e6 - driver_rt, 0.0)
                paint = seen + frame
        if paint is None or command is None:
            raise RuntimeError("the workspace or the first command did not come within 60 s")
        # Answered by the first probe right after the session: the page was ready before the driver
        # let us look, so the figure is bounded by the driver's session set-up (printed apart).
        bounded = command_first_probe and command - session_after_start < 3 * driver_rt
        return {"paint": paint, "command": command, "session": session_ms, "session_after_start": session_after_start,
                "bounded": bounded, "frame": frame, "probes": probes}
    finally:
        drv.quit()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    scratch = tempfile.mkdtemp(prefix="vyr-startup-bench-")
    try:
        # The driver's own round trip for a probe, on a running page.
        root = tempfile.mkdtemp(prefix="rt-", dir=scratch)
        desk = webdriver.Desktop(root).start()
        drv = webdriver.Driver(desk.env)
        try:
            drv.start_session(VYR_MAIL, ["--automation"])
            while not drv.execute_async(PROBE, timeout=60)["ping"]:
                pass
            driver_rt = probe_round_trip(drv)
            r = drv.execute_async(PING_LOOP, 200, timeout=120)
        finally:
            drv.quit()
            desk.stop()
            shutil.rmtree(root, ignore_errors=True)
        print(f"driver round trip of one probe (subtracted below): median {driver_rt:.3f} ms")

        seed_db = os.path.join(scratch, f"seed-{MESSAGES}.db")
        subprocess.run([SEED, seed_db, str(MESSAGES)], check=True, stdout=subprocess.DEVNULL)
        for label, db, want_rows in (("empty store", None, False), (f"{MESSAGES} messages", seed_db, True)):
            runs = [startup_run(scratch, db, want_rows, driver_rt) for _ in range(RUNS)]
            print(f"{label}, median of {RUNS}, from process start:")
            print(f"  first painted workspace  {median_of(runs, 'paint'):9.3f} ms  "
                  f"{sorted(round(x['paint'], 1) for x in runs)}")
            print(f"  first answered command   {median_of(runs, 'command'):9.3f} ms  "
                  f"{sorted(round(x['command'], 1) for x in runs)}")
            print(f"  (of the paint: waiting for the presented frame {median_of(runs, 'frame'):.3f} ms; "
                  f"probes per run {median_of(runs, 'probes'):.0f})")
            bounded = sum(1 for x in runs if x["bounded"])
            if bounded:
                print(f"  ({bounded} of {RUNS} runs: the command was answered at the first probe, so that run's figures "
                      f"are bounded by the session set-up)")
            print(f"  (apart: the driver's session request took {median_of(runs, 'session'):.3f} ms and answered "
                  f"{median_of(runs, 'session_after_start'):.3f} ms after the process start)")

        print(f"ping through the bridge: {r['perSecond']:.0f} calls/s; mean per call in batches of 50: p50 "
              f"{r['p50']:.3f} ms, p99 {r['p99']:.3f} ms (page clock step {r['step']:.3f} ms)")

        build = []
        for _ in range(21):
            t = time.perf_counter_ns()
            subprocess.run([VYR_MAIL, "--build-info"], stdout=subprocess.DEVNULL, check=True)
            build.append((time.perf_counter_ns() - t) / 1e6)
        print(f"--build-info: median {statistics.median(build):.3f} ms")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
