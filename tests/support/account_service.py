#!/usr/bin/env python3
"""A scriptable loopback stand-in for the maker's account and managed model services.

Usage: account_service.py [--tls] [--port N]
Listens on 127.0.0.1 (on port N when given, else on a free one), prints "READY <port>" (with --tls: "READY <port> <ca-file>", a fresh test CA) and serves until its
standard input closes.

Every request outside /__mock/ is recorded (method, path with query, header lines in order, body,
arrival time on the monotonic clock) and answered from the script of its method and path ("POST
/api/v1/auth/refresh"), one scripted answer per request; without one it gets a sticky answer set
for that key, else 404. Control requests:
  POST /__mock/script  {"key": "GET /x", "answers": [answer, ...], "sticky": answer?}
  POST /__mock/clear   forget scripts and the record
  GET  /__mock/log     the record as a JSON list
An answer: {"status": 200, "headers": {"Name": "value"}, "body": "text", "body_size": n (n "x" instead
  of "body"), "delay_ms": 0,
  "reset": true (close the connection without answering),
  "chunks": ["a", "b"], "chunk_delay_ms": 0, "cut": true (chunked body broken off after the chunks),
  "classify": [[text, class], ...], "default": class, "otherwise": answer
    (a model provider sorting mail: a request whose text lists messages as "- id=… | from=… |
    subject=… | preview=" is answered with one class per message, the class of the first text found
    in its sender or subject, else the default; any other request gets the "otherwise" answer)}
"""
import json
import os
import re
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness_util  # noqa: E402

LOCK = threading.Lock()
SCRIPTS = {}
STICKY = {}
LOG = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, ctype="application/json", headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _control(self, body):
        global LOG
        if self.command == "GET" and self.path == "/__mock/log":
            with LOCK:
                self._send(200, json.dumps(LOG))
            return
        if self.command == "POST" and self.path == "/__mock/clear":
            with LOCK:
                SCRIPTS.clear()
                STICKY.clear()
                LOG = []
            self._send(200, "{}")
            return
        if self.command == "POST" and self.path == "/__mock/script":
            req = json.loads(body)
            with LOCK:
                SCRIPTS.setdefault(req["key"], []).extend(req.get("answers", []))
                if "sticky" in req:
                    STICKY[req["key"]] = req["sticky"]
            self._send(200, "{}")
            return
        self._send(404, "{}")

    def _serve(self):
        arrived = time.monotonic()
        body = self._body()
        if self.path.startswith("/__mock/"):
            self._control(body)
            return
        key = f"{self.command} {self.path.split('?')[0]}"
        with LOCK:
            LOG.append({"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                        "body": body.decode("utf-8", "replace"), "t": arrived})
            queue = SCRIPTS.get(key)
            answer = queue.pop(0) if queue else STICKY.get(key)
        if answer is not None and "classify" in answer:
            answer = classified(answer, body)
        if answer is None:
            self._send(404, json.dumps({"error": "not scripted", "key": key}))
            return
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        if answer.get("reset"):
            self.close_connection = True
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass
            self.connection.close()
            return
        status = answer.get("status", 200)
        headers = answer.get("headers", {})
        if "chunks" in answer:
            self.send_response(status)
            self.send_header("Content-Type", headers.get("Content-Type", "text/event-stream"))
            for k, v in headers.items():
                if k != "Content-Type":
                    self.send_header(k, v)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            for c in answer["chunks"]:
                data = c.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                if answer.get("chunk_delay_ms"):
                    time.sleep(answer["chunk_delay_ms"] / 1000.0)
            if answer.get("cut"):
                self.wfile.write(b"40\r\npartial")
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.wfile.write(b"0\r\n\r\n")
            return
        headers = dict(headers)
        ctype = headers.pop("Content-Type", "application/json")
        body = "x" * answer["body_size"] if "body_size" in answer else answer.get("body", "")
        self._send(status, body, ctype, headers)

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()


LISTED = re.compile(r"^- id=(\S+) \| from=(\S*) \| subject=(.*?) \| preview=", re.M)


def strings(value):
    """Every text of a JSON value, and of the JSON texts inside it (a prompt may carry its parts as
    a JSON text of their own)."""
    if isinstance(value, str):
        yield value
        if value[:1] in ("{", "["):
            try:
                inner = json.loads(value)
            except ValueError:
                return
            yield from strings(inner)
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)


def classified(answer, body):
    """The answer of a provider that sorts the messages a request lists (see "classify" above)."""
    try:
        request = json.loads(body or b"null")
    except ValueError:
        request = None
    listed = [m for text in strings(request) for m in LISTED.findall(text)]
    if not listed:
        return answer.get("otherwise")
    items = []
    for mid, sender, subject in listed:
        cls = next((c for text, c in answer["classify"] if text in sender or text in subject), answer.get("default", "important"))
        items.append({"id": mid, "class": cls})
    content = json.dumps({"items": items}, ensure_ascii=False)
    return {"status": 200, "headers": {"Content-Type": "application/json"},
            "body": json.dumps({"choices": [{"message": {"content": content}, "finish_reason": "stop"}],
                                "usage": {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}})}


def main():
    tls = "--tls" in sys.argv[1:]
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv[1:] else 0
    folder = tempfile.mkdtemp(prefix="vyr-account-service-") if tls else None
    try:
        try:
            server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        except OSError as e:
            print(f"FAILED bind {e}", flush=True)
            return 1
        server.daemon_threads = True
        extra = ""
        if tls:
            harness_util.make_ca(folder)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
            extra = " " + os.path.join(folder, "ca.pem")
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print(f"READY {server.server_address[1]}{extra}", flush=True)
        sys.stdin.read()
        server.shutdown()
        return 0
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
