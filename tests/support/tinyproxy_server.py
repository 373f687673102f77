#!/usr/bin/python3
"""Runs tinyproxy on 127.0.0.1 from a throwaway folder for tests.

Prints "READY <port>" once the proxy accepts connections, then runs until its standard input
closes, stops the proxy and removes the folder.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from harness_util import start_on_free_ports, stop_process, wait_for_port


def main():
    folder = tempfile.mkdtemp(prefix="vyr-tinyproxy-")
    proc = None
    try:
        def start(port):
            conf = os.path.join(folder, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write(
                    f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 100\n"
                    f"Allow 127.0.0.1\nLogLevel Critical\nLogFile \"{folder}/log\"\n"
                    "DisableViaHeader Yes\n"
                )
            p = subprocess.Popen(["tinyproxy", "-d", "-c", conf],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            return p if wait_for_port(p, port) else None

        ports, proc = start_on_free_ports(start)
        if proc is None:
            print("FAILED", flush=True)
            return 1
        print(f"READY {ports[0]}", flush=True)
        sys.stdin.read()
        return 0
    finally:
        if proc is not None:
            stop_process(proc)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
