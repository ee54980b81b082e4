#!/usr/bin/env python3
"""The QEMU image's figures beside the host's: press to SMS, the link's share of it, calls
and bytes a press, and what the idle image costs.

One fresh world on loopback (time scale 1.0), its network processor bridge, and the QEMU
image on it (bounded waits throughout; everything started is ended by its pid):
  - presses: N presses of S2, each from the moment it is sent on the host channel to the
    gateway's receipt (received_at_us) and to the end banner; per press the calls and
    bytes on the link (the image's "link" counts) and the time calls spent on the link
    (their round trip as the image saw it, less the bridge's time serving them);
  - idle: with the image joined and nothing to do, over S seconds: the guest's interrupts
    (QEMU's own log of the exceptions it takes), the guest's tick count against the
    host's clock (the ticks must keep time across the idle sleeps), QEMU's CPU and its
    threads' wake-ups (context switches), and the world's wake-ups.
Prints a table and one JSON line.

  bench/qemu_figures.py --host-build build/host --image build/qemu-m4/platform/qemu-m4/doorbell.elf
  (--link ethernet: the link carried by the board's Ethernet controller, not UART1)
  (--calls: then one press of another boot through the harness's proxy on the link, its calls
  counted by name)
"""

import argparse
import calendar
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "qemu"))
import qemu_harness as qh  # noqa: E402  (the QEMU test harness: images, world, bridge)

CLK_TCK = os.sysconf("SC_CLK_TCK")
SPAN_LIMIT_S = 60


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        w = f.read().rsplit(")", 1)[1].split()
    return int(w[11]) + int(w[12])  # utime + stime


