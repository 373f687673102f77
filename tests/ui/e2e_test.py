"""End-to-end run of the real vyr-mail window under Xvfb, driven by WebKitWebDriver.

Usage: e2e_test.py <vyr-mail> <vyr-seed-store> <artifacts folder>
Each check prints one line; the first failure ends the run with status 1."""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import webdriver  # noqa: E402

VYR_MAIL, SEED, ARTIFACTS = sys.argv[1:4]
check = webdriver.Checks()


def wait_page(drv, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if drv.execute("return document.readyState === 'complete' && !!window.__vyrTest"):
                return True
        except webdriver.WebDriverError:
            pass
        time.sleep(0.02)
    return False


def invoke(drv, name, args=None):
    return drv.execute_async("return await window.__vyrTest.invokeCommand(arguments[0], arguments[1] ?? undefined)",
                             name, args)


def main():
    root = tempfile.mkdtemp(prefix="vyr-e2e-")
    desk = webdriver.Desktop(root).start()
    env = desk.env
    data_dir = os.path.join(env["XDG_DATA_HOME"], "com.brovane.mail")
    os.makedirs(data_dir)
    subprocess.run([SEED, os.path.join(data_dir, "vyr-mail.db"), "40"], check=True)
    drv = None
    try:
        drv = webdriver.Driver(env)
        t0 = time.time()
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        check("page loads with the bridge", wait_page(drv))
        print(f"     start-up to page ready: {(time.time() - t0) * 1000:.0f} ms")

        r = invoke(drv, "ping")
        check("ping answers ok", r.get("ok") is True, r)

        r = invoke(drv, "gmail_ai_consent_status")
        check("a store-backed command reads the seeded, migrated store through AppState",
              r.get("ok") is True and [a["accountId"] for a in r["data"]["accounts"]] == ["gm1"], r)

        r = invoke(drv, "mail_list", {"accountId": "acc1", "folderId": "acc1:INBOX", "offset": 0, "limit": 10})
        check("mail_list gives envelopes from the store",
              r.get("ok") is True and len(r.get("data", [])) == 10 and all("subject" in e for e in r["data"]), r)

        r = invoke(drv, "mail_list", {"accountId": 5, "folderId": "acc1:INBOX", "offset": 0, "limit": 10})
        check("a dispatcher rejection resolves as INTERNAL",
              r.get("ok") is False and r["error"]["code"] == "INTERNAL" and r["error"]["message"], r)
        r = invoke(drv, "no_such_command")
        check("an unknown command resolves as INTERNAL",
              r == {"ok": False, "error": {"code": "INTERNAL", "message": "Command no_such_command not found"}}, r)

        r = drv.execute_async("""
            const post = (m) => window.webkit.messageHandlers.vyrIpc.postMessage(m).then(() => 'resolved', (e) => e.message);
            const out = [await post('not json'), await post(42), await post(JSON.stringify({cmd: 'ping', args: '{}'}))];
            const f = document.createElement('iframe'); f.srcdoc = '<p>frame</p>'; document.body.appendChild(f);
            await new Promise((res) => f.onload = res);
            out.push(await f.contentWindow.webkit.messageHandlers.vyrIpc.postMessage(
                JSON.stringify({token: 'guess', cmd: 'ping', args: '{}'})).then(() => 'resolved', (e) => e.message));
            f.remove();
            out.push((await window.__vyrTest.invokeCommand('ping')).ok);
            return out;""")
        check("malformed and foreign IPC messages are refused and the loop keeps serving",
              r == ["invalid IPC message", "invalid IPC message", "invalid IPC message",
                    "IPC refused outside the application page", True], r)

        r = drv.execute_async("""
            const seen = [];
            document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
            const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true'; document.head.appendChild(s);
            const x = document.createElement('script'); x.src = 'https://127.0.0.1:9/remote.js'; document.head.appendChild(x);
            await new Promise((res) => setTimeout(res, 200));
            return {inline: window.__inlineRan === true, seen};""")
        check("CSP refuses inline and remote scripts",
              r["inline"] is False and r["seen"].count("script-src-elem") == 2, r)

        r = drv.execute_async("""
            const res = await fetch('/link-catcher.js');
            const page = await fetch('/index.html');
            const img = await new Promise((ok) => {
              const i = new Image(); i.onload = () => ok(true); i.onerror = () => ok(false);
              i.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==';
            });
            const missing = await fetch('/nope.js').then((r) => r.status, () => 'refused');
            const logo = document.querySelector('img[src^="/assets/"]');
            await (logo.complete ? Promise.resolve() : new Promise((ok) => { logo.onload = ok; logo.onerror = ok; }));
            return {status: res.status, type: res.headers.get('content-type'), body: (await res.text()).length,
                    csp: page.headers.get('content-security-policy'), img, missing,
                    logo: [logo.getAttribute('src'), logo.naturalWidth]};""")
        check("assets are served with their type and the page policy; data: images allowed",
              r["status"] == 200 and r["type"].startswith("text/javascript") and r["body"] > 100
              and r["csp"].startswith("default-src 'self'; script-src 'self' 'sha256-")
              and r["csp"].endswith("connect-src 'self' ipc: ipc://localhost") and r["img"] is True
              and r["missing"] != 200 and r["logo"][0].startswith("/assets/") and r["logo"][1] == 64, r)

        r = drv.execute_async("""
            return await window.__VYR_IPC__.invoke('plugin:window|set_size', {}).then(() => 'allowed', (e) => e.message);""")
        check("a shell operation outside the grant list is refused", r != "allowed" and "not allowed" in r, r)

        r = drv.execute_async("""
            const w = window.open('https://127.0.0.1:9/', '_blank');
            const a = document.createElement('a'); a.href = 'https://127.0.0.1:9/away'; document.body.appendChild(a); a.click();
            await new Promise((res) => setTimeout(res, 300));
            a.remove();
            return {opened: w !== null, href: location.href};""")
        check("navigation away from the app origin and new windows are refused",
              r == {"opened": False, "href": "vyr://localhost/index.html"}, r)

        # A second start with a deep link reaches the running instance, which emits the event natively.
        drv.execute("window.__links = []; window.__vyrTest.listenEvent('deep-link://new-url', (p) => window.__links.push(p));")
        time.sleep(0.1)
        second = subprocess.run([VYR_MAIL, "vyrmail://compose?to=a%40example.com"], env=env, timeout=20,
                                capture_output=True)
        check("a second start hands over and exits", second.returncode == 0, second.stderr[-300:])
        links = None
        deadline = time.time() + 5
        while time.time() < deadline:
            links = drv.execute("return window.__links")
            if links:
                break
            time.sleep(0.05)
        check("the deep link reaches a page listener", links == [["vyrmail://compose?to=a%40example.com"]], links)

        drv.execute("localStorage.setItem('vyr-mail-theme', 'dark'); localStorage.setItem('vyr-mail-locale', 'en-US');")
        os.makedirs(ARTIFACTS, exist_ok=True)
        time.sleep(0.2)
        drv.screenshot(os.path.join(ARTIFACTS, "shell-main-window.png"))

        # Restart: local storage is still there.
        drv.end_session()  # returns once the old instance has left the bus
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        check("page loads after restart", wait_page(drv))
        r = drv.execute("return [localStorage.getItem('vyr-mail-theme'), localStorage.getItem('vyr-mail-locale')]")
        check("local storage survives a restart", r == ["dark", "en-US"], r)
        time.sleep(0.2)
        drv.screenshot(os.path.join(ARTIFACTS, "shell-main-window-dark.png"))
    finally:
        if drv:
            drv.quit()
        desk.stop()
        subprocess.run(["rm", "-rf", root])
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
