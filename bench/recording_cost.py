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

`--desktop` instead measures the desktop machine against FFmpeg's own screen recorder,
in turn in one run, on servers of its own: a private Xvfb (1920x1080) and a private
PulseAudio (a null sink as the speakers, a sine source as the microphone), with the
tests' game (`vantle_test_game`: the counter picture at 60 fps and a tone) filling the
screen. First vantled (VANTLE_PLATFORM=desktop, test-recorder mode) records the game as
a custom game; then, with the daemon gone, `ffmpeg -f x11grab … -f pulse … -c:v libx264`
records the same screen and the speakers' sound with the encoder arguments the daemon's
own encoder program was started with (read from its command line). Printed: each one's
processor seconds per recorded second over --seconds (the daemon with its child
processes, the encoder program included), the X and sound servers' apart, and the ratio;
and, as a loaded machine may keep neither at 60 fps, the frame rate each file holds and
the ratio per encoded frame.

  bench/recording_cost.py --desktop [--daemon build/bench/src/vantled]
      [--game build/bench/bench/vantle_test_game] [--seconds 60] [--warmup 15] [--idle]

`--idle` leaves the game's window unchanged after its first picture (an idle desktop
recorded at 60 fps) and prints the daemon's share of a core, alone and with its encoder
program, without the ffmpeg half; `--silent` with it keeps the game quiet too (the game
tap then hears nothing, and only the microphone sends sound).

Release build on the shared 8-core machine, 60 s each: at load averages 13-28, vantled
0.89-1.30 s per recorded s against ffmpeg's 0.93-1.46, ratio 0.89, 0.90, 0.92, 1.09
(median 0.91); per encoded frame about 0.6 (ffmpeg's x11grab held 25-41 fps there,
vantled 45-60). At load 44-47 both fell under 20 fps and the ratio meant nothing (1.47,
3.53). `--idle` once the 60 s buffer is full (`--warmup 70`): vantled 1.10% of a core with
the game's tone, 0.85% silent (2.40% and 1.80% with the 10 ms fragments and 40 ms chime
lead it had before); with a shorter warm-up the buffer is still growing and its pages are
counted too (2.2% at `--warmup 10`). Most of what is left is the sound server's thread:
a wake-up per fragment of each capture stream and per block the game writes.

The figures move with the machine's load: run it beside `cat /proc/loadavg`.
"""
import argparse
import glob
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
    def __init__(self, binary, root, extra_env=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTLE_")}
        env.update(extra_env or {})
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


def tree_cpu_seconds(top):
    """Processor seconds of `top`, its live descendants and the children they reaped."""
    parents, fields = {}, {}
    for path in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(path) as f:
                rest = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        pid = int(path.split("/")[2])
        parents[pid], fields[pid] = int(rest[1]), rest
    total, todo, seen = 0, [top], set()
    while todo:
        pid = todo.pop()
        if pid in seen or pid not in fields:
            continue
        seen.add(pid)
        total += sum(int(v) for v in fields[pid][11:15])  # utime, stime, cutime, cstime
        todo.extend(c for c, pp in parents.items() if pp == pid)
    return total / ticks()


def descendants(top):
    parents = {}
    for path in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(path) as f:
                parents[int(path.split("/")[2])] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError):
            pass
    out, todo = [], [top]
    while todo:
        pid = todo.pop()
        kids = [c for c, pp in parents.items() if pp == pid]
        out.extend(kids)
        todo.extend(kids)
    return out


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode() for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


class PrivateServers:
    """A private Xvfb and PulseAudio for this run, as the desktop tests start them."""

    def __init__(self, work, width, height):
        self.procs = []
        self.work = work
        r, w = os.pipe()
        self.xvfb = self._start(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0",
                                 f"{width}x{height}x24"], "xvfb.log", pass_fds=(w,))
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            if not select.select([r], [], [], 30)[0]:
                raise SystemExit("Xvfb did not start")
            piece = os.read(r, 64)
            if not piece:
                raise SystemExit("Xvfb ended at start")
            number += piece
        os.close(r)
        self.display = ":" + number.decode().strip()
        for sub in ("home", "home/.config", "rt", "state"):
            os.makedirs(os.path.join(work, sub), exist_ok=True)
        sock = os.path.join(work, "native")
        with open(os.path.join(work, "server.pa"), "w") as f:
            f.write("load-module module-null-sink sink_name=vantle_speakers rate=48000 channels=2 "
                    "sink_properties=device.description=Speakers\n"
                    "load-module module-sine-source source_name=vantle_mic rate=48000 frequency=440\n"
                    "set-default-sink vantle_speakers\n"
                    "set-default-source vantle_mic\n"
                    f"load-module module-native-protocol-unix auth-anonymous=1 socket={sock}\n")
        pulse_env = {k: v for k, v in os.environ.items()
                     if not (k in ("HOME", "DBUS_SESSION_BUS_ADDRESS") or k.startswith(("XDG_", "PULSE_")))}
        pulse_env.update(HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=work,
                         XDG_CONFIG_HOME=os.path.join(work, "home/.config"), PULSE_RUNTIME_PATH=os.path.join(work, "rt"),
                         PULSE_STATE_PATH=os.path.join(work, "state"), DBUS_SESSION_BUS_ADDRESS="disabled:")
        self.pulse = self._start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                  "--system=no", "--high-priority=no", "--realtime=no", "--log-target=stderr",
                                  "--log-level=error", "-F", os.path.join(work, "server.pa")], "pulse.log", env=pulse_env)
        end = time.monotonic() + 30
        while not os.path.exists(sock):
            if self.pulse.poll() is not None or time.monotonic() > end:
                raise SystemExit("pulseaudio did not start: " + open(os.path.join(work, "pulse.log")).read())
            time.sleep(0.02)
        # What every client of the two servers needs.
        self.env = {"DISPLAY": self.display, "PULSE_SERVER": "unix:" + sock, "DBUS_SESSION_BUS_ADDRESS": "disabled:"}

    def _start(self, argv, log, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(self.work, log), "w"), **kw)
        self.procs.append(p)
        return p

    def client_env(self):
        env = dict(os.environ)
        env.update(self.env)
        return env

    def cpu(self):
        return cpu_seconds(self.xvfb.pid), cpu_seconds(self.pulse.pid)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def frame_rate(path):
    """Frames per second of a file's picture track (packets over its duration)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                          "stream=nb_read_packets:format=duration", "-of", "json", path],
                         capture_output=True, text=True).stdout
    try:
        info = json.loads(out)
        return int(info["streams"][0]["nb_read_packets"]) / float(info["format"]["duration"])
    except (ValueError, KeyError, IndexError, ZeroDivisionError):
        return 0.0


