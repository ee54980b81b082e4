#!/usr/bin/env python3
"""A year on the door as a scenario file: presses clustered in daytime and the faults a
year brings, the same for the same seed.

    year.py [--seed N] [--days D] [--presses P] [--out FILE]

About P presses over D days (default 2000 over 365), most between 08:00 and 21:00
with peaks in the morning and the late afternoon. Faults: the access point away for
seconds to hours, NTP silent for minutes to hours, gateway 5xx bursts and maintenance
windows (refused connections), 429 bursts, the NTP name retired for a day, and power
cuts. A fault never overlaps another of the same kind. The report counts what was delivered, lost
and duplicated; the file ends with every switch back to normal.
The scenario skips the clock forward while the device rests, so the year takes minutes.
"""

import argparse
import json
import random
import sys

DAY = 86400.0


def daytime_second(rng):
    """A second of the day: two daytime peaks and a thin night."""
    r = rng.random()
    if r < 0.45:
        hour = rng.gauss(9.0, 1.5)
    elif r < 0.92:
        hour = rng.gauss(17.5, 2.0)
    else:
        hour = rng.uniform(0, 24)
    return (hour % 24) * 3600.0


def generate(seed, days, presses, time_scale, gateway_modes, name_switch, ssid="BN"):
    rng = random.Random(seed)
    span = days * DAY
    press_times = sorted(int(d) * DAY + daytime_second(rng) for d in
                         (rng.uniform(0, days) for _ in range(presses)))
    per_year = days / 365.0

    def count(n):
        return max(1 if days >= 30 else 0, round(n * per_year)) if n else 0

    faults = []  # (start, end, on-steps, off-steps, kind)

    def windows(kind, n, lo, hi, log=True):
        taken = []
        for _ in range(count(n)):
            for _attempt in range(20):
                start = rng.uniform(0, span)
                length = (lo * (hi / lo) ** rng.random()) if log else rng.uniform(lo, hi)
                end = min(span, start + length)
                if all(end < a or start > b for a, b in taken):
                    taken.append((start, end))
                    break
        return taken

    for a, b in windows("ap", 40, 5, 6 * 3600):
        faults.append((a, {"ap": ssid, "state": "down"}, b, {"ap": ssid, "state": "up"}))
    for a, b in windows("ntp", 8, 120, 4 * 3600):
        faults.append((a, {"ntp": "silent"}, b, {"ntp": "normal"}))
    gateway = windows("gateway", 30, 60, 2 * 3600)
    for i, (a, b) in enumerate(gateway):
        kind = i % 3
        mode = {"gateway": "sms-500"} if kind == 0 else {"gateway": "refuse"} if kind == 1 else (
            {"gateway": "sms-429", "seconds": 60} if "sms-429" in gateway_modes else {"gateway": "token-500"})
        faults.append((a, mode, b, {"gateway": "normal"}))
    for a, b in windows("retired", 1, DAY, DAY, log=False):
        # Without the world's name switch the retired name is a day of silence instead.
        faults.append((a, {"ntp": "retired" if name_switch else "silent"}, b, {"ntp": "normal"}))
    for a, _ in windows("power", 6, 1, 1):
        faults.append((a, {"device": "power-cut"}, None, None))

    timed = [(t, {"press": "S2" if rng.random() < 0.8 else "S3"}) for t in press_times]
    for a, on, b, off in faults:
        timed.append((a, on))
        if b is not None:
            timed.append((b, off))
    timed.sort(key=lambda x: x[0])
    steps = [dict(step, at=round(t, 3)) for t, step in timed]
    # The last hour: every switch back to normal, so a late press still has its chance.
    steps.append({"at": round(span + 60, 3), "ap": ssid, "state": "up"})
    steps.append({"at": round(span + 60, 3), "ntp": "normal"})
    steps.append({"at": round(span + 60, 3), "gateway": "normal"})
    steps.append({"at": round(span + 3600, 3), "expect": "nothing-sent", "until": round(span + 3600, 3)})
    return {"comment": f"a year on the door: seed {seed}, {days} days, {presses} presses",
            "time_scale": time_scale, "skip_idle": True, "steps": steps}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--days", type=float, default=365)
    ap.add_argument("--presses", type=int, default=2000)
    ap.add_argument("--time-scale", type=float, default=0.001)
    ap.add_argument("--gateway-modes", default="", help="extra gateway modes the world has (e.g. sms-429)")
    ap.add_argument("--name-switch", action="store_true", help="the world has `ctl W name HOST absent|present`")
    ap.add_argument("--ap", default="BN", help="the SSID of the access point that drops (default BN)")
    ap.add_argument("--out", help="the scenario file (default: standard output)")
    args = ap.parse_args()
    doc = generate(args.seed, args.days, args.presses, args.time_scale, args.gateway_modes.split(","),
                   args.name_switch, args.ap)
    text = json.dumps(doc, indent=0) + "\n"
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
