#!/usr/bin/env python3
"""Four days of the generated year (seed 7: 24 presses, an access point drop, an NTP
outage, a gateway burst) replayed by the runner; every press must arrive exactly once
and the runner must say so in its report. Arguments go on to `doorbell_scenario.py run`."""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from build_access_point import build_ssid  # noqa: E402

SCENARIO = os.path.join(HERE, "..", "..", "..", "world", "scenario")

with tempfile.TemporaryDirectory(prefix="doorbell-year-slice.") as d:
    year, figures = os.path.join(d, "year.json"), os.path.join(d, "figures.json")
    subprocess.run([sys.executable, os.path.join(SCENARIO, "year.py"), "--seed", "7", "--days", "4", "--presses", "24",
                    "--ap", build_ssid(sys.argv[1:]), "--out", year], check=True)
    r = subprocess.run([sys.executable, os.path.join(SCENARIO, "doorbell_scenario.py"), "run", year, "--json", figures]
                       + sys.argv[1:])
    if r.returncode == 77:
        sys.exit(77)
    if r.returncode != 0:
        sys.exit(f"year slice: the runner exited {r.returncode}")
    with open(figures, encoding="utf-8") as f:
        summary = json.load(f)["summary"]
    problems = [f"{summary[k]} {k}" for k in ("lost", "duplicated") if summary[k]]
    if summary["presses"] != 24 or summary["delivered"] != 24 or problems:
        sys.exit(f"year slice: {summary}")
    print("year slice: 24 presses, 24 delivered once each")
