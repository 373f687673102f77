#!/usr/bin/python3
"""Loopback SMTP servers (aiosmtpd) with a throwaway test CA, one listener per behaviour profile.

Prints one line: "READY <port> <folder>" where <port> is the STARTTLS listener and <folder>/info.json
holds {"ca": path, "spool": folder, "ports": {profile: port}}; runs until standard input closes.

Profiles: "starttls" (plain + STARTTLS), "tls" (implicit TLS), "tls_no8bit" (no 8BITMIME, no
SMTPUTF8), "plain_nostarttls" (no STARTTLS offer), "tls_noauth" (no AUTH offer), "tls_login"
(AUTH LOGIN only), "tls_size" (offers "SIZE <SIZE_LIMIT>" but takes larger messages, so only a
client's own check refuses them), "tls_size_hidden" (enforces SIZE_LIMIT with 552 after the data
without offering SIZE). AUTH is offered only under TLS. Users: user@test.example / secret-pass;
XOAUTH2 token "oauth-token-1" for the same user.
Recipients: reject@... gets 550 at RCPT; toobig@... gets "552 5.3.4" at RCPT; full@... gets
"552 5.2.2 Mailbox full" at RCPT; drop@... makes the server store the message and close the
connection right after the final dot without a reply; slow@... delays the final reply by 3 s.
A DNS-over-HTTPS mock on the same CA ("doh" port) answers GET /resolve with the status in
<folder>/doh_status (default 200) and the body in <folder>/doh_body, and appends each request's
path to <folder>/doh_log.
Each accepted message is stored as <spool>/<n>.json: mail_from, rcpt_tos, mail_options, auth_mech,
auth_user, data (base64 of the exact bytes received, dot-unstuffed).
"""
import asyncio
import base64
import json
import os
import shutil
import ssl
import sys
import tempfile
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword, SMTP

from harness_util import make_ca, start_on_free_ports

USER = b"user@test.example"
PASSWORD = b"secret-pass"
TOKEN = "oauth-token-1"
SIZE_LIMIT = 20000


class Spool:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.n = 0

    def store(self, record):
        with self.lock:
            self.n += 1
            n = self.n
        tmp = os.path.join(self.folder, f".{n}.tmp")
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(self.folder, f"{n}.json"))


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD:
        return AuthResult(success=True, auth_data={"mech": mechanism, "user": USER.decode()})
    return AuthResult(success=False, handled=False)


def start_doh(folder, ctx):
    import http.server

    class Doh(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            with open(os.path.join(folder, "doh_log"), "a") as f:
                f.write(self.path + "\n")
            try:
                status = int(open(os.path.join(folder, "doh_status")).read().strip() or "200")
            except FileNotFoundError:
                status = 200
            try:
                body = open(os.path.join(folder, "doh_body"), "rb").read()
            except FileNotFoundError:
                body = b"{}"
            self.send_response(status)
            if status in (301, 302):
                self.send_header("Location", "https://127.0.0.1:1/resolve")
            self.send_header("Content-Type", "application/dns-json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Doh)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Handler:
    def __init__(self, profile, spool):
        self.profile = profile
        self.spool = spool

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        out = []
        for r in responses:
            word = r[4:].split(" ")[0].upper()
            if self.profile == "tls_no8bit" and word in ("8BITMIME", "SMTPUTF8"):
                continue
            if self.profile == "plain_nostarttls" and word == "STARTTLS":
                continue
            if self.profile == "tls_noauth" and word == "AUTH":
                continue
            if self.profile == "tls_size_hidden" and word == "SIZE":
                continue
            if self.profile == "tls_size" and word == "SIZE":
                r = r[:4] + f"SIZE {SIZE_LIMIT}"
            if self.profile == "tls_login" and word == "AUTH":
                r = r[:4] + "AUTH LOGIN"
            out.append(r)
        # The last line of a multi-line reply has a blank after the code.
        out = [r[:3] + "-" + r[4:] for r in out]
        out[-1] = out[-1][:3] + " " + out[-1][4:]
        return out

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        try:
            raw = base64.b64decode(args[1], validate=True).decode()
        except Exception:
            return AuthResult(success=False, handled=False)
        parts = raw.split("\x01")
        if len(parts) == 4 and parts[0] == "user=" + USER.decode() and parts[1] == "auth=Bearer " + TOKEN \
                and parts[2] == "" and parts[3] == "":
            return AuthResult(success=True, auth_data={"mech": "XOAUTH2", "user": USER.decode()})
        # Error challenge, then the client's empty answer, then 535.
        await server.push("334 " + base64.b64encode(b'{"status":"401"}').decode())
        await server._reader.readline()
        return AuthResult(success=False, handled=False)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("reject@"):
            return "550 5.7.1 Relaying denied"
        if address.lower().startswith("toobig@"):
            return "552 5.3.4 Message too big for this recipient"
        if address.lower().startswith("full@"):
            return "552 5.2.2 Mailbox full"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        auth = session.auth_data if isinstance(session.auth_data, dict) else {}
        self.spool.store({
            "profile": self.profile,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "auth_mech": auth.get("mech", ""),
            "auth_user": auth.get("user", ""),
            "data": base64.b64encode(envelope.original_content or envelope.content).decode(),
        })
        if any(r.lower().startswith("drop@") for r in envelope.rcpt_tos):
            server.transport.abort()
            return "250 OK"
        if any(r.lower().startswith("slow@") for r in envelope.rcpt_tos):
            await asyncio.sleep(3)
        return "250 OK queued"


def main():
    folder = tempfile.mkdtemp(prefix="vyr-smtp-")
    controllers = []
    try:
        make_ca(folder)
        spool = os.path.join(folder, "spool")
        os.mkdir(spool)
        store = Spool(spool)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        ports = {}
        for profile in ("starttls", "tls", "tls_no8bit", "plain_nostarttls", "tls_noauth", "tls_login", "tls_size",
                        "tls_size_hidden"):
            def start(port, profile=profile):
                limit = SIZE_LIMIT if profile == "tls_size_hidden" else 250 * 1048576
                kwargs = dict(hostname="127.0.0.1", port=port, authenticator=authenticator,
                              data_size_limit=limit, enable_SMTPUTF8=True, decode_data=False,
                              ident="vyr-test")
                if profile.startswith("tls"):
                    kwargs["ssl_context"] = ctx
                    kwargs["auth_require_tls"] = False
                else:
                    kwargs["tls_context"] = ctx
                c = Controller(Handler(profile, store), **kwargs)
                try:
                    c.start()
                except OSError:
                    return None
                return c

            drawn, c = start_on_free_ports(start)
            if c is None:
                raise RuntimeError(f"the {profile} listener did not start")
            controllers.append(c)
            ports[profile] = drawn[0]
        doh = start_doh(folder, ctx)
        ports["doh"] = doh.server_address[1]
        info = {"ca": os.path.join(folder, "ca.pem"), "spool": spool, "ports": ports}
        with open(os.path.join(folder, "info.json"), "w") as f:
            json.dump(info, f)
        print(f"READY {ports['starttls']} {folder}", flush=True)
        sys.stdin.read()
        return 0
    finally:
        # Nothing to flush: the listener threads end with the process.
        shutil.rmtree(folder, ignore_errors=True)
        sys.stdout.flush()
        os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
