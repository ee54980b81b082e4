#!/usr/bin/env python3
"""Press-to-SMS latency of the door bell beside a shell alternative, on one world on loopback.

Starts a fresh world (time scale 1.0) and the production image in it, then measures:
  - ours: N presses, each from the moment "press S2" is written to the control socket to
    the gateway's receipt of the SMS (the message's received_at_us, in microseconds), and
    to the console's "SMS accepted" line, once the image has read the gateway's answer;
  - the alternative: bench/sms_by_curl.sh N times (chronyd -Q, then curl), from its start
    to the receipt of its SMS; once with one curl run doing both requests on one connection
    (the post carries the previous run's token) and once as two curl runs;
  - the floor: press_floor_probe, the same exchanges from a plain client with our TLS
    library, once with a full handshake and once resuming the session of its run before,
    plus the loopback round trip and the TLS handshake alone (full and resumed);
  - the image's CPU while idle and per press (utime + stime from /proc).
Prints a table and one JSON line with every figure, and on standard error a line per
phase and per round. Client secret and tokens are never printed or put on a command
line: the world and the image follow the build's settings (doorbell-settings.json in the
build directory, which the world reads itself); the alternative and the floor take the
credentials from the environment (DOORBELL_CLIENT_ID, DOORBELL_CLIENT_SECRET) or else
from that file.
"""

import argparse
import calendar
import json
import math
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
ALTERNATIVE = REPO / "bench" / "sms_by_curl.sh"
CLK_TCK = os.sysconf("SC_CLK_TCK")
# received_at is UTC wall time truncated to the millisecond: the midpoint of that
# millisecond is the unbiased reading, within +-0.5 ms.
RECEIPT_MIDPOINT_NS = 500_000
STEP_LIMIT_S = 30  # bound on any single wait (a press, a run, a start)


class BenchError(Exception):
    pass


# ---- small helpers ----------------------------------------------------------------------

def stats_ms(samples_ns):
    """min, median, p95 (nearest rank) and mean of spans given in ns, in ms."""
    if not samples_ns:
        return None
    s = sorted(samples_ns)
    n = len(s)
    median = s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2
    p95 = s[max(0, math.ceil(0.95 * n) - 1)]
    r = lambda v: round(v / 1e6, 3)
    return {"n": n, "min": r(s[0]), "median": r(median), "p95": r(p95), "mean": r(sum(s) / n)}


def stats_us_as_ms(samples_us):
    return stats_ms([v * 1000 for v in samples_us])


def receipt_ns(message):
    """The gateway's receipt of a message in ns since the epoch: its received_at_us, or
    (a gateway from before that field) its received_at at the millisecond's midpoint."""
    us = message.get("received_at_us")
    if isinstance(us, int):
        return us * 1000
    return received_at_ns(message["received_at"])


