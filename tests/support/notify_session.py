#!/usr/bin/python3
"""Runs a test program against a stand-in notification daemon (python3-dbusmock).

Usage (inside `dbus-run-session --config-file=dbus-session.conf --`): notify_session.py <program> [args...]

Phases, each a run of <program> with VYR_NOTIFY_PHASE set:
  no-service  nothing owns org.freedesktop.Notifications on the session bus
  daemon      the dbusmock notification daemon runs; VYR_NOTIFY_LOG names its call log
The daemon is stopped at the end.
"""
import os
import subprocess
import sys
import tempfile
import time


def main():
    program = sys.argv[1:]
    env = dict(os.environ)
    rc = subprocess.run(program, env=dict(env, VYR_NOTIFY_PHASE="no-service")).returncode
    if rc != 0:
        return rc
    folder = tempfile.mkdtemp(prefix="vyr-notify-")
    log = os.path.join(folder, "calls.log")
    daemon = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", log],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 10
        while True:
            probe = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    "string:org.freedesktop.Notifications"],
                                   env=env, capture_output=True, text=True)
            if "boolean true" in probe.stdout:
                break
            if time.monotonic() > deadline or daemon.poll() is not None:
                print("notification daemon stand-in did not start", file=sys.stderr)
                return 3
            time.sleep(0.05)
        return subprocess.run(program, env=dict(env, VYR_NOTIFY_PHASE="daemon", VYR_NOTIFY_LOG=log)).returncode
    finally:
        daemon.terminate()
        daemon.wait()
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    sys.exit(main())
