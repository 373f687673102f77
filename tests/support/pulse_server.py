#!/usr/bin/env python3
"""A private PulseAudio server for the voice capture tests, run as a plain user process.

Starts `pulseaudio -n --daemonize=no` with its runtime folder, home and socket in a fresh temporary
folder, a null sink and a pipe source that becomes the default input. A feeder thread writes into the
pipe, over and over: a 440 Hz tone (0.3 s at half scale), then a sentence spoken by espeak-ng, then
0.2 s of silence, at 22050 Hz mono 16-bit. Prints "READY 1 unix:<socket>" once the server answers;
stops the server by its PID and removes the folder when standard input closes.
"""
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness_util  # noqa: E402

RATE = 22050


def sample(folder):
    tone = b"".join(struct.pack("<h", int(16384 * math.sin(2 * math.pi * 440 * i / RATE))) for i in range(int(0.3 * RATE)))
    wav = os.path.join(folder, "speech.wav")
    subprocess.run(["espeak-ng", "-w", wav, "-v", "en", "please reply to the team by friday"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(wav) as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
        speech = w.readframes(w.getnframes())
    return tone + speech + b"\0\0" * int(0.2 * RATE)


def feed(fifo, data, stop):
    # The pipe source passes on whatever arrives at once, so the feeder keeps real time: 20 ms of
    # audio every 20 ms.
    chunk = 2 * RATE // 50
    try:
        with open(fifo, "wb", buffering=0) as f:
            due = time.monotonic()
            while not stop.is_set():
                for at in range(0, len(data), chunk):
                    if stop.is_set():
                        return
                    f.write(data[at:at + chunk])
                    due += 0.02
                    time.sleep(max(0.0, due - time.monotonic()))
    except OSError:
        pass


def main():
    folder = tempfile.mkdtemp(prefix="vyr-pulse-")
    socket_path = os.path.join(folder, "native")
    fifo = os.path.join(folder, "voice.fifo")
    env = dict(os.environ, XDG_RUNTIME_DIR=folder, HOME=folder, PULSE_RUNTIME_PATH=folder)
    env.pop("PULSE_SERVER", None)
    log = open(os.path.join(folder, "pulse.log"), "wb")
    proc = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
         "-L", f"module-native-protocol-unix socket={socket_path} auth-anonymous=1",
         "-L", "module-null-sink sink_name=vyr_null",
         "-L", f"module-pipe-source source_name=vyr_voice file={fifo} format=s16le rate={RATE} channels=1",
         "-L", "module-default-device-restore"],
        env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    stop = threading.Event()
    try:
        ok = False
        for _ in range(100):
            if proc.poll() is not None:
                break
            r = subprocess.run(["pactl", "--server", f"unix:{socket_path}", "set-default-source", "vyr_voice"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                ok = True
                break
            time.sleep(0.1)
        if not ok:
            print("FAILED", flush=True)
            return 1
        threading.Thread(target=feed, args=(fifo, sample(folder), stop), daemon=True).start()
        print(f"READY 1 unix:{socket_path}", flush=True)
        sys.stdin.read()
    finally:
        stop.set()
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        harness_util.stop_process(proc)
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