def measure(pid, servers, seconds):
    """Processor seconds per second of `pid` with its children, and of the two servers."""
    wall0, cpu0, (x0, a0) = time.monotonic(), tree_cpu_seconds(pid), servers.cpu()
    time.sleep(seconds)
    wall1, cpu1, (x1, a1) = time.monotonic(), tree_cpu_seconds(pid), servers.cpu()
    span = wall1 - wall0
    return (cpu1 - cpu0) / span, (x1 - x0) / span, (a1 - a0) / span


def desktop(args, here):
    width, height = 1920, 1080
    game_binary = os.path.abspath(args.game or os.path.join(here, "..", "build", "bench", "bench", "vantle_test_game"))
    if not os.path.exists(game_binary):
        raise SystemExit(f"no test game at {game_binary} (build the target vantle_test_game)")
    work = tempfile.mkdtemp(prefix="vrd-", dir="/tmp")  # short: the sound server's socket path
    servers, game, d = None, None, None
    try:
        servers = PrivateServers(work, width, height)
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "bin"))
        name = f"deskgame{os.getpid()}"
        shutil.copy(game_binary, os.path.join(root, "bin", name))
        d = Daemon(os.path.abspath(args.daemon), root, dict(servers.env, VANTLE_PLATFORM="desktop"))
        d.wait_event("daemon-ready")
        settings = d.request("get_settings")["data"]
        settings["custom_games"] = [{"executables": [name], "name": "Desk Game"}]
        settings["output_dir"] = os.path.join(root, "clips")
        saved = d.request("save_settings", settings=settings)
        if not saved.get("ok"):
            raise SystemExit(f"save_settings failed: {saved}")
        game = subprocess.Popen([os.path.join(root, "bin", name), "--title", "Desk Game", "--size",
                                 f"{width}x{height}"] + (["--frozen"] if args.idle else []) +
                                (["--tone", "0"] if args.silent else []),
                                env=servers.client_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        d.wait_event("game-started")
        time.sleep(args.warmup)
        if args.idle:
            pid = d.proc.pid
            wall0, own0, tree0 = time.monotonic(), cpu_seconds(pid), tree_cpu_seconds(pid)
            time.sleep(args.seconds)
            wall1, own1, tree1 = time.monotonic(), cpu_seconds(pid), tree_cpu_seconds(pid)
            span = wall1 - wall0
            print(f"load average: {open('/proc/loadavg').read().strip()}")
            print(f"idle: the game's window unchanged{' and silent' if args.silent else ''}, recorded at 60 fps for {args.seconds:g} s: vantled "
                  f"{100 * (own1 - own0) / span:.2f}% of a core, {100 * (tree1 - tree0) / span:.2f}% with its "
                  f"children (the encoder program)")
            return
        encoder = None
        for pid in descendants(d.proc.pid):
            argv = cmdline(pid)
            if argv and os.path.basename(argv[0]) == "ffmpeg" and "-c:v" in argv:
                encoder = argv
        if not encoder:
            raise SystemExit("the daemon runs no encoder program (is the game recorded?)")
        rate = encoder[encoder.index("-r") + 1]
        size = encoder[encoder.index("-s") + 1]
        at = encoder.index("-c:v")
        video_args = encoder[at:encoder.index("-f", at)]
        daemon_cpu, daemon_x, daemon_pa = measure(d.proc.pid, servers, args.seconds)
        status = d.request("status").get("data", {})
        d.request("save", seconds=30)
        daemon_fps = frame_rate(d.wait_event("clip-saved", 300)["payload"])
        d.quit()
        d = None

        # FFmpeg's screen recorder on the same screen, rate, size and encoder arguments,
        # with the speakers' sound (stored as it comes, as the daemon holds it until a save).
        out = os.path.join(work, "ffmpeg.mkv")
        ff_argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                   "-f", "x11grab", "-framerate", rate, "-video_size", size, "-i", servers.display + "+0,0",
                   "-f", "pulse", "-i", "vantle_speakers.monitor",
                   *video_args, "-pix_fmt", "nv12", "-c:a", "pcm_s16le", "-f", "matroska", out]
        ff = subprocess.Popen(ff_argv, env=servers.client_env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "ffmpeg.log"), "w"))
        time.sleep(args.warmup)
        if ff.poll() is not None:
            raise SystemExit("ffmpeg ended: " + open(os.path.join(work, "ffmpeg.log")).read())
        ff_cpu, ff_x, ff_pa = measure(ff.pid, servers, args.seconds)
        ff.send_signal(2)
        try:
            ff.wait(timeout=30)
        except subprocess.TimeoutExpired:
            ff.kill()
            ff.wait()
        ff_fps = frame_rate(out)

        print(f"load average: {open('/proc/loadavg').read().strip()}")
        print(f"recorded {size} at {rate} fps for {args.seconds:g} s each (after {args.warmup:g} s), "
              f"encoder: {' '.join(video_args)}")
        print(f"daemon status: {json.dumps(status, sort_keys=True)[:300]}")
        print(f"cpu: vantled {daemon_cpu:.3f} s per recorded s with its children "
              f"(X server {daemon_x:.3f}, sound server {daemon_pa:.3f}); {daemon_fps:.1f} fps in a 30 s clip")
        print(f"cpu: ffmpeg  {ff_cpu:.3f} s per recorded s "
              f"(X server {ff_x:.3f}, sound server {ff_pa:.3f}); {ff_fps:.1f} fps in its file")
        print(f"ratio: {daemon_cpu / ff_cpu:.2f} per recorded second (goal: at most 1.0)")
        # On a loaded machine neither may keep up with 60 fps; per encoded frame the two
        # still compare.
        if daemon_fps > 0 and ff_fps > 0:
            print(f"per frame: vantled {1000 * daemon_cpu / daemon_fps:.1f} ms, ffmpeg {1000 * ff_cpu / ff_fps:.1f} ms, "
                  f"ratio {(daemon_cpu / daemon_fps) / (ff_cpu / ff_fps):.2f}")
    finally:
        if d:
            d.quit()
        if game:
            game.kill()
            game.wait()
        if servers:
            servers.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", default=os.path.join(here, "..", "build", "bench", "src", "vantled"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--warmup", type=float, help="seconds before measuring (default: 70, the buffer fills; "
                    "15 with --desktop)")
    ap.add_argument("--desktop", action="store_true", help="the desktop machine against ffmpeg's x11grab")
    ap.add_argument("--game", help="the tests' game (default: build/bench/bench/vantle_test_game)")
    ap.add_argument("--idle", action="store_true", help="with --desktop: the game's window left unchanged (nothing "
                    "drawn after its first picture); the daemon's share of a core, no ffmpeg")
    ap.add_argument("--silent", action="store_true", help="with --idle: the game plays no tone either")
    args = ap.parse_args()
    if args.desktop:
        args.warmup = 15 if args.warmup is None else args.warmup
        return desktop(args, here)
    args.warmup = 70 if args.warmup is None else args.warmup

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
