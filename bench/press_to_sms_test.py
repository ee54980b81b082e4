#!/usr/bin/env python3
"""The benchmark end to end with two rounds: it must finish, report every figure once
in its JSON line, find the presses healthy, and never print the client secret or a
token, nor show the client id or secret in any process's arguments while it runs. No
figure is judged: speed is the benchmark's to report, not a test's to assert.

    press_to_sms_test.py BUILD_DIR
"""

import json
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SKIP = 77  # CTest's SKIP_RETURN_CODE


def setting(build_dir, name):
    with open(Path(build_dir) / "doorbell-settings.json") as f:
        return json.load(f)["doorbell"][name]


def arguments_below(root):
    """The command lines of root and its descendants, as `ps -eo args` shows them to any
    local user (other suites on this machine are none of ours)."""
    rows = subprocess.run(["ps", "-eo", "pid=,ppid=,args="], capture_output=True, text=True).stdout
    children, args = {}, {}
    for line in rows.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2:
            pid, ppid = int(parts[0]), int(parts[1])
            children.setdefault(ppid, []).append(pid)
            args[pid] = parts[2] if len(parts) > 2 else ""
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(args.get(pid, ""))
        todo.extend(children.get(pid, []))
    return "\n".join(out)


def main():
    build_dir = sys.argv[1]
    for tool in ("curl", "openssl"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return SKIP
    if shutil.which("chronyd") is None and not Path("/usr/sbin/chronyd").exists():
        print("skipped: chronyd is not installed")
        return SKIP
    secrets = [setting(build_dir, "client_id"), setting(build_dir, "client_secret")]
    failures = []
    bench = subprocess.Popen([sys.executable, str(HERE / "press_to_sms.py"), "--build-dir", build_dir,
                              "-n", "2", "--idle-seconds", "0.5"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    # Process arguments while it runs: the world, the image, curl and the probe among them.
    looks, deadline = 0, time.monotonic() + 240
    while bench.poll() is None and time.monotonic() < deadline:
        args = arguments_below(bench.pid)
        looks += 1
        if any(s in args for s in secrets):
            failures.append("a process shows the client id or secret in its arguments: " +
                            " | ".join(l for l in args.splitlines() if any(s in l for s in secrets))
                            .replace(secrets[1], "<secret>"))
            break
        time.sleep(0.05)
    try:
        stdout, stderr = bench.communicate(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        bench.kill()
        stdout, stderr = bench.communicate()
    out = stdout + stderr
    if bench.returncode != 0:
        print(out)
        print(f"press_to_sms.py exited with {bench.returncode}")
        return 1
    if looks < 3:
        failures.append(f"the process list was read only {looks} times during the run")

    if secrets[1] in out:
        failures.append("the client secret appears in the output")
    if "round 2 of 2" not in stderr:
        failures.append("no progress line per round on standard error")
    # Tokens are 28 letters and digits; no figure or name printed looks like one.
    if re.search(r"(?<![A-Za-z0-9])[A-Za-z0-9]{28}(?![A-Za-z0-9])", out):
        failures.append("something token-shaped appears in the output")

    fig = json.loads(stdout.strip().splitlines()[-1])
    for side in ("ours", "alternative", "alternative_two_curl", "floor", "floor_resumed"):
        span = fig[side]["span"]
        if span["n"] != 2 or not 0 < span["min"] <= span["median"] <= span["p95"]:
            failures.append(f"{side}: span figures out of order: {span}")
    accepted = fig["ours"].get("accepted_on_console")
    # Each confirmation follows its receipt (received_at_us, to the microsecond).
    if not accepted or accepted["n"] != 2 or accepted["min"] < fig["ours"]["span"]["min"] - 0.001:
        failures.append(f"ours: the console's confirmations do not follow the receipts: {accepted}")
    for key in ("ratio_ours_to_alternative", "ratio_ours_to_floor", "idle", "parts", "targets"):
        if key not in fig:
            failures.append(f"no {key} in the JSON line")
    # After the warm-up every press and every resumed floor run resumes its TLS session.
    if fig["floor_resumed"]["runs_resumed"] != 2 or fig["ours"].get("presses_resumed") != 2:
        failures.append(f"sessions not resumed: floor {fig['floor_resumed']['runs_resumed']} of 2, "
                        f"presses {fig['ours'].get('presses_resumed')} of 2")
    if fig["ours"]["console_fault_lines"] != 0:
        failures.append("a healthy press printed a failure or retry line")
    if fig["ours"]["sockets_after_presses"] != "sockets 0":
        failures.append(f"sockets left after the presses: {fig['ours']['sockets_after_presses']}")
    if fig["nproc"] < 1 or "ratio ours/floor" not in stdout:
        failures.append("the table or the core count is missing")

    for f in failures:
        print("FAILED:", f)
    if failures:
        print(out)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