def received_at_ns(text):
    """"2026-12-18T11:06:10.505Z" -> ns since the epoch (UTC), at the millisecond's midpoint."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{3})Z", text)
    if not m:
        raise BenchError(f"unexpected received_at {text!r}")
    secs = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S"))
    return secs * 1_000_000_000 + int(m.group(2)) * 1_000_000 + RECEIPT_MIDPOINT_NS


def cpu_ticks(pid):
    """utime + stime of the whole process (all threads), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_ns(pid):
    """Run time of all the process's threads from schedstat, in ns (finer than ticks)."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
            pass
    return total


def cmake_cache(build_dir):
    values = {}
    try:
        with open(build_dir / "CMakeCache.txt") as f:
            for line in f:
                m = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                if m:
                    values[m.group(1)] = m.group(2)
    except FileNotFoundError:
        raise BenchError(f"{build_dir}/CMakeCache.txt not found: configure and build first "
                         "(cmake --preset host-release && cmake --build --preset host-release)")
    return values


def build_settings(build_dir):
    """The production image's settings from the build's doorbell-settings.json."""
    path = build_dir / "doorbell-settings.json"
    try:
        with open(path) as f:
            return json.load(f)["doorbell"]
    except FileNotFoundError:
        raise BenchError(f"{path} not found: configure and build first "
                         "(cmake --preset host-release && cmake --build --preset host-release)")
    except (ValueError, KeyError) as e:
        raise BenchError(f"{path}: not a build's settings file ({e})")


def progress(text, same_line=False):
    """A phase or a round on standard error; rounds share one line on a terminal."""
    if same_line and sys.stderr.isatty():
        print(f"\r\033[Kpress_to_sms: {text}", end="", file=sys.stderr, flush=True)
    else:
        print(f"press_to_sms: {text}", file=sys.stderr, flush=True)


class LineReader:
    """Drains a child's output on a thread and stamps, with CLOCK_REALTIME, each line
    that matches one of the named marks."""

    def __init__(self, stream, marks, keep_to=None):
        self.marks = marks  # name -> predicate on the line's text
        self.hits = {name: [] for name in marks}  # name -> stamps (ns)
        self.cv = threading.Condition()
        self.keep_to = keep_to
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            t = time.time_ns()
            text = raw.decode("utf-8", "replace").strip("\r\n")  # console lines end "\n\r"
            if self.keep_to:
                self.keep_to.write(text + "\n")
            hit = [name for name, pred in self.marks.items() if pred(text)]
            if hit:
                with self.cv:
                    for name in hit:
                        self.hits[name].append(t)
                    self.cv.notify_all()

    def count(self, mark):
        with self.cv:
            return len(self.hits[mark])

    def wait(self, mark, n, timeout):
        """The stamp of the n-th line of the mark (1-based), or None after timeout s."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while len(self.hits[mark]) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)
            return self.hits[mark][n - 1]


CONSOLE_MARKS = {
    "joined": lambda l: l.startswith("Connected to the AP"),
    "end": lambda l: "Button Pressed End" in l,
    # The image has read the gateway's answer to the SMS.
    "accepted": lambda l: l.startswith("SMS accepted, HTTP Status 2"),
    # A healthy press prints none of these; the time step's retry would add a pause.
    "fault": lambda l: "Retrying" in l or "failed" in l.lower() or l.startswith("Error ["),
}
WORLD_MARKS = {"sms": lambda l: l.startswith("SMS to ")}


def stop_process(proc, name):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        print(f"press_to_sms: {name} (pid {proc.pid}) ignored SIGTERM, killing it", file=sys.stderr)
        proc.kill()
        proc.wait(timeout=5)


