"""Reader open timing in the real vyr-mail window (WebKitGTK under Xvfb): from handing the reader a
message until its body frame has loaded and two frames were painted (also reported: until the first
rendering update after the load, when the body was laid out and painted). Runs a 200 KB html newsletter
(remote images blocked, as on first open) and a 200 KB plain-text message.

Opens follow each other after a pause (default 300 ms, as when reading one message and then
choosing the next), so each open pays only for itself and not for the cleanup of the one before.

Usage: reader_open.py <vyr-mail> [runs] [pause ms]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import webdriver  # noqa: E402
from newsletter import newsletter  # noqa: E402


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    pause = float(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0.3
    root = tempfile.mkdtemp(prefix="vyr-bench-reader-")
    desk = webdriver.Desktop(root).start()
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(binary, ["--automation"])
        deadline = time.time() + 15
        while not drv.execute("return document.readyState === 'complete' && !!window.__vyrTest"):
            if time.time() > deadline:
                raise RuntimeError("page did not load")
            time.sleep(0.05)
        drv.execute("window.__vyrStale = true; location.hash = '#reader-lab'; location.reload();")
        deadline = time.time() + 30
        while not drv.execute("return !window.__vyrStale && !!window.__vyrReaderLab"):
            if time.time() > deadline:
                raise RuntimeError("reader lab did not load")
            time.sleep(0.05)
        news = newsletter(200 * 1024)
        line = "The quarterly numbers are in; see https://reports.example.com/q1 for the full tables.\n"
        text = line * (200 * 1024 // len(line))
        message = {"subject": "Weekly digest", "fromName": "News", "fromAddr": "news@example.com",
                   "to": "me@example.com", "date": "2026-03-05T09:07:00Z"}
        cases = (("one-line message (the frame's fixed cost)", {"html": None, "text": "Hello"}),
                 ("html newsletter", {"html": news, "text": None}), ("plain text", {"html": None, "text": text}))
        for name, body in cases:
            times, renders, loads, firsts = [], [], [], []
            for i in range(runs):
                b = dict(body, truncated=False, remoteImagesBlocked=True, attachments=[])
                if b["html"]:
                    b["html"] += f"<!-- {i} -->"
                else:
                    b["text"] += str(i)
                time.sleep(pause)
                times.append(drv.execute_async("return await window.__vyrReaderLab.show(arguments[0]);",
                                               {"message": dict(message, subject=f"Weekly digest {i}"), "body": b,
                                                "handlers": True}, timeout=60))
                r, ld, fp = drv.execute("const l = window.__vyrReaderLab;"
                                        " return [l.lastRenderMs, l.lastLoadMs, l.lastFirstPaintMs]")
                renders.append(r)
                firsts.append(fp)
                loads.append(ld if ld is not None else float("nan"))
            times.sort()
            p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
            size = len(body["html"] or body["text"])
            print(f"{name} ({size / 1024:.0f} KB): median {statistics.median(times):.1f} ms, "
                  f"p95 {p95:.1f} ms, min {times[0]:.1f} ms, max {times[-1]:.1f} ms; medians of page render "
                  f"{statistics.median(renders):.1f} ms, frame load {statistics.median(loads):.1f} ms and first rendering "
                  f"update after the load {statistics.median(firsts):.1f} ms over {runs} opens",
                  flush=True)
    finally:
        if drv:
            drv.quit()
        desk.stop()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
