#!/usr/bin/env python3
"""Runs the qemu-m4 images under QEMU's mps2-an386 and checks them.

  os IMAGE                      the OS-layer test image: its exit status is the verdict
  buttons IMAGE                 the button table against the button test image
  console QEMU_IMAGE HOST_IMAGE the production image's console against the host image's:
                                banner and start lines, and the start-up failure rows
  figures IMAGE [--host-build DIR] [--json FILE]
                                the production image's stack, heap and boot figures: a
                                full run in a world with DIR, else boot only
  e2e QEMU_IMAGE HOST_BUILD [--rows TEXT]
                                the image with its network processor (bridge, emulated
                                processor, world) against the host image, same worlds,
                                consoles compared byte for byte (the date line aside);
                                --rows: only the rows whose name holds TEXT
  link-faults QEMU_IMAGE HOST_BUILD
                                the first answer of a press dropped, or damaged
  measure QEMU_IMAGE HOST_BUILD [--presses N]
                                press to SMS on both targets (same world), link bytes
  production QEMU_IMAGE HOST_BUILD
                                the production image without semihosting (no debugger):
                                banner, join, three presses delivered
  bridge HOST_BUILD             the bridge against a peer that sends it bad frames and
                                arguments, and with --qemu-ethernet a call in pieces and
                                lengths no Ethernet frame has (no QEMU needed)
  run [--link SOCKET] [--link-carrier uart1|ethernet] [--control SOCKET] [--world DIR]
      IMAGE [ARGS...]
                                boots an image with its console on standard output, the
                                host channel on standard input and UART1 (or the Ethernet
                                controller) on a bridge's socket (./run.sh --target qemu)

UART0 is the console (QEMU's standard output), UART2 the host channel (a Unix socket
that this script listens on). The network processor link is UART1, or with the Ethernet
carrier the board's Ethernet controller on QEMU's stream back-end (-netdev stream) to a
bridge with --qemu-ethernet, the image told by its --link ethernet. Exits 77 (CTest's skip) when qemu-system-arm is missing.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
QEMU = "qemu-system-arm"
STATION = b"Device started as STATION \n\r"


def collect(read, buf, cond, tee=None):
    """Appends what read(4096) returns to buf under cond, waking its waiters, until the
    stream ends or a read fails; tee, if given, also gets every piece."""
    while True:
        try:
            data = read(4096)
        except OSError:
            data = b""
        with cond:
            buf += data
            cond.notify_all()
        if not data:
            return
        if tee is not None:
            tee(data)


def scale_text(scale):
    """A time scale as the port reads it: a plain decimal, six decimals at most."""
    text = f"{float(scale):.6f}".rstrip("0").rstrip(".")
    if not 0 < float(text) <= 1:
        raise ValueError(f"the QEMU image takes a time scale above 0 and at most 1 (six decimals), not {scale}")
    return text


def world_scale(path):
    """The time scale of the world in path (its world.json; 1 when it names none)."""
    with open(os.path.join(path, "world.json"), encoding="utf-8") as f:
        return float(json.load(f).get("time_scale", 1.0))


class Image:
    """One QEMU run of an image: console and host channel captured as they come. With a
    time scale (the world's) device time runs at it: given as the run's option with
    semihosting, else as the host channel's first line, answered before anything else is
    sent."""

    def __init__(self, elf, args=(), console_out=None, link=None, semihosting=True, scale=None, carrier="uart1"):
        scale = None if scale is None or float(scale) == 1 else scale_text(scale)
        if scale is not None and semihosting:
            args = ["--time-scale", scale] + list(args)
        ethernet = link is not None and carrier == "ethernet"
        if ethernet:
            # The image chooses its carrier from its options: no debugger, no choice.
            if not semihosting:
                raise ValueError("the Ethernet link needs semihosting (the image's --link option)")
            args = ["--link", "ethernet"] + list(args)
        self.dir = tempfile.mkdtemp(prefix="qemu-m4.")
        path = os.path.join(self.dir, "channel.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.listener.settimeout(20)
        semi = "enable=on,target=native,arg=" + os.path.basename(elf)
        for a in args:
            semi += ",arg=" + a.replace(",", ",,")
        # Without semihosting the image runs as on a board with no debugger: no options.
        cmd = [QEMU, "-M", "mps2-an386", "-nographic", "-monitor", "none"]
        cmd += ["-semihosting-config", semi] if semihosting else []
        cmd += ["-global", "armv7m.init-nsvtor=0x20004000", "-kernel", elf, "-serial", "stdio"]
        # UART1: the network processor link to a bridge listening there, else nothing. With
        # the Ethernet carrier the board's Ethernet controller is on QEMU's stream back-end
        # to the bridge instead (connected before the guest starts, as UART1's socket).
        if ethernet:
            cmd += ["-netdev", f"stream,id=netproc,server=off,addr.type=unix,addr.path={link}",
                    "-net", "nic,netdev=netproc,model=lan9118", "-serial", "null"]
        elif link is not None:
            # Connected before the guest starts (no reconnect: that connects later, and a
            # UART with no peer yet holds its transmitter full).
            cmd += ["-chardev", f"socket,id=netproc,path={link}", "-serial", "chardev:netproc"]
        else:
            cmd += ["-serial", "null"]
        cmd += ["-chardev", f"socket,id=channel,path={path}", "-serial", "chardev:channel"]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lock = threading.Condition()
        self.out = bytearray()
        self.chan = bytearray()
        self.err = bytearray()
        self.first_seen = {}
        self.console_out = console_out
        try:
            self.sock, _ = self.listener.accept()
        except socket.timeout:
            self.stop()
            raise RuntimeError("QEMU did not open the host channel: " + self.proc.stderr.read().decode(errors="replace"))
        self.threads = [threading.Thread(target=self._pump, args=(self.proc.stdout.read1, self.out, True), daemon=True),
                        threading.Thread(target=self._pump, args=(self.sock.recv, self.chan, False), daemon=True),
                        threading.Thread(target=self._pump, args=(self.proc.stderr.read1, self.err, False), daemon=True)]
        for t in self.threads:
            t.start()
        if scale is not None and not semihosting:
            self.send(f"time-scale {scale}")
            if self.wait_for("channel", b"time-scale ", 20) is None or \
                    self.wait_for("channel", b"\n", 5, self.channel().find(b"time-scale ")) is None:
                why = self.why_silent()
                self.stop()
                raise RuntimeError("the image did not take its time scale: " + why)

    def _pump(self, read, buf, console):
        collect(read, buf, self.lock, self._echo if console and self.console_out is not None else None)

    def _echo(self, data):
        self.console_out.write(data)
        self.console_out.flush()

    def console(self):
        with self.lock:
            return bytes(self.out)

    def channel(self):
        with self.lock:
            return bytes(self.chan)

    def wait_for(self, which, text, timeout=20.0, start=0):
        """Waits until text appears in the console (or channel) past start; the time it
        was first seen since QEMU started, or None."""
        buf = self.out if which == "console" else self.chan
        end = time.monotonic() + timeout
        with self.lock:
            while buf.find(text, start) < 0:
                left = end - time.monotonic()
                if left <= 0 or self._ended(which):
                    return None
                self.lock.wait(min(left, 0.2))
            return time.monotonic() - self.started

    def _ended(self, which):
        """QEMU has exited and all it wrote on that stream has been read: the last bytes
        of a guest that stops (a fault report, an exit) may still be on their way."""
        pump = self.threads[0 if which == "console" else 1]
        return self.proc.poll() is not None and not pump.is_alive()

    def wait_count(self, text, count, timeout=20.0):
        """Waits until the console holds text count times; false on time-out or exit."""
        end = time.monotonic() + timeout
        with self.lock:
            while self.out.count(text) < count:
                left = end - time.monotonic()
                if left <= 0 or self._ended("console"):
                    return False
                self.lock.wait(min(left, 0.2))
            return True

    def idle(self, timeout=20.0):
        """The whole console once the firmware is at rest: the port's answer to `idle`
        gives the console's byte count then, and the console is read up to it. None when
        no answer came within the bound, the image stayed busy or exited."""
        start = len(self.channel())
        ms = max(1, int(timeout * 1000))
        self.send(f"idle {ms}")
        end = time.monotonic() + timeout + 5
        answer = re.compile(rb"(idle console (\d+)|error busy after \d+ ms)\n")
        with self.lock:
            while True:
                m = answer.search(self.chan, start)
                if m is not None:
                    break
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.lock.wait(min(left, 0.2))
            if m.group(2) is None:
                return None
            want = int(m.group(2))
            while len(self.out) < want:
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.lock.wait(min(left, 0.2))
            return bytes(self.out)

    def wait_size(self, n, timeout=20.0):
        """Waits until the console holds n bytes; false on time-out or exit."""
        end = time.monotonic() + timeout
        with self.lock:
            while len(self.out) < n:
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.lock.wait(min(left, 0.2))
            return True

    def why_silent(self):
        """What to show when the guest did not do what a test waited for: its console's
        end, the port's fault report on the host channel, QEMU's exit status and its
        standard error."""
        with self.lock:
            out, chan, err = bytes(self.out), bytes(self.chan), bytes(self.err)
        faults = [l for l in chan.decode(errors="replace").split("\n") if l.startswith("fault ")]
        code = self.proc.poll()
        parts = [f"console {'empty' if not out else repr(visible(out[-300:]))}",
                 f"fault report {faults[-1]!r}" if faults else "no fault report",
                 "QEMU running" if code is None else f"QEMU exited with {code}",
                 f"QEMU stderr {visible(err[:600])!r}" + (" ..." if len(err) > 600 else "") if err else
                 "QEMU stderr empty"]
        return "; ".join(parts)

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def ask(self, query, end):
        """The words after `query` in the port's answer line to it ("armed S2 S3" to
        "armed"), or None if no whole line came within 5 s, by the monotonic time `end`,
        or before the image exited."""
        start = len(self.channel())
        self.send(query)
        word = query.encode()
        if self.wait_for("channel", word, max(0, min(end - time.monotonic(), 5)), start) is None:
            return None
        with self.lock:
            at = self.chan.find(word, start)
        if self.wait_for("channel", b"\n", max(0, min(end - time.monotonic(), 5)), at) is None:
            return None
        return self.channel()[at:].split(b"\n")[0].split()[1:]

    def wait_armed(self, timeout=20.0):
        """Asks the port which buttons are armed until every button of the board is (the
        answer to `buttons`; bounded): a press then finds it armed. False on time-out or
        exit."""
        end = time.monotonic() + timeout
        buttons = None
        while time.monotonic() < end and self.proc.poll() is None:
            if not buttons:
                buttons = self.ask("buttons", end)
                continue
            armed = self.ask("armed", end)
            if armed is not None and all(b in armed for b in buttons):
                return True
            with self.lock:
                self.lock.wait(0.02)
        return False

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        end_process(self.proc, grace=5)
        for s in (getattr(self, "sock", None), self.listener):
            if s is not None:
                s.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def end_process(proc, what=None, grace=10):
    """Ends a process we started, by its pid: SIGTERM, then SIGKILL after grace seconds.
    With `what`, a process that outlives SIGTERM is said on standard error (a fault of its
    own, not hidden)."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        if what is not None:
            print(f"qemu harness: {what} did not end within {grace} s of SIGTERM; killed", file=sys.stderr)
        proc.kill()
        proc.wait()


