#!/usr/bin/env python3
"""The benchmark end to end with two rounds: it must finish, report every figure once
in its JSON line, find the presses healthy, and never print the client secret or a
token. No figure is judged: speed is the benchmark's to report, not a test's to assert.

    press_to_sms_test.py BUILD_DIR
"""

import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SKIP = 77  # CTest's SKIP_RETURN_CODE


def cache_value(build_dir, name):
    for line in (Path(build_dir) / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return ""


def main():
    build_dir = sys.argv[1]
    for tool in ("curl", "openssl"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return SKIP
    if shutil.which("chronyd") is None and not Path("/usr/sbin/chronyd").exists():
        print("skipped: chronyd is not installed")
        return SKIP
    r = subprocess.run([sys.executable, str(HERE / "press_to_sms.py"), "--build-dir", build_dir,
                        "-n", "2", "--idle-seconds", "0.5"], capture_output=True, text=True, timeout=240)
    out = r.stdout + r.stderr
    failures = []
    if r.returncode != 0:
        print(out)
        print(f"press_to_sms.py exited with {r.returncode}")
        return 1

    secret = cache_value(build_dir, "DOORBELL_CLIENT_SECRET")
    if secret and secret in out:
        failures.append("the client secret appears in the output")
    # Tokens are 28 letters and digits; no figure or name printed looks like one.
    if re.search(r"(?<![A-Za-z0-9])[A-Za-z0-9]{28}(?![A-Za-z0-9])", out):
        failures.append("something token-shaped appears in the output")

    fig = json.loads(r.stdout.strip().splitlines()[-1])
    for side in ("ours", "alternative", "alternative_two_curl", "floor"):
        span = fig[side]["span"]
        if span["n"] != 2 or not 0 < span["min"] <= span["median"] <= span["p95"]:
            failures.append(f"{side}: span figures out of order: {span}")
    accepted = fig["ours"].get("accepted_on_console")
    # Each confirmation follows its receipt (received_at is read to +-0.5 ms).
    if not accepted or accepted["n"] != 2 or accepted["min"] < fig["ours"]["span"]["min"] - 0.5:
        failures.append(f"ours: the console's confirmations do not follow the receipts: {accepted}")
    for key in ("ratio_ours_to_alternative", "ratio_ours_to_floor", "idle", "parts", "targets"):
        if key not in fig:
            failures.append(f"no {key} in the JSON line")
    if fig["ours"]["console_fault_lines"] != 0:
        failures.append("a healthy press printed a failure or retry line")
    if fig["ours"]["sockets_after_presses"] != "sockets 0":
        failures.append(f"sockets left after the presses: {fig['ours']['sockets_after_presses']}")
    if fig["nproc"] < 1 or "ratio ours/floor" not in r.stdout:
        failures.append("the table or the core count is missing")

    for f in failures:
        print("FAILED:", f)
    if failures:
        print(out)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
