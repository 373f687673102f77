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
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

import harness_util


class Mock:
    def __init__(self, port, folder):
        self.port = port
        self.folder = folder
        self.lock = threading.Lock()
        self.counters = {}
        self.script_mtime = None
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
            record = {"method": method, "path": path, "query": query, "headers": headers,
                      "body": rest[:length].decode("utf-8", "replace")}
            with self.lock:
                with open(self.path("requests.jsonl"), "a") as f:
                    f.write(json.dumps(record, ensure_ascii=False) + "\n")
            answer = self.answer_for(method + " " + path)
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