def visible(data):
    return data.decode(errors="replace").encode("unicode_escape").decode()


# ---- os -------------------------------------------------------------------------

def run_os(args):
    with Image(args.image) as img:
        code = img.wait_exit(60)
        sys.stdout.write(img.console().decode(errors="replace"))
        if code is None:
            print("qemu-m4 os: no exit within 60 s")
            return 1
        print(f"exit status through semihosting: {code}")
        return 0 if code == 0 else 1


WATCHDOG_LINES = [b"first boot\n", b"fed for twice the bound: still running\n",
                  b"rested for twice the bound: still running\n", b"left unfed\n",
                  b"second boot: the retained memory kept its mark\n"]


def run_watchdog(args):
    """The watchdog test image: one boot reset by the watchdog, then a second that ends
    the run; the console must hold both boots' lines in order."""
    with Image(args.image) as img:
        code = img.wait_exit(30)
        console = img.console()
        sys.stdout.write(console.decode(errors="replace"))
        if code is None:
            print("qemu-m4 watchdog: no exit within 30 s")
            return 1
        at = 0
        for line in WATCHDOG_LINES:
            found = console.find(line, at)
            if found < 0:
                print(f"qemu-m4 watchdog: missing, in order: {line!r}")
                return 1
            at = found + len(line)
        print(f"exit status through semihosting: {code}")
        return 0 if code == 0 else 1



# A host that does not run QEMU for a while (a loaded machine, a stopped process): the
# board's timers count the time that passed, so the device's ticks must too, or its
# watchdog, which counts the same time, runs ahead of the firmware's feeding. A probe
# run by hand (`qemu_harness.py stall IMAGE`), not one of the suite's tests: it stops QEMU
# for seconds. (On two loaded cores a stop in the first moments after the boot lost its
# time about 1 run in 6 while a tickless sleep counted its ticks by the SysTick's phase;
# 24 of 24 since it counts them from the reference.)
# After QEMU goes on, the ticks must have the stop's time within a small part of it (the
# next tick counts it; an answer may come just before); counted one by one, they would
# need the stop's length again. Never more ticks than the host's clock had milliseconds.
STALLS_S = (0.5, 1.5)  # 1.5 s is longer than the longest tickless sleep


def run_stall(args):
    failures = 0
    with Image(args.image) as img:
        read_figures(img)  # booted and answering
        for stall in STALLS_S:
            t0 = time.monotonic()
            before = read_figures(img)["ticks"]
            os.kill(img.proc.pid, signal.SIGSTOP)
            try:
                time.sleep(stall)
            finally:
                os.kill(img.proc.pid, signal.SIGCONT)
            resumed = time.monotonic()
            while True:
                ticks = read_figures(img)["ticks"] - before
                lag_ms = (time.monotonic() - resumed) * 1000
                if ticks >= stall * 1000 or lag_ms > stall * 2000:
                    break
                time.sleep(0.005)
            real_ms = (time.monotonic() - t0) * 1000
            ok = ticks >= stall * 1000 and lag_ms < stall * 500 and ticks <= real_ms + 5
            failures += not ok
            print(f"{'ok' if ok else 'FAIL'} QEMU stopped for {stall} s: {ticks} ticks over {real_ms:.0f} ms "
                  f"of the host's clock, the stop's time counted {lag_ms:.0f} ms after it ended")
    print(f"{failures} failed")
    return 1 if failures else 0

# ---- buttons ----------------------------------------------------------------------

# (name, steps, console lines the row must print, in order and nothing else); a step
# is a channel line and what to wait for before the next one (None: nothing).
BUTTON_ROWS = [
    ("S3 is registered before S2 at init", [("order", "order 17 18\n")], "order 17 18\n"),
    ("a bouncing press gives one callback", [("2 5", "callback S2 1\n"), ("counts", "counts S2 1 S3 0\n")],
     "callback S2 1\ncounts S2 1 S3 0\n"),
    ("a press while disarmed is forgotten, also after the re-arm",
     [("2", None), ("s2 3", None), ("counts", "counts S2 1 S3 0\n"), ("rearm 2", "rearmed S2\n"),
      ("counts", "counts S2 1 S3 0\nrearmed S2\ncounts S2 1 S3 0\n"), ("S2", "callback S2 2\n"),
      ("counts", "counts S2 2 S3 0\n")],
     "counts S2 1 S3 0\nrearmed S2\ncounts S2 1 S3 0\ncallback S2 2\ncounts S2 2 S3 0\n"),
    ("S3 fires and disarms on its own",
     [("s3 4", "callback S3 1\n"), ("3", None), ("counts", "counts S2 2 S3 1\n"), ("rearm 3", "rearmed S3\n"),
      ("3", "callback S3 2\n"), ("counts", "counts S2 2 S3 2\n")],
     "callback S3 1\ncounts S2 2 S3 1\nrearmed S3\ncallback S3 2\ncounts S2 2 S3 2\n"),
]

CHANNEL_ROWS = [
    ("2 0", b"error the number of edges must be 1 to 1000\n"),
    ("s2 1001", b"error the number of edges must be 1 to 1000\n"),
    ("knock", b"error unknown line\n"),
    ("x" * 60, b"error line too long\n"),
]


