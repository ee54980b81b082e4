#!/usr/bin/env python3
"""Replays a scenario file whose access point steps name BN against the access point the
build's images join (a build with a user's own SSID drops that one, not BN).

    build_access_point.py FILE [doorbell_scenario.py run arguments]"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "..", "..", "world", "scenario", "doorbell_scenario.py")


def build_ssid(argv):
    """The access point the build's images join (the build's settings; BN without them)."""
    if "--build-dir" not in argv:
        return "BN"
    settings = os.path.join(argv[argv.index("--build-dir") + 1], "doorbell-settings.json")
    with open(settings, encoding="utf-8") as f:
        return json.load(f)["doorbell"]["ap_ssid"]


def main(argv):
    with open(argv[0], encoding="utf-8") as f:
        doc = json.load(f)
    ssid = build_ssid(argv[1:])
    for step in doc.get("steps", []):
        if step.get("ap") == "BN":
            step["ap"] = ssid
    with tempfile.TemporaryDirectory(prefix="doorbell-scenario-ap.") as d:
        path = os.path.join(d, os.path.basename(argv[0]))
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        return subprocess.run([sys.executable, RUNNER, "run", path] + argv[1:]).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
