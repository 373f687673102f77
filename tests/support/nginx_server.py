#!/usr/bin/python3
"""Runs nginx (nginx-light) with TLS on 127.0.0.1:443 from a throwaway folder for tests, serving
the files of a folder the caller names.

Usage: nginx_server.py <root> [host names for the certificate...]

Range requests are answered as nginx answers them; everything below "/slow/" is the same tree sent
at 1 MiB/s. Every request is logged to <folder>/access.log as
  <uri> "<Range header or ->" <status> <body bytes> "<User-Agent>" "<Authorization present: yes|no>"

Prints "READY 443 <folder>" (the folder holds ca.pem and access.log) once nginx accepts
connections, then runs until its standard input closes, stops nginx and removes the folder. The
port is fixed by the updater's rules (HTTPS on the default port); tests that use it hold one lock.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from harness_util import make_ca, stop_process, wait_for_port

PORT = 443


def main():
    root = os.path.abspath(sys.argv[1])
    names = sys.argv[2:]
    folder = tempfile.mkdtemp(prefix="vyr-nginx-")
    proc = None
    try:
        make_ca(folder, names)
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format updater '$uri "$http_range" $status $body_bytes_sent "$http_user_agent" "${{auth_present}}"';
  map $http_authorization $auth_present {{ "" no; default yes; }}
  access_log {folder}/access.log updater;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  sendfile on;
  keepalive_timeout 5;
  server {{
    listen 127.0.0.1:{PORT} ssl;
    ssl_certificate {folder}/server.pem;
    ssl_certificate_key {folder}/server.key;
    root {root};
    default_type application/octet-stream;
    location ^~ /slow/ {{
      alias {root}/;
      limit_rate 1m;
    }}
  }}
}}
""")
        proc = subprocess.Popen(["nginx", "-c", conf, "-p", folder],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if not wait_for_port(proc, PORT):
            print("FAILED", flush=True)
            return 1
        print(f"READY {PORT} {folder}", flush=True)
        sys.stdin.read()
        return 0
    finally:
        if proc is not None:
            stop_process(proc)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
