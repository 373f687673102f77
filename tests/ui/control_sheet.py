"""Renders the shared controls in the real vyr-mail window (WebKitGTK under Xvfb) in both themes,
checks what the engine computed for the tokens and controls, and saves screenshots.

Usage: control_sheet.py <vyr-mail> <artifacts folder>"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import webdriver  # noqa: E402

VYR_MAIL, ARTIFACTS = sys.argv[1:3]
check = webdriver.Checks()


def wait_for(drv, script, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if drv.execute(script):
                return True
        except webdriver.WebDriverError:
            pass
        time.sleep(0.05)
    return False


PROBE = """
const root = getComputedStyle(document.documentElement);
const css = (sel, prop) => { const e = document.querySelector(sel); return e ? getComputedStyle(e)[prop] : null; };
return {
  theme: document.documentElement.dataset.theme,
  lang: document.documentElement.lang,
  canvas: root.getPropertyValue('--color-bg-canvas').trim(),
  scheme: root.colorScheme,
  primaryBg: css('.vyr-btn--primary', 'backgroundColor'),
  btnHeight: css('.vyr-btn--md', 'height'),
  badge: [...document.querySelectorAll('.vyr-badge')].map((b) => b.textContent),
  avatars: [...document.querySelectorAll('.vyr-avatar')].map((a) => a.textContent),
  toasts: document.querySelectorAll('.vyr-toast').length,
  menu: !!document.querySelector('[role=menu]'),
};"""


def shoot(drv, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    time.sleep(0.4)  # let entry animations finish
    drv.screenshot(os.path.join(ARTIFACTS, name))


def main():
    root = tempfile.mkdtemp(prefix="vyr-sheet-")
    desk = webdriver.Desktop(root).start()
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        check("page loads", wait_for(drv, "return document.readyState === 'complete' && !!window.__vyrTest"))
        for theme, canvas, brand in (("light", "#f7f8fa", "rgb(37, 99, 235)"), ("dark", "#17181c", "rgb(59, 130, 246)")):
            drv.execute("localStorage.setItem('vyr-mail-theme', arguments[0]);"
                        "localStorage.setItem('vyr-mail-locale', 'zh-CN'); location.hash = '#controls'; window.__stale = true; location.reload();",
                        theme)
            # The old document still shows the sheet until the reload replaces it: wait for the new one.
            check(f"{theme}: control sheet renders",
                  wait_for(drv, "return !window.__stale && document.readyState === 'complete'"
                                " && !!document.querySelector('.vyr-dropdown__trigger')"))
            drv.execute("document.querySelector('.vyr-dropdown__trigger').click()")
            wait_for(drv, "return !!document.querySelector('[role=menu]')")
            time.sleep(0.3)  # colour transitions
            r = drv.execute(PROBE)
            check(f"{theme}: theme tokens in force", r["theme"] == theme and r["canvas"] == canvas
                  and r["primaryBg"] == brand and r["scheme"] == theme, r)
            check(f"{theme}: controls laid out", r["btnHeight"] == "32px" and r["badge"] == ["7", "99+"]
                  and "?" in r["avatars"] and r["toasts"] == 2 and r["menu"] and r["lang"] == "zh-CN", r)
            shoot(drv, f"controls-{theme}.png")
        drv.execute("document.querySelector('.vyr-dropdown__trigger').click(); document.getElementById('open-modal').click()")
        check("modal opens", wait_for(drv, "return !!document.querySelector('[role=dialog]')"))
        shoot(drv, "controls-dark-modal.png")
        drv.execute("localStorage.setItem('vyr-mail-theme', 'light'); localStorage.setItem('vyr-mail-locale', 'en-US'); window.__stale = true; location.reload();")
        check("English sheet renders", wait_for(drv, "return !window.__stale && !!document.querySelector('.sheet')"
                                                     " && document.documentElement.lang === 'en-US'"))
        shoot(drv, "controls-light-en.png")
    finally:
        if drv:
            drv.quit()
        desk.stop()
        subprocess.run(["rm", "-rf", root])
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
