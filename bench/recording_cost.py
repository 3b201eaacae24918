#!/usr/bin/env python3
"""What a 1080p60 screen recording costs the daemon, measured on the simulated machine.

Starts vantled in test-recorder mode under a fresh root, records display 1 (the default
1920x1080 display at 60 frames a second, 60 s replay buffer) and prints:

  cpu:    the daemon's processor seconds per recorded second over --seconds (default
          60), with the simulated machine's own drawing of the pictures counted apart
          (the simulated stream reports it as `draw_cpu_ms`); the encoder program is a
          child process and not counted;
  memory: the resident memory after the warm-up (the buffer full), its drift over
          --minutes (default 10), and the buffer's bytes (the size of a 60 s clip saved
          at the end), so the resident memory above the buffer reads off directly;
          each figure also without the simulated machine's own drawing buffers
          (`draw_bytes`: on the real system that picture is the window server's).

  bench/recording_cost.py [--daemon build/bench/src/vantled] [--seconds 60] [--minutes 10]

The figures move with the machine's load: run it beside `cat /proc/loadavg`.
"""
import argparse
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def ticks():
    return os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks()  # utime, stime


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Daemon:
    def __init__(self, binary, root):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTLE_")}
        env["VANTLE_SANDBOX"] = root
        self.root = root
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.buf = b""
        self.next_id = 1

    def lines(self, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                yield json.loads(line)
            r, _, _ = select.select([self.proc.stdout], [], [], max(0.0, end - time.monotonic()))
            if not r:
                break
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            self.buf += chunk

    def wait_event(self, name, timeout=60):
        for msg in self.lines(timeout):
            if msg.get("event") == name:
                return msg
        raise SystemExit(f"no `{name}` within {timeout} s")

    def request(self, cmd, **args):
        rid = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": rid, "cmd": cmd, **args}) + "\n").encode())
        self.proc.stdin.flush()
        for msg in self.lines(60):
            if msg.get("id") == rid:
                return msg
        raise SystemExit(f"no reply to `{cmd}`")

    def sim(self, request):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.path.join(self.root, "sim.sock"))
            s.sendall((json.dumps(request) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        return json.loads(data)

    def draw_seconds(self):
        return self.sim({"op": "stats"}).get("draw_cpu_ms", 0) / 1000.0

    def draw_bytes(self):
        return self.sim({"op": "stats"}).get("draw_bytes", 0)

    def quit(self):
        try:
            self.request("quit")
        except SystemExit:
            pass
        self.proc.wait(timeout=30)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", default=os.path.join(here, "..", "build", "bench", "src", "vantled"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=70, help="seconds before measuring (the buffer fills)")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="vrc-", dir="/tmp")
    d = Daemon(os.path.abspath(args.daemon), root)
    try:
        d.wait_event("daemon-ready")
        on = d.request("screen_toggle", target={"kind": "monitor", "id": "1"}, mode="replay")
        if not on.get("ok"):
            raise SystemExit(f"screen_toggle failed: {on}")
        pid = d.proc.pid
        time.sleep(args.warmup)

        # Processor time per recorded second.
        wall0, cpu0, draw0 = time.monotonic(), cpu_seconds(pid), d.draw_seconds()
        time.sleep(args.seconds)
        wall1, cpu1, draw1 = time.monotonic(), cpu_seconds(pid), d.draw_seconds()
        recorded = wall1 - wall0
        daemon_cpu = (cpu1 - cpu0) - (draw1 - draw0)
        print(f"load average: {open('/proc/loadavg').read().strip()}")
        print(f"cpu: daemon {daemon_cpu / recorded:.3f} s per recorded s "
              f"(drawing of the simulated machine apart: {(draw1 - draw0) / recorded:.3f} s per s, "
              f"process total {(cpu1 - cpu0) / recorded:.3f})")

        # Resident memory once the buffer is full, and its drift: the process's, and the
        # daemon's own (the simulated machine's drawing buffers left out).
        samples = []

        def sample():
            rss = rss_bytes(pid)
            samples.append((rss, rss - d.draw_bytes()))

        sample()
        end = time.monotonic() + args.minutes * 60 - args.seconds
        while time.monotonic() < end:
            time.sleep(min(10, max(0.0, end - time.monotonic())))
            sample()
        saved = d.request("save", seconds=60)
        clip = d.wait_event("clip-saved", 300)["payload"]
        buffer_bytes = os.path.getsize(clip)
        mb = 1024 * 1024
        drawing = samples[-1][0] - samples[-1][1]
        for label, k in (("memory", 0),
                         (f"memory with the simulated machine's drawing buffers ({drawing / mb:.1f} MB) apart", 1)):
            first, last, top = samples[0][k], samples[-1][k], max(s[k] for s in samples)
            print(f"{label}: resident {first / mb:.1f} MB after warm-up, {last / mb:.1f} MB at the end "
                  f"(highest {top / mb:.1f} MB over {args.minutes:g} min), buffer {buffer_bytes / mb:.1f} MB; "
                  f"above the buffer: {(top - buffer_bytes) / mb:.1f} MB (goal: at most 64 MB); "
                  f"drift {(last - first) / mb:+.1f} MB")
        print(f"load average: {open('/proc/loadavg').read().strip()}")
        del saved
    finally:
        d.quit()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
