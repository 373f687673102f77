"""Real-window timing of the assistant panel (WebKitGTK under Xvfb, driven by WebKitWebDriver).

Seeds a store with N messages in one inbox (default 100,000), starts vyr-mail on it and measures:
  - panel open: the title-bar button's click to the first frame painted with the panel in place
    (the panel closed again between runs);
  - streaming: the model slot points at a loopback provider answering plain completions; the chat
    turn sends each reply whole as one "ai://chat-event" delta, so D turns (default 500) give D
    deltas, each timestamped on arrival in the page (a listener of its own beside the panel's),
    when the newest bubble holds its text, and at the next animation frame after that (its paint):
    per delta, median / p99 / max.
Prints the figures; no peer client has this panel.

The window is drawn as outside automation, without GL compositing (the application turns it off
itself except under automation, where the driver's screenshots need it; here the environment turns
it off, so the figures are those of the window users get). VYR_BENCH_COMPOSITED=1 keeps the
automation default (GL compositing, software GL on a machine without a GPU) for comparison.

Usage: assistant_panel.py <vyr-mail> <vyr-seed-store> [messages] [runs] [deltas]"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ui"))
import webdriver  # noqa: E402
from assistant_settings import Provider  # noqa: E402

VYR_MAIL, SEED = sys.argv[1:3]
COUNT = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 15
DELTAS = int(sys.argv[5]) if len(sys.argv) > 5 else 500

OPEN = """
const button = document.querySelector('.titlebar [aria-controls=mail-assistant]');
if (document.getElementById('mail-assistant')) { document.querySelector('#mail-assistant header button').click(); while (document.getElementById('mail-assistant')) await new Promise((r) => setTimeout(r, 0)); }
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
const t0 = performance.now();
button.click();
while (!document.getElementById('mail-assistant')) await new Promise((r) => setTimeout(r, 0));
const inDoc = performance.now() - t0;
await new Promise((r) => requestAnimationFrame(() => r()));
return [inDoc, performance.now() - t0];
"""

# The chat turn sends its reply whole, as one delta event per turn: D turns give D deltas. Each
# delta's arrival is timestamped by a listener of its own beside the panel's; it is in the document
# when the newest assistant bubble holds its text (observed as the DOM changes) and on screen at the
# next animation frame after that, which is what is counted (a frame late at worst).
STREAM = """
const [question, expected] = arguments;
const arrivals = [];
const off = await window.__VYR_IPC__.listen('ai://chat-event', (e) => {
  const ev = e.payload && e.payload.event;
  if (ev && ev.kind === 'delta') arrivals.push({ t: performance.now(), text: ev.text, n: arrivals.length });
});
const painted = [], committed = [], turns = [];
let seen = 0, running = true, waiting = [];
const bubbles = () => document.querySelectorAll('[data-testid=ai-msg-assistant]');
const mo = new MutationObserver(() => {
  const now = performance.now();
  while (seen < arrivals.length) {
    const all = bubbles(), last = all[all.length - 1];
    if (!last || !(last.firstChild?.textContent || '').startsWith(arrivals[seen].text)) break;
    committed.push(now - arrivals[seen].t); waiting.push(seen); seen++;
  }
});
mo.observe(document.querySelector('[data-testid=ai-log]'), { subtree: true, childList: true, characterData: true });
let lastFrame = 0;
const frames = [];
const frame = (now) => { if (lastFrame) frames.push(now - lastFrame); lastFrame = now; for (const i of waiting.splice(0)) painted.push(now - arrivals[i].t); if (running) requestAnimationFrame(frame); };
requestAnimationFrame(frame);
const input = document.querySelector('[data-testid=ai-input]');
const end = performance.now() + 600000;
let error = null;
for (let k = 0; k < expected && performance.now() < end; k++) {
  while (document.querySelector('[data-testid=ai-thinking]') || !document.querySelector('[data-testid=ai-send]')) await new Promise((r) => setTimeout(r, 2));
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(input, question + ' ' + k);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await new Promise((r) => setTimeout(r, 0));
  const t0 = performance.now();
  document.querySelector('[data-testid=ai-send]').click();
  while (painted.length <= k && performance.now() < end) {
    error = document.querySelector('[data-testid=ai-error]')?.innerText || null;
    if (error) break;
    await new Promise((r) => setTimeout(r, 2));
  }
  if (error) break;
  turns.push(performance.now() - t0);
}
while (document.querySelector('[data-testid=ai-thinking]') && performance.now() < end) await new Promise((r) => setTimeout(r, 10));
running = false;
off();
mo.disconnect();
return { painted, committed, turns, arrivals: arrivals.length, error, frames };
"""


def wait(drv, script, timeout=60):
    return drv.wait(script, timeout=timeout)


def pct(xs, p):
    s = sorted(xs)
    return s[min(len(s) - 1, int(len(s) * p))]


def main():
    root = tempfile.mkdtemp(prefix="vyr-bench-ai-")
    desk = webdriver.Desktop(root).start()
    composited = os.environ.get("VYR_BENCH_COMPOSITED") == "1"
    if not composited:
        desk.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    print(f"drawing: {'GL compositing (automation default)' if composited else 'without GL compositing (as outside automation)'}")
    data_dir = os.path.join(desk.env["XDG_DATA_HOME"], "com.brovane.mail")
    os.makedirs(data_dir)
    t = time.time()
    subprocess.run([SEED, os.path.join(data_dir, "vyr-mail.db"), str(COUNT)], check=True)
    print(f"seeded {COUNT} messages in {time.time() - t:.1f} s")
    provider = Provider()
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        if not wait(drv, "return document.querySelectorAll('.msg-list [role=option]').length > 0"):
            raise SystemExit("the list never showed")
        load0 = os.getloadavg()[0]
        runs = [drv.execute_async(OPEN) for _ in range(RUNS)]
        docs, opens = [r[0] for r in runs], [r[1] for r in runs]
        later = opens[1:] or [0]
        print(f"panel open -> first frame with the panel, {COUNT} messages in the store ({RUNS} runs): first open {opens[0]:.1f} ms;"
              f" later opens median {statistics.median(later):.1f} ms, p99 {pct(later, 0.99):.1f} ms, max {max(later):.1f} ms")
        print(f"  of which click -> panel in the document: first {docs[0]:.1f} ms; later median {statistics.median(docs[1:] or [0]):.1f} ms")
        print(f"load average while measuring: {load0:.1f} -> {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

        cfg = drv.execute_async("return await window.__vyrTest.invokeCommand('ai_config_get')")["data"]
        drv.execute_async("return await window.__vyrTest.invokeCommand('ai_secret_set', {slot: 'assistant', providerId: 'deepseek', secret: 'sk-bench'})")
        drv.execute_async("return await window.__vyrTest.invokeCommand('ai_config_set', {cfg: arguments[0]})",
                          {**cfg, "assistant": {"providerId": "deepseek", "modelId": "deepseek-flash", "baseUrl": provider.origin, "format": "openai_chat"}})
        reply = {"choices": [{"message": {"content": "今天有 3 封未读邮件，其中 1 封需要回复。"}, "finish_reason": "stop"}],
                 "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}}
        provider.control("/__mock/clear", {})
        provider.control("/__mock/script", {"key": "POST /chat/completions", "answers": [],
                                            "sticky": {"status": 200, "headers": {"Content-Type": "application/json"}, "body": json.dumps(reply)}})
        drv.execute_async(OPEN)
        drv.cmd("POST", "/timeouts", {"script": 640000})
        load0 = os.getloadavg()[0]
        r = drv.execute_async(STREAM, "bench question", DELTAS, timeout=620)
        print(f"streaming: load average {load0:.1f} -> {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        if r["error"] or not r["painted"]:
            print(f"streaming: no deltas painted (error card: {r['error']}, deltas arrived: {r['arrivals']})")
            return
        for name, label in (("committed", "delta event -> in the document"), ("painted", "delta event -> next frame (paint)")):
            p = r[name]
            print(f"{label} over {len(p)} deltas ({r['arrivals']} arrived): median {statistics.median(p):.1f} ms,"
                  f" p99 {pct(p, 0.99):.1f} ms, max {max(p):.1f} ms")
        p = r["painted"]
        if len(p) >= 200:
            print(f"delta event -> paint, first 100 deltas: p99 {pct(p[:100], 0.99):.1f} ms; last 100 (conversation of {len(p)} turns): p99 {pct(p[-100:], 0.99):.1f} ms")
        f = r["frames"]
        print(f"frame intervals while streaming ({len(f)} frames): median {statistics.median(f):.1f} ms, p99 {pct(f, 0.99):.1f} ms,"
              f" over 50 ms: {sum(1 for x in f if x > 50)}")
        tt = r["turns"]
        print(f"whole turn (send -> reply painted, real core and loopback model) over {len(tt)} turns: median {statistics.median(tt):.1f} ms, p99 {pct(tt, 0.99):.1f} ms")
    finally:
        if drv:
            drv.quit()
        provider.stop()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
