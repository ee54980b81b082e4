#!/usr/bin/env python3
"""Replays a scenario file against the door bell in a world of its own and reports.

    doorbell_scenario.py check FILE
    doorbell_scenario.py run FILE [--target host|qemu] [--build-dir build/host]
                                  [--qemu-build build/qemu-m4] [--world DIR] [--json OUT]

`run` creates a world (or uses DIR), starts its services and the image (on the host, or
on QEMU with the bridge), plays the steps on the world's clock, stops everything it
started by pid and prints a report: each press (when, delivered or lost, how often it
arrived, latency), each fault (its recovery), the expectations and a summary. Exit 0
only when every expectation held; 1 otherwise; 2 for a bad file (nothing started).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scenario_format  # noqa: E402

START = "******** Button Pressed Start ********"
END = "******** Button Pressed End ********"
BANNER = " Application       \n\r"  # the start-up banner's line: one per boot
RESUMED = "Press from before the reset, delivering it."
READY_BOUND = 30.0


def end_process(proc, grace=10):
    """Ends a process started here, by its pid: SIGTERM, then SIGKILL after grace seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class World:
    """The world's services for one run, in a directory of its own unless given one."""

    def __init__(self, build, scale, path=None):
        self.launcher = os.path.join(build, "world", "doorbell-world")
        self.settings = os.path.join(build, "doorbell-settings.json")
        self.temp = None
        if path is None:
            self.temp = tempfile.mkdtemp(prefix="doorbell-scenario.")
            path = os.path.join(self.temp, "w")
        self.path = path
        if not os.path.exists(os.path.join(path, "world.json")):
            subprocess.run([self.launcher, "create", path, "--time-scale", repr(scale), "--settings", self.settings],
                           check=True, stdout=subprocess.DEVNULL)
        # The services' own output (each SMS line) goes to a file of this run's, not
        # beside a world the caller owns.
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([self.launcher, "run", path, "--settings", self.settings],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        ready = os.path.join(path, "run", "ready")
        end = time.monotonic() + READY_BOUND
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                with open(ready, encoding="utf-8") as f:
                    if json.load(f).get("pid") == self.proc.pid:
                        break
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError("the world did not start")
        with open(os.path.join(path, "world.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.hosts = {h.get("service"): h.get("name") for h in doc.get("hosts", [])}

    def ctl(self, *words):
        r = subprocess.run([self.launcher, "ctl", self.path] + [str(w) for w in words], capture_output=True,
                           text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"ctl {' '.join(map(str, words))}: {(r.stderr or r.stdout).strip()}")
        return r.stdout

    def received(self, image):
        """What reached the world: (world receipt times as epoch seconds) of the gateway's
        messages, or of the inspector's SMS posts for the test image."""
        if image == "doorbell":
            try:
                with open(os.path.join(self.path, "run", "messages.jsonl"), encoding="utf-8") as f:
                    lines = f.read().split("\n")[:-1]
            except OSError:
                return []
            return [receipt(json.loads(line)) for line in lines if line]
        try:
            with open(os.path.join(self.path, "run", "requests.json"), encoding="utf-8") as f:
                records = json.load(f)
        except (OSError, ValueError):
            return None  # being replaced: the caller reads again
        return [epoch(r.get("received_at")) if r.get("received_at") else time.time()
                for r in records if r.get("method") == "POST"]

    def stop(self):
        end_process(self.proc)
        self.log.close()
        if self.temp:
            shutil.rmtree(self.temp, ignore_errors=True)


def epoch(stamp):
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def receipt(message):
    """When the gateway took a message, epoch seconds: to the microsecond where it says
    (a resumed session's press to SMS can be under a millisecond, and a receipt cut to its
    millisecond would then come before its press)."""
    if "received_at_us" in message:
        return message["received_at_us"] / 1e6
    return epoch(message["received_at"])


class HostDevice:
    """The host image as a process; its console in a file, presses on its control socket."""

    def __init__(self, build, world, image, work, state=None, extra=()):
        self.bin = os.path.join(build, image)
        self.world = world
        self.work = work
        self.state = state or os.path.join(world.path, "device")
        self.extra = list(extra)
        self.console_path = os.path.join(work, "console")
        self.console_file = open(self.console_path, "ab")
        self.err = open(os.path.join(work, "image.err"), "ab")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.bin, "--world", self.world.path, "--state", self.state, "--trace"]
                                     + self.extra, stdin=subprocess.PIPE, stdout=self.console_file, stderr=self.err)

    def control(self, command, timeout=30):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(os.path.join(self.state, "control.sock"))
            s.sendall((command + "\n").encode())
            return s.makefile().readline().strip()
        finally:
            s.close()

    def console(self):
        with open(self.console_path, "rb") as f:
            return f.read().decode("latin-1")

    def armed(self, bound):
        """Started and at rest (the buttons armed), within bound seconds."""
        end = time.monotonic() + bound
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                if self.control("idle 1000").startswith("idle console "):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def at_rest(self):
        try:
            return self.control("idle 1", 5).startswith("idle console ")
        except OSError:
            return False

    def press(self, button):
        return self.control(f"press {button}") == "ok"

    def not_taken(self):
        """Presses the board said it did not pass on so far (found disarmed, or the run's
        queue full): its lines on standard error."""
        self.err.flush()
        with open(os.path.join(self.work, "image.err"), "rb") as f:
            return f.read().count(b", the press is ")

    def figures(self):
        """The arena's use now and at its peak (the control socket's heap line)."""
        try:
            w = self.control("heap", 5).split()
        except OSError:
            return {}
        return {"heap": {"in_use": int(w[1]), "peak": int(w[3])}} if len(w) == 4 and w[0] == "in_use" else {}

    def stop(self, cut=False):
        if self.proc is None:
            return
        if cut and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        end_process(self.proc)
        self.proc = None

    def close(self):
        self.stop()
        self.console_file.close()
        self.err.close()


class QemuDevice:
    """The Cortex-M4 image under QEMU, started as the QEMU harness starts it, with its
    network processor over the bridge."""

    def __init__(self, build, qemu_build, world, image, work):
        sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "qemu"))
        import qemu_harness
        self.h = qemu_harness
        self.build = build
        self.elf = os.path.join(qemu_build, "platform", "qemu-m4", image + ".elf")
        self.world = world
        self.before = ""  # consoles of earlier boots
        self.not_taken_before = 0  # and their presses not taken
        self.img = self.bridge = None

    def start(self):
        self.bridge = self.h.Bridge(self.build, self.world)
        # Device time follows the world's time scale, as on the host image.
        self.img = self.h.Image(self.elf, link=self.bridge.sock, scale=self.h.world_scale(self.world.path))

    def console(self):
        return self.before + (self.img.console().decode("latin-1") if self.img else "")

    def armed(self, bound):
        if self.img.wait_for("console", self.h.JOINED, bound) is not None and self.img.wait_armed(bound):
            return True
        sys.stderr.write("doorbell-scenario: the bridge said: " + self.bridge.errors()[-2000:] + "\n")
        return False

    def at_rest(self):
        """The port's own answer: every task waits without a bound (as the host image's
        `idle`). Not the console's banners: a warm reset leaves a run's start without its
        end."""
        return self.img is not None and self.img.idle(0.001) is not None

    def press(self, button):
        self.img.send(button.lower())
        return True

    def not_taken(self):
        """Presses the port reported not taken so far, over every boot."""
        now = self.img.channel().count(b"press-not-taken ") if self.img else 0
        return self.not_taken_before + now

    def figures(self):
        """Heap and stack use per task, as the port reports them on its host channel."""
        try:
            return self.h.read_figures(self.img) if self.img else {}
        except RuntimeError:
            return {}

    def stop(self, cut=False):
        del cut  # QEMU stops at once either way: the device loses power
        if self.img:
            self.before = self.console()
            self.not_taken_before = self.not_taken()
            self.img.stop()
        if self.bridge:
            self.bridge.stop()
        self.img = self.bridge = None

    def close(self):
        self.stop()


