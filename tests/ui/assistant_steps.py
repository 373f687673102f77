"""The assistant panel's steps shared by the window tests: the loopback model's two kinds of answer
(a tool call, a reply), asking a question and opening the panel."""
import json


def tool_call(call_id, name, args):
    """One plain chat-completions answer asking for a tool."""
    call = {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
    return {"status": 200, "headers": {"Content-Type": "application/json"},
            "body": json.dumps({"choices": [{"message": {"content": None, "tool_calls": [call]}, "finish_reason": "tool_calls"}]})}


def text_reply(text, delay_ms=0):
    """One plain chat-completions answer with the model's reply (the chat turn asks for whole answers)."""
    a = {"status": 200, "headers": {"Content-Type": "application/json"},
         "body": json.dumps({"choices": [{"message": {"content": text}, "finish_reason": "stop"}],
                             "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}})}
    if delay_ms:
        a["delay_ms"] = delay_ms
    return a


def ask(page, text):
    page.set_value(page.el("return document.querySelector('[data-testid=ai-input]')"), text)
    page.click(page.el("return document.querySelector('[data-testid=ai-send]:not([disabled])')"))


def open_panel(page):
    if not page.js("return !!document.getElementById('mail-assistant')"):
        page.click(page.el("return document.querySelector('.titlebar [aria-controls=mail-assistant]')"))
    return page.wait("return !!document.querySelector('#mail-assistant [data-testid=ai-input]')")
