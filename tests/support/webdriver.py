"""A small W3C WebDriver client for WebKitWebDriver driving vyr-mail, plus the throwaway desktop
(Xvfb + a private session bus) it runs in. Standard library only; everything on 127.0.0.1."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from harness_util import start_on_free_ports


class Checks:
    """The named checks of one window run: each prints "ok" or "FAIL"; the run fails when any did."""

    def __init__(self):
        self.failures = []

    def __call__(self, name, cond, detail=""):
        print(("ok   " if cond else "FAIL ") + name + ("" if cond else f": {detail}"), flush=True)
        if not cond:
            self.failures.append(name)
        return cond


def app_identifier():
    """The application's name on the session bus, as app/config/app_config.hpp fixes it."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "config", "app_config.hpp")
    with open(src, encoding="utf-8") as f:
        return re.search(r'kAppIdentifier = "([^"]+)"', f.read()).group(1)


def load_dictionary(locale="zh-CN"):
    """The page's dictionary of one locale, read from its source so every text is the page's own."""
    name = {"zh-CN": "zhCN", "en-US": "enUS"}[locale]
    script = ("const fs = require('fs');"
              "let s = fs.readFileSync(process.argv[1], 'utf8');"
              f"s = s.replace(/^[\\s\\S]*?export const {name}(?:: [A-Za-z]+)? = /, '(').replace(/\\}}\\s*(?:as const|satisfies [A-Za-z]+)?;\\s*$/, '}})');"
              "process.stdout.write(JSON.stringify(eval(s)));")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "src", "i18n", f"{locale}.ts")
    return json.loads(subprocess.run(["node", "-e", script, src], check=True, capture_output=True, text=True).stdout)


def translate(dictionary, key, **values):
    """The text of a dictionary key with its {placeholders} filled."""
    node = dictionary
    for part in key.split("."):
        node = node[part]
    for k, v in values.items():
        # A counted word "{k|one|other}" reads "one" for the value 1, as the page has it.
        node = re.sub(r"\{" + re.escape(k) + r"\|([^{}|]*)\|([^{}|]*)\}", lambda m: m.group(1) if str(v) == "1" else m.group(2), node)
        node = node.replace("{" + k + "}", str(v))
    return node


# The words and buttons of a part of the page that do not show whole: every element with text of its
# own (and every button or select) whose text overflows it, that reaches past an ancestor that clips
# it or past the left or right edge of the window or of its part, and every box of that part that
# scrolls sideways (what it holds is then out of reach without a horizontal scroll bar).
# `cutWords(roots, skip)`: the CSS selector of the parts looked at, and of the elements left out (the
# mail's own words, which may be shortened as long as they carry their whole text as a tooltip: see
# ELLIPSIZED_WITHOUT_TITLE).
CUT_WORDS_FUNCTION = """
function cutWords(roots, skip) {
  const out = [];
  const name = (el) => el.textContent.trim() || el.getAttribute('aria-label') || el.className;
  for (const root of document.querySelectorAll(roots)) {
    const pane = root.getBoundingClientRect();
    for (const el of [root, ...root.querySelectorAll('*')]) {
      if (el.closest(skip) || !el.getClientRects().length) continue;
      const style = getComputedStyle(el);
      if (style.overflowX === 'auto' || style.overflowX === 'scroll') {
        if (el.scrollWidth > el.clientWidth + 1) out.push('scrolls sideways: ' + el.className);
      }
      // Words, and buttons and selects (a control cut in half is cut too).
      if (el.tagName !== 'BUTTON' && el.tagName !== 'SELECT' && ![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
      const r = el.getBoundingClientRect();
      let cut = (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) || r.left < -1 || r.right > innerWidth + 1
        || r.left < pane.left - 1 || r.right > pane.right + 1;
      // Up to the nearest box that scrolls: what lies beyond it is scrolled away, not cut.
      for (let a = el.parentElement; !cut && a && a !== document.body; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (style.overflowX === 'visible') continue;
        const b = a.getBoundingClientRect();
        cut = r.left < b.left - 1 || r.right > b.left + a.clientLeft + a.clientWidth + 1;
        // A box that clips without scrolling hides what falls below it, too.
        if (style.overflowY === 'hidden') cut = cut || r.bottom > b.top + a.clientTop + a.clientHeight + 1;
        else break;
      }
      if (cut) out.push(name(el));
    }
  }
  return out;
}"""

# The page's own words and buttons in the sidebar that do not show whole. The mail's own words
# (senders, subjects, event titles, addresses, account names) may be shortened; the page's labels may not.
CUT_SIDEBAR_LABELS = CUT_WORDS_FUNCTION + """
return cutWords('.sidebar', '.sec-row, .sec-card__title, .sec-digest, .sec-unsub__who, .sec-follow .sec-hint, .account-group__who, [hidden]');"""

# cutWords over the parts named by arguments[0], leaving out what arguments[1] names.
CUT_WORDS = CUT_WORDS_FUNCTION + """
return cutWords(arguments[0], arguments[1] || '[hidden]');"""

