"""What the loopback test servers share: a free port, a test CA with a server certificate, and the
stop of a child process.

The servers import this module from their own folder (Python puts a script's folder first on the
module path).
"""
import os
import random
import socket
import subprocess
import time


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago.

    The port is handed to a server that binds it later, so it is drawn at random from outside the
    kernel's ephemeral range: there, the source ports of the many outgoing test connections and the
    port-0 listeners of other tests cannot take it in between. Two harnesses may still draw the same
    port: servers start through start_on_free_ports, which draws again when the bind fails."""
    low, high = _ephemeral_range()
    pool = range(20000, low) if low > 21000 else range(high + 1, 65536)
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.choice(pool)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_on_free_ports(start, count=1, attempts=5):
    """Starts a server on `count` drawn ports: `start(*ports)` returns the started server, or None
    when it could not bind (a port was taken after it was drawn); then new ports are drawn, up to
    `attempts` times. Returns (ports, server), or (None, None) when every attempt failed."""
    for _ in range(attempts):
        ports = []
        while len(ports) < count:
            port = free_port()
            if port not in ports:
                ports.append(port)
        server = start(*ports)
        if server is not None:
            return ports, server
    return None, None


def start_on_fixed_port(command, seconds=60):
    """Starts a mock whose port is fixed at build time: `command` prints "READY ..." once it listens,
    or "FAILED bind ..." while a test of another build tree still holds the port, and is started
    again then, for up to `seconds`. Returns (process, the READY line's words)."""
    deadline = time.time() + seconds
    while True:
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = proc.stdout.readline().split()
        if line[:2] != ["FAILED", "bind"] or time.time() > deadline:
            return proc, line
        proc.stdin.close()
        proc.wait(5)
        time.sleep(0.5)


def wait_for_port(proc, port, seconds=5):
    """Waits until `proc` accepts connections on 127.0.0.1:`port`; False when it ended or the
    time ran out first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def make_ca(folder, names=()):
    """Makes a test CA (ca.pem, ca.key) and a server certificate it signs for localhost,
    127.0.0.1 and the further DNS `names` (server.pem, server.key) in `folder`."""
    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=VYR test CA")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        alt = ",".join(["DNS:localhost", "IP:127.0.0.1"] + ["DNS:" + n for n in names])
        f.write(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")


def stop_process(proc, grace=5):
    """Terminates a child and waits for it; kills it when it has not ended after `grace` seconds."""
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
