#!/usr/bin/python3
"""A loopback HTTPS server with a test CA that answers token requests with scripted replies.

Usage: token_server.py [cert-folder]
The CA and server certificate are made in cert-folder when it holds none yet (so a build reuses
them), else in a throwaway folder. Prints "READY <port> <ca-file>" and runs until its standard input
closes. The request path names the reply (POST /<name>); "/echo" answers 200 with the received
request as the body.
"""
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time

import harness_util

MIB = 1048576


def make_ca(folder):
    harness_util.make_ca(folder)
    open(os.path.join(folder, "ready"), "w").close()
    return os.path.join(folder, "ca.pem")


def fixed(status, headers, body):
    head = f"HTTP/1.1 {status}\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode() + body


def sized(body, status="200 OK"):
    return fixed(status, ["Content-Type: application/json", f"Content-Length: {len(body)}"], body)


TOKEN = json.dumps({"access_token": "ya29.test-access", "refresh_token": "1//test-refresh",
                    "expires_in": 3599, "token_type": "Bearer", "id_token": "eyJ.test"}).encode()


def padded(total):
    """A JSON object of exactly `total` bytes."""
    head = b'{"access_token":"'
    tail = b'"}'
    return head + b"a" * (total - len(head) - len(tail)) + tail


REPLIES = {
    "ok": lambda: sized(TOKEN),
    "provider-error": lambda: sized(b'{"error":"invalid_grant","error_description":"Bad Request"}', "400 Bad Request"),
    "status-302": lambda: fixed("302 Found", ["Location: https://elsewhere/", "Content-Length: 0"], b""),
    "status-101": lambda: fixed("101 Switching Protocols", [], b""),
    "http2": lambda: b"HTTP/2 200\r\nContent-Length: 2\r\n\r\n{}",
    "chunked-extensions-trailers": lambda: fixed(
        "200 OK", ["Transfer-Encoding: chunked"],
        b"a;name=value\r\n" + TOKEN[:10] + b"\r\n" + f"{len(TOKEN) - 10:X} ; x\r\n".encode() + TOKEN[10:] +
        b"\r\n0;last\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n"),
    "length-and-chunked": lambda: fixed("200 OK", ["Content-Length: 5", "Transfer-Encoding: chunked"],
                                        b"5\r\nhello\r\n0\r\n\r\n"),
    "gzip-encoding": lambda: fixed("200 OK", ["Transfer-Encoding: gzip"], b"{}"),
    "duplicate-length": lambda: fixed("200 OK", ["Content-Length: 2", "Content-Length: 2"], b"{}"),
    "body-1mib": lambda: sized(padded(MIB)),
    "body-1mib-plus-1": lambda: sized(padded(MIB + 1)),
    "chunked-1mib-plus-1": lambda: fixed("200 OK", ["Transfer-Encoding: chunked"],
                                         f"{MIB:x}\r\n".encode() + padded(MIB + 1)[:MIB] + b"\r\n1\r\n}\r\n0\r\n\r\n"),
    "close-delimited": lambda: fixed("200 OK", ["Content-Type: application/json"], TOKEN),
    "close-delimited-1mib-plus-1": lambda: fixed("200 OK", [], padded(MIB + 1)),
    "space-before-colon": lambda: fixed("200 OK", ["Content-Length : 2"], TOKEN),
    "line-16k": lambda: fixed("200 OK", ["X-Long: " + "a" * 16384, "Content-Length: 2"], b"{}"),
    "headers-over-64k": lambda: fixed("200 OK", [f"X-H{i}: " + "b" * 8000 for i in range(9)] + ["Content-Length: 2"], b"{}"),
    "non-utf8-header": lambda: b"HTTP/1.1 200 OK\r\nX-Bad: \xff\xfe\r\nContent-Length: 2\r\n\r\n{}",
    "non-utf8-body": lambda: sized(b'{"access_token":"\xff"}'),
    "bad-chunk-end": lambda: fixed("200 OK", ["Transfer-Encoding: chunked"], b"2\r\n{}XX0\r\n\r\n"),
    "bad-chunk-size": lambda: fixed("200 OK", ["Transfer-Encoding: chunked"], b"zz\r\n{}\r\n0\r\n\r\n"),
    "eof-in-headers": lambda: b"HTTP/1.1 200 OK\r\nContent-Len",
    "short-body": lambda: fixed("200 OK", ["Content-Length: 100"], b"{}"),
    "no-colon": lambda: fixed("200 OK", ["Broken header"], b"{}"),
}


def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        path = head.split(b" ")[1].decode()
        name = path.lstrip("/")
        if name == "echo":
            reply = sized(head + b"\r\n\r\n" + body)
        else:
            reply = REPLIES.get(name, lambda: sized(b"{}", "404 Not Found"))()
        conn.sendall(reply)
        try:
            conn.unwrap()
        except (OSError, ssl.SSLError):
            pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    folder = None
    scratch = None
    if len(sys.argv) >= 2:
        folder = sys.argv[1]
        ready = os.path.join(folder, "ready")
        # Certificates older than a day are made again (they are valid for two).
        if not os.path.exists(ready) or time.time() - os.path.getmtime(ready) > 86400:
            folder = None
    try:
        if folder is None:
            # Made aside and moved in whole, so that test processes started together never see a
            # half-written set.
            scratch = tempfile.mkdtemp(prefix="vyr-token-server-")
            make_ca(scratch)
            folder = scratch
            if len(sys.argv) >= 2:
                target = sys.argv[1]
                ready = os.path.join(target, "ready")
                if os.path.exists(ready) and time.time() - os.path.getmtime(ready) > 86400:
                    # Stale: moved away whole, never deleted in place.
                    old = f"{target}.old-{os.getpid()}"
                    try:
                        os.rename(target, old)
                        shutil.rmtree(old, ignore_errors=True)
                    except OSError:
                        pass
                try:
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    os.rename(scratch, target)
                    folder, scratch = target, None
                except OSError:
                    pass
        ca = os.path.join(folder, "ca.pem")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)

        def accept_loop():
            while True:
                try:
                    raw, _ = listener.accept()
                except OSError:
                    return
                raw.settimeout(10)

                def handle(raw=raw):
                    try:
                        conn = ctx.wrap_socket(raw, server_side=True)
                    except (OSError, ssl.SSLError):
                        raw.close()
                        return
                    serve(conn)
                threading.Thread(target=handle, daemon=True).start()

        threading.Thread(target=accept_loop, daemon=True).start()
        print(f"READY {listener.getsockname()[1]} {ca}", flush=True)
        sys.stdin.read()
        listener.close()
        return 0
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