# Texts shortened with an ellipsis that do not say their whole value on hover: every shown element
# whose text is cut with "…" (text-overflow: ellipsis and its text wider than it, or more lines than a
# line clamp shows) where the tooltip the pointer gets over it is not its whole text. The tooltip is
# the element's own title, whose first line is its text (a hint may follow on further lines), or
# else the title of the nearest ancestor that has one, holding its text.
ELLIPSIZED_WITHOUT_TITLE = """
const norm = (s) => (s || '').replace(/\\s+/g, ' ').trim();
const firstLine = (s) => norm((s || '').split('\\n')[0]);
const out = [];
for (const el of document.querySelectorAll(arguments[0] || 'body *')) {
  if (!el.getClientRects().length) continue;
  const style = getComputedStyle(el);
  if (style.textOverflow !== 'ellipsis' || style.overflowX === 'visible') continue;
  const clamped = style.webkitLineClamp && style.webkitLineClamp !== 'none';
  const cut = el.scrollWidth > el.clientWidth + 1 || (clamped && el.scrollHeight > el.clientHeight + 1);
  if (!cut) continue;
  const full = norm(el.textContent);
  const holder = el.closest('[title]');
  const tip = holder ? holder.getAttribute('title') : '';
  if (!full || (holder === el ? firstLine(tip) === full : norm(tip).includes(full))) continue;
  out.push({text: full, title: tip, at: el.className});
}
return out;"""


class WebDriverError(Exception):
    pass


class Desktop:
    """Xvfb on a free display number and a private D-Bus session bus."""

    def __init__(self, root, screen="1440x900x24"):
        self.root = root
        self.screen = screen
        self.procs = []
        self.env = dict(os.environ)

    def start(self):
        # Xvfb draws the display number itself (-displayfd): window tests started side by side would
        # otherwise both see the same number free, and one would end up on the other's display.
        r, w = os.pipe()
        try:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", self.screen, "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(w,))
        finally:
            os.close(w)
        self.procs.append(xvfb)
        with os.fdopen(r, "rb") as pipe:
            ready, _, _ = select.select([pipe], [], [], 10)
            number = pipe.readline().strip() if ready else b""
        if not number.isdigit():
            raise RuntimeError("Xvfb did not start")
        n = int(number)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        address = bus.stdout.readline().strip()
        home = os.path.join(self.root, "home")
        os.makedirs(home, exist_ok=True)
        self.env.update({
            "DISPLAY": f":{n}",
            "DBUS_SESSION_BUS_ADDRESS": address,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        return self

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs.clear()


class Driver:
    def __init__(self, env):
        self.env = env

        def start(port):
            # VYR_TEST_APP_LOG names a file for the driver's and the application's error output.
            log = os.environ.get("VYR_TEST_APP_LOG")
            err = open(log, "ab") if log else subprocess.DEVNULL
            proc = subprocess.Popen(["WebKitWebDriver", "--host=127.0.0.1", f"--port={port}"],
                                    env=env, stdout=subprocess.DEVNULL, stderr=err)
            if log:
                err.close()
            self.base = f"http://127.0.0.1:{port}"
            deadline = time.time() + 10
            while proc.poll() is None:
                try:
                    self._req("GET", "/status")
                    break
                except Exception:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.02)
            # A driver that lost its port ends within moments, even when another one answered.
            time.sleep(0.05)
            return proc if proc.poll() is None else None

        ports, self.proc = start_on_free_ports(start)
        if self.proc is None:
            raise RuntimeError("WebKitWebDriver did not start")
        self.port = ports[0]
        self.session = None

    def _req(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def start_session(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        v = self._req("POST", "/session", caps)
        self.session = v["sessionId"]
        return v

    def cmd(self, method, path, body=None, timeout=30):
        return self._req(method, f"/session/{self.session}{path}", body, timeout)

    def execute_async(self, script, *args, timeout=15):
        """Runs `script` (an async function body; its return value is the result)."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async () => {" + script + "})(...Array.from(arguments).slice(0, -1))"
                   ".then((v) => done({ok: true, v}), (e) => done({ok: false, v: String(e && e.message || e)}));")
        r = self.cmd("POST", "/execute/async", {"script": wrapped, "args": list(args)}, timeout=timeout + 5)
        if not r["ok"]:
            raise WebDriverError(r["v"])
        return r["v"]

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait(self, script, *args, timeout=15):
        """The first truthy result of `script`, run every 50 ms (a failing run counts as falsy);
        None after `timeout` seconds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                v = self.execute(script, *args)
                if v:
                    return v
            except WebDriverError:
                pass
            time.sleep(0.05)
        return None

    def screenshot(self, path):
        import base64
        png = base64.b64decode(self.cmd("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)

    def end_session(self):
        if self.session:
            try:
                self._req("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
            self.session = None
            self.wait_app_gone()

    def wait_app_gone(self, timeout=10):
        """Waits until the application of the ended session has let go of its name on the desktop's
        session bus: a start before that would hand itself over to the old instance and exit."""
        name = app_identifier()
        deadline = time.time() + timeout
        while time.time() < deadline:
            r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.NameHasOwner", name],
                               env=self.env, capture_output=True, text=True)
            if r.returncode == 0 and "false" in r.stdout:
                return True
            time.sleep(0.05)
        return False

    def quit(self):
        self.end_session()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
