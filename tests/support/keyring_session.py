#!/usr/bin/python3
"""Runs a test program against a real Secret Service.

Usage (inside `dbus-run-session --config-file=dbus-session.conf --`): keyring_session.py <program> [args...]

Phases, each a run of <program> with VYR_KEYRING_PHASE set:
  no-service  the session bus has no Secret Service yet
  unlocked    gnome-keyring runs, unlocked with a test password, holding the items below
  locked      the same keyring, locked again
Everything lives in a throwaway HOME; the daemon is stopped at the end.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness_util import stop_process


def run_phase(program, phase, env):
    env = dict(env, VYR_KEYRING_PHASE=phase)
    return subprocess.run(program, env=env).returncode


def store(env, account, secret):
    subprocess.run(["secret-tool", "store", "--label=vyr test", "service", "com.brovane.mail",
                    "account", account], input=secret, env=env, check=True)


def main():
    program = sys.argv[1:]
    folder = tempfile.mkdtemp(prefix="vyr-keyring-")
    env = dict(os.environ)
    env.update(HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"),
               XDG_RUNTIME_DIR=os.path.join(folder, "run"), XDG_CONFIG_HOME=os.path.join(folder, "config"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    daemon = None
    try:
        rc = run_phase(program, "no-service", env)
        if rc != 0:
            return rc
        daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=env)
        daemon.stdin.write(b"test-keyring-password")
        daemon.stdin.close()
        deadline = time.monotonic() + 5
        while True:
            probe = subprocess.run(["secret-tool", "search", "service", "none"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode in (0, 1) and daemon.poll() is None:
                try:
                    store(env, "legacy-account", b"legacy-secret-value")
                    break
                except subprocess.CalledProcessError:
                    pass
            if time.monotonic() > deadline:
                print("gnome-keyring did not start", file=sys.stderr)
                return 3
            time.sleep(0.05)
        store(env, "binary-account", b"\xff\xfe\x00bad")
        rc = run_phase(program, "unlocked", env)
        if rc != 0:
            return rc
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                        "array:objpath:/org/freedesktop/secrets/collection/login"],
                       env=env, check=True, stdout=subprocess.DEVNULL, timeout=10)
        return run_phase(program, "locked", env)
    finally:
        if daemon is not None:
            stop_process(daemon)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
