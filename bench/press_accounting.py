#!/usr/bin/env python3
"""Every press accounted for, under load: for each pattern of presses, against a fresh
world, the host image (presses on its control socket, reports on standard error) and the
QEMU image (presses and reports on its host channel) are pressed, and the table shows
presses sent, runs (end banners), SMS the gateway accepted, presses reported not taken
(found disarmed, or the queue full) and unaccounted (sent - runs - reported, which must
be 0). It judges nothing but that last column, and exits 1 when it is not 0 somewhere.

    bench/press_accounting.py [--build-dir build/host] [--qemu-image ELF] [--fresh 15]
                              [--target host|qemu|both] [--json FILE]
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "qemu"))
import qemu_harness as qh  # noqa: E402

END = b"******** Button Pressed End ********"
START = b"******** Button Pressed Start ********"
JOINED = b"Connected to the AP: "


# ---- the patterns: each a list of (delay before, [buttons]) or a function of a presser ----

def spaced(buttons, count, gap_s):
    return [(gap_s if i else 0.0, [buttons[i % len(buttons)]]) for i in range(count)]


PATTERNS = [
    ("200 S2 at 5 ms", lambda: spaced(["2"], 200, 0.005)),
    ("S2/S3 alternating at 5 ms", lambda: spaced(["2", "3"], 200, 0.005)),
    ("S2+S3 pairs at 5 ms (100 pairs)", lambda: [(0.005 if i else 0.0, ["2", "3"]) for i in range(100)]),
    ("two threads bursting (100 S2 + 100 S3)", "threads"),
]


class HostTarget:
    name = "host"

    def __init__(self, build, extra=()):
        self.build = build
        self.world = qh.World(build)
        self.proc = None
        import subprocess
        self.proc = subprocess.Popen([os.path.join(build, "doorbell"), "--world", self.world.path] + list(extra),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lock = threading.Condition()
        self.out, self.err = bytearray(), bytearray()
        for stream, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=qh.collect, args=(stream.read1, buf, self.lock), daemon=True).start()
        if not self._wait(lambda: JOINED in self.out, 30):
            raise RuntimeError("the host image did not join: " + self.err.decode(errors="replace"))
        self.control_path = os.path.join(self.world.path, "device", "control.sock")
        self.control = self._connect()
        if not self.ask(self.control, "idle 20000").startswith("idle"):
            raise RuntimeError("the host image did not come to rest after the join")

    def _wait(self, cond, timeout):
        end = time.monotonic() + timeout
        with self.lock:
            while not cond():
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.lock.wait(min(left, 0.2))
            return True

    def _connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.control_path)
        s.settimeout(60)
        return s

    @staticmethod
    def ask(sock, line):
        sock.sendall(line.encode() + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = sock.recv(4096)
            if not chunk:
                break
            buf += chunk
        return buf.decode(errors="replace").strip()

    def press(self, buttons, sock=None):
        sock = sock or self.control
        words = "".join(f"press S{b}\n" for b in buttons).encode()
        sock.sendall(words)
        got = b""
        while got.count(b"\n") < len(buttons):
            chunk = sock.recv(4096)
            if not chunk:
                break
            got += chunk

    def thread_socket(self):
        return self._connect()

    def settle(self, sent):
        self.ask(self.control, "idle 60000")

    def counts(self):
        with self.lock:
            out, err = bytes(self.out), bytes(self.err)
        lines = [line for line in err.splitlines() if line.startswith(b"buttons: ")]
        self.why = {"disarmed": sum(b" pressed while disarmed" in l for l in lines),
                    "queue full": sum(b" pressed while a run already waits in the queue" in l for l in lines),
                    "still latched": sum(b" pressed again before the press before it was handled" in l for l in lines)}
        return out.count(END), out.count(START), sum(self.why.values())

    def messages(self):
        return len(self.world.messages())

    def stop(self):
        qh.end_process(self.proc)
        self.world.stop()


class QemuTarget:
    name = "qemu"

    def __init__(self, build, elf):
        self.world, self.bridge, self.proxy, self.img = qh.qemu_in_world(build, elf)
        if not self.img.wait_armed(60):
            self.stop()
            raise RuntimeError("the QEMU image did not arm its buttons")
        self.send_lock = threading.Lock()

    def press(self, buttons, sock=None):
        with self.send_lock:
            self.img.sock.sendall("".join(b + "\n" for b in buttons).encode())

    def thread_socket(self):
        return None

    def counts(self):
        console = self.img.console()
        channel = self.img.channel()
        self.why = {"disarmed": channel.count(b" not-ready\n"), "queue full": channel.count(b" queue-full\n"),
                    "still latched": channel.count(b" still-latched\n")}
        return console.count(END), console.count(START), channel.count(b"press-not-taken ")

    def settle(self, sent):
        # Until every press is a run or a report, then the buttons armed again (no run
        # waiting), bounded.
        end = time.monotonic() + 120
        while time.monotonic() < end:
            runs, starts, reported = self.counts()
            if runs + reported >= sent and runs == starts:
                break
            time.sleep(0.05)
        self.img.wait_armed(30)

    def messages(self):
        return len(self.world.messages())

    def stop(self):
        qh.stop_all(self.img, self.proxy, self.bridge, self.world)


def drive(target, pattern):
    runs0, _, rep0 = target.counts()
    why0 = dict(target.why)
    msgs0 = target.messages()
    sent = 0
    if pattern == "threads":
        def burst(button):
            sock = target.thread_socket()
            for _ in range(100):
                target.press([button], sock)
            if sock is not None:
                sock.close()
        threads = [threading.Thread(target=burst, args=(b,)) for b in ("2", "3")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sent = 200
    else:
        for delay, buttons in pattern():
            if delay:
                time.sleep(delay)
            target.press(buttons)
            sent += len(buttons)
    target.settle(sent)
    runs, starts, reported = target.counts()
    runs -= runs0
    reported -= rep0
    # The gateway's records lag the console by a moment: wait until they match, bounded.
    end = time.monotonic() + 30
    sms = target.messages() - msgs0
    while sms < runs and time.monotonic() < end:
        time.sleep(0.1)
        sms = target.messages() - msgs0
    why = {k: v - why0[k] for k, v in target.why.items()}
    return {"sent": sent, "runs": runs, "sms": sms, "reported": reported, "unaccounted": sent - runs - reported,
            "why": why}


def fresh_images(make, count):
    total = {"sent": 0, "runs": 0, "sms": 0, "reported": 0, "unaccounted": 0,
             "why": {"disarmed": 0, "queue full": 0, "still latched": 0}}
    worst = 0
    for i in range(count):
        target = make()
        try:
            row = drive(target, lambda: [(0.0, ["2"])] * 200)
        finally:
            target.stop()
        for k in ("sent", "runs", "sms", "reported", "unaccounted"):
            total[k] += row[k]
        for k in total["why"]:
            total["why"][k] += row["why"][k]
        worst = max(worst, abs(row["unaccounted"]))
        sys.stderr.write(f"press_accounting: fresh image {i + 1}/{count}: {row}\n")
    total["images"] = count
    total["worst_unaccounted_per_image"] = worst
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "build", "host"))
    ap.add_argument("--qemu-image", default=os.path.join(HERE, "..", "build", "qemu-m4", "platform", "qemu-m4",
                                                         "doorbell.elf"))
    ap.add_argument("--fresh", type=int, default=15)
    ap.add_argument("--target", choices=["host", "qemu", "both"], default="both")
    ap.add_argument("--json")
    args = ap.parse_args()
    makers = []
    if args.target in ("host", "both"):
        makers.append(("host", lambda: HostTarget(args.build_dir)))
    if args.target in ("qemu", "both"):
        makers.append(("qemu", lambda: QemuTarget(args.build_dir, args.qemu_image)))
    rows = []
    for name, make in makers:
        target = make()
        try:
            for label, pattern in PATTERNS:
                sys.stderr.write(f"press_accounting: {name}: {label}\n")
                rows.append({"target": name, "pattern": label, **drive(target, pattern)})
        finally:
            target.stop()
        sys.stderr.write(f"press_accounting: {name}: 200 S2 with no gap on {args.fresh} fresh images\n")
        rows.append({"target": name, "pattern": f"200 S2 no gap, {args.fresh} fresh images",
                     **fresh_images(make, args.fresh)})
    print(f"{'target':6} {'pattern':42} {'sent':>6} {'runs':>6} {'SMS':>6} {'reported':>9} {'unaccounted':>12}"
          "   reported as: disarmed / queue full / still latched")
    for r in rows:
        w = r["why"]
        print(f"{r['target']:6} {r['pattern']:42} {r['sent']:>6} {r['runs']:>6} {r['sms']:>6} {r['reported']:>9} "
              f"{r['unaccounted']:>12}   {w['disarmed']} / {w['queue full']} / {w['still latched']}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=2)
    return 1 if any(r["unaccounted"] != 0 for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
