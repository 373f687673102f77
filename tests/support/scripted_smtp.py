#!/usr/bin/python3
"""Scripted SMTP peers over implicit TLS, for faults a real server will not produce.

Usage: scripted_smtp.py CERT KEY LOGDIR
Three listeners on 127.0.0.1: "accept" (any AUTH succeeds, NOOP 250), "noop_fail" (any AUTH
succeeds, NOOP 554) and "silent" (completes the TLS handshake, then never sends a greeting).
Prints "READY <accept> <noop_fail> <silent>" and runs until standard input closes. Every accepted
connection appends its listener's name as one line to LOGDIR/connections.
"""
import asyncio
import os
import ssl
import sys
import threading


def main():
    cert, key, logdir = sys.argv[1:4]
    log_path = os.path.join(logdir, "connections")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

    def make_handler(mode):
        async def handle(reader, writer):
            with open(log_path, "a") as f:
                f.write(mode + "\n")
            try:
                if mode == "silent":
                    await reader.read()
                    return
                writer.write(b"220 scripted ESMTP\r\n")
                await writer.drain()
                while True:
                    line = await reader.readline()
                    if not line:
                        break
                    words = line.decode("utf-8", "replace").strip().split(" ")
                    verb = words[0].upper()
                    if verb in ("EHLO", "HELO"):
                        writer.write(b"250-scripted\r\n250 AUTH PLAIN LOGIN\r\n")
                    elif verb == "AUTH":
                        if len(words) == 2 and words[1].upper() == "PLAIN":
                            writer.write(b"334 \r\n")
                            await writer.drain()
                            await reader.readline()
                        elif words[1].upper() == "LOGIN":
                            for _ in range(2 if len(words) == 2 else 1):
                                writer.write(b"334 \r\n")
                                await writer.drain()
                                await reader.readline()
                        writer.write(b"235 2.7.0 accepted\r\n")
                    elif verb == "NOOP":
                        writer.write(b"554 5.5.0 refused\r\n" if mode == "noop_fail" else b"250 2.0.0 ok\r\n")
                    elif verb == "QUIT":
                        writer.write(b"221 2.0.0 bye\r\n")
                        await writer.drain()
                        break
                    else:
                        writer.write(b"502 5.5.1 unknown\r\n")
                    await writer.drain()
            except (ConnectionError, ssl.SSLError):
                pass
            finally:
                writer.close()
        return handle

    async def serve():
        servers = []
        for mode in ("accept", "noop_fail", "silent"):
            servers.append(await asyncio.start_server(make_handler(mode), "127.0.0.1", 0, ssl=ctx))
        ports = [s.sockets[0].getsockname()[1] for s in servers]
        print("READY %d %d %d" % tuple(ports), flush=True)
        await asyncio.Event().wait()

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    asyncio.run(serve())


if __name__ == "__main__":
    main()
