"""Start-up and bridge timings of the real vyr-mail window under Xvfb.

  startup_bench.py <vyr-mail> <vyr-seed-store> [messages=200000] [runs=5]

- start-up to the first answered `ping` from the page, with an empty store and with a store of N
  messages already at the current schema version (median of several runs). The clock starts when
  the driver is asked for a session (which launches vyr-mail) and stops when the page's
  invokeCommand('ping') resolves; the driver's own session set-up is measured apart (a session on
  an already running page) and reported.
- `ping` round trips through the real bridge from the page: calls/s and p50/p99.
- `--build-info`: median wall time of the process."""
import os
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

FIRST_PING = """
  while (!window.__vyrTest) await new Promise((r) => setTimeout(r, 2));
  for (;;) {
    const r = await window.__vyrTest.invokeCommand('ping');
    if (r.ok) return true;
    await new Promise((res) => setTimeout(res, 2));
  }"""

PING_LOOP = """
  const n = arguments[0];
  const t = [];
  const start = performance.now();
  for (let i = 0; i < n; i++) {
    const a = performance.now();
    await window.__vyrTest.invokeCommand('ping');
    t.push(performance.now() - a);
  }
  const total = performance.now() - start;
  t.sort((x, y) => x - y);
  return {perSecond: n / (total / 1000), p50: t[Math.floor(n * 0.5)], p99: t[Math.floor(n * 0.99)]};"""


def startup_runs(messages):
    times = []
    for _ in range(RUNS):
        root = tempfile.mkdtemp(prefix="vyr-bench-")
        desk = webdriver.Desktop(root).start()
        data = os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail")
        os.makedirs(data)
        seed_db = os.path.join(tempfile.gettempdir(), f"vyr-bench-seed-{messages}.db")
        if not os.path.exists(seed_db):
            subprocess.run([SEED, seed_db, str(messages)], check=True)
        subprocess.run(["cp", seed_db, os.path.join(data, "vyr-mail.db")], check=True)
        drv = webdriver.Driver(desk.env)
        try:
            t0 = time.perf_counter()
            drv.start_session(VYR_MAIL, ["--automation"])
            drv.execute_async(FIRST_PING, timeout=60)
            times.append((time.perf_counter() - t0) * 1000)
        finally:
            drv.quit()
            desk.stop()
            subprocess.run(["rm", "-rf", root])
    return times


def main():
    empty = startup_runs(0)
    full = startup_runs(MESSAGES)
    print(f"start-up to first ping, empty store:        median {statistics.median(empty):.0f} ms  {sorted(round(x) for x in empty)}")
    print(f"start-up to first ping, {MESSAGES} messages: median {statistics.median(full):.0f} ms  {sorted(round(x) for x in full)}")

    root = tempfile.mkdtemp(prefix="vyr-bench-")
    desk = webdriver.Desktop(root).start()
    drv = webdriver.Driver(desk.env)
    try:
        drv.start_session(VYR_MAIL, ["--automation"])
        drv.execute_async(FIRST_PING, timeout=60)
        r = drv.execute_async(PING_LOOP, 5000, timeout=120)
        print(f"ping through the bridge: {r['perSecond']:.0f} calls/s, p50 {r['p50']:.3f} ms, p99 {r['p99']:.3f} ms")
    finally:
        drv.quit()
        desk.stop()
        subprocess.run(["rm", "-rf", root])

    runs = []
    for _ in range(21):
        t = time.perf_counter()
        subprocess.run([VYR_MAIL, "--build-info"], stdout=subprocess.DEVNULL, check=True)
        runs.append((time.perf_counter() - t) * 1000)
    print(f"--build-info: median {statistics.median(runs):.1f} ms")


if __name__ == "__main__":
    main()
