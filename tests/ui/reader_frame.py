"""The mail-body frame in the real vyr-mail window (WebKitGTK under Xvfb): hostile mail stays inert,
blocked remote images reach no server until the user asks, links travel only through the page's
check, and a 200 KB newsletter opens quickly. Screenshots go to the artifacts folder.

Usage: reader_frame.py <vyr-mail> <artifacts folder>"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import webdriver  # noqa: E402
from newsletter import newsletter  # noqa: E402

VYR_MAIL, ARTIFACTS = sys.argv[1:3]
check = webdriver.Checks()
GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
       b"\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def wait_for(fn, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            v = fn()
            if v:
                return v
        except webdriver.WebDriverError:
            pass
        time.sleep(0.05)
    return None


class Recorder:
    """A loopback listener that records every connection (and, for plain HTTP, the request line)."""

    def __init__(self, http):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.http = http
        self.hits = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(1)
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                line = data.split(b"\r\n", 1)[0].decode("latin-1") if self.http else "tls"
                with self.lock:
                    self.hits.append(line)
                if self.http:
                    try:
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: "
                                     + str(len(GIF)).encode() + b"\r\nConnection: close\r\n\r\n" + GIF)
                    except OSError:
                        pass

    def count(self):
        with self.lock:
            return len(self.hits)


def hostile_html(hp, sp):
    h, s = f"http://127.0.0.1:{hp}", f"https://127.0.0.1:{sp}"
    post = "parent.postMessage({vyrMailLink:'https://pwned.example/'},'*')"
    return f"""
<script>{post}</script>
<script src="{h}/script.js"></script>
<img src="x" onerror="{post}">
<svg onload="{post}"><circle r="4"/></svg>
<body onload="{post}" background="{s}/body-bg.png">
<meta http-equiv="refresh" content="0;url={h}/refresh">
<base href="{h}/base/">
<link rel="stylesheet" href="{h}/style.css">
<link rel="prefetch" href="{h}/prefetch">
<style>@import url({h}/import.css); @font-face {{ font-family: x; src: url({h}/font.woff); }}
.bg {{ background-image: url({s}/css-bg.png); font-family: x; }}</style>
<div class="bg">styled</div>
<iframe src="{h}/frame"></iframe>
<object data="{h}/object"></object>
<embed src="{h}/embed">
<video poster="{s}/poster.png" src="{h}/video.mp4"></video>
<audio src="{h}/audio.mp3" autoplay></audio>
<form action="{h}/form" method="post"><input name="q" value="1"><input type="submit" id="sub"></form>
<img src="{s}/remote.png" id="remote" width="10" height="10">
<img src="{h}/plain-http.png" width="10" height="10">
<img srcset="{s}/srcset.png 1x" width="10" height="10">
<p>Visit https://example.com/from-text today.</p>
<a id="ok" href="https://example.com/ok">ok link</a>
<a id="js" href="javascript:{post}">js link</a>
<a id="mail" href="mailto:someone@example.com?subject=hi"><span id="mail-inner">mail link</span></a>
<a id="away" href="{h}/clicked" target="_top">away</a>
<div id="__vyrMailLinkCatcher">an id that names a window property</div>
<a id="after-clobber" href="https://example.com/after-clobber">after the named div</a>
<a id="rel" href="/index.html">an application page</a>
"""


def switch_to_frame(drv):
    el = drv.cmd("POST", "/element", {"using": "css selector", "value": "iframe.vyr-reader__frame"})
    drv.cmd("POST", "/frame", {"id": el})


def click_in_frame(drv, element_id):
    click_in(drv, "iframe.vyr-reader__frame", element_id)


def frame_view(drv, selector, element_id):
    """Where the frame found by `selector` is and whether it still holds #element_id."""
    el = drv.cmd("POST", "/element", {"using": "css selector", "value": selector})
    drv.cmd("POST", "/frame", {"id": el})
    try:
        return drv.execute("return {loc: location.href, kept: !!document.getElementById(arguments[0])};", element_id)
    finally:
        drv.cmd("POST", "/frame/parent", {})