class Runner:
    def __init__(self, scenario, world, device, out=sys.stdout, progress=0):
        self.s = scenario
        self.progress = progress  # real seconds between progress lines on standard error (0: none)
        self.world = world
        self.device = device
        self.out = out
        self.presses = []     # dicts: step, button, at (world s), real (epoch)
        self.faults = []      # dicts: what, at, cleared, recovery
        self.expects = []     # dicts: step, what, ok, detail
        self.errors = []
        self.jumped = 0.0     # world seconds skipped while the device rested
        self.mark = 0         # console position when the step before ran
        self.baseline = 0     # messages in the world before the run
        self.skips = []       # (epoch, world seconds skipped up to then)
        self.starts = 1       # boots the runner made (the first, and one per reset or power cut)
        self.booting = None   # the device fault whose boot has not come to rest yet

    def world_of(self, epoch_s):
        """The world's time of a moment given in epoch seconds (a receipt's time)."""
        jumped = 0.0
        for at, total in self.skips:
            if at <= epoch_s:
                jumped = total
        return (epoch_s - self.t0_epoch) / self.s.time_scale + jumped

    # The world's clock: world seconds since the start.
    def now(self):
        return (time.monotonic() - self.t0) / self.s.time_scale + self.jumped

    def rested(self):
        """Whether the device is at rest now; the first rest after a reset or a power cut
        ends that fault's recovery (the device joined, armed, and ran a press it kept)."""
        if not self.device.at_rest():
            return False
        if self.booting is not None:
            self.booting["rejoin"] = self.now() - self.booting["at"]
            self.booting = None
        return True

    def sleep_until(self, t):
        while True:
            left = t - self.now()
            if left <= 0:
                return
            # Looked at while it may skip, and while a started device has not come to rest.
            rest = (self.s.skip_idle or self.booting is not None) and self.rested()
            if rest and self.s.skip_idle:
                self.jumped += max(0.0, t - self.now())
                self.skips.append((time.time(), self.jumped))
                return
            time.sleep(min(left * self.s.time_scale, 0.05))

    def received(self):
        while True:
            got = self.world.received(self.s.image)
            if got is not None:
                return got[self.baseline:]
            time.sleep(0.02)

    def wait_console(self, text, start, bound):
        """The console position after the first line past start holding text, or None."""
        end = self.now() + bound
        while True:
            con = self.device.console()
            at = con.find(text, start)
            if at >= 0:
                return at + len(text)
            if self.now() >= end:
                return None
            if self.booting is not None:
                self.rested()
            time.sleep(min(0.02, bound * self.s.time_scale))

    def run(self):
        self.baseline = len(self.world.received(self.s.image) or [])
        self.device.start()
        if not self.device.armed(READY_BOUND * 2):
            self.errors.append("the device did not join and arm its buttons")
            return self.report()
        self.figures_at_start = self.device.figures()
        self.t0 = time.monotonic()
        self.t0_epoch = time.time()
        open_faults = {}
        shown = time.monotonic()
        for st in self.s.steps:
            if self.progress and time.monotonic() - shown >= self.progress:
                shown = time.monotonic()
                sys.stderr.write(f"doorbell-scenario: step {st.index} of {len(self.s.steps)}, world {self.now():.0f} s, "
                                 f"{shown - self.t0:.0f} s real\n")
            if st.at is not None:
                self.sleep_until(st.at)
            else:
                found = self.wait_console(st.after, self.mark, st.within)
                if found is None:
                    self.expects.append({"step": st.index, "what": f"after '{st.after}'", "ok": False,
                                         "detail": f"not on the console within {st.within:g} s"})
                    continue
            when = self.now()
            position = len(self.device.console())
            try:
                self.step(st, when, open_faults)
            except RuntimeError as e:
                self.errors.append(f"step {st.index} ({st.describe()}): {e}")
            self.mark = position
        return self.report()

    def switch(self, key, bad, when, describe):
        """Notes a world fault going on (bad) or off; the recovery is measured later."""
        if bad and key not in self.faults_open:
            self.faults_open[key] = {"what": describe, "at": when, "cleared": None, "epoch": time.time()}
            self.faults.append(self.faults_open[key])
        elif not bad and key in self.faults_open:
            fault = self.faults_open.pop(key)
            fault["cleared"], fault["cleared_epoch"] = when, time.time()

    def step(self, st, when, open_faults):
        self.faults_open = open_faults
        a, v = st.action, st.value
        if a == "press":
            # A press while a run still goes finds the buttons disarmed: the device drops it.
            # Whether the press became a run is the device's to say: it reports a press it
            # did not pass on (its button disarmed by a run or a start-up, the queue full).
            # Not being at rest is no reason by itself: a device waiting to rejoin takes it.
            busy = not self.rested()
            self.presses.append({"step": st.index, "button": v, "at": when, "epoch": time.time(), "busy": busy,
                                 "not_taken_before": self.device.not_taken()})
            if not self.device.press(v):
                self.presses[-1]["refused"] = True
        elif a == "ap":
            self.world.ctl("ap", v, st.fields["state"])
            self.switch(("ap", v), st.fields["state"] == "down", when, f"access point {v} down")
        elif a == "ntp":
            ntp_name = self.world.hosts.get("ntp")
            if v == "retired":
                self.world.ctl("name", ntp_name, "absent")
            else:
                if ("ntp", "retired") in open_faults:
                    self.world.ctl("name", ntp_name, "present")
                    self.switch(("ntp", "retired"), False, when, "")
                self.world.ctl("ntp", v)
            self.switch(("ntp", "retired") if v == "retired" else ("ntp",), v != "normal", when, f"ntp {v}")
        elif a == "gateway":
            extra = [st.fields[k] for k in ("bytes", "seconds") if k in st.fields]
            self.world.ctl("gateway", v, *extra)
            self.switch(("gateway",), v != "normal", when, f"gateway {v}")
        elif a == "name":
            self.world.ctl("name", v, st.fields["state"])
            self.switch(("name", v), st.fields["state"] == "absent", when, f"name {v} absent")
        elif a == "device":
            self.device.stop(cut=v == "power-cut")
            self.device.start()
            self.starts += 1
            # The steps go on while it starts (the world may have to come back for it to
            # join); its recovery ends at its first rest.
            fault = {"what": v, "at": when, "cleared": when, "device": True, "rejoin": None}
            self.faults.append(fault)
            self.booting = fault
        else:
            self.expect(st, when)

    def expect(self, st, when):
        f = st.fields
        if st.value == "console":
            found = self.wait_console(f["text"], self.mark, f["within"])
            ok, detail = found is not None, ("seen" if found is not None else f"not within {f['within']:g} s")
            what = f"console '{f['text']}'"
        elif st.value == "sms":
            while len(self.received()) < f["count"] and self.now() < f["by"]:
                time.sleep(0.02)
            have = len(self.received())
            ok = have == f["count"]
            what, detail = f"{f['count']} SMS by {f['by']:g} s", f"{have} at {self.now():.1f} s"
        else:
            before = len(self.received())
            self.sleep_until(f["until"])
            have = len(self.received())
            ok = have == before
            what, detail = f"nothing sent until {f['until']:g} s", f"{have - before} sent"
        self.expects.append({"step": st.index, "what": what, "ok": ok, "detail": detail})

    def report(self):
        """The figures, printed; the exit status."""
        received = self.received() if hasattr(self, "t0") else []
        if self.booting is not None and hasattr(self, "t0"):
            self.rested()
        # A press is taken unless the device reported one not taken before the next press.
        not_taken_now = self.device.not_taken() if hasattr(self, "t0") else 0
        for i, p in enumerate(self.presses):
            after = self.presses[i + 1]["not_taken_before"] if i + 1 < len(self.presses) else not_taken_now
            p["taken"] = after <= p["not_taken_before"]
        # A press the device took owns the messages that came after it and before the next
        # such press; one it did not take owns none.
        arrivals = received
        taken = [p for p in self.presses if p["taken"]]
        for p in self.presses:
            p["arrived"], p["latency_ms"], p["latency"] = 0, None, None
        for i, p in enumerate(taken):
            until = taken[i + 1]["epoch"] if i + 1 < len(taken) else float("inf")
            mine = [t for t in arrivals if p["epoch"] <= t < until]
            p["arrived"] = len(mine)
            if mine:
                p["latency_ms"] = round((mine[0] - p["epoch"]) * 1000, 1)
                p["latency"] = self.world_of(mine[0]) - p["at"]
        for f in self.faults:
            if f.get("device"):
                f["recovery"] = f.get("rejoin")
                continue
            f["recovery"] = None
            if f["cleared"] is None:
                continue
            # From the moment the device could deliver again (the fault over and a press
            # waiting) to the first SMS of such a press.
            during = [p for p in taken if f["at"] <= p["at"] < f["cleared"]]
            f["presses"] = len(during)
            f["delivered_within_10_min"] = sum(
                1 for p in during if p["latency"] is not None and p["at"] + p["latency"] <= f["cleared"] + 600)
            for p in taken:
                if p["at"] < f["at"] or p["latency"] is None or p["at"] + p["latency"] < f["cleared"]:
                    continue
                f["recovery"] = p["at"] + p["latency"] - max(f["cleared"], p["at"])
                break
        delivered = sum(1 for p in self.presses if p["arrived"] >= 1)
        summary = {
            "presses": len(self.presses), "delivered": delivered,
            "lost": len(self.presses) - delivered,
            "duplicated": sum(1 for p in self.presses if p["arrived"] > 1),
            "pressed_while_busy": sum(1 for p in self.presses if not p["taken"]),
            "pressed_while_not_at_rest": sum(1 for p in self.presses if p["busy"]),
            "pressed_in_faults": sum(f.get("presses", 0) for f in self.faults),
            "delivered_within_10_min_of_fault_end": sum(f.get("delivered_within_10_min", 0) for f in self.faults),
            "at_rest_at_end": self.device.at_rest() if hasattr(self, "t0") else False,
            "figures_at_start": getattr(self, "figures_at_start", {}),
            "messages": len(received),
            # Runs the device started (its start banners): beside the presses, what it took.
            "runs": self.device.console().count(START),
            # Boots the runner did not make (the watchdog's), and the presses they resumed.
            "warm_resets": max(0, self.device.console().count(BANNER) - self.starts) if hasattr(self, "t0") else 0,
            "resumed_after_reset": self.device.console().count(RESUMED),
            "expectations": len(self.expects), "failed": sum(1 for e in self.expects if not e["ok"]),
            "errors": self.errors,
            "world_seconds": round(self.now(), 3) if hasattr(self, "t0") else 0,
            "figures_at_end": self.device.figures() if hasattr(self, "t0") else {},
        }
        self.figures = {"presses": self.presses, "faults": self.faults, "expectations": self.expects,
                        "summary": summary}
        w = self.out.write
        w("==== scenario report ====\n")
        for p in self.presses:
            state = "lost" if p["arrived"] == 0 else ("delivered" if p["arrived"] == 1 else "duplicated")
            state += " (device busy)" if not p["taken"] else ""
            lat = f", after {p['latency']:.1f} s ({p['latency_ms']:.0f} ms real)" if p["latency"] is not None else ""
            w(f"press {p['button']} at {p['at']:.1f} s (step {p['step']}): {state}, arrived {p['arrived']}x{lat}\n")
        for f in self.faults:
            rec = "not recovered" if f["recovery"] is None else f"recovered in {f['recovery']:.1f} s"
            cleared = "" if f.get("device") or f["cleared"] is None else f", cleared at {f['cleared']:.1f} s"
            during = f", {f['delivered_within_10_min']} of {f['presses']} presses in it delivered within 10 min" \
                if f.get("presses") else ""
            w(f"fault {f['what']} at {f['at']:.1f} s{cleared}: {rec}{during}\n")
        for e in self.expects:
            w(f"expect {e['what']} (step {e['step']}): {'held' if e['ok'] else 'FAILED'}, {e['detail']}\n")
        for e in self.errors:
            w(f"error: {e}\n")
        w(f"summary: {summary['presses']} presses, {delivered} delivered, {summary['lost']} lost, "
          f"{summary['duplicated']} duplicated, {summary['pressed_while_busy']} pressed while busy, "
          f"{summary['runs']} runs, {summary['warm_resets']} warm resets, {summary['messages']} messages; {len(self.expects) - summary['failed']} of {len(self.expects)} "
          f"expectations held; {summary['world_seconds']:.1f} world seconds\n")
        return 0 if summary["failed"] == 0 and not self.errors else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("check", help="check a scenario file and say what is wrong")
    p.add_argument("file")
    p = sub.add_parser("run", help="replay a scenario")
    p.add_argument("file")
    p.add_argument("--target", choices=("host", "qemu"), default="host")
    p.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build", "host"))
    p.add_argument("--qemu-build", default=os.path.join(HERE, "..", "..", "build", "qemu-m4"))
    p.add_argument("--world", help="a world directory of your own (created if missing, kept)")
    p.add_argument("--json", help="also write the report's figures to this file")
    p.add_argument("--progress", type=float, default=0, metavar="SECONDS",
                   help="say on standard error every SECONDS real seconds which step the run is at")
    args = ap.parse_args()
    try:
        scenario = scenario_format.load(args.file)
    except scenario_format.ScenarioError as e:
        print(f"doorbell-scenario: {e}", file=sys.stderr)
        return 2
    if args.cmd == "check":
        print(f"{args.file}: {len(scenario.steps)} steps, fine")
        return 0
    if args.target == "qemu" and shutil.which("qemu-system-arm") is None:
        print("doorbell-scenario: qemu-system-arm is not installed: skipped")
        return 77
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="doorbell-scenario-run.")
    world = device = None
    try:
        world = World(args.build_dir, scenario.time_scale, args.world)
        if args.target == "host":
            device = HostDevice(args.build_dir, world, scenario.image, work)
        else:
            device = QemuDevice(args.build_dir, args.qemu_build, world, scenario.image, work)
        runner = Runner(scenario, world, device, progress=args.progress)
        code = runner.run()
        if args.json:
            with open(args.json, "w", encoding="utf-8") as f:
                json.dump(runner.figures, f, indent=1)
        if code != 0:
            print("---- console ----")
            print(device.console()[-4000:])
        return code
    finally:
        if device:
            device.close()
        if world:
            world.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
