#!/usr/bin/python3
"""Runs a program with an unlocked gnome-keyring on a private session bus (throwaway HOME).

Usage: dbus-run-session --config-file=tests/support/dbus-session.conf -- with_keyring.py <program> [args]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time


def main():
    folder = tempfile.mkdtemp(prefix="vyr-keyring-bench-")
    env = dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"),
               XDG_RUNTIME_DIR=os.path.join(folder, "run"), VYR_BENCH_KEYRING="1")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    daemon.stdin.write(b"bench-keyring-password")
    daemon.stdin.close()
    try:
        deadline = time.monotonic() + 5
        while subprocess.run(["secret-tool", "store", "--label=probe", "service", "probe", "account", "probe"],
                             input=b"x", env=env, stderr=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > deadline:
                print("gnome-keyring did not start", file=sys.stderr)
                return 3
            time.sleep(0.05)
        return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