def click_in(drv, selector, element_id):
    """Clicks #element_id inside the frame found by `selector`."""
    el = drv.cmd("POST", "/element", {"using": "css selector", "value": selector})
    drv.cmd("POST", "/frame", {"id": el})
    try:
        link = drv.cmd("POST", "/element", {"using": "css selector", "value": f"#{element_id}"})
        drv.cmd("POST", f"/element/{list(link.values())[0]}/click", {})
    finally:
        drv.cmd("POST", "/frame/parent", {})


def lab_state(drv):
    return drv.execute("const l = window.__vyrReaderLab; return {opened: l.opened.slice(), allow: l.allowRemoteCalls,"
                       " loc: location.href, title: document.title};")


MESSAGE = {"subject": "Hostile mail", "fromName": "Mallory", "fromAddr": "m@evil.example",
           "to": "me@example.com", "date": "2026-03-05T09:07:00Z", "size": 4096}


def show(drv, fixture):
    return drv.execute_async("return await window.__vyrReaderLab.show(arguments[0]);", fixture, timeout=60)


def shoot(drv, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    time.sleep(0.3)
    drv.screenshot(os.path.join(ARTIFACTS, name))


def open_lab(drv, theme, locale):
    # The old document is marked so that only the reloaded one counts.
    drv.execute("window.__vyrStale = true; localStorage.setItem('vyr-mail-theme', arguments[0]);"
                "localStorage.setItem('vyr-mail-locale', arguments[1]); location.hash = '#reader-lab'; location.reload();",
                theme, locale)
    return wait_for(lambda: drv.execute("return !window.__vyrStale && document.readyState === 'complete' "
                                        "&& !!window.__vyrReaderLab && document.documentElement.dataset.theme === arguments[0]",
                                        theme), 30)


def main():
    root = tempfile.mkdtemp(prefix="vyr-reader-")
    http, tls = Recorder(True), Recorder(False)
    desk = webdriver.Desktop(root).start()
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        wait_for(lambda: drv.execute("return document.readyState === 'complete' && !!window.__vyrTest"), 15)
        check("reader lab opens", open_lab(drv, "light", "en-US"))

        body = {"text": None, "html": hostile_html(http.port, tls.port), "truncated": False,
                "remoteImagesBlocked": True, "attachments": []}
        show(drv, {"message": MESSAGE, "body": body, "handlers": True})
        time.sleep(1.5)
        s = lab_state(drv)
        check("blocked: no request reaches a loopback server", http.count() == 0 and tls.count() == 0,
              {"http": http.hits, "tls": tls.count()})
        check("no script of the mail ran and the page stayed put", s["opened"] == [] and s["loc"].endswith("#reader-lab"), s)
        frame = drv.execute("const f = document.querySelector('iframe.vyr-reader__frame');"
                            "return {sandbox: f.getAttribute('sandbox'), doc: f.getAttribute('srcdoc').slice(0, 400)};")
        check("the frame is sandboxed with scripts only", frame["sandbox"] == "allow-scripts", frame)

        for element, expect in (("ok", ["https://example.com/ok"]),
                                ("js", ["https://example.com/ok"]),
                                ("mail-inner", ["https://example.com/ok", "mailto:someone@example.com?subject=hi"]),
                                ("away", ["https://example.com/ok", "mailto:someone@example.com?subject=hi",
                                          f"http://127.0.0.1:{http.port}/clicked"])):
            try:
                click_in_frame(drv, element)
            except webdriver.WebDriverError as e:
                check(f"click on #{element} inside the frame", False, str(e)[:300])
                continue
            got = wait_for(lambda: lab_state(drv)["opened"] == expect and lab_state(drv), 3)
            check(f"a click on #{element} reaches the page only through the link check", bool(got), lab_state(drv))
        # An element named like the catcher's state does not switch it off, and a relative link
        # never takes the frame to one of the application's own pages.
        before = len(lab_state(drv)["opened"])
        try:
            click_in_frame(drv, "after-clobber")
            got = wait_for(lambda: lab_state(drv)["opened"][before:] == ["https://example.com/after-clobber"], 3)
            check("a mail element with the catcher's name leaves the link catcher working", bool(got),
                  lab_state(drv)["opened"][before:])
            click_in_frame(drv, "rel")
            time.sleep(0.7)
            view = frame_view(drv, "iframe.vyr-reader__frame", "rel")
            check("a relative link leaves the message in its frame", view == {"loc": "about:srcdoc", "kept": True}, view)
            shoot(drv, "reader-relative-link.png")
        except webdriver.WebDriverError as e:
            check("clicks on the named-div and relative links", False, str(e)[:300])
        # The same link in a frame without the catcher: the window itself refuses the move.
        drv.execute("const f = document.createElement('iframe'); f.id = 'bare'; f.setAttribute('sandbox', 'allow-scripts');"
                    "f.style.cssText = 'position:fixed;left:0;top:0;width:320px;height:120px;z-index:2147483647;background:#fff';"
                    "f.srcdoc = '<a id=\"bare-rel\" href=\"/index.html\">relative</a>'; document.body.appendChild(f);")
        wait_for(lambda: drv.execute("const f = document.getElementById('bare'); return !!f && !!f.contentWindow;"), 3)
        time.sleep(0.3)
        try:
            click_in(drv, "#bare", "bare-rel")
            time.sleep(0.7)
            view = frame_view(drv, "#bare", "bare-rel")
            check("a relative link clicked in a frame opens no application page there",
                  view == {"loc": "about:srcdoc", "kept": True}, view)
        except webdriver.WebDriverError as e:
            check("click on a relative link in a frame without the catcher", False, str(e)[:300])
        drv.execute("document.getElementById('bare').remove()")

        try:
            switch_to_frame(drv)
            el = drv.cmd("POST", "/element", {"using": "css selector", "value": "#sub"})
            drv.cmd("POST", f"/element/{list(el.values())[0]}/click", {})
        except webdriver.WebDriverError:
            pass
        finally:
            drv.cmd("POST", "/frame/parent", {})
        time.sleep(0.5)
        check("links and forms navigate nowhere", http.count() == 0 and lab_state(drv)["loc"].endswith("#reader-lab"),
              {"http": http.hits, "state": lab_state(drv)})

        drv.execute("window.postMessage({vyrMailLink: 'https://spoofed.example/'}, '*');"
                    "const f = document.createElement('iframe'); f.id = 'other';"
                    "f.srcdoc = '<script>parent.postMessage({vyrMailLink:\"https://other.example/\"},\"*\")<\\/script>';"
                    "document.body.appendChild(f);")
        time.sleep(0.5)
        check("links posted by the page itself or another frame open nothing",
              "https://spoofed.example/" not in lab_state(drv)["opened"]
              and "https://other.example/" not in lab_state(drv)["opened"], lab_state(drv))
        drv.execute("document.getElementById('other').remove()")
        shoot(drv, "reader-hostile-blocked.png")

        drv.execute("[...document.querySelectorAll('.vyr-reader button')].find((b) => b.textContent === 'Show images').click()")
        loaded = wait_for(lambda: tls.count() > 0, 5)
        time.sleep(0.5)
        check("after \u201cshow\u201d remote https images are requested", bool(loaded) and lab_state(drv)["allow"] == 1,
              {"tls": tls.count(), "state": lab_state(drv)})
        check("after \u201cshow\u201d plain http, scripts, styles, frames and fonts stay blocked", http.count() == 0,
              http.hits)

        # A long plain-text body is laid out in blocks near the view only: the whole text is still
        # there to select and copy, and a link at its very end works once scrolled to.
        line = "Quarterly numbers: see https://reports.example.com/q1 for the tables.\n"
        long_text = "Top line\n\n" + line * 3000 + "\n\nLast link: https://end.example.com/last\n"
        show(drv, {"message": dict(MESSAGE, subject="Long text"), "body": {"text": long_text, "html": None,
              "truncated": False, "remoteImagesBlocked": False, "attachments": []}, "handlers": True})
        time.sleep(0.8)
        check("the previous message's frame is let go", drv.execute(
            "return document.querySelectorAll('.vyr-reader iframe').length") == 1)
        switch_to_frame(drv)
        try:
            info = drv.execute("const s = getSelection(); s.selectAllChildren(document.body); const t = s.toString();"
                               "s.removeAllRanges(); return {text: t, blocks: document.querySelectorAll('pre').length,"
                               " view: innerHeight, height: document.documentElement.scrollHeight};")
            drv.execute("document.querySelector('a[href=\"https://end.example.com/last\"]').scrollIntoView()")
        finally:
            drv.cmd("POST", "/frame/parent", {})
        check("a long text comes in blocks that keep every line, empty ones too",
              info["blocks"] > 10 and info["text"].strip() == long_text.strip(),
              {"blocks": info["blocks"], "len": len(info["text"]), "want": len(long_text)})
        check("the blocks out of view reserve their height", info["height"] > 40 * info["view"], info["height"])
        before = len(lab_state(drv)["opened"])
        try:
            switch_to_frame(drv)
            el = drv.cmd("POST", "/element", {"using": "css selector", "value": 'a[href="https://end.example.com/last"]'})
            drv.cmd("POST", f"/element/{list(el.values())[0]}/click", {})
        finally:
            drv.cmd("POST", "/frame/parent", {})
        got = wait_for(lambda: lab_state(drv)["opened"][before:] == ["https://end.example.com/last"], 3)
        check("a link in the last block opens through the link check", bool(got), lab_state(drv)["opened"][before:])

        # Look and speed: a 200 KB newsletter and a plain-text note, light and dark.
        news = newsletter(200 * 1024, f"https://127.0.0.1:{tls.port}")
        times, renders = [], []
        for theme in ("light", "dark"):
            check(f"{theme}: lab reloads", open_lab(drv, theme, "zh-CN" if theme == "dark" else "en-US"))
            for i in range(5):
                nb = {"text": None, "html": news + f"<!-- {theme}{i} -->", "truncated": False, "remoteImagesBlocked": True,
                      "attachments": [{"id": "p1", "filename": "report-q1.pdf", "size": 482133, "dangerous": False,
                                       "mime": "application/pdf"},
                                      {"id": "p2", "filename": "setup.exe", "size": 1250000, "dangerous": True,
                                       "mime": "application/x-msdownload"}]}
                times.append(show(drv, {"message": {"subject": "Weekly digest: product launch and community events",
                                                    "fromName": "News Team", "fromAddr": "news@news.example.com",
                                                    "to": "me@example.com", "date": "2026-03-05T09:07:00Z",
                                                    "size": len(news)},
                                        "body": nb, "handlers": True}))
                renders.append(drv.execute("return window.__vyrReaderLab.lastRenderMs"))
            shoot(drv, f"reader-newsletter-{theme}.png")
            text = ("Hi,\n\nThe notes from today's review are below. The build is at https://ci.example.com/builds/42 "
                    "(green).\n\n> Can we ship on Friday?\n> Yes, if QA signs off.\n\nThanks,\nAnn")
            show(drv, {"message": {"subject": "Review notes", "fromName": "Ann Lee", "fromAddr": "ann@example.com",
                                   "to": "me@example.com, team@example.com", "date": "2026-03-05T09:07:00Z", "size": 912},
                       "body": {"text": text, "html": None, "truncated": False, "remoteImagesBlocked": False,
                                "attachments": []}, "handlers": True})
            shoot(drv, f"reader-text-{theme}.png")
            drv.execute("window.__vyrReaderLab.compose({initialTo: 'ann@example.com', initialSubject: 'Re: Review notes',"
                        "initialBody: 'Thanks, see the report attached.', initialAttachments: [{id: 'a', filename:"
                        " 'notes.pdf', mime: 'application/pdf', size: 48213}]})")
            wait_for(lambda: drv.execute("return !!document.querySelector('.vyr-composer')"), 5)
            shoot(drv, f"composer-{theme}.png")
        times.sort()
        renders.sort()
        median = times[len(times) // 2]
        print(f"reader open of a {len(news) // 1024} KB newsletter to paint: median {median:.1f} ms, "
              f"min {times[0]:.1f} ms, max {times[-1]:.1f} ms; the page's own render: median "
              f"{renders[len(renders) // 2]:.1f} ms ({len(times)} runs)", flush=True)
        # The figure is printed for the record; on a loaded shared machine the engine's own work varies
        # tenfold, so the check only guards against a reader that stalls.
        check("a 200 KB newsletter opens to paint without stalling (median under 5 s)", median < 5000, times)
        check("no request from the newsletter while images are blocked", http.count() == 0, http.hits)
    finally:
        if drv:
            drv.quit()
        desk.stop()
        subprocess.run(["rm", "-rf", root])
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