def run_buttons(args):
    failures = 0
    with Image(args.image) as img:
        if img.wait_for("console", b"armed\n") is None:
            print("qemu-m4 buttons: the test image did not arm its buttons:", visible(img.console()))
            return 1
        for name, steps, want in BUTTON_ROWS:
            start = len(img.console())
            ok = True
            for line, wait in steps:
                img.send(line)
                if wait is not None and img.wait_for("console", wait.encode(), 10, start) is None:
                    ok = False
                    break
            got = img.console()[start:]
            if not ok or got != want.encode():
                failures += 1
                print(f"FAIL {name}: printed '{visible(got)}', expected '{visible(want.encode())}'")
            else:
                print(f"ok {name}")
        for line, answer in CHANNEL_ROWS:
            start = len(img.channel())
            img.send(line)
            if img.wait_for("channel", answer, 10, start) is None:
                failures += 1
                print(f"FAIL channel line '{line[:20]}': answered '{visible(img.channel()[start:])}'")
            else:
                print(f"ok channel line '{line[:20]}' refused")
        start = len(img.console())
        img.send("counts")
        if img.wait_for("console", b"counts S2 2 S3 2\n", 10, start) is None:
            failures += 1
            print("FAIL refused lines changed the buttons:", visible(img.console()[start:]))
        # Each press that found its button disarmed was reported on the channel, by name.
        reports = [l for l in img.channel().decode(errors="replace").splitlines() if l.startswith("press-not-taken")]
        want = ["press-not-taken S2 not-ready"] * 2 + ["press-not-taken S3 not-ready"]
        counts = img.ask("press-counts", time.monotonic() + 10)
        if reports != want or counts != [b"not-ready", b"3", b"queue-full", b"0", b"still-latched", b"0"]:
            failures += 1
            print(f"FAIL presses not taken: reported {reports}, counted {counts}")
        else:
            print("ok presses not taken reported by name and counted")
    failures += fault_report(args.image, True) + fault_report(args.image, False)
    print(f"{failures} failed")
    return 1 if failures else 0


FAULT_REPORT = re.compile(rb"fault exception \d+ pc 0x[0-9a-f]{8} lr 0x[0-9a-f]{8} psr 0x[0-9a-f]{8} cfsr 0x[0-9a-f]{8} "
                          rb"hfsr 0x[0-9a-f]{8} mmfar 0x[0-9a-f]{8} bfar 0x[0-9a-f]{8}\n")


def fault_report(image, semihosting):
    """A fault in the guest is reported on the host channel, with or without a debugger;
    with one the run ends with status 3. 1 on failure."""
    how = "with semihosting" if semihosting else "without a debugger"
    with Image(image, semihosting=semihosting) as img:
        ok = img.wait_for("console", b"armed\n") is not None
        img.send("fault")
        ok = ok and img.wait_for("channel", b"bfar 0x", 10) is not None and img.wait_for("channel", b"\n", 5,
                                                                                          img.channel().find(b"bfar"))
        ok = ok and FAULT_REPORT.search(img.channel()) is not None
        code = img.wait_exit(10) if semihosting else None
        if semihosting:
            ok = ok and code == 3
        print(f"{'ok' if ok else 'FAIL'} a fault {how}: reported on the host channel"
              + (f", exit status {code}" if semihosting else "") + ("" if ok else f" ({img.why_silent()})"))
        return 0 if ok else 1


# ---- console ----------------------------------------------------------------------

