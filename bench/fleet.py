#!/usr/bin/env python3
"""A fleet of door bells against one world: N host images (each with a state directory
of its own) press now and then; the gateway goes down for ten world minutes and comes
back. Loopback only; every process is stopped by its pid at the end.

    bench/fleet.py [--sizes 1,10,100] [--time-scale 0.1] [--press-every 120]
                   [--build-dir build/host] [--json FILE]

World timeline, in world seconds: 0 to 600 steady, 600 to 1200 the gateway refuses
every connection, 1200 to 1800 after. Each device presses S2 at random (exponential
gaps of --press-every on average), only when it is at rest; a press while its run still
goes is counted as "busy" and not made. Per N: the gateway's connection rate over time
(handshakes and refusals per world minute, from the world's log), its peak against the
steady rate before the outage, presses delivered and lost, press-to-"SMS accepted"
latency percentiles (world seconds, from the console as it comes). Figures only.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "world", "scenario"))
from doorbell_scenario import HostDevice, World  # noqa: E402

ACCEPTED = "SMS accepted, HTTP Status 201"
END = "******** Button Pressed End ********"
OUTAGE = (600.0, 1200.0)
SPAN = 1800.0
BUCKET = 60.0


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    return round(s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))], 2)


class Bell:
    def __init__(self, build, world, index, work):
        self.dir = os.path.join(work, f"d{index}")
        os.makedirs(self.dir)
        state = os.path.join(self.dir, "state")
        shutil.copytree(os.path.join(world.path, "device"), state, symlinks=True)
        self.device = HostDevice(build, world, "doorbell", self.dir, state=state)
        self.presses = []  # dicts: at (world s), delivered, latency

    def text(self):
        return self.device.console()


def run_fleet(build, n, scale, press_every, seed):
    rng = random.Random(seed + n)
    world = World(build, scale)
    work = tempfile.mkdtemp(prefix="doorbell-fleet.")
    bells = []
    try:
        for i in range(n):
            bells.append(Bell(build, world, i, work))
        for b in bells:
            b.device.start()
        for b in bells:
            if not b.device.armed(120):
                raise RuntimeError(f"device {len(bells)} did not arm")
        t0 = time.monotonic()
        epoch0 = time.time()

        def now():
            return (time.monotonic() - t0) / scale

        stop = threading.Event()
        busy = [0]

        def drive(b, r):
            t = r.expovariate(1 / press_every)
            while t < SPAN and not stop.is_set():
                while now() < t and not stop.is_set():
                    time.sleep(min(0.05, (t - now()) * scale))
                before = b.text()
                if not b.device.at_rest():
                    busy[0] += 1
                else:
                    press = {"at": now(), "delivered": False, "latency": None}
                    b.presses.append(press)
                    b.device.press("S2")
                    ends, accepted = before.count(END), before.count(ACCEPTED)
                    # The run's end (bounded by the span's end plus the run's own waits).
                    deadline = time.monotonic() + 300
                    while time.monotonic() < deadline and not stop.is_set():
                        text = b.text()
                        if text.count(ACCEPTED) > accepted and not press["delivered"]:
                            press["delivered"], press["latency"] = True, now() - press["at"]
                        if text.count(END) > ends:
                            break
                        time.sleep(0.02)
                t = max(t, now()) + r.expovariate(1 / press_every)

        threads = [threading.Thread(target=drive, args=(b, random.Random(rng.random())), daemon=True) for b in bells]
        for th in threads:
            th.start()
        # The outage on the world's clock.
        while now() < OUTAGE[0]:
            time.sleep(0.02)
        world.ctl("gateway", "refuse")
        while now() < OUTAGE[1]:
            time.sleep(0.02)
        world.ctl("gateway", "normal")
        for th in threads:
            th.join(timeout=(SPAN - now()) * scale + 310)
        stop.set()
        # The gateway's connections over time, from its log.
        buckets = [0] * int(SPAN // BUCKET + 6)
        with open(os.path.join(world.path, "run", "world.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if " gateway: TLS " in line or " gateway: connection reset at accept" in line:
                    stamp = datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
                    w = (stamp.replace(tzinfo=timezone.utc).timestamp() - epoch0) / scale
                    if 0 <= w < len(buckets) * BUCKET:
                        buckets[int(w // BUCKET)] += 1
        steady_buckets = buckets[: int(OUTAGE[0] // BUCKET)]
        presses = [p for b in bells for p in b.presses]
        lat = [p["latency"] for p in presses if p["latency"] is not None]
        return {
            "n": n,
            "gateway_per_min": buckets,
            "steady_per_min": round(statistics.mean(steady_buckets), 2),
            "peak_per_min": max(buckets),
            "presses": len(presses),
            "delivered": sum(p["delivered"] for p in presses),
            "lost": sum(not p["delivered"] for p in presses),
            "lost_in_outage": sum(not p["delivered"] and OUTAGE[0] <= p["at"] < OUTAGE[1] for p in presses),
            "busy_skipped": busy[0],
            "latency_p50": percentile(lat, 50), "latency_p90": percentile(lat, 90),
            "latency_p99": percentile(lat, 99), "latency_max": round(max(lat), 2) if lat else None,
            "messages": len(world.received("doorbell")),
            "wall_s": round(time.monotonic() - t0, 1),
        }
    finally:
        for b in bells:
            b.device.close()
        world.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1,10,100")
    ap.add_argument("--time-scale", type=float, default=0.1)
    ap.add_argument("--press-every", type=float, default=120.0, help="mean world seconds between a device's presses")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "host"))
    ap.add_argument("--json")
    args = ap.parse_args()
    rows = []
    print(f"{'N':>4} {'peak/min':>8} {'steady/min':>10} {'presses':>7} {'deliv':>6} {'lost':>5} "
          f"{'p50 s':>6} {'p90 s':>6} {'p99 s':>6}", flush=True)
    for n in (int(x) for x in args.sizes.split(",")):
        r = run_fleet(args.build_dir, n, args.time_scale, args.press_every, args.seed)
        rows.append(r)
        print(f"{r['n']:>4} {r['peak_per_min']:>8} {r['steady_per_min']:>10} {r['presses']:>7} {r['delivered']:>6} "
              f"{r['lost']:>5} {r['latency_p50']!s:>6} {r['latency_p90']!s:>6} {r['latency_p99']!s:>6}", flush=True)
    print(json.dumps(rows))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