# ---- the bench ------------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build_dir).resolve()
        self.world_exe = self.build / "world" / "doorbell-world"
        self.image_exe = Path(args.image).resolve() if args.image else self.build / "doorbell"
        self.probe_exe = self.build / "bench" / "press_floor_probe"
        for exe in (self.world_exe, self.image_exe, self.probe_exe):
            if not os.access(exe, os.X_OK):
                raise BenchError(f"{exe} is missing: build it (cmake --build {self.build} --target "
                                 "doorbell doorbell-world press_floor_probe)")
        for tool in ("chronyd", "curl"):
            if shutil.which(tool) is None and not os.access(f"/usr/sbin/{tool}", os.X_OK):
                raise BenchError(f"{tool} is not installed (Debian packages chrony, curl)")
        built = build_settings(self.build)
        self.settings_file = self.build / "doorbell-settings.json"
        self.settings = {
            "client_id": os.environ.get("DOORBELL_CLIENT_ID") or built.get("client_id", ""),
            "client_secret": os.environ.get("DOORBELL_CLIENT_SECRET") or built.get("client_secret", ""),
            "recipient": built.get("recipient", ""),
            "message": built.get("message", ""),
            "token_path": built.get("token_path", ""),
            "sms_target": built.get("sms_target", ""),
        }
        missing = [k for k, v in self.settings.items() if not v]
        if missing:
            raise BenchError(f"settings missing from {self.settings_file}: {', '.join(missing)}")
        self.tmp = Path(tempfile.mkdtemp(prefix="press-bench-"))
        self.world_dir = self.tmp / "w"
        self.world = self.image = self.probe = None
        self.world_out = self.image_out = None
        self.logs = []

    # -- world and image

    def start_world(self):
        progress(f"creating and starting a world in {self.world_dir}")
        # The world follows the build's settings, and its gateway accepts the credentials
        # the image was built with (read from the file, never passed on a command line).
        r = subprocess.run([str(self.world_exe), "create", str(self.world_dir), "--time-scale", "1.0",
                            "--settings", str(self.settings_file)],
                           capture_output=True, text=True, timeout=STEP_LIMIT_S)
        if r.returncode != 0:
            raise BenchError(f"doorbell-world create failed: {r.stderr.strip()}")
        # A generous bound so that a lost world cannot outlive us by much.
        seconds = 600 + self.args.presses * 20
        log = open(self.tmp / "world.err", "w")
        self.logs.append(log)
        self.world = subprocess.Popen(
            [str(self.world_exe), "run", str(self.world_dir), "--seconds", str(seconds),
             "--settings", str(self.settings_file)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        self.world_out = LineReader(self.world.stdout, WORLD_MARKS)
        ready = self.world_dir / "run" / "ready"
        deadline = time.monotonic() + STEP_LIMIT_S
        while not ready.exists():
            if self.world.poll() is not None:
                raise BenchError(f"the world exited with {self.world.returncode}; see {self.tmp}/world.err")
            if time.monotonic() > deadline:
                raise BenchError("the world did not get ready within 30 s")
            time.sleep(0.02)
        desc = json.loads((self.world_dir / "world.json").read_text())
        self.hosts = {h.get("service"): h for h in desc["hosts"]}
        if desc.get("time_scale") != 1.0:
            raise BenchError("the world's time scale is not 1.0")

    def start_image(self):
        progress("starting the image; it joins the access point")
        sock = self.tmp / "control.sock"
        console = open(self.tmp / "console.txt", "w")
        self.logs.append(console)
        err = open(self.tmp / "image.err", "w")
        self.logs.append(err)
        self.image = subprocess.Popen(
            [str(self.image_exe), "--world", str(self.world_dir), "--control", str(sock)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        self.image_out = LineReader(self.image.stdout, CONSOLE_MARKS, keep_to=console)
        if self.image_out.wait("joined", 1, STEP_LIMIT_S) is None:
            raise BenchError(f"the image did not join the access point within 30 s; see {self.tmp}/console.txt")
        deadline = time.monotonic() + STEP_LIMIT_S
        while not sock.exists():
            if time.monotonic() > deadline:
                raise BenchError("the image's control socket did not appear")
            time.sleep(0.01)
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.settimeout(STEP_LIMIT_S)
        self.control.connect(str(sock))
        self.control_in = self.control.makefile("rb")

    def command(self, text):
        self.control.sendall(text.encode() + b"\n")
        return self.control_in.readline().decode().strip()

    def messages(self):
        # One JSON object a line; a last line without its newline is still being written.
        text = (self.world_dir / "run" / "messages.jsonl").read_text()
        return [json.loads(line) for line in text.split("\n")[:-1] if line]

    def wait_messages(self, n):
        """Waits for the world's n-th accepted message; returns all messages."""
        if self.world_out.wait("sms", n, STEP_LIMIT_S) is None:
            raise BenchError(f"the gateway did not accept message {n} within 30 s; see {self.tmp}")
        msgs = self.messages()  # written before the line is printed
        if len(msgs) < n:
            raise BenchError("messages.jsonl is behind the world's output")
        return msgs

    # -- measurements

    def idle_cpu(self):
        # The start-up over (both buttons armed) once the image is at rest.
        reply = self.command("idle 30000")
        if not reply.startswith("idle console "):
            raise BenchError(f"the image did not come to rest after its start-up: {reply!r}")
        t0, c0, s0 = time.monotonic(), cpu_ticks(self.image.pid), cpu_ns(self.image.pid)
        time.sleep(self.args.idle_seconds)
        t1, c1, s1 = time.monotonic(), cpu_ticks(self.image.pid), cpu_ns(self.image.pid)
        wall = t1 - t0
        return {
            "seconds": round(wall, 3),
            "cpu_s": round((c1 - c0) / CLK_TCK, 3),
            "percent_of_core": round(100.0 * (c1 - c0) / CLK_TCK / wall, 3),
            "schedstat_percent_of_core": round(100.0 * (s1 - s0) / 1e9 / wall, 4),
        }

    def press_once(self, index):
        """One press; returns the spans to received_at, to the world's printed line and to
        the console's "SMS accepted" line, in ns."""
        ends_before = self.image_out.count("end")
        accepted_before = self.image_out.count("accepted")
        n = len(self.messages()) + 1
        t0 = time.time_ns()
        reply = self.command("press S2")
        if reply != "ok":
            raise BenchError(f"press {index}: control socket answered {reply!r}")
        msgs = self.wait_messages(n)
        span = receipt_ns(msgs[n - 1]) - t0
        seen = self.world_out.wait("sms", n, 0) - t0
        accepted = self.image_out.wait("accepted", accepted_before + 1, STEP_LIMIT_S)
        if accepted is None:
            raise BenchError(f"press {index}: no \"SMS accepted\" line within 30 s; see {self.tmp}/console.txt")
        # S2 is armed again just before the end banner: wait for it before the next press.
        if self.image_out.wait("end", ends_before + 1, STEP_LIMIT_S) is None:
            raise BenchError(f"press {index}: no end banner within 30 s")
        return span, seen, accepted - t0

    def press_measured(self, index):
        c0, s0 = cpu_ticks(self.image.pid), cpu_ns(self.image.pid)
        span, seen, confirmed = self.press_once(index)
        return span, seen, confirmed, cpu_ticks(self.image.pid) - c0, cpu_ns(self.image.pid) - s0

    def console_faults(self):
        return self.image_out.count("fault")

    def alternative_env(self, mode, work):
        ntp, gw = self.hosts["ntp"], self.hosts["gateway"]
        env = dict(os.environ)
        env.update({
            "NTP_ADDRESS": ntp["address"], "NTP_PORT": str(ntp["ports"]["123"]),
            "GATEWAY_NAME": gw["name"], "GATEWAY_ADDRESS": gw["address"], "GATEWAY_PORT": str(gw["ports"]["443"]),
            "CA_FILE": str(self.world_dir / "pki" / "ca.crt"),
            "CLIENT_ID": self.settings["client_id"], "CLIENT_SECRET": self.settings["client_secret"],
            "RECIPIENT": self.settings["recipient"], "MESSAGE": self.settings["message"],
            "TOKEN_PATH": self.settings["token_path"], "SMS_TARGET": self.settings["sms_target"],
            "MODE": mode, "WORK_DIR": str(work), "LC_ALL": "C",
        })
        return env

    def alternative_run(self, env, index):
        """One run of the script: spans to received_at, to its exit and to the end of
        its SNTP step (ns), and the CPU seconds of all its processes."""
        n = len(self.messages()) + 1
        ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.time_ns()
        r = subprocess.run(["/bin/bash", str(ALTERNATIVE)], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=STEP_LIMIT_S)
        t_exit = time.time_ns()
        ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        if r.returncode != 0:
            raise BenchError(f"alternative run {index} ({env['MODE']}) failed: {r.stderr.strip()}")
        m = re.search(r"sntp_done=(\d+)\.(\d+)", r.stdout)
        if not m:
            raise BenchError(f"alternative run {index}: no sntp_done line")
        sntp = int(m.group(1)) * 1_000_000_000 + int(m.group(2).ljust(9, "0")[:9]) - t0
        msgs = self.wait_messages(n)
        cpu = (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime)
        return receipt_ns(msgs[n - 1]) - t0, t_exit - t0, sntp, cpu

    def start_probe(self):
        env = dict(os.environ)
        env.update({
            "BENCH_CLIENT_ID": self.settings["client_id"], "BENCH_CLIENT_SECRET": self.settings["client_secret"],
            "BENCH_RECIPIENT": self.settings["recipient"], "BENCH_MESSAGE": self.settings["message"],
            "BENCH_TOKEN_PATH": self.settings["token_path"], "BENCH_SMS_TARGET": self.settings["sms_target"],
        })
        err = open(self.tmp / "probe.err", "w")
        self.logs.append(err)
        self.probe = subprocess.Popen([str(self.probe_exe), "--world", str(self.world_dir)], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)

    def probe_command(self, line, timeout=STEP_LIMIT_S):
        self.probe.stdin.write(line.encode() + b"\n")
        self.probe.stdin.flush()
        ready, _, _ = select.select([self.probe.stdout], [], [], timeout)
        if not ready:
            raise BenchError(f"press_floor_probe did not answer {line!r} within {timeout} s")
        out = self.probe.stdout.readline()
        if not out:
            raise BenchError(f"press_floor_probe exited; see {self.tmp}/probe.err")
        d = json.loads(out)
        if "error" in d:
            raise BenchError(f"press_floor_probe: {d['error']}")
        return d

    def floor_run(self, resumed=False):
        n = len(self.messages()) + 1
        d = self.probe_command("run resumed" if resumed else "run")
        msgs = self.wait_messages(n)
        return receipt_ns(msgs[n - 1]) - d["t0_ns"], d

    def interleaved(self):
        """N rounds; each does one press, one floor run and one run of each alternative,
        in an order that rotates, so that the machine's load falls on all of them alike."""
        work1 = Path(tempfile.mkdtemp(prefix="alt-one-", dir=self.tmp))
        work2 = Path(tempfile.mkdtemp(prefix="alt-two-", dir=self.tmp))
        env1 = self.alternative_env("one-connection", work1)
        env2 = self.alternative_env("two-step", work2)
        # Warm-up, not counted: each side once (the first one-connection post needs a
        # token from an earlier run).
        self.press_once(0)
        self.floor_run()
        self.floor_run(resumed=True)
        self.alternative_run(self.alternative_env("two-step", work1), 0)
        self.alternative_run(env1, 0)
        self.alternative_run(env2, 0)
        faults_before = self.console_faults()
        handshakes_before = self.gateway_handshakes()
        r = {k: [] for k in ("ours", "seen", "confirmed", "ticks", "ns", "floor", "floor_runs",
                             "floor_resumed", "floor_resumed_runs",
                             "alt1", "alt1_exit", "alt1_sntp", "alt1_cpu",
                             "alt2", "alt2_exit", "alt2_sntp", "alt2_cpu")}

        def ours(i):
            a, b, c, d, e = self.press_measured(i)
            r["ours"].append(a); r["seen"].append(b); r["confirmed"].append(c); r["ticks"].append(d); r["ns"].append(e)

        def floor(i):
            a, d = self.floor_run()
            r["floor"].append(a); r["floor_runs"].append(d)

        def floor_resumed(i):
            a, d = self.floor_run(resumed=True)
            # A run whose session the gateway refused had a full handshake: not of this kind.
            if d.get("resumed"):
                r["floor_resumed"].append(a); r["floor_resumed_runs"].append(d)

        def alt(key, env):
            def go(i):
                a, b, c, d = self.alternative_run(env, i)
                r[key].append(a); r[key + "_exit"].append(b); r[key + "_sntp"].append(c); r[key + "_cpu"].append(d)
            return go

        steps = [ours, floor, floor_resumed, alt("alt1", env1), alt("alt2", env2)]
        t0 = time.monotonic()
        for i in range(1, self.args.presses + 1):
            k = i % len(steps)
            for step in steps[k:] + steps[:k]:
                step(i)
            progress(f"round {i} of {self.args.presses} ({time.monotonic() - t0:.1f} s)", same_line=True)
        if sys.stderr.isatty():
            print(file=sys.stderr)
        n = self.args.presses

        def alternative(key):
            return {
                "span": stats_ms(r[key]),
                "until_exit": stats_ms(r[key + "_exit"]),
                "sntp_step": stats_ms(r[key + "_sntp"]),
                "after_sntp": stats_ms([a - b for a, b in zip(r[key], r[key + "_sntp"])]),
                "cpu_s_per_run": round(sum(r[key + "_cpu"]) / n, 5),
            }

        fr, frr = r["floor_runs"], r["floor_resumed_runs"]
        full, resumed = (a - b for a, b in zip(self.gateway_handshakes(), handshakes_before))
        return {
            "ours": {
                "span": stats_ms(r["ours"]),
                "seen_on_world_stdout": stats_ms(r["seen"]),
                "accepted_on_console": stats_ms(r["confirmed"]),
                "cpu_s_per_press": round(sum(r["ticks"]) / CLK_TCK / n, 5),
                "schedstat_cpu_s_per_press": round(sum(r["ns"]) / 1e9 / n, 5),
                "console_fault_lines": self.console_faults() - faults_before,
                # At the gateway over the rounds (the floor's handshakes included).
                "gateway_handshakes": {"full": full, "resumed": resumed},
            },
            "alternative": alternative("alt1"),
            "alternative_two_curl": alternative("alt2"),
            "floor": {
                "span": stats_ms(r["floor"]),
                "sntp_exchange": stats_us_as_ms([x["sntp_us"] for x in fr]),
                "tls_connect": stats_us_as_ms([x["handshake_us"] for x in fr]),
                "token_request": stats_us_as_ms([x["token_us"] for x in fr]),
                "sms_request": stats_us_as_ms([x["sms_us"] for x in fr]),
            },
            "floor_resumed": {
                "span": stats_ms(r["floor_resumed"]),
                "runs_resumed": len(frr),
                "sntp_exchange": stats_us_as_ms([x["sntp_us"] for x in frr]),
                "tls_connect": stats_us_as_ms([x["handshake_us"] for x in frr]),
                "token_request": stats_us_as_ms([x["token_us"] for x in frr]),
                "sms_request": stats_us_as_ms([x["sms_us"] for x in frr]),
            },
            "rounds_s": round(time.monotonic() - t0, 3),
        }

    def gateway_handshakes(self):
        """(full, resumed) handshakes the gateway has logged so far."""
        try:
            text = (self.world_dir / "run" / "world.log").read_text(errors="replace")
        except OSError:
            return 0, 0
        lines = [l for l in text.splitlines() if " gateway: TLS TLSv" in l]
        resumed = sum(1 for l in lines if l.endswith("(session resumed)"))
        return len(lines) - resumed, resumed

    def parts(self):
        d = self.probe_command("parts 200", timeout=120)
        return {
            "loopback_udp_rtt": stats_us_as_ms(d["loopback_rtt_us"]),
            "ntp_rtt": stats_us_as_ms(d["ntp_rtt_us"]),
            "tls_setup_per_connection": stats_us_as_ms(d["tls_setup_us"]),
            "tls_handshake": stats_us_as_ms(d["tls_handshake_us"]),
            "tls_handshake_resumed": stats_us_as_ms(d.get("tls_handshake_resumed_us", [])),
            "openssl_s_time_handshake_ms": self.openssl_handshake(),
        }

    def openssl_handshake(self):
        """Mean wall time of a full handshake by openssl s_time (new session each time)."""
        if shutil.which("openssl") is None:
            return None
        gw = self.hosts["gateway"]
        try:
            r = subprocess.run(["openssl", "s_time", "-connect", f"{gw['address']}:{gw['ports']['443']}",
                                "-new", "-tls1_2", "-cipher", "AES256-SHA", "-CAfile",
                                str(self.world_dir / "pki" / "ca.crt"), "-time", "2"],
                               capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            return None
        m = re.search(r"(\d+) connections in (\d+) real seconds", r.stdout)
        if not m or int(m.group(1)) == 0:
            return None
        return round(1000.0 * int(m.group(2)) / int(m.group(1)), 3)

    # -- the whole run

    def run(self):
        started = time.time()
        self.start_world()
        self.start_image()
        self.start_probe()
        heap = self.command("heap")
        figures = {"nproc": os.cpu_count(), "presses": self.args.presses,
                   "build_type": cmake_cache(self.build).get("CMAKE_BUILD_TYPE", ""),
                   "time_scale": 1.0, "clock": "CLOCK_REALTIME; the press in ns, the receipt in us (received_at_us)",
                   "loadavg_1m_at_start": round(os.getloadavg()[0], 2)}
        progress(f"idle CPU for {self.args.idle_seconds:g} s")
        figures["idle"] = self.idle_cpu()
        progress(f"{self.args.presses} rounds after one warm-up: a press, a floor run and both alternatives each")
        figures.update(self.interleaved())
        figures["ours"]["heap_after_start"] = heap
        figures["ours"]["heap_after_presses"] = self.command("heap")
        figures["ours"]["sockets_after_presses"] = self.command("sockets")
        progress("the parts: loopback, NTP and TLS round trips, handshakes")
        figures["parts"] = self.parts()
        o = figures["ours"]["span"]["median"]
        a = figures["alternative"]["span"]["median"]
        a2 = figures["alternative_two_curl"]["span"]["median"]
        f = figures["floor"]["span"]["median"]
        fr = figures["floor_resumed"]["span"]
        figures["ratio_ours_to_alternative"] = round(o / a, 3)
        figures["ratio_ours_to_alternative_two_curl"] = round(o / a2, 3)
        figures["ratio_ours_to_floor"] = round(o / f, 3)
        figures["ratio_ours_to_floor_resumed"] = round(o / fr["median"], 3) if fr else None
        # Like with like: our presses against the floor whose handshake is of their kind
        # (resumed when the gateway resumed most of our sessions).
        # (Of the resumed handshakes the gateway saw, the floor's resumed runs are the
        # others': each curl run starts without a session.)
        hs = figures["ours"]["gateway_handshakes"]
        figures["ours"]["presses_resumed"] = hs["resumed"] - figures["floor_resumed"]["runs_resumed"]
        ours_resumed = fr is not None and figures["ours"]["presses_resumed"] > self.args.presses / 2
        figures["ours_handshake_kind"] = "resumed" if ours_resumed else "full"
        like = fr["median"] if ours_resumed else f
        figures["ratio_ours_to_floor_of_its_kind"] = round(o / like, 3)
        figures["targets"] = {
            "ours_at_most_half_of_alternative": o <= 0.5 * a,
            "ours_at_most_1_5_floor": o <= 1.5 * f,
            "ours_at_most_1_2_floor_of_its_kind": o <= 1.2 * like,
            "idle_under_0_5_percent": figures["idle"]["percent_of_core"] < 0.5,
        }
        figures["loadavg_1m_at_end"] = round(os.getloadavg()[0], 2)
        figures["bench_seconds"] = round(time.time() - started, 1)
        return figures

    def close(self):
        try:
            if getattr(self, "control", None):
                self.control.close()
        finally:
            if getattr(self, "probe", None) and self.probe.poll() is None:
                self.probe.stdin.close()  # end of input ends it
                try:
                    self.probe.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    stop_process(self.probe, "press_floor_probe")
            stop_process(self.image, "the image")
            stop_process(self.world, "the world")
            for f in self.logs:
                f.close()
            if self.args.keep:
                print(f"press_to_sms: world and logs kept in {self.tmp}", file=sys.stderr)
            else:
                shutil.rmtree(self.tmp, ignore_errors=True)


def table(fig):
    rows = []

    def row(name, s):
        if s:
            rows.append(f"{name:<40} {s['min']:>9.2f} {s['median']:>9.2f} {s['p95']:>9.2f}")

    rows.append(f"{'ms (N=' + str(fig['presses']) + ', nproc=' + str(fig['nproc']) + ', load ' + str(fig['loadavg_1m_at_start']) + ')':<40} "
                f"{'min':>9} {'median':>9} {'p95':>9}")
    alt, alt2, fl, parts = fig["alternative"], fig["alternative_two_curl"], fig["floor"], fig["parts"]
    row("ours: press -> SMS received", fig["ours"]["span"])
    row("  and -> \"SMS accepted\" on the console", fig["ours"]["accepted_on_console"])
    row("alternative: chronyd -Q + 1 curl", alt["span"])
    row("  of which chronyd -Q", alt["sntp_step"])
    row("  of which curl, to the receipt", alt["after_sntp"])
    row("alternative: chronyd -Q + 2 curl", alt2["span"])
    row("floor: plain client, same exchanges", fl["span"])
    row("  SNTP exchange", fl["sntp_exchange"])
    row("  TCP + TLS handshake", fl["tls_connect"])
    row("  token request round trip", fl["token_request"])
    row("  SMS request round trip", fl["sms_request"])
    flr = fig["floor_resumed"]
    row(f"floor, resumed ({flr['runs_resumed']} runs resumed)", flr["span"])
    row("  TCP + TLS handshake, resumed", flr["tls_connect"])
    rows.append("parts")
    row("  loopback UDP round trip", parts["loopback_udp_rtt"])
    row("  NTP responder round trip", parts["ntp_rtt"])
    row("  TLS set-up per connection (ours)", parts["tls_setup_per_connection"])
    row("  TCP + TLS 1.2 AES256-SHA handshake", parts["tls_handshake"])
    row("  the same, resumed", parts.get("tls_handshake_resumed"))
    if parts.get("openssl_s_time_handshake_ms"):
        rows.append(f"{'  openssl s_time, wall per handshake':<40} {'':>9} "
                    f"{parts['openssl_s_time_handshake_ms']:>9.2f}")
    rows.append("")
    rows.append(f"ratio ours/alternative (medians): {fig['ratio_ours_to_alternative']}"
                f"   (against two curl runs: {fig['ratio_ours_to_alternative_two_curl']})")
    rows.append(f"ratio ours/floor (medians):       {fig['ratio_ours_to_floor']}"
                f"   (against the resumed floor: {fig['ratio_ours_to_floor_resumed']})")
    hs = fig["ours"]["gateway_handshakes"]
    rows.append(f"ratio ours/floor of its kind:     {fig['ratio_ours_to_floor_of_its_kind']}   "
                f"({fig['ours_handshake_kind']} handshakes: {fig['ours']['presses_resumed']} of "
                f"{fig['presses']} presses resumed)")
    idle = fig["idle"]
    rows.append(f"idle CPU over {idle['seconds']} s: {idle['percent_of_core']} % of one core "
                f"(schedstat {idle['schedstat_percent_of_core']} %)")
    rows.append(f"CPU s per press: ours {fig['ours']['cpu_s_per_press']} (schedstat "
                f"{fig['ours']['schedstat_cpu_s_per_press']}), alternative {alt['cpu_s_per_run']} "
                f"(1 curl), {alt2['cpu_s_per_run']} (2 curl)")
    t = fig["targets"]
    rows.append("targets: " + ", ".join(f"{k} {'met' if v else 'MISSED'}" for k, v in t.items()))
    return "\n".join(rows)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build-dir", default=str(REPO / "build" / "host-release"),
                   help="build directory with doorbell, world/doorbell-world and bench/press_floor_probe "
                        "(default build/host-release)")
    p.add_argument("--image", help="another door bell image to press (e.g. an older build's), with this "
                        "build's world and floor")
    p.add_argument("--presses", "-n", type=int, default=50, help="presses, alternative runs and floor runs (default 50)")
    p.add_argument("--idle-seconds", type=float, default=10.0, help="idle CPU window (default 10)")
    p.add_argument("--keep", action="store_true", help="keep the world, console and logs")
    p.add_argument("--json-only", action="store_true", help="print only the JSON line")
    args = p.parse_args()
    if not 1 <= args.presses <= 10000:
        p.error("--presses must be 1 to 10000")
    if not 0 < args.idle_seconds <= 3600:
        p.error("--idle-seconds must be above 0 and at most 3600")
    bench = None
    try:
        bench = Bench(args)
        fig = bench.run()
    except BenchError as e:
        print(f"press_to_sms: {e}", file=sys.stderr)
        if bench:
            args.keep = True  # the logs the message points at
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        if bench:
            bench.close()
    if not args.json_only:
        print(table(fig))
    print(json.dumps(fig, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
