"""The assistant settings in the real vyr-mail window (WebKitGTK under Xvfb, WebKitWebDriver): a
model slot filled from the catalogue with a key saved to the vault and never shown again, the
connection tested through the real agent core against a loopback model provider, the autonomy
level and whitelist, and the notification filter; screenshots light and dark in both languages.

Usage: assistant_settings.py <vyr-mail> <artifacts folder>"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
import webdriver  # noqa: E402

VYR_MAIL, ARTIFACTS = (sys.argv[1:3] + [None, None])[:2] if __name__ == "__main__" else (None, None)
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
KEY = "sk-window-test-4242"
check = webdriver.Checks()

SET_VALUE = """
const [el, v] = arguments;
const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype
  : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', {bubbles: true}));"""


class Provider:
    """The loopback model provider: the scriptable account service answering /chat/completions."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "account_service.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "READY":
            raise RuntimeError("provider mock did not start")
        self.origin = f"http://127.0.0.1:{line[1]}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.origin + path, data=data, method="POST" if body is not None else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read() or b"null")

    def answer(self, status, body):
        self.control("/__mock/clear", {})
        self.control("/__mock/script", {"key": "POST /chat/completions", "answers": [],
                                        "sticky": {"status": status, "headers": {"Content-Type": "application/json"},
                                                   "body": json.dumps(body)}})

    def log(self):
        return self.control("/__mock/log")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


# While window.__failConfigReads is on, the page's "ai_config_get" calls reach the native side under
# a name it does not know, so they come back as real failed replies.
FAIL_CONFIG_READS = """
if (!window.__realStringify) {
  window.__realStringify = JSON.stringify;
  JSON.stringify = function (v, ...rest) {
    if (window.__failConfigReads && v && typeof v === 'object' && v.cmd === 'ai_config_get' && 'token' in v) v = {...v, cmd: 'ai_config_get_unreadable'};
    return window.__realStringify.call(this, v, ...rest);
  };
}
window.__failConfigReads = arguments[0];
return true;"""


class Page:
    def __init__(self, drv, artifacts):
        self.drv = drv
        self.artifacts = artifacts

    def js(self, script, *args):
        return self.drv.execute(script, *args)

    def wait(self, script, *args, timeout=10.0):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = self.js(script, *args)
                if last:
                    return last
            except webdriver.WebDriverError as e:
                last = None
            time.sleep(0.05)
        return last

    def el(self, script, *args, timeout=10.0):
        r = self.wait(script, *args, timeout=timeout)
        if not isinstance(r, dict) or ELEMENT not in r:
            raise AssertionError(f"no element for {script[:80]}")
        return r

    def click(self, el):
        self.drv.cmd("POST", f"/element/{el[ELEMENT]}/click", {})

    def type(self, el, text):
        self.drv.cmd("POST", f"/element/{el[ELEMENT]}/clear", {})
        self.drv.cmd("POST", f"/element/{el[ELEMENT]}/value", {"text": text})

    def set_value(self, el, value):
        self.js(SET_VALUE, el, value)

    def invoke(self, name, args=None):
        return self.drv.execute_async("return await window.__vyrTest.invokeCommand(arguments[0], arguments[1] ?? undefined)",
                                      name, args, timeout=40)

    def button(self, text, within="document"):
        return self.el(f"return [...{within}.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0])", text)

    def shot(self, name, settle=0.5):
        os.makedirs(self.artifacts, exist_ok=True)
        time.sleep(settle)  # entry animations
        # Two painted frames, so the capture shows the current state.
        self.drv.execute_async("for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(() => r()));")
        self.drv.screenshot(os.path.join(self.artifacts, name))

    def open_settings(self, menu_text, ready="return !!document.querySelector('[data-testid=ai-settings] [data-testid=ai-provider]:not([disabled])')"):
        self.click(self.el("return document.querySelector('.titlebar [aria-haspopup]') || [...document.querySelectorAll('.titlebar button')].find((b) => /更多|More/.test(b.getAttribute('aria-label') || ''))"))
        self.click(self.el("return [...document.querySelectorAll('[role^=menuitem]')].find((m) => m.textContent.trim() === arguments[0])", menu_text))
        return self.wait(ready)

    def close_dialog_any(self):
        """Closes whatever modal dialog is open."""
        self.click(self.el("return document.querySelector('.vyr-modal__close')"))
        self.wait("return !document.querySelector('.vyr-modal__close')")

    def close_dialog(self):
        self.click(self.el("return document.querySelector('.vyr-modal__close')"))
        self.wait("return !document.querySelector('[data-testid=ai-settings]')")

    def reload(self, theme, locale):
        self.js("window.__vyrOld = true; localStorage.setItem('vyr-mail-theme', arguments[0]);"
                "localStorage.setItem('vyr-mail-locale', arguments[1]); location.reload();", theme, locale)
        return self.wait("return !window.__vyrOld && document.readyState === 'complete' && !!document.querySelector('.titlebar')", timeout=20)


def main():
    root = tempfile.mkdtemp(prefix="vyr-aiset-")
    desk = webdriver.Desktop(root).start()
    provider = Provider()
    drv = None
    try:
        drv = webdriver.Driver(desk.env)
        drv.start_session(os.path.abspath(VYR_MAIL), ["--automation"])
        page = Page(drv, ARTIFACTS)
        check("the window opens", page.reload("light", "zh-CN"))

        # A glossary an earlier version kept on the device moves to the native side on opening.
        page.js("localStorage.setItem('vyr-mail-ai-glossary-v1', JSON.stringify([{source: ' invoice ', target: '发票'}]))")
        # A slot filled through the selects, the key typed once.
        check("the settings dialog opens from the menu", page.open_settings("AI 设置"))
        shown = page.wait("return document.querySelector('[data-testid=ai-glossary] li')?.textContent")
        stored = page.invoke("ai_settings_get_glossary")
        check("the device's glossary is moved over once and removed from the device",
              bool(shown) and shown.startswith("invoice → 发票") and stored.get("data") == [{"source": "invoice", "target": "发票"}]
              and page.js("return localStorage.getItem('vyr-mail-ai-glossary-v1')") is None, [shown, stored])
        providers = page.js("return [...document.querySelector('[data-testid=ai-provider]').options].map((o) => o.value)")
        check("the managed provider comes first, then the 31 catalogue providers", providers[:2] == ["", "vyr-managed"] and len(providers) == 33, providers[:3])
        page.set_value(page.el("return document.querySelector('[data-testid=ai-provider]')"), "deepseek")
        models = page.js("return [...document.querySelector('[data-testid=ai-model]').options].map((o) => o.value)")
        check("the Claude-format presets are not offered", models == ["", "deepseek-flash", "deepseek-v4-pro", "deepseek-flash-responses", "deepseek-v4-pro-responses"], models)
        page.set_value(page.el("return document.querySelector('[data-testid=ai-model]')"), "deepseek-flash")
        key_field = page.el("return document.querySelector('[data-testid=ai-key]')")
        page.type(key_field, KEY)
        check("the key field is a password field", page.js("return arguments[0].type === 'password' && arguments[0].autocomplete === 'off'", key_field))
        page.click(page.button("保存", "document.querySelector('[data-testid=ai-settings]')"))
        saved = page.wait("return document.querySelector('[data-testid=ai-slot-notice]')?.textContent")
        check("saving says so", saved == "已保存", saved)
        check("the typed key is gone from the field and the page",
              page.js("return document.querySelector('[data-testid=ai-key]').value === '' && !document.documentElement.outerHTML.includes(arguments[0])", KEY))
        cfg = page.invoke("ai_config_get")
        slot = (cfg.get("data") or {}).get("assistant", {})
        check("the slot holds the catalogue's endpoint and model, never the key",
              slot == {"providerId": "deepseek", "modelId": "deepseek-flash", "baseUrl": "https://api.deepseek.com/v1", "format": "openai_chat"}
              and KEY not in json.dumps(cfg), cfg)
        page.shot("ai-settings-saved-light-zh.png")
        page.close_dialog()

        # The stored configuration cannot be read: the dialog says so and keeps the slots closed and
        # saving off, so nothing empty is stored over it; a retry that reads it opens them.
        page.js(FAIL_CONFIG_READS, True)
        page.open_settings("AI 设置", "return document.querySelector('[data-testid=ai-slot-notice]')")
        state = page.js("const q = (s) => document.querySelector(s); const b = (t) => [...q('[data-testid=ai-settings]').querySelectorAll('button')].find((x) => x.textContent.trim() === t);"
                        " return {notice: q('[data-testid=ai-slot-notice]')?.textContent, role: q('[data-testid=ai-slot-notice]')?.getAttribute('role'),"
                        " save: b('保存')?.disabled, test: b('测试')?.disabled, provider: q('[data-testid=ai-provider]').disabled}")
        check("an unreadable configuration is said and leaves saving, testing and the slot closed",
              state["notice"].startswith("无法读取当前的模型设置，读取成功前不能保存。") and state["role"] == "alert"
              and state["save"] is True and state["test"] is True and state["provider"] is True, state)
        page.shot("ai-settings-unreadable-light-zh.png")
        page.js(FAIL_CONFIG_READS, False)
        page.click(page.button("重试", "document.querySelector('[data-testid=ai-settings]')"))
        shown = page.wait("const p = document.querySelector('[data-testid=ai-provider]'); return !p.disabled && !document.querySelector('[data-testid=ai-slot-notice]') && p.value")
        check("a retry reads the stored slot and opens it", shown == "deepseek", shown)
        page.close_dialog()

        # The endpoint moves to the loopback provider; the key stays in the vault.
        provider.answer(200, {"id": "c1", "object": "chat.completion", "choices": [{"index": 0, "message": {"role": "assistant", "content": "pong"}, "finish_reason": "stop"}],
                              "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}})
        r = page.invoke("ai_config_set", {"cfg": {**cfg["data"], "assistant": {**slot, "baseUrl": provider.origin}}})
        check("the slot points at the loopback provider", r.get("ok"), r)
        page.open_settings("AI 设置")
        shown = page.js("return [document.querySelector('[data-testid=ai-provider]').value, document.querySelector('[data-testid=ai-model]').selectedOptions[0]?.textContent]")
        check("the dialog reads the slot afresh and shows its preset", shown == ["deepseek", "DeepSeek V4.1 Flash"], shown)
        page.click(page.button("测试", "document.querySelector('[data-testid=ai-settings]')"))
        tested = page.wait("const t = document.querySelector('[data-testid=ai-slot-notice]')?.textContent || ''; return /毫秒|失败|错误|：/.test(t) && t", timeout=40)
        check("the connection test answers through the real core", bool(tested and re.fullmatch(r"连接正常，耗时 \d+ 毫秒", tested)), tested)
        log = [e for e in provider.log() if e.get("path", "").endswith("/chat/completions")]
        auth = [h for e in log for h in e.get("headers", []) if isinstance(h, (list, tuple)) and str(h[0]).lower() == "authorization"] if log else []
        check("the provider got one probe with the saved key", len(log) == 1 and any(KEY in str(h) for h in auth) or (len(log) == 1 and KEY in json.dumps(log[0])),
              json.dumps(log)[:400])
        page.shot("ai-settings-tested-light-zh.png")

        # A refused probe is an error in the slot's line, in Chinese.
        provider.answer(401, {"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}})
        page.click(page.button("测试", "document.querySelector('[data-testid=ai-settings]')"))
        refused = page.wait("const n = document.querySelector('[data-testid=ai-slot-notice]'); return n && n.className.includes('error') && n.textContent", timeout=40)
        check("a refused probe shows a translated error, not the provider's English", bool(refused) and not re.search(r"[A-Za-z]{4,}", refused), refused)

        # Autonomy: the level saves at once; the whitelist keeps "@domain" lower-case without duplicates.
        page.click(page.el("return document.querySelector('input[name=ai-level][value=L3]')"))
        lvl = page.wait("return document.querySelector('[data-testid=ai-autonomy-notice]')?.textContent")
        got = page.invoke("ai_autonomy_get")
        check("the L3 level is stored", lvl == "已保存" and (got.get("data") or {}).get("level") == "whitelistAuto", [lvl, got])
        page.click(page.el("return document.querySelector('[data-testid=ai-whitelist-domain]')"))
        entry = page.el("return document.querySelector('[data-testid=ai-whitelist-entry]')")
        page.set_value(entry, " @Example.COM ")
        page.click(page.button("添加", "document.querySelector('[data-testid=ai-whitelist]')"))
        page.wait("return document.querySelector('[data-testid=ai-whitelist] li')")
        got = page.invoke("ai_autonomy_get")
        check("the domain is stored lower-case with one at sign", (got.get("data") or {}).get("whitelist") == [{"value": "@example.com", "domainRule": True}], got)
        page.set_value(entry, "example.com")
        page.click(page.button("添加", "document.querySelector('[data-testid=ai-whitelist]')"))
        dup = page.wait("const t = document.querySelector('[data-testid=ai-autonomy-notice]')?.textContent; return t === '已在白名单中' && t")
        check("adding it again says it is there", dup == "已在白名单中", dup)

        # The notification filter.
        page.click(page.el("return document.querySelector('input[name=ai-notify][value=contactsOnly]:not([disabled])')"))
        page.wait("return document.querySelector('[data-testid=ai-notify-notice]')")
        got = page.invoke("ai_notify_strictness_get")
        check("the notification strictness is stored", got.get("data") == "contactsOnly", got)
        sections_zh = page.js("return document.querySelector('[data-testid=ai-settings]').innerText")
        check("no raw error code shows in the Chinese dialog", not re.search(r"\b[A-Z]{2,}_[A-Z_]+\b", sections_zh), sections_zh[:600])
        page.close_dialog()

        # Rules for an address and a domain, as the smart inbox stores them from its suggestions.
        for kind, value in (("fromAddr", "news@shop.example"), ("fromDomain", "shop.example")):
            r = page.invoke("ai_apply_rule_suggestion", {"suggestion": {"kind": kind, "value": value, "class": "promotion",
                                                                        "count": 3, "sampleMessageIds": []}})
            check(f"a {kind} rule is stored", r.get("ok") is True, r)
        rule_kinds = {"zh-CN": {"news@shop.example": "地址", "shop.example": "域名"},
                      "en-US": {"news@shop.example": "Address", "shop.example": "Domain"}}

        for theme in ("light", "dark"):
            for locale, menu in (("zh-CN", "AI 设置"), ("en-US", "AI settings")):
                page.reload(theme, locale)
                items = None
                if not page.open_settings(menu):
                    items = page.js("return [...document.querySelectorAll('[role^=menuitem]')].map((m) => m.textContent)")
                check(f"{theme} {locale}: the dialog opens", items is None, items)
                tag = f"{theme}-{locale.split('-')[0]}"
                page.shot(f"ai-settings-top-{tag}.png")
                page.js("document.querySelector('[data-testid=ai-autonomy]').scrollIntoView()")
                page.shot(f"ai-settings-autonomy-{tag}.png")
                page.js("document.querySelector('[data-testid=ai-rules]').scrollIntoView()")
                labels = page.wait("const rows = [...document.querySelectorAll('[data-testid=ai-rule]')];"
                                   " return rows.length && Object.fromEntries(rows.map((r) => [r.querySelector('span').textContent,"
                                   " r.querySelector('small').textContent]))", timeout=5) or {}
                want = rule_kinds[locale]
                check(f"{theme} {locale}: address and domain rules are labelled by their kind",
                      all(labels.get(v) == k for v, k in want.items()), labels)
                page.shot(f"ai-settings-rules-{tag}.png")
                if locale == "en-US":
                    text = page.js("const c = document.querySelector('[data-testid=ai-settings]').cloneNode(true);"
                                   "c.querySelectorAll('select, [data-testid=ai-glossary] li').forEach((s) => s.remove()); return c.textContent")
                    han = re.findall(r"[\u4e00-\u9fff]+", text)
                    check(f"{theme}: the English dialog holds no Chinese text but the user's glossary", not han, han[:10])
                page.close_dialog()
    finally:
        if drv:
            drv.quit()
        provider.stop()
        desk.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