def host_console(host_image, extra, until, timeout=20.0):
    """The host image's console: up to `until` (None: until it is quiet)."""
    state = tempfile.mkdtemp(prefix="qemu-m4-host.")
    env = dict(os.environ, XDG_STATE_HOME=state)
    proc = subprocess.Popen([host_image, "--state", os.path.join(state, "s")] + extra, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = bytearray()
    os.set_blocking(proc.stdout.fileno(), False)
    end = time.monotonic() + timeout
    quiet_since = time.monotonic()
    try:
        while time.monotonic() < end:
            try:
                data = proc.stdout.read()
            except BlockingIOError:
                data = None
            if data:
                out += data
                quiet_since = time.monotonic()
            if until is not None and until in out:
                return bytes(out[:out.index(until) + len(until)])
            if until is None and out and time.monotonic() - quiet_since > 0.5:
                return bytes(out)
            if proc.poll() is not None:
                return bytes(out)
            time.sleep(0.02)
        return bytes(out)
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(state, ignore_errors=True)


FAILURE_ROWS = [
    ["--fault", "osi_MsgQCreate=-2"],
    ["--fault", "osi_TaskCreate=-1"],
    ["--fault", "osi_TaskCreate=-1@2"],
    ["--fault", "VStartSimpleLinkSpawnTask=-1"],
    # Room for the console's buffer but not for the spawn task's stack.
    ["--heap-reserve", "31500"],
]


def run_console(args):
    if not os.access(args.host_image, os.X_OK):
        print(f"qemu-m4 console: no host image {args.host_image}: build the host preset first")
        return 1
    failures = 0
    want = host_console(args.host_image, [], STATION)
    if not want.endswith(STATION):
        print("qemu-m4 console: the host image did not reach its join attempt:", visible(want))
        return 1
    with Image(args.qemu_image) as img:
        seen = img.wait_for("console", STATION)
        # The join attempt waits for an access point: the console holds all it will.
        img.wait_size(len(want))
        got = img.console()
        why = img.why_silent() if seen is None else ""
    if seen is None or got != want:
        failures += 1
        print(f"FAIL banner and start lines: QEMU printed '{visible(got)}'\n  the host image '{visible(want)}'"
              + (f"\n  {why}" if why else ""))
    else:
        print(f"ok banner and start lines as the host image's, byte for byte ({len(want)} bytes), "
              f"then nothing: the join attempt waits for an access point")
        print(f"[ measured ] boot to the join attempt under QEMU: {seen * 1000:.0f} ms wall, from QEMU's start")
    for row in FAILURE_ROWS:
        want = host_console(args.host_image, row, None)
        with Image(args.qemu_image, row) as img:
            # A start-up failure stops the image where the host image stopped: by then
            # its console holds as many bytes as the host's.
            img.wait_size(len(want))
            got = img.console()
        if b"Error [" not in want or got != want:
            failures += 1
            print(f"FAIL {' '.join(row)}: QEMU printed '{visible(got)}'\n  the host image '{visible(want)}'")
        else:
            print(f"ok {' '.join(row)}: the same lines, then nothing")
    print(f"{failures} failed")
    return 1 if failures else 0


# ---- figures ----------------------------------------------------------------------

def read_figures(img):
    start = len(img.channel())
    img.send("figures")
    if img.wait_for("channel", b"end\n", 10, start) is None:
        raise RuntimeError("no figures on the host channel: " + visible(img.channel()[start:]))
    fig = {"tasks": []}
    for line in img.channel()[start:].decode().splitlines():
        w = line.split()
        if w[:1] == ["task"]:
            fig["tasks"].append({"name": w[1], "priority": int(w[3]), "stack": int(w[5]), "used": int(w[7]),
                                 "ended": len(w) > 8})
        elif w[:2] == ["system", "stack"]:
            fig["system_stack"] = {"stack": int(w[2]), "used": int(w[4]), "main": int(w[6])}
        elif w[:1] == ["heap"]:
            fig["heap"] = {"in_use": int(w[2]), "peak": int(w[4])}
        elif w[:1] == ["ticks"]:
            fig["ticks"] = int(w[1])
    return fig


def link_figures(img):
    """The image's link counts (its "link" line) as a dict of numbers."""
    start = len(img.channel())
    img.send("link")
    if img.wait_for("channel", b"\n", 10, start) is None:
        raise RuntimeError("no link line on the host channel")
    answer = img.channel()[start:].decode(errors="replace")
    w = answer[answer.find("link"):].split("\n")[0].split()[1:]
    return {w[i]: int(w[i + 1]) for i in range(0, len(w) - 1, 2)}


def run_figures(args):
    """Without a host build: boot to the join attempt (the image without a processor).
    With one: a full run in a fresh world, boot, join and one press of S2 to its SMS."""
    world = bridge = proxy = None
    try:
        if args.host_build:
            world, bridge, proxy, img = qemu_in_world(args.host_build, args.image)
            seen = img.wait_for("console", STATION)
            if img.wait_for("console", JOINED, 30) is None or not img.wait_armed():
                print("qemu-m4 figures: no join:", img.why_silent())
                return 1
            img.send("s2")
            if not img.wait_count(END, 1, 60) or not world.messages() or img.idle() is None:
                print("qemu-m4 figures: the press delivered no SMS:", img.why_silent())
                return 1
            run = "production image in a world: boot, join, one press of S2 to its SMS"
        else:
            img = Image(args.image)
            seen = img.wait_for("console", STATION)
            run = "production image without a network processor, booted to its join attempt"
        if seen is None:
            print("qemu-m4 figures: no join attempt:", img.why_silent())
            return 1
        fig = read_figures(img)
        fig["boot_to_join_ms"] = round(seen * 1000)
        img.send("exit")
        code = img.wait_exit(10)
        img.stop()
        if code != 0:
            print(f"qemu-m4 figures: the image did not end with 0 on 'exit' ({code})")
            return 1
    finally:
        stop_all(proxy, bridge, world)
    fig["run"] = run + "; figures read over UART2"
    text = json.dumps(fig, indent=2)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    print(text)
    return 0


# ---- e2e: both targets against the same worlds --------------------------------------

class World:
    """A fresh world from the host build's launcher, with the build's settings, running
    until stop(); its device state is the world's."""

    def __init__(self, host_build, scale=None):
        self.host_build = host_build
        self.launcher = os.path.join(host_build, "world", "doorbell-world")
        self.dir = tempfile.mkdtemp(prefix="qemu-m4-world.")
        self.path = os.path.join(self.dir, "w")
        # The build's own settings file (mode 0600): the world follows it, and its gateway
        # takes the client id and secret from it, never from a command line.
        settings = os.path.join(host_build, "doorbell-settings.json")
        with open(settings, encoding="utf-8") as f:
            self.ssid = json.load(f).get("doorbell", {}).get("ap_ssid") or "BN"
        create = ["--settings", settings]
        run = ["--settings", settings]
        if scale is not None:
            create += ["--time-scale", str(scale)]
        subprocess.run([self.launcher, "create", self.path] + create, check=True, stdout=subprocess.DEVNULL)
        self.proc = subprocess.Popen([self.launcher, "run", self.path] + run, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        ready = os.path.join(self.path, "run", "ready")
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                with open(ready, encoding="utf-8") as f:
                    if json.load(f).get("pid") == self.proc.pid:
                        return
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the world did not start")

    def ctl(self, *words):
        return subprocess.run([self.launcher, "ctl", self.path] + list(words), check=True, capture_output=True,
                              text=True).stdout

    def messages(self):
        return json.loads(self.ctl("messages"))

    def stop(self):
        end_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def bridge_carrier_args(carrier):
    """The bridge's options for the image's link carrier."""
    return ["--qemu-ethernet"] if carrier == "ethernet" else []


class Bridge:
    SERVED = re.compile(rb"served (\d+) calls in (\d+) us, sockets open (\d+)\n")

    def __init__(self, host_build, world, extra=()):
        self.dir = tempfile.mkdtemp(prefix="qemu-m4-bridge.")
        self.sock = os.path.join(self.dir, "netproc.sock")
        self.proc = subprocess.Popen([os.path.join(host_build, "doorbell-netproc-bridge"), "--listen", self.sock,
                                      "--world", world.path] + list(extra),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lock = threading.Condition()
        self.err = bytearray()
        threading.Thread(target=self._pump, daemon=True).start()
        # The socket's file appears at its bind, before the bridge listens: a connect in
        # between is refused. The bridge says "listening on" once it takes connections.
        end = time.monotonic() + 10
        with self.lock:
            while b"listening on " not in self.err:
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    break
                self.lock.wait(min(left, 0.5))
            started = b"listening on " in self.err
        if not started:
            why = self.errors()
            self.stop()
            raise RuntimeError("the bridge did not start: " + why)

    def _pump(self):
        collect(self.proc.stderr.read1, self.err, self.lock)

    def errors(self):
        with self.lock:
            return self.err.decode(errors="replace")

    def served(self, timeout=10):
        """(calls, microseconds, open sockets): the calls the bridge has served so far,
        the time it spent on them and the processor's sockets open now (SIGUSR1)."""
        with self.lock:
            seen = len(self.SERVED.findall(self.err))
        self.proc.send_signal(signal.SIGUSR1)
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                found = self.SERVED.findall(self.err)
                if len(found) > seen:
                    return int(found[-1][0]), int(found[-1][1]), int(found[-1][2])
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError("the bridge did not report what it served")
                self.lock.wait(min(left, 0.2))

    def stop(self):
        end_process(self.proc, "the bridge")
        shutil.rmtree(self.dir, ignore_errors=True)


class HostImage:
    """The host image against a world: console captured, presses on standard input."""

    def __init__(self, host_build, world):
        self.control = os.path.join(world.path, "device", "control.sock")
        self.proc = subprocess.Popen([os.path.join(host_build, "doorbell"), "--world", world.path, "--trace"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lock = threading.Condition()
        self.out = bytearray()
        self.err = bytearray()
        for stream, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, buf), daemon=True).start()

    def _pump(self, stream, buf):
        collect(stream.read1, buf, self.lock)

    def wait(self, buf, text, count=1, timeout=30):
        end = time.monotonic() + timeout
        with self.lock:
            while buf.count(text) < count:
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.lock.wait(min(left, 0.2))
            return True

    def idle(self, timeout=20.0):
        """The console once the image is at rest (its control socket's `idle`, which
        gives the console's byte count then), or None."""
        deadline = time.monotonic() + timeout + 5
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(timeout + 5)
                s.connect(self.control)
                s.sendall(f"idle {max(1, int(timeout * 1000))}\n".encode())
                answer = b""
                while not answer.endswith(b"\n"):
                    data = s.recv(256)
                    if not data:
                        break
                    answer += data
        except OSError:
            return None
        m = re.match(rb"idle console (\d+)\n", answer)
        if m is None:
            return None
        want = int(m.group(1))
        with self.lock:
            while len(self.out) < want:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(min(left, 0.2))
            return bytes(self.out)

    def stop(self):
        end_process(self.proc)


FRAME_SYNC = b"\xd5\x3c"
LINK_CALLS_H = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                            "platform", "netlink", "link_calls.h")


def link_calls(path=LINK_CALLS_H):
    """The link's calls, name to number, read from the table in link_calls.h."""
    with open(path, encoding="utf-8") as f:
        rows = re.findall(r"^\s*X\((\w+), (\d+),", f.read(), re.M)
    if not rows:
        raise RuntimeError(f"no link calls in {path}")
    return {name: int(number) for name, number in rows}


CALL = link_calls()
CALL_NAME = {number: name for name, number in CALL.items()}


def received(sock):
    """What a socket receives, piece by piece, until it closes or fails."""
    while True:
        try:
            data = sock.recv(4096)
        except OSError:
            return
        if not data:
            return
        yield data


def front_of(buf):
    """What stands at the front of link bytes: ("frame", size) for a whole frame,
    ("bytes", n) for n bytes before the next sync, or (None, 0) until more come (a
    frame not yet whole, or one lone byte that may begin a sync)."""
    if buf[0:2] != FRAME_SYNC:
        i = buf.find(FRAME_SYNC, 1)
        if i < 0:
            return ("bytes", len(buf)) if len(buf) > 1 else (None, 0)
        return ("bytes", i)
    if len(buf) < 6:
        return (None, 0)
    size = 8 + (buf[2] | buf[3] << 8)
    return ("frame", size) if len(buf) >= size else (None, 0)


class LinkProxy:
    """Sits on the link between QEMU (which connects here) and a bridge: counts frames
    and bytes each way, can drop or damage the next answer frame, and can move the
    link to another bridge (a processor that restarted) while QEMU stays connected."""

    ANSWERS = (2, 5)  # an answer, a short answer
    SOCKET = CALL["Socket"]

    def __init__(self, upstream):
        self.upstream = upstream
        self.dir = tempfile.mkdtemp(prefix="qemu-m4-proxy.")
        self.sock = os.path.join(self.dir, "link.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.sock)
        self.listener.listen(1)
        self.lock = threading.Lock()
        self.bytes_up = self.bytes_down = self.calls = self.answers = 0
        self.calls_by_name = {}  # name (link_calls.h) -> calls seen
        self.fault = None  # "drop" or "corrupt": the next answer; "wrong-length" or "noise": before it
        self.faults_done = 0
        self.socket_losses = 0  # answers of sl_Socket calls still to drop
        self.socket_seqs = set()
        self.conns = []
        self.down = self.up = None
        self.down_lock = threading.Lock()  # whole frames toward QEMU, never mixed
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            if not self._connect_up(down):
                down.close()
                continue
            self.down = down
            self.conns.append(down)
            threading.Thread(target=self._pump_up, args=(down,), daemon=True).start()

    def _connect_up(self, down):
        up = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            up.connect(self.upstream)
        except OSError:
            up.close()
            return False
        with self.lock:
            self.up = up
            self.conns.append(up)
        threading.Thread(target=self._pump_down, args=(up, down), daemon=True).start()
        return True

    def move_to(self, upstream):
        """The link now goes to the bridge at upstream (the one before has gone)."""
        self.upstream = upstream
        with self.lock:
            old, self.up = self.up, None
        if old is not None:
            old.close()
        if not self._connect_up(self.down):
            raise RuntimeError("cannot reach the new bridge")

    def _pump_up(self, src):
        pending = bytearray()
        for data in received(src):
            with self.lock:
                self.bytes_up += len(data)
                pending += data
                # Calls counted by their frames' type byte.
                while True:
                    what, n = front_of(pending)
                    if what is None:
                        break
                    if what == "frame" and pending[4] == 1:
                        self.calls += 1
                        name = CALL_NAME.get(pending[6], "unknown") if n > 8 else "empty"
                        self.calls_by_name[name] = self.calls_by_name.get(name, 0) + 1
                        if n > 8 and pending[6] == self.SOCKET and self.socket_losses > 0:
                            self.socket_losses -= 1
                            self.socket_seqs.add(pending[5])
                    del pending[:n]
                dst = self.up
            if dst is None:
                continue  # no processor on the line: the bytes are lost, as on a wire
            try:
                dst.sendall(data)
            except OSError:
                pass
    def _pump_down(self, src, dst):
        buf = bytearray()
        for data in received(src):
            buf += data
            out = bytearray()
            with self.lock:
                self.bytes_down += len(data)
                while buf:
                    what, size = front_of(buf)
                    if what is None:
                        break
                    if what == "bytes":
                        # Not at a frame: passed on as they are.
                        out += buf[:size]
                        del buf[:size]
                        continue
                    frame = bytearray(buf[:size])
                    del buf[:size]
                    if frame[4] in self.ANSWERS:
                        self.answers += 1
                        if frame[5] in self.socket_seqs:
                            self.socket_seqs.discard(frame[5])
                            self.faults_done += 1
                            continue
                        if self.fault == "wrong-length":
                            # A header whose length (1600) is far more than what follows.
                            self.fault = None
                            self.faults_done += 1
                            out += FRAME_SYNC + b"\x40\x06\x02\x00"
                        if self.fault == "noise":
                            self.fault = None
                            self.faults_done += 1
                            out += noise()
                        if self.fault == "drop":
                            self.fault = None
                            self.faults_done += 1
                            continue
                        if self.fault == "corrupt":
                            self.fault = None
                            self.faults_done += 1
                            frame[6 if size > 8 else 2] ^= 0x5A
                    out += frame
            try:
                with self.down_lock:
                    dst.sendall(out)
            except OSError:
                return

    def inject(self, data):
        """Sends bytes to the image as if the processor had (between whole frames)."""
        with self.down_lock:
            self.down.sendall(data)

    def counts(self):
        with self.lock:
            return self.calls, self.answers, self.bytes_up, self.bytes_down

    def stop(self):
        self.listener.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        shutil.rmtree(self.dir, ignore_errors=True)


_noise = []


# The noise row's bytes: 64 KiB (QEMU's UART takes about 45 us a byte; 1 MiB, about 50 s,
# with DOORBELL_LINK_NOISE_BYTES=1048576).
NOISE_BYTES = int(os.environ.get("DOORBELL_LINK_NOISE_BYTES", str(1 << 16)))


def noise():
    """The noise row's bytes, the same each run."""
    if not _noise:
        _noise.append(bytes((i * 1103515245 + 12345) >> 16 & 0xFF for i in range(NOISE_BYTES)))
    return _noise[0]


JOINED = b"Connected to the AP: "
END = b"******** Button Pressed End ********\n\r"
DATE = re.compile(rb"[A-Z][a-z]{2} [A-Z][a-z]{2} +\d+ \d+:\d+:\d+ \d{4}")


RETRY = b"Failed to get time from SNTP server. Retrying.\n\r"
SMS_RETRY = b"SMS not delivered, trying again in <ms> ms\n\r"
SMS_WAIT = re.compile(rb"SMS not delivered, trying again in \d+ ms\n\r")


def normal(console, collapse=False):
    """The console with the date line and the back-off's random length masked; with
    collapse, a run of identical attempts (a retry loop whose count depends on timing)
    counts as one."""
    console = SMS_WAIT.sub(SMS_RETRY, DATE.sub(b"<date>", console))
    if collapse:
        for line in (RETRY, SMS_RETRY):
            parts = console.split(line)
            kept = [parts[0]]
            for p in parts[1:]:
                if p != kept[-1] or p == parts[-1]:
                    kept.append(p)
            console = line.join(kept)
    return console


# (name, world changes before the image starts, presses, messages expected, a change
# made once the console shows its text: (text, ctl words), time scale of the world[, the
# QEMU image's link carrier: UART1 unless given])
E2E_ROWS = [
    ("boot, join, S2 and S3 delivered", [], ["s2", "s3"], 2, None, None),
    ("over the Ethernet link: boot, join, S2 delivered", [], ["s2"], 1, None, None, "ethernet"),
    ("access point absent: the image waits at its join attempt", [("ap", "{ssid}", "down")], [], 0, None, None),
    ("gateway refused, then back: the SMS is tried again, delivered", [("gateway", "refuse")], ["s2"], 1,
     (b"SMS not delivered, trying again in", ("gateway", "normal")), 0.05),
    ("gateway not trusted (other CA): final, nothing sent", [("gateway", "tls-other-ca")], ["s2"], 0, None, None),
    ("token answered 401: no SMS", [("gateway", "token-401")], ["s2"], 0, None, None),
    ("NTP silent, then back: the run retries, then delivers", [("ntp", "silent")], ["s2"], 1,
     (RETRY, ("ntp", "normal")), 0.05),
    # Gateways as real servers answer.
    ("SMS answered 400: refused, reported as failed", [("gateway", "sms-400")], ["s2"], 0, None, None),
    ("SMS not answered within the receive time-out, then answered: tried again, delivered",
     [("gateway", "sms-silent")], ["s2"], 1, (b"SMS not delivered, trying again in", ("gateway", "normal")), 0.05),
    # The gateway asks for a wait, or takes a token for stale, or loses its answer: one
    # more try each, the same on both targets.
    ("429 with Retry-After 5: waited out, tried again, delivered", [("gateway", "sms-429", "5")], ["s2"], 1, None,
     0.05),
    ("503 with an HTTP-date Retry-After: waited out, delivered", [("gateway", "sms-503", "5")], ["s2"], 1, None,
     0.05),
    ("401 with a stale token: a fresh token, delivered", [("gateway", "sms-401-stale")], ["s2"], 1, None, None),
    ("SMS kept, its answer lost: tried again with its key, kept once", [("gateway", "sms-lost-answer")], ["s2"], 1,
     None, 0.05),
    ("token with an escaped /: decoded, SMS delivered", [("gateway", "token-slash")], ["s2"], 1, None, None),
    ("token decoding to a control character: not taken", [("gateway", "token-control")], ["s2"], 0, None, None),
    ("token expires_in of a year: token kept, delivered", [("gateway", "token-year")], ["s2"], 1, None, None),
    ("Content-Type with an escape sequence: not shown", [("gateway", "token-type-escape")], ["s2"], 1, None,
     None),
    ("gateway closes after the token answer: reconnects, delivers", [("gateway", "token-close")], ["s2"], 1, None,
     None),
]


def run_target(target, host_build, qemu_image, changes, presses, during=None, scale=None, carrier="uart1"):
    """One row on one target: its console (normalized) and the messages that arrived."""
    world = World(host_build, scale)
    bridge = img = None
    try:
        for c in changes:
            world.ctl(*[w.format(ssid=world.ssid) for w in c])
        # A row with presses waits for the join; one without, for the join attempt.
        mark = JOINED if presses else STATION
        if target == "qemu":
            bridge = Bridge(host_build, world, bridge_carrier_args(carrier))
            img = Image(qemu_image, link=bridge.sock, scale=world_scale(world.path), carrier=carrier)
            joined = img.wait_for("console", mark, 30) is not None
        else:
            img = HostImage(host_build, world)
            # The buttons are armed once the image is at rest after the join; the
            # interrupt's registration comes before that, and a press then is lost.
            joined = img.wait(img.out, mark, 1, 30) and (not presses or img.idle() is not None)
        if joined and presses and target == "qemu":
            joined = img.wait_armed()
        if not joined:
            why = "no join" if presses else "no join attempt"
            return None, [], why + (f" ({img.why_silent()})" if target == "qemu" else "")
        for n, p in enumerate(presses, 1):
            if target == "qemu":
                img.send(p)
            else:
                img.proc.stdin.write(p.encode() + b"\n")
                img.proc.stdin.flush()
            if during is not None:
                text, words = during
                seen = img.wait_count(text, 2, 60) if target == "qemu" else img.wait(img.out, text, 2, 60)
                if not seen:
                    return None, [], "the run did not reach its retry"
                world.ctl(*words)
            ok = img.wait_count(END, n, 60) if target == "qemu" else img.wait(img.out, END, n, 60)
            if not ok:
                break
        # The console once the image is at rest, as far as it had written then; without
        # presses the image waits at its join attempt, after the line waited for.
        if presses:
            console = img.idle()
        else:
            console = img.console() if target == "qemu" else bytes(img.out)
        if console is None:
            return None, [], "the image did not come to rest" + (f" ({img.why_silent()})" if target == "qemu" else "")
        # The firmware read the gateway's answers: the world holds its messages by now.
        return normal(console, during is not None), world.messages(), ""
    finally:
        if img is not None:
            img.stop()
        if bridge is not None:
            bridge.stop()
        world.stop()


def run_e2e(args):
    failures = 0
    print(f"{'row':58} {'host':>8} {'qemu':>8}")
    for name, changes, presses, want, during, scale, *carrier in E2E_ROWS:
        if args.rows is not None and args.rows not in name:
            continue
        host = run_target("host", args.host_build, None, changes, presses, during, scale)
        qemu = run_target("qemu", args.host_build, args.image, changes, presses, during, scale, *carrier)
        verdict = []
        for label, (console, messages, why) in (("host", host), ("qemu", qemu)):
            ok = not why and len(messages) == want
            verdict.append("ok" if ok else "FAIL")
            if not ok:
                print(f"  {label}: {why or f'{len(messages)} messages, expected {want}'}")
        same = host[0] == qemu[0]
        if not same:
            verdict[1] = "FAIL"
            print(f"  consoles differ:\n  host '{visible(host[0] or b'')}'\n  qemu '{visible(qemu[0] or b'')}'")
        print(f"{name:58} {verdict[0]:>8} {verdict[1]:>8}" + ("  (consoles byte for byte)" if same else ""))
        failures += verdict.count("FAIL")
    print(f"{failures} failed")
    return 1 if failures else 0


# ---- link faults and measurements ----------------------------------------------------

def qemu_in_world(host_build, qemu_image, args=()):
    world = World(host_build)
    bridge = Bridge(host_build, world)
    proxy = LinkProxy(bridge.sock)
    img = Image(qemu_image, args, link=proxy.sock, scale=world_scale(world.path))
    return world, bridge, proxy, img


def stop_all(*things):
    for t in things:
        if t is not None:
            t.stop()


# (name, what happens to the first press's run: the proxy drops or damages its first
# answer, or the bridge is restarted while the run waits for the gateway's token)
LINK_ROWS = [
    ("an answer dropped: its call times out, the run goes on or ends, the next press is delivered", "drop"),
    ("an answer damaged (bad CRC): dropped by the image as a lost one, the next press is delivered", "corrupt"),
    ("the bridge restarted mid-run: the call in flight fails, the processor is started and joined again, "
     "the next press is delivered", "restart"),
    ("the bridge restarted between presses: the press's first call finds it restored, the press is "
     "delivered", "restart-idle"),
    ("the bridge restarted while the access point is down: the join is tried again before each call "
     "while the run retries its time step, the access point comes back, the run delivers", "restart-no-ap"),
    ("an answer behind a header whose length is far too long: found once the line is quiet", "wrong-length"),
    ("noise before an answer (64 KiB unless DOORBELL_LINK_NOISE_BYTES): the frames after it are found", "noise"),
    ("the answers of sl_Socket calls lost: each socket is given back, the run retries and delivers", "socket-lost"),
    ("a connect event whose SSID holds ESC, CR and LF bytes: shown escaped, the press is delivered", "ssid-escape"),
]

# A connect event from the link (kind 1, WLAN; the record as netproc.h lays it out: event
# number, connection type, SSID length and bytes, peer name, BSSID, reason, padding).
HOSTILE_SSID = b"B\x1b[2JN\r\n"


def connect_event(ssid):
    record = (1).to_bytes(4, "little") + bytes([0, len(ssid)]) + ssid.ljust(32, b"\0") + bytes(33) + \
        bytes([0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e]) + bytes(3)
    return frame(3, 0, bytes([1]) + record.ljust(84, b"\0"))

# How many sl_Socket answers the socket-lost row drops (DOORBELL_LINK_SOCKET_LOSSES).
SOCKET_LOSSES = int(os.environ.get("DOORBELL_LINK_SOCKET_LOSSES", "3"))

CONNECTED = b"Connection to server created successfully"


def restart_bridge(world, bridge, proxy, img, mid_run):
    """Ends the bridge and starts another on the same world and state, either while the
    first run waits in its token step (mid_run) or before the first press; the new one
    is what the link reaches from then on."""
    if mid_run:
        world.ctl("gateway", "token-drip")
        img.send("s2")
        if img.wait_for("console", CONNECTED, 30) is None:
            raise RuntimeError("the run did not reach the gateway")
    bridge.stop()
    before = link_figures(img)["resets"]
    fresh = Bridge(world.host_build, world)
    try:
        proxy.move_to(fresh.sock)
    except RuntimeError:
        fresh.stop()
        raise
    if not mid_run:
        # The press comes once the image has seen the new processor's reset frame, so
        # that its first call meets a processor known to have restarted.
        end = time.monotonic() + 10
        while link_figures(img)["resets"] == before and time.monotonic() < end:
            time.sleep(0.02)
        img.send("s2")
    return fresh


def restart_bridge_without_ap(world, bridge, proxy, img):
    """The bridge restarted while the access point is down; the access point comes back
    once the run retries its time step."""
    world.ctl("ap", world.ssid, "down")
    fresh = restart_bridge(world, bridge, proxy, img, mid_run=False)
    if img.wait_for("console", RETRY, 60) is None:
        fresh.stop()
        raise RuntimeError("the run did not retry its time step")
    world.ctl("ap", world.ssid, "up")
    return fresh


def run_link_faults(args):
    failures = 0
    for name, fault in LINK_ROWS:
        world, bridge, proxy, img = qemu_in_world(args.host_build, args.image, ["--link-timeout", "1500"])
        try:
            ok = img.wait_for("console", JOINED, 30) is not None and img.wait_armed()
            if fault == "restart-no-ap":
                bridge = restart_bridge_without_ap(world, bridge, proxy, img)
            elif fault.startswith("restart"):
                bridge = restart_bridge(world, bridge, proxy, img, mid_run=fault == "restart")
            elif fault == "socket-lost":
                proxy.socket_losses = SOCKET_LOSSES
                img.send("s2")
            elif fault == "ssid-escape":
                proxy.inject(connect_event(HOSTILE_SSID))
                shown = img.wait_for("console", b"STA Connected to the AP: B\\x1B[2JN\\x0D\\x0A ,", 10) is not None
                proxy.faults_done = 1 if shown else 0
                img.send("s2")
            else:
                proxy.fault = fault
                img.send("s2")
            ok = ok and img.wait_count(END, 1, 90 + 3 * SOCKET_LOSSES)
            world.ctl("gateway", "normal")
            img.send("s2")
            ok = ok and img.wait_count(END, 2, 90)
            # The firmware reads the gateway's answer: its console says what was accepted,
            # and the world's record must come to exactly that (a bounded wait, no guess).
            runs = img.console().split(b"******** Button Pressed Start ********")
            first = runs[1].count(b"SMS accepted") if len(runs) > 1 else 0
            delivered = len(runs) > 2 and b"SMS accepted" in runs[2]
            want = first + 1
            try:
                world.ctl("wait-messages", str(want), "--timeout", "20")
            except subprocess.CalledProcessError:
                pass
            second = len(world.messages())
            # At rest the processor holds no socket: none of a lost answer stayed open.
            rested = img.idle() is not None
            sockets = bridge.served()[2]
            link = link_figures(img)
            stacks = {t["name"]: t["used"] for t in read_figures(img)["tasks"]}
            if fault == "restart-no-ap":
                # Each try without the access point counts as failed; the one after it came
                # back restores the processor, and the first run delivers.
                done = link["restores"] == 1 and link["restore_failures"] >= 1 and first == 1
            elif fault.startswith("restart"):
                done = link["restores"] == 1 and link["restore_failures"] == 0
            elif fault == "socket-lost":
                done = proxy.faults_done == SOCKET_LOSSES
            elif fault == "ssid-escape":
                done = proxy.faults_done == 1 and b"\x1b" not in img.console()
            else:
                done = proxy.faults_done == 1
            done = done and rested and sockets == 0
            # Between presses nothing is in flight: the first run loses nothing.
            if fault == "restart-idle":
                done = done and first == 1
            ok = ok and delivered and done and second == want and img.proc.poll() is None
            run1 = runs[1] if len(runs) > 1 else b""
            errors = [l for l in run1.decode(errors="replace").split("\n") if "rror" in l or "ailed" in l]
            print(f"{'ok' if ok else 'FAIL'} {name}: first run {first} SMS ({'; '.join(e.strip() for e in errors) or 'no error line'}), "
                  f"second run delivered: {delivered and second == first + 1}; sockets open at rest {sockets}; "
                  f"link: resets {link['resets']}, "
                  f"processor restored {link['restores']} (failed {link['restore_failures']}); stacks used: "
                  + ", ".join(f"{k} {v}" for k, v in sorted(stacks.items())))
            failures += 0 if ok else 1
        finally:
            stop_all(img, proxy, bridge, world)
    print(f"{failures} failed")
    return 1 if failures else 0


def run_production(args):
    """The production image as on a board without a debugger (no semihosting): it boots,
    takes the world's time scale on the host channel, joins and delivers three presses,
    and no fault is reported; a bad scale line is refused."""
    world = World(args.host_build, 0.1)
    bridge = Bridge(args.host_build, world)
    img = None
    try:
        img = Image(args.image, link=bridge.sock, semihosting=False, scale=world_scale(world.path))
        ok = img.wait_for("console", b"CC3200 Orvanta SMS Door Bell Application", 20) is not None
        took = b"time-scale 1/10\n" in img.channel()
        start = len(img.channel())
        img.send("time-scale 2")
        took = took and img.wait_for("channel", b"error expected time-scale X", 10, start) is not None
        if not took:
            print(f"FAIL the scale on the host channel: {visible(img.channel())!r}")
        ok = ok and took and img.wait_for("console", JOINED, 30) is not None and img.wait_armed()
        for n in range(1, 4):
            if not ok:
                break
            img.send("s2")
            ok = img.wait_count(END, n, 60)
        try:
            world.ctl("wait-messages", "3", "--timeout", "20")
        except subprocess.CalledProcessError:
            pass
        delivered = len(world.messages())
        faulted = b"fault " in img.channel()
        ok = ok and delivered == 3 and not faulted and img.proc.poll() is None
        print(f"{'ok' if ok else 'FAIL'} production image without semihosting: banner, join, "
              f"{delivered} of 3 presses delivered" + ("" if ok else f" ({img.why_silent()})"))
        return 0 if ok else 1
    finally:
        stop_all(img, bridge, world)


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def press_to_sms(press, world, n):
    t0 = time.monotonic()
    press()
    subprocess.run([world.launcher, "ctl", world.path, "wait-messages", str(n), "--timeout", "60"], check=True,
                   stdout=subprocess.DEVNULL)
    return (time.monotonic() - t0) * 1000


def run_measure(args):
    """Press to SMS on the host image and on the QEMU image against one world, and for
    each QEMU press what it put on the link: calls, bytes, and the time a call spent on
    the link (its round trip as the image saw it, less the bridge's time serving it).
    The QEMU image talks to the bridge directly here: no proxy in between to time."""
    n = args.presses
    world = World(args.host_build)
    host = bridge = img = None
    try:
        host = HostImage(args.host_build, world)
        if not (host.wait(host.out, JOINED, 1, 30) and host.idle() is not None):
            raise RuntimeError("the host image did not join")
        host_ms = []
        for i in range(1, n + 1):
            def press():
                host.proc.stdin.write(b"s2\n")
                host.proc.stdin.flush()
            host_ms.append(press_to_sms(press, world, i))
            host.wait(host.out, END, i, 60)
        host.stop()
        bridge = Bridge(args.host_build, world)
        img = Image(args.image, link=bridge.sock, scale=world_scale(world.path))
        if img.wait_for("console", JOINED, 30) is None or not img.wait_armed():
            raise RuntimeError("the QEMU image did not join and arm its buttons")
        qemu_ms, end_ms, per_press = [], [], []
        for i in range(1, n + 1):
            link0, served0 = link_figures(img), bridge.served()
            t0 = time.monotonic()
            qemu_ms.append(press_to_sms(lambda: img.send("s2"), world, n + i))
            img.wait_count(END, i, 60)
            end_ms.append((time.monotonic() - t0) * 1000)
            link1, served1 = link_figures(img), bridge.served()
            d = {k: (link1[k] - link0[k]) % (1 << 32) for k in link1}
            serving = served1[1] - served0[1]
            per_press.append({"calls": d["calls"], "bytes_out": d["bytes_out"], "bytes_in": d["bytes_in"],
                              "wait_us": d["wait_us"], "serving_us": serving,
                              "link_us": d["wait_us"] - serving, "send_us": d["send_us"]})
        fig = read_figures(img)
    finally:
        stop_all(img, bridge, host, world)
    m = {k: median([p[k] for p in per_press]) for k in per_press[0]}
    qm, hm, em = median(qemu_ms), median(host_ms), median(end_ms)
    print(f"press to SMS at the gateway, median of {n}: host image {hm:.1f} ms, QEMU image {qm:.1f} ms "
          f"(QEMU press to its end banner {em:.1f} ms)")
    print(f"link per press (median): {m['calls']:.0f} calls, {m['bytes_out']:.0f} bytes core->processor, "
          f"{m['bytes_in']:.0f} bytes processor->core (frames whole, events included)")
    print(f"time per press (median): calls waiting {m['wait_us'] / 1000:.1f} ms, of which the bridge serving "
          f"{m['serving_us'] / 1000:.1f} ms and the link {m['link_us'] / 1000:.1f} ms "
          f"({100 * m['link_us'] / 1000 / em:.0f} % of press to end banner; writing call frames "
          f"{m['send_us'] / 1000:.1f} ms); the rest, {em - m['wait_us'] / 1000:.1f} ms, is the emulated core")
    print("figures after the presses:", json.dumps(fig))
    out = getattr(args, "json", None)
    if out:
        with open(out, "w", encoding="utf-8") as f:
            json.dump({"presses": n, "host_press_to_sms_ms": hm, "qemu_press_to_sms_ms": qm,
                       "qemu_press_to_end_ms": em, "per_press_median": m, "figures": fig}, f, indent=1)
    return 0


# ---- the bridge as a peer: what it takes from an image -----------------------------

def crc16(data, crc=0xFFFF):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def frame(ftype, seq, payload):
    body = len(payload).to_bytes(2, "little") + bytes([ftype, seq]) + payload
    return b"\xd5\x3c" + body + crc16(body).to_bytes(2, "little")


def u16(v):
    return (v & 0xFFFF).to_bytes(2, "little")


def blob(b):
    return b"\xff\xff" if b is None else u16(len(b)) + b


def first_frame(buf):
    """The first whole link frame in buf, as (type, sequence, payload), or None."""
    i = buf.find(b"\xd5\x3c")
    if i >= 0 and len(buf) >= i + 6:
        size = 8 + int.from_bytes(buf[i + 2:i + 4], "little")
        if len(buf) >= i + size:
            f = buf[i:i + size]
            return f[4], f[5], f[6:-2]
    return None


def read_frame(sock, timeout=10):
    sock.settimeout(timeout)
    buf = b""
    while True:
        f = first_frame(buf)
        if f is not None:
            return f
        data = sock.recv(4096)
        if not data:
            return None
        buf += data


SL_EINVAL = -22

# (name, bytes sent, the answer's sequence number and result expected).
START, DEVSET, RECV = (bytes([CALL[name]]) for name in ("Start", "DevSet", "Recv"))
BRIDGE_ROWS = [
    ("a call the processor takes", frame(1, 1, START), (1, 0)),
    ("a value shorter than its length says", frame(1, 2, DEVSET + b"\x01\x00\x0a" + blob(b"ab")), (2, SL_EINVAL)),
    ("arguments cut short", frame(1, 3, DEVSET + b"\x01"), (3, SL_EINVAL)),
    ("arguments with bytes left over", frame(1, 4, START + b"\x00"), (4, SL_EINVAL)),
    ("an unknown call", frame(1, 5, b"\x63"), (5, SL_EINVAL)),
    ("a receive of 0 bytes", frame(1, 6, RECV + u16(0) + u16(0) + u16(0)), (6, SL_EINVAL)),
    ("noise, a damaged frame and one too long, then a call",
     b"\x00\x13\xd5" + frame(1, 7, START)[:-1] + b"\x00" + b"\xd5\x3c\xff\xff\x01\x00" + frame(1, 8, START), (8, 0)),
]


def run_bridge(args):
    world = World(args.host_build)
    bridge = Bridge(args.host_build, world)
    failures = 0
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(bridge.sock)
        first = read_frame(s)
        if first is None or first[0] != 4:
            print("FAIL the bridge did not greet a new peer with a reset frame")
            failures += 1
        for name, data, (seq, result) in BRIDGE_ROWS:
            s.sendall(data)
            got = read_frame(s)
            ok = got is not None and got[0] == 2 and got[1] == seq and \
                int.from_bytes(got[2][:4], "little", signed=True) == result
            print(f"{'ok' if ok else 'FAIL'} {name}: answered {got}")
            failures += 0 if ok else 1
        # An image whose reset frame says it takes short answers gets them: the result in
        # one signed byte, the outputs after it.
        s.sendall(frame(4, 0, b"\x01"))
        einval = SL_EINVAL.to_bytes(1, "little", signed=True)
        for seq, call, result in ((9, START, b"\x00"), (10, DEVSET + b"\x01", einval)):
            s.sendall(frame(1, seq, call))
            got = read_frame(s)
            ok = got == (5, seq, result)
            print(f"{'ok' if ok else 'FAIL'} a short answer after the image's reset: answered {got}")
            failures += 0 if ok else 1
        s.close()
        if bridge.proc.poll() is not None:
            print("FAIL the bridge ended")
            failures += 1
    finally:
        stop_all(bridge, world)
    failures += check_bridge_on_ethernet(args.host_build)
    print(f"{failures} failed")
    return 1 if failures else 0


# The link's Ethernet carrier (ethernet_carrier.h) as QEMU's stream back-end writes it:
# each frame after its length, 4 bytes big-endian.
IMAGE_MAC, PROCESSOR_MAC, LINK_TYPE = bytes([2, 0, 0, 0, 0, 1]), bytes([2, 0, 0, 0, 0, 2]), b"\x88\xb5"


def ethernet_stream(data):
    eth = PROCESSOR_MAC + IMAGE_MAC + LINK_TYPE + len(data).to_bytes(2, "big") + data
    eth += bytes(max(0, 60 - len(eth)))
    return len(eth).to_bytes(4, "big") + eth


def read_ethernet_frame(sock, timeout=10):
    """The link frame the bridge sends next over the Ethernet carrier, as read_frame."""
    sock.settimeout(timeout)
    wire, stream = b"", b""
    while True:
        while len(wire) >= 4 and len(wire) >= 4 + int.from_bytes(wire[:4], "big"):
            n = int.from_bytes(wire[:4], "big")
            eth, wire = wire[4:4 + n], wire[4 + n:]
            if eth[:6] == IMAGE_MAC and eth[12:14] == LINK_TYPE:
                stream += eth[16:16 + int.from_bytes(eth[14:16], "big")]
        f = first_frame(stream)
        if f is not None:
            return f
        data = sock.recv(4096)
        if not data:
            return None
        wire += data


def check_bridge_on_ethernet(host_build):
    """The bridge with --qemu-ethernet: a call in a frame that comes in pieces is answered
    in frames of the carrier; a length no Ethernet frame has closes the connection, with
    its reason, and the bridge takes the next one."""
    world = World(host_build)
    bridge = Bridge(host_build, world, bridge_carrier_args("ethernet"))
    failures = 0
    try:
        for bad in (0, 0x10000):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(bridge.sock)
            greeted = read_ethernet_frame(s)
            wire = ethernet_stream(frame(1, 1, START))
            # In three writes, cut in the length and in the header (the unit tests cut the
            # reads themselves).
            for piece in (wire[:3], wire[3:20], wire[20:]):
                s.sendall(piece)
            got = read_ethernet_frame(s)
            ok = greeted is not None and greeted[0] == 4 and got is not None and got[:2] in ((2, 1), (5, 1))
            print(f"{'ok' if ok else 'FAIL'} over Ethernet, a call in three writes: greeted {greeted}, answered {got}")
            failures += 0 if ok else 1
            s.sendall(bad.to_bytes(4, "big") + ethernet_stream(frame(1, 2, START)))
            s.settimeout(10)
            closed = s.recv(4096) == b""
            end = time.monotonic() + 10
            said = f"frame length of {bad} bytes"
            with bridge.lock:
                while said.encode() not in bridge.err and time.monotonic() < end:
                    bridge.lock.wait(0.5)
            ok = closed and said in bridge.errors() and bridge.proc.poll() is None
            print(f"{'ok' if ok else 'FAIL'} over Ethernet, a length of {bad}: connection closed {closed}, "
                  f"said '{said}' {said in bridge.errors()}")
            failures += 0 if ok else 1
            s.close()
    finally:
        stop_all(bridge, world)
    return failures


# ---- run --------------------------------------------------------------------------

def serve_control(img, path, asked):
    """A control socket for the running image, as the host image's: one line per
    connection, one answer line. `idle [MS]` is the port's answer to it (`idle console
    N`, N the console's bytes then, or `error busy after MS ms`); `press S2` presses the
    button now and answers `ok`. Lines to the port's channel go one at a time (`asked`)."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o600)
    listener.listen(4)
    answer = re.compile(rb"(idle console \d+|error [^\n]*)\n")

    def one(conn):
        with conn:
            conn.settimeout(30)
            line = b""
            try:
                while not line.endswith(b"\n") and len(line) < 64:
                    data = conn.recv(64)
                    if not data:
                        return
                    line += data
            except OSError:
                return
            words = line.decode(errors="replace").split()
            reply = "error unknown command"
            if len(words) == 2 and words[0] == "press" and re.fullmatch(r"[sS]\d", words[1]):
                # As on the host image: a press while the button is disarmed is lost.
                with asked:
                    img.send(words[1].lower())
                reply = "ok"
            elif words[:1] == ["idle"] and len(words) <= 2:
                ms = int(words[1]) if len(words) == 2 and words[1].isdigit() else 5000
                with asked:
                    start = len(img.channel())
                    img.send(" ".join(words))
                    end = time.monotonic() + ms / 1000 + 5
                    with img.lock:
                        while (m := answer.search(img.chan, start)) is None:
                            left = end - time.monotonic()
                            if left <= 0 or img.proc.poll() is not None:
                                break
                            img.lock.wait(min(left, 0.2))
                    reply = m.group(1).decode() if m is not None else "error no answer from the port"
            try:
                conn.sendall(reply.encode() + b"\n")
            except OSError:
                pass

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=one, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return listener


def run_interactive(args):
    scale = world_scale(args.world) if args.world else None
    with Image(args.image, args.args, console_out=sys.stdout.buffer, link=args.link, scale=scale,
               carrier=args.link_carrier) as img:
        asked = threading.Lock()

        def forward():
            armed = False
            for line in sys.stdin:
                # A press waits for the buttons to be armed after the join, as run.sh's
                # presses do on the host image; a press before would be forgotten.
                if not armed:
                    armed = img.wait_for("console", JOINED, 3600) is not None and img.wait_armed()
                try:
                    with asked:
                        img.send(line.rstrip("\n"))
                except OSError:
                    return
        threading.Thread(target=forward, daemon=True).start()
        control = serve_control(img, args.control, asked) if args.control else None
        try:
            return img.proc.wait()
        finally:
            if control is not None:
                control.close()
                os.unlink(args.control)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    p = sub.add_parser("os")
    p.add_argument("image")
    p = sub.add_parser("watchdog")
    p.add_argument("image")
    p = sub.add_parser("stall")
    p.add_argument("image")
    p = sub.add_parser("buttons")
    p.add_argument("image")
    p = sub.add_parser("console")
    p.add_argument("qemu_image")
    p.add_argument("host_image")
    p = sub.add_parser("figures")
    p.add_argument("image")
    p.add_argument("--host-build", help="a full run in a world of this host build (else: boot only)")
    p.add_argument("--json")
    p = sub.add_parser("e2e")
    p.add_argument("image")
    p.add_argument("host_build")
    p.add_argument("--rows", help="only the rows whose name holds this text")
    p = sub.add_parser("link-faults")
    p.add_argument("image")
    p.add_argument("host_build")
    p = sub.add_parser("measure")
    p.add_argument("image")
    p.add_argument("host_build")
    p.add_argument("--presses", type=int, default=20)
    p.add_argument("--json", help="also write the figures to this file")
    p = sub.add_parser("production")
    p.add_argument("image")
    p.add_argument("host_build")
    p = sub.add_parser("bridge")
    p.add_argument("host_build")
    p = sub.add_parser("run")
    p.add_argument("--link", help="a bridge's socket for UART1 (the network processor link)")
    p.add_argument("--link-carrier", choices=("uart1", "ethernet"), default="uart1",
                   help="what carries the link: UART1, or the Ethernet controller (a bridge with --qemu-ethernet)")
    p.add_argument("--control", help="a control socket to listen on (idle, press), as the host image's")
    p.add_argument("--world", help="the world the bridge serves: device time follows its time scale")
    p.add_argument("image")
    p.add_argument("args", nargs="*")
    args = ap.parse_args()
    # Ended from outside: leave through the normal path, which stops QEMU by its pid.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(143))
    if shutil.which(QEMU) is None and args.what != "bridge":
        print(f"{QEMU} is not installed: the QEMU tests are skipped (scripts/install-deps.sh installs it)")
        return SKIP
    return {"os": run_os, "watchdog": run_watchdog, "stall": run_stall, "buttons": run_buttons, "console": run_console, "figures": run_figures, "e2e": run_e2e,
            "link-faults": run_link_faults, "production": run_production, "measure": run_measure, "bridge": run_bridge,
            "run": run_interactive}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
