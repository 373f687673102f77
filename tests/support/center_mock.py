#!/usr/bin/python3
"""A loopback HTTPS mock of the mail-center desktop API, scripted and observed through files.

Usage: center_mock.py <port> <state-folder>
Listens on 127.0.0.1:<port> with a server certificate of a test CA made in the state folder, prints
"READY <port> <ca-file>" and runs until its standard input closes.

Files of the state folder:
- script.json (written by the test, read again on every request): {"METHOD /path": [answer, ...]};
  the answers of a route are used in order and the last one repeats. The path is matched without
  its query. An answer is an object:
    {"status": 200, "data": V}          body {"data": V}
    {"status": 200, "body": "text"}     body as given
    {"status": 200, "size": N}          a valid {"data": "..."} body of exactly N bytes
    {"status": 200, "cut": true}        headers promising more than the body, then the connection closes
    {"status": 302, "headers": {...}}   extra headers
    {"delay": 0.5, ...}                 answered after that many seconds
  A route without answers is answered 404.
- requests.jsonl (written here): one line per request: method, path, query (raw text), headers
  (names lower-case), body (text).
- down (written by the test): while it exists the listening socket is closed, so connections are
  refused; state holds "down" or "up" once the change took effect.

A stateful service answers the routes the script does not name, once the test writes world.json
(read again whenever it changes, which starts the service over): {"mailboxes": [{address, name,
enabled}], "messages": [{id, mailbox, folder, subject, sender, recipients, cc, reply_to,
received_at, is_read, starred, parse_state, text_body, attachments}], "outbound": [outbound
items], "authorize_after": N (exchange polls answered "pending" before the token)}. It keeps
messages and outgoing items of every mailbox (the forced "mailbox" query or body member picks
one), answers the listings, counts, actions and PATCHes, and gives every accepted POST "/outbound"
the revision of its request_id, with the item's id and "queued" (whether it was a send); a POST based
on another revision, or on an item that is no longer a draft, is answered 409. world-state.json is written after every change. A file "lose" naming a
route ("POST /outbound") makes the next such request be carried out with its answer lost (the
connection closes without one).
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

import harness_util
from urllib.parse import parse_qs

API = "/api/v1/mail/desktop"


class World:
    """The mail-center service's state: mailboxes, received messages and outgoing items."""

    def __init__(self, seed, origin):
        self.mailboxes = seed.get("mailboxes", [])
        self.messages = [dict(m) for m in seed.get("messages", [])]
        self.outbound = [dict(o) for o in seed.get("outbound", [])]
        self.authorize_after = seed.get("authorize_after", 1)
        self.exchanges = 0
        self.origin = origin
        self.clock = 0

    def snapshot(self):
        return {"messages": self.messages, "outbound": self.outbound}

    def now(self):
        self.clock += 1
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1_780_000_000 + self.clock)) + "Z"

    @staticmethod
    def summary(m):
        return {k: m.get(k) for k in ("id", "mailbox", "folder", "subject", "sender", "received_at", "is_read", "starred",
                                         "parse_state")}

    def answer(self, method, path, query, body):
        """(status, data) for a request of the desktop API, or None when the service has no such route."""
        q = {k: v[0] for k, v in parse_qs(query, keep_blank_values=True).items()}
        box = q.get("mailbox") or (body or {}).get("mailbox")
        if method == "POST" and path == "/api/v1/mail/desktop-auth/start":
            flow = "%032x" % (int(time.time() * 1000) & ((1 << 128) - 1))
            return 200, {"flow": flow, "verification_url": f"{self.origin}/desktop/connect?flow={flow}",
                         "device_code": "dev-" + flow, "user_code": "WXYZ-2345"}
        if method == "POST" and path == "/api/v1/mail/desktop-auth/exchange":
            self.exchanges += 1
            if self.exchanges <= self.authorize_after:
                return 200, {"status": "pending"}
            return 200, {"status": "authorized", "access_token": "token-" + str(self.exchanges), "subject": "sub-1"}
        if not path.startswith(API):
            return None
        p = path[len(API):]
        if method == "GET" and p == "/mailboxes":
            return 200, self.mailboxes
        if method == "POST" and p == "/logout":
            return 200, {}
        mine = [m for m in self.messages if m.get("mailbox") == box]
        if method == "GET" and p == "/unread-counts":
            counts = {}
            for m in mine:
                if not m.get("is_read"):
                    counts[m["folder"]] = counts.get(m["folder"], 0) + 1
            return 200, counts
        if method == "GET" and p == "/messages":
            rows = [m for m in mine if m["folder"] == q.get("folder")]
            if q.get("is_read") == "false":
                rows = [m for m in rows if not m.get("is_read")]
            if q.get("q"):
                needle = q["q"].lower()
                rows = [m for m in rows if needle in (m.get("subject", "") + m.get("text_body", "")).lower()]
            rows.sort(key=lambda m: m.get("received_at", ""), reverse=True)
            page, size = int(q.get("page", "1")), int(q.get("page_size", "100"))
            return 200, {"items": [self.summary(m) for m in rows[(page - 1) * size:page * size]], "total": len(rows)}
        if p.startswith("/messages/"):
            found = next((m for m in mine if m["id"] == p[len("/messages/"):]), None)
            if found is None:
                return 404, None
            if method == "GET":
                keys = ("id", "subject", "sender", "recipients", "cc", "reply_to", "received_at", "text_body")
                return 200, {"message": {k: found.get(k) for k in keys}, "attachments": found.get("attachments", [])}
            if method == "PATCH":
                for k in ("is_read", "starred"):
                    if k in (body or {}):
                        found[k] = body[k]
                return 200, {}
        if method == "POST" and p == "/message-actions":
            action = body.get("action")
            if action == "mark_read":
                hit = [m for m in mine if m["folder"] == body.get("folder") and not m.get("is_read")]
                for m in hit:
                    m["is_read"] = True
                return 200, {"updated": len(hit)}
            for m in mine:
                if m["id"] in body.get("ids", []):
                    if action == "trash" and m["folder"] != "trash":
                        m["was"], m["folder"] = m["folder"], "trash"
                    elif action == "restore" and m["folder"] == "trash":
                        m["folder"] = m.pop("was", "inbox")
            return 200, {}
        outs = [o for o in self.outbound if o.get("mailbox") == box]
        if method == "POST" and p == "/outbound-actions":
            for o in outs:
                if o["id"] in body.get("ids", []):
                    o["trashed"] = body.get("action") == "trash_outbound"
            return 200, {}
        if method == "GET" and p == "/outbound":
            rows = [o for o in outs if bool(o.get("trashed")) == (q.get("trash") == "true")]
            if "id" in q:
                rows = [o for o in rows if o["id"] == q["id"]]
            if q.get("status"):
                rows = [o for o in rows if o.get("status") == q["status"]]
            rows.sort(key=lambda o: o.get("created_at", ""), reverse=True)
            page = int(q.get("page", "1"))
            shown = [{k: v for k, v in o.items() if k != "trashed"} for o in rows[(page - 1) * 100:page * 100]]
            return 200, {"items": shown, "has_more": len(rows) > page * 100}
        if method == "POST" and p == "/outbound":
            return self.post_outbound(body, outs)
        return None

    def post_outbound(self, body, outs):
        found = next((o for o in outs if o["id"] == body.get("id")), None)
        based = body.get("revision")
        if found is not None:
            if found.get("status") != "draft" or (found.get("compose") or {}).get("revision") != based:
                return 409, None
        elif based != "new":
            return 409, None
        revision = body.get("request_id")
        compose = {k: v for k, v in body.items() if k not in ("send", "request_id")}
        compose["revision"] = revision
        payload = {"to": body.get("to", []), "cc": body.get("cc", []), "subject": body.get("subject", ""),
                   "text": body.get("text", ""),
                   "attachments": [{k: a.get(k) for k in ("filename", "content_type", "byte_size") if k in a}
                                   for a in body.get("attachments", [])]}
        item = found or {"id": body.get("id"), "mailbox": body.get("mailbox"), "created_at": self.now()}
        item.update({"status": "pending" if body.get("send") else "draft", "last_error": None,
                     "payload": payload, "compose": compose})
        if found is None:
            self.outbound.append(item)
        # The composer reads only the revision; the assistant's send also checks the id and "queued".
        return 200, {"id": item["id"], "revision": revision, "queued": bool(body.get("send"))}