def wakeups(pid):
    """Context switches of all the process's threads so far: each is a thread that slept
    and was woken (voluntary) or was preempted."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def exceptions_logged(path):
    """Exceptions the guest took so far by kind, from QEMU's -d int log: {"[NAME]": n}
    (an exception's exit is logged as one of its own and left out)."""
    kinds = {}
    try:
        with open(path, "rb") as f:
            for m in re.finditer(rb"Taking exception (\d+) (\[[^\]]*\])?", f.read()):
                name = (m.group(2) or m.group(1)).decode(errors="replace")
                if "return" not in name.lower() and "exit" not in name.lower():
                    kinds[name] = kinds.get(name, 0) + 1
    except OSError:
        pass
    return kinds


class LoggedQemu:
    """Starts the harness's QEMU with its exception log (-d int) in a file of ours."""

    def __init__(self, log):
        self.log = log
        self.popen = subprocess.Popen

    def __enter__(self):
        outer = self

        def popen(cmd, *a, **k):
            if isinstance(cmd, list) and cmd and cmd[0] == qh.QEMU:
                cmd = cmd[:1] + ["-d", "int", "-D", str(outer.log)] + cmd[1:]
            return outer.popen(cmd, *a, **k)

        subprocess.Popen = popen
        return self

    def __exit__(self, *exc):
        subprocess.Popen = self.popen


def ticks_now(img):
    return qh.read_figures(img)["ticks"]


def stats(v):
    v = sorted(v)
    if not v:
        return None
    return {"n": len(v), "min": round(v[0], 3), "median": round(qh.median(v), 3),
            "max": round(v[-1], 3)}


def presses(img, world, bridge, n):
    spans, ends, per = [], [], []
    for i in range(1, n + 1):
        before = len(world.messages())
        link0, served0 = qh.link_figures(img), bridge.served()
        t0_ns = time.time_ns()
        t0 = time.monotonic()
        img.send("s2")
        # The end banner first: the world's waiting command is a program of its own, whose
        # start-up would count in the press (the receipt's time is the gateway's own).
        if not img.wait_count(qh.END, i, SPAN_LIMIT_S):
            raise RuntimeError(f"press {i}: no end banner")
        ends.append((time.monotonic() - t0) * 1000)
        subprocess.run([world.launcher, "ctl", world.path, "wait-messages", str(before + 1), "--timeout",
                        str(SPAN_LIMIT_S)], check=True, stdout=subprocess.DEVNULL)
        msg = world.messages()[before]
        us = msg.get("received_at_us")
        if not isinstance(us, int):
            # A gateway from before received_at_us: its millisecond, read at the midpoint.
            sec = calendar.timegm(time.strptime(msg["received_at"][:19], "%Y-%m-%dT%H:%M:%S"))
            us = sec * 1_000_000 + int(msg["received_at"][20:23]) * 1000 + 500
        spans.append((us * 1000 - t0_ns) / 1e6)
        link1, served1 = qh.link_figures(img), bridge.served()
        d = {k: (link1[k] - link0[k]) % (1 << 32) for k in link1}
        serving = served1[1] - served0[1]
        per.append({"calls": d.get("calls", 0), "bytes_out": d.get("bytes_out", 0),
                    "bytes_in": d.get("bytes_in", 0), "link_ms": (d.get("wait_us", 0) - serving) / 1000})
    return spans, ends, per


def idle(img, world, log, seconds):
    # The figures' own bytes on the host channel interrupt the guest too: the window runs
    # from just after one answer to just before the next request.
    t_a = ticks_now(img)
    m_a, x_a, c_a, w_a, ww_a = time.monotonic(), exceptions_logged(log), cpu_ticks(img.proc.pid), \
        wakeups(img.proc.pid), wakeups(world.proc.pid)
    time.sleep(seconds)
    m_b, x_b, c_b, w_b, ww_b = time.monotonic(), exceptions_logged(log), cpu_ticks(img.proc.pid), \
        wakeups(img.proc.pid), wakeups(world.proc.pid)
    t_b = ticks_now(img)
    wall = m_b - m_a
    # The ticks are read one figures request outside each end of the window.
    host_ms = wall * 1000
    return {
        "seconds": round(wall, 3),
        "guest_interrupts_per_s": round((sum(x_b.values()) - sum(x_a.values())) / wall, 2),
        "guest_interrupts_by_kind": {k: x_b[k] - x_a.get(k, 0) for k in x_b if x_b[k] != x_a.get(k, 0)},
        "qemu_cpu_percent_of_core": round(100.0 * (c_b - c_a) / CLK_TCK / wall, 3),
        "qemu_host_wakeups_per_s": round((w_b - w_a) / wall, 1),
        "world_wakeups_per_s": round((ww_b - ww_a) / wall, 2),
        "guest_ticks": t_b - t_a,
        "host_ms": round(host_ms, 1),
    }


def calls_of_a_press(args, world, bridge):
    """One press of another boot of the image, through the harness's link proxy: its calls
    by name (link_calls.h) and the frames' bytes each way."""
    proxy = qh.LinkProxy(bridge.sock)
    img = None
    try:
        img = qh.Image(args.image, link=proxy.sock)
        if img.wait_for("console", qh.JOINED, 30) is None or not img.wait_armed() or img.idle() is None:
            raise RuntimeError("the QEMU image on the proxy did not join and come to rest")
        before, (c0, a0, up0, down0) = dict(proxy.calls_by_name), proxy.counts()
        n = len(world.messages())
        img.send("s2")
        subprocess.run([world.launcher, "ctl", world.path, "wait-messages", str(n + 1), "--timeout",
                        str(SPAN_LIMIT_S)], check=True, stdout=subprocess.DEVNULL)
        if not img.wait_count(qh.END, 1, SPAN_LIMIT_S) or img.idle() is None:
            raise RuntimeError("the press on the proxy did not end")
        c1, a1, up1, down1 = proxy.counts()
        names = {k: v - before.get(k, 0) for k, v in sorted(proxy.calls_by_name.items()) if v != before.get(k, 0)}
        return {"calls": c1 - c0, "answers": a1 - a0, "bytes_out": up1 - up0, "bytes_in": down1 - down0,
                "by_name": names}
    finally:
        qh.stop_all(img)
        proxy.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--host-build", default=str(REPO / "build" / "host"),
                   help="host build with world/doorbell-world and doorbell-netproc-bridge")
    p.add_argument("--image", default=str(REPO / "build" / "qemu-m4" / "platform" / "qemu-m4" / "doorbell.elf"))
    p.add_argument("--presses", "-n", type=int, default=20)
    p.add_argument("--idle-seconds", type=float, default=10.0)
    p.add_argument("--json-only", action="store_true")
    p.add_argument("--link", choices=("uart1", "ethernet"), default="uart1",
                   help="what carries the image's link to the bridge: UART1 (default) or the Ethernet controller")
    p.add_argument("--calls", action="store_true",
                   help="then one more press, of another boot through a proxy on the link: its calls by name")
    args = p.parse_args()
    if not 1 <= args.presses <= 1000:
        p.error("--presses must be 1 to 1000")
    if not 1 <= args.idle_seconds <= 600:
        p.error("--idle-seconds must be 1 to 600")
    if args.calls and args.link != "uart1":
        p.error("--calls counts a press on the UART link's proxy: not with --link ethernet")
    tmp = Path(tempfile.mkdtemp(prefix="qemu-figures-"))
    log = tmp / "qemu-int.log"
    world = bridge = img = None
    try:
        world = qh.World(args.host_build)
        bridge = qh.Bridge(args.host_build, world, qh.bridge_carrier_args(args.link))
        with LoggedQemu(log):
            img = qh.Image(args.image, link=bridge.sock, carrier=args.link)
        if img.wait_for("console", qh.JOINED, 30) is None or not img.wait_armed():
            raise RuntimeError("the QEMU image did not join and arm its buttons")
        print("qemu_figures: idle", file=sys.stderr)
        if img.idle() is None:
            raise RuntimeError("the QEMU image did not come to rest after the join")
        quiet = idle(img, world, log, args.idle_seconds)
        print(f"qemu_figures: {args.presses} presses", file=sys.stderr)
        spans, ends, per = presses(img, world, bridge, args.presses)
        by_name = None
        if args.calls:
            qh.stop_all(img)
            img = None
            by_name = calls_of_a_press(args, world, bridge)
    finally:
        qh.stop_all(img, bridge, world)
        try:
            log.unlink()
            tmp.rmdir()
        except OSError:
            pass
    m = {k: qh.median([x[k] for x in per]) for k in per[0]}
    end_med = qh.median(ends)
    # The guest's clock must keep time across its idle sleeps: its ticks over the window
    # (read just outside it) within 1 % and 20 ms of the host's clock.
    drift = quiet["guest_ticks"] - quiet["host_ms"]
    quiet["time_kept"] = abs(drift) <= 20 + 0.01 * quiet["host_ms"]
    fig = {
        "link": args.link,
        "presses": args.presses,
        "nproc": os.cpu_count(),
        "press_to_sms_ms": stats(spans),
        "press_to_end_ms": stats(ends),
        "per_press_median": {"calls": m["calls"], "bytes_out": m["bytes_out"], "bytes_in": m["bytes_in"],
                             "bytes": m["bytes_out"] + m["bytes_in"], "link_ms": round(m["link_ms"], 3),
                             # nearly all of the link's time is bytes coming in (about 1 µs a byte out)
                             "link_us_per_byte_in":
                                 round(1000 * m["link_ms"] / m["bytes_in"], 1) if m["bytes_in"] else None},
        "link_share_of_press_to_end": round(m["link_ms"] / end_med, 3),
        "idle": quiet,
    }
    if by_name is not None:
        fig["one_press_calls"] = by_name
    if not args.json_only:
        s, q = fig["press_to_sms_ms"], fig["idle"]
        if s:
            over = "" if args.link == "uart1" else f" over the {args.link} link"
            print(f"QEMU{over} press -> SMS received, median of {s['n']}: {s['median']:.2f} ms "
                  f"(min {s['min']:.2f}, max {s['max']:.2f}); to the end banner {end_med:.2f} ms")
        pp = fig["per_press_median"]
        print(f"link per press (median): {pp['calls']:.0f} calls, {pp['bytes']:.0f} bytes "
              f"({pp['bytes_out']:.0f} out, {pp['bytes_in']:.0f} in), {pp['link_ms']:.2f} ms on the link "
              f"= {100 * fig['link_share_of_press_to_end']:.0f} % of press to end banner "
              f"({pp['link_us_per_byte_in']} µs a byte in)")
        if by_name is not None:
            print(f"one press through the proxy: {by_name['calls']} calls, {by_name['answers']} answers, "
                  f"{by_name['bytes_out']} bytes out, {by_name['bytes_in']} in: " +
                  ", ".join(f"{k} {v}" for k, v in by_name["by_name"].items()))
        print(f"idle over {q['seconds']} s: {q['guest_interrupts_per_s']} guest interrupts/s, QEMU "
              f"{q['qemu_cpu_percent_of_core']} % of a core and {q['qemu_host_wakeups_per_s']} wake-ups/s; "
              f"guest ticks {q['guest_ticks']} over {q['host_ms']} ms of the host's clock; "
              f"world {q['world_wakeups_per_s']} wake-ups/s")
    print(json.dumps(fig, separators=(",", ":")))
    if not quiet["time_kept"]:
        print(f"qemu_figures: the guest's ticks drifted {drift:.1f} ms from the host's clock", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
