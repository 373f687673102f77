#!/usr/bin/python3
"""Throwaway Dovecot instances on 127.0.0.1 for the IMAP tests and benchmarks.

Run as a child of the test program:  dovecot_harness.py --dir DIR [--users N]
It makes a test CA, writes two configurations (a full server, and a reduced one whose capability
list lacks MOVE and IDLE), starts those asked for, serves the OAuth token introspection endpoint that
Dovecot's oauth2 passdb asks, prints one JSON line with the ports, and stops everything when its
standard input closes. It draws new ports when one of the chosen ports is taken before Dovecot binds it.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

from harness_util import start_on_free_ports

MAIL_UID = 65534

# token -> user name, for the introspection endpoint.
OAUTH_TOKENS = {}


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class Introspection(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        token = parse_qs(body).get("token", [""])[0]
        if not token:
            auth = self.headers.get("Authorization", "")
            if auth.startswith("Bearer "):
                token = auth[7:]
        user = OAUTH_TOKENS.get(token)
        answer = {"active": True, "username": user} if user else {"active": False}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def make_ca(folder):
    key = os.path.join(folder, "server.key")
    crt = os.path.join(folder, "server.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o644)
    return key, crt


def write_config(root, name, imap_port, imaps_port, key, crt, passwd, oauth_conf, capability):
    inst = os.path.join(root, name)
    os.makedirs(inst, exist_ok=True)
    os.chmod(inst, 0o755)
    conf = os.path.join(inst, "dovecot.conf")
    cap_line = f"imap_capability = {capability}\n" if capability else ""
    # A benchmark whose mail only ever reaches the maildir through this server can say so: Dovecot
    # then rescans cur/ only when it changed behind its back, as a production server is set up.
    if os.environ.get("VYR_DOVECOT_SOLE_WRITER") == "1":
        cap_line += "maildir_very_dirty_syncs = yes\n"
    with open(conf, "w") as f:
        f.write(f"""
base_dir = {inst}/run
state_dir = {inst}/state
instance_name = vyr-test-{name}-{os.getpid()}
listen = 127.0.0.1
protocols = imap
log_path = {inst}/dovecot.log
info_log_path = {inst}/dovecot.log
ssl = yes
ssl_cert = <{crt}
ssl_key = <{key}
disable_plaintext_auth = no
auth_failure_delay = 0 secs
auth_username_chars =
auth_mechanisms = plain login xoauth2 oauthbearer
mail_location = maildir:~/Maildir
mail_fsync = never
mailbox_idle_check_interval = 1 secs
mail_max_userip_connections = 100
first_valid_uid = 500
{cap_line}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap_port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps_port}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
passdb {{
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = {oauth_conf}
}}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {passwd}
}}
userdb {{
  driver = static
  args = uid={MAIL_UID} gid={MAIL_UID} home={root}/mail/%d/%n allow_all_users=yes
}}
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Sent {{
    special_use = \\Sent
    auto = subscribe
  }}
  mailbox Drafts {{
    special_use = \\Drafts
    auto = subscribe
  }}
  mailbox Trash {{
    special_use = \\Trash
    auto = subscribe
  }}
  mailbox Junk {{
    special_use = \\Junk
    auto = subscribe
  }}
  mailbox Archive {{
    special_use = \\Archive
    auto = subscribe
  }}
}}
""")
    return conf, inst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--users", type=int, default=40)
    ap.add_argument("--cleanup", action="store_true", help="remove --dir after stopping")
    ap.add_argument("--instances", default="full,reduced", help="which servers to start")
    ap.add_argument("--cert-from", help="folder of an earlier harness whose server.crt/server.key to reuse")
    args = ap.parse_args()

    root = os.path.abspath(args.dir)
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    mail = os.path.join(root, "mail")
    os.makedirs(mail, exist_ok=True)
    os.chown(mail, MAIL_UID, MAIL_UID)

    if args.cert_from:
        key, crt = os.path.join(root, "server.key"), os.path.join(root, "server.crt")
        shutil.copy(os.path.join(args.cert_from, "server.key"), key)
        shutil.copy(os.path.join(args.cert_from, "server.crt"), crt)
        os.chmod(key, 0o644)
    else:
        key, crt = make_ca(root)
    passwd = os.path.join(root, "passwd")
    users = {}
    for i in range(1, args.users + 1):
        users[f"user{i:02d}"] = f"pw-user{i:02d}"
    users["ümlaut"] = "pässwörd"
    users["quoteuser"] = "pw\\with\"quote"
    with open(passwd, "w", encoding="utf-8") as f:
        for u, p in users.items():
            f.write(f"{u}:{{PLAIN}}{p}::::::\n")
    os.chmod(passwd, 0o644)
    for u in list(users)[:args.users]:
        OAUTH_TOKENS[f"token-{u}"] = u

    http = ThreadingHTTPServer(("127.0.0.1", 0), Introspection)
    threading.Thread(target=http.serve_forever, daemon=True).start()
    oauth_conf = os.path.join(root, "oauth2.conf.ext")
    with open(oauth_conf, "w") as f:
        f.write(f"""introspection_url = http://127.0.0.1:{http.server_address[1]}/introspect
introspection_mode = post
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
""")
    os.chmod(oauth_conf, 0o644)

    instances = {}
    reduced_caps = "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE LITERAL+ UIDPLUS SPECIAL-USE NAMESPACE"
    wanted = args.instances.split(",")
    for name, caps in (("full", None), ("reduced", reduced_caps)):
        if name not in wanted:
            continue
        # Dovecot refuses to start ("Address already in use") when a drawn port was taken first.
        def start(imap_port, imaps_port, name=name, caps=caps):
            conf, inst = write_config(root, name, imap_port, imaps_port, key, crt, passwd, oauth_conf, caps)
            if subprocess.run(["dovecot", "-c", conf]).returncode != 0:
                return None
            return {"conf": conf, "dir": inst, "imap": imap_port, "imaps": imaps_port}

        _, instance = start_on_free_ports(start, count=2)
        if instance is None:
            print(json.dumps({"error": f"dovecot {name} did not start"}), flush=True)
            stop(instances)
            return 1
        instances[name] = instance

    for name, i in instances.items():
        # Repeated failed logins would otherwise be slowed down by the auth penalty.
        penalty = os.path.join(i["dir"], "run", "anvil-auth-penalty")
        for _ in range(100):
            if os.path.exists(penalty):
                break
            time.sleep(0.01)
        try:
            os.unlink(penalty)
        except FileNotFoundError:
            pass
        if not wait_port(i["imaps"]) or not wait_port(i["imap"]):
            print(json.dumps({"error": f"dovecot {name} did not start"}), flush=True)
            stop(instances)
            return 1

    print(json.dumps({
        "ca_file": crt,
        "root": root,
        **{n: {k: i[k] for k in ("imap", "imaps", "conf")} for n, i in instances.items()},
    }), flush=True)
    try:
        sys.stdin.read()
    finally:
        stop(instances)
        http.shutdown()
        if args.cleanup:
            shutil.rmtree(root, ignore_errors=True)
    return 0


def stop(instances):
    procs = []
    for i in instances.values():
        procs.append(subprocess.Popen(["doveadm", "-c", i["conf"], "stop"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
    for p in procs:
        p.wait()


if __name__ == "__main__":
    sys.exit(main())