class Mock:
    def __init__(self, port, folder):
        self.port = port
        self.folder = folder
        self.lock = threading.Lock()
        self.counters = {}
        self.script_mtime = None
        self.world = None
        self.world_mtime = None
        self.listener = None
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if not os.path.exists(os.path.join(folder, "server.pem")):
            harness_util.make_ca(folder)
        self.ctx.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))

    def path(self, name):
        return os.path.join(self.folder, name)

    def bind(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(64)
        s.settimeout(0.05)
        self.listener = s

    def write_state(self, text):
        with open(self.path("state.tmp"), "w") as f:
            f.write(text)
        os.replace(self.path("state.tmp"), self.path("state"))

    def serve(self):
        while True:
            down = os.path.exists(self.path("down"))
            if down and self.listener:
                self.listener.close()
                self.listener = None
                self.write_state("down")
            elif not down and not self.listener:
                try:
                    self.bind()
                except OSError:
                    time.sleep(0.05)
                    continue
                self.write_state("up")
            if not self.listener:
                time.sleep(0.02)
                continue
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                continue
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def answer_for(self, route):
        with self.lock:
            try:
                mtime = os.stat(self.path("script.json")).st_mtime_ns
                with open(self.path("script.json")) as f:
                    script = json.load(f)
            except (OSError, ValueError):
                mtime, script = None, {}
            if mtime != self.script_mtime:
                self.script_mtime = mtime
                self.counters = {}
            answers = script.get(route) or []
            if not answers:
                return None
            i = self.counters.get(route, 0)
            self.counters[route] = i + 1
            return answers[min(i, len(answers) - 1)]

    def world_answer(self, method, path, query, body_text):
        """The stateful service's answer, or None; (None, "lost") when the answer is to be lost."""
        with self.lock:
            try:
                mtime = os.stat(self.path("world.json")).st_mtime_ns
            except OSError:
                return None
            if mtime != self.world_mtime:
                with open(self.path("world.json")) as f:
                    self.world = World(json.load(f), f"https://127.0.0.1:{self.port}")
                self.world_mtime = mtime
            try:
                body = json.loads(body_text) if body_text else None
            except ValueError:
                body = None
            got = self.world.answer(method, path, query, body)
            if got is None:
                return None
            with open(self.path("world-state.tmp"), "w") as f:
                json.dump(self.world.snapshot(), f, ensure_ascii=False)
            os.replace(self.path("world-state.tmp"), self.path("world-state.json"))
            lost = False
            try:
                with open(self.path("lose")) as f:
                    lost = f.read().strip() == f"{method} {path[len(API):] if path.startswith(API) else path}"
                if lost:
                    os.remove(self.path("lose"))
            except OSError:
                pass
            status, data = got
            if lost:
                return "lost"
            return {"status": status, "data": data} if data is not None else {"status": status}

    def handle(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        try:
            conn.settimeout(10)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, rest = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
            path, _, query = target.partition("?")
            record = {"at": time.time(), "method": method, "path": path, "query": query, "headers": headers,
                      "body": rest[:length].decode("utf-8", "replace")}
            with self.lock:
                with open(self.path("requests.jsonl"), "a") as f:
                    f.write(json.dumps(record, ensure_ascii=False) + "\n")
            answer = self.answer_for(method + " " + path)
            if answer is None:
                answer = self.world_answer(method, path, query, record["body"])
                if answer == "lost":
                    return
            if answer and answer.get("delay"):
                time.sleep(answer["delay"])
            conn.sendall(self.render(answer))
        except (OSError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    @staticmethod
    def render(answer):
        if answer is None:
            return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        status = answer.get("status", 200)
        reason = {200: "OK", 204: "No Content", 302: "Found", 401: "Unauthorized", 403: "Forbidden",
                  404: "Not Found", 409: "Conflict"}.get(status, "Status")
        extra = "".join(f"{k}: {v}\r\n" for k, v in answer.get("headers", {}).items())
        if "size" in answer:
            n = answer["size"]
            body = b'{"data":"' + b"a" * (n - 11) + b'"}'
        elif "body" in answer:
            body = answer["body"].encode()
        elif "data" in answer:
            body = json.dumps({"data": answer["data"]}, ensure_ascii=False).encode()
        else:
            body = b""
        length = len(body) + (1000 if answer.get("cut") else 0)
        head = f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\n{extra}" \
               f"Content-Length: {length}\r\nConnection: close\r\n\r\n"
        return head.encode() + body


def main():
    port = int(sys.argv[1])
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    mock = Mock(port, folder)
    try:
        mock.bind()
    except OSError:
        print("FAILED bind", flush=True)
        return
    mock.write_state("up")
    threading.Thread(target=mock.serve, daemon=True).start()
    print(f"READY {port} {os.path.join(folder, 'ca.pem')}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
