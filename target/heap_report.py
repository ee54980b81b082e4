#!/usr/bin/env python3
"""Heap figures of the firmware, measured on the host build against a world.

Each case is a fresh image in a fresh world: boot, join, one press of S2 that sends the SMS.
The image's control socket gives the arena's figures ("heap" answers "in_use N peak M"):
before the press (the boot peak), after "heap reset-peak" and the run (the run's peak), and
once the run has ended, to see that the heap is back to its level. Cases: the ordinary run,
and one whose token response body is larger than the 1460-byte response buffer, so that
it is read into a heap block. Writes a JSON file for budget_report.py --heap.
Exit status: 0 measured, 1 a run failed, 2 bad options or a missing program.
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
import threading
import time

JOINED = "Connected to the AP"
RUN_START = "Button Pressed Start"
RUN_END = "Button Pressed End"


class RunError(Exception):
    pass


class Console:
    """The image's standard output, read on a thread of its own."""

    def __init__(self, stream):
        self.text, self.cond = "", threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self.cond:
                self.text += chunk.decode("utf-8", "replace")
                self.cond.notify_all()

    def wait_for(self, marker, deadline, count=1):
        with self.cond:
            while self.text.count(marker) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.2))
            return True


def control(path, command, deadline):
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(path)
                s.sendall((command + "\n").encode())
                answer = b""
                while not answer.endswith(b"\n"):
                    part = s.recv(256)
                    if not part:
                        break
                    answer += part
                return answer.decode().strip()
        except OSError:
            if time.monotonic() > deadline:
                raise RunError(f"control socket {path} does not answer '{command}'")
            time.sleep(0.1)


def heap(path, deadline):
    answer = control(path, "heap", deadline).split()
    if len(answer) != 4 or answer[0] != "in_use" or answer[2] != "peak":
        raise RunError(f"unexpected answer to heap: {' '.join(answer)}")
    return int(answer[1]), int(answer[3])


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def world_ctl(tool, world, *args, timeout=30):
    r = subprocess.run([tool, "ctl", world, *args], capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RunError(f"doorbell-world ctl {' '.join(args)}: {(r.stderr or r.stdout).strip()}")
    return r.stdout


def run_case(opts, index, name, gateway, work):
    world = os.path.join(work, "world")
    shutil.rmtree(world, ignore_errors=True)
    print(f"heap_report: {name}: a fresh world and image", file=sys.stderr, flush=True)
    # The world follows the build's settings, as the image does.
    r = subprocess.run([opts.world_tool, "create", world, "--settings", opts.settings],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RunError(f"doorbell-world create: {r.stderr.strip()}")
    deadline = time.monotonic() + opts.timeout
    with open(os.path.join(work, f"world-{index}.log"), "w") as log:
        services = subprocess.Popen([opts.world_tool, "run", world, "--settings", opts.settings],
                                    stdout=log, stderr=subprocess.STDOUT)
    image = None
    try:
        ready = os.path.join(world, "run", "ready")
        while not os.path.exists(ready):
            if services.poll() is not None or time.monotonic() > deadline:
                raise RunError("the world's services did not start")
            time.sleep(0.05)
        world_ctl(opts.world_tool, world, "gateway", *gateway)
        image = subprocess.Popen([opts.image, "--world", world], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        console = Console(image.stdout)
        sock = os.path.join(world, "device", "control.sock")
        if not console.wait_for(JOINED, deadline):
            raise RunError(f"{name}: the image did not join the access point")
        # The door-bell task ends (and its stack goes back) just after the join: let it.
        in_use_before, boot_peak = heap(sock, deadline)
        settle = time.monotonic() + 3
        while time.monotonic() < settle:
            time.sleep(0.3)
            now, boot_peak = heap(sock, deadline)
            if now == in_use_before:
                break
            in_use_before = now
        control(sock, "heap reset-peak", deadline)
        # The buttons are armed just after the join line; a press before that is lost.
        while True:
            control(sock, "press S2", deadline)
            if console.wait_for(RUN_START, min(deadline, time.monotonic() + 2)):
                break
            if time.monotonic() > deadline:
                raise RunError(f"{name}: a press never started a run")
        if not console.wait_for(RUN_END, deadline):
            raise RunError(f"{name}: the run did not end")
        world_ctl(opts.world_tool, world, "wait-messages", "1", "--timeout", "10")
        # The end line is printed just before its own buffer is freed.
        settle = time.monotonic() + 2
        while True:
            in_use_after, run_peak = heap(sock, deadline)
            if in_use_after <= in_use_before or time.monotonic() > settle:
                break
            time.sleep(0.05)
        return {"name": name, "peak": max(boot_peak, run_peak), "boot_peak": boot_peak,
                "run_peak": run_peak, "in_use_before_press": in_use_before, "in_use_after_run": in_use_after}
    finally:
        if image is not None:
            stop(image)
        stop(services)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host-build", required=True, help="a host build directory with the images and the world")
    ap.add_argument("--image", default="doorbell", help="which image (default doorbell: it talks to the gateway)")
    ap.add_argument("--huge-bytes", type=int, default=16384,
                    help="size of the large token response body (default 16384; over 1460)")
    ap.add_argument("--timeout", type=float, default=90, help="seconds allowed for each case")
    ap.add_argument("--out", required=True, help="the JSON file to write")
    opts = ap.parse_args(argv)
    opts.image = os.path.join(opts.host_build, opts.image)
    opts.world_tool = os.path.join(opts.host_build, "world", "doorbell-world")
    opts.settings = os.path.join(opts.host_build, "doorbell-settings.json")
    for path in (opts.image, opts.world_tool):
        if not os.access(path, os.X_OK):
            print(f"heap_report: {path} is missing; build the host images and the world", file=sys.stderr)
            return 2
    if not os.path.isfile(opts.settings):
        print(f"heap_report: {opts.settings} is missing; configure the host build again", file=sys.stderr)
        return 2
    if opts.huge_bytes <= 1460:
        print("heap_report: --huge-bytes must be over 1460", file=sys.stderr)
        return 2
    cases = [("end-to-end run", ["normal"]),
             (f"token body of {opts.huge_bytes} bytes", ["token-huge", str(opts.huge_bytes)])]
    work = tempfile.mkdtemp(prefix="heap-report-")
    try:
        results = [run_case(opts, i, name, gateway, work) for i, (name, gateway) in enumerate(cases)]
    except (RunError, subprocess.TimeoutExpired) as e:
        print(f"heap_report: {e} (logs in {work})", file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    out = {"image": os.path.basename(opts.image), "cases": results}
    with open(opts.out, "w", encoding="utf-8") as f:
        json.dump(out, f, indent=2)
    for c in results:
        print(f"heap: {c['name']}: peak {c['peak']} (boot {c['boot_peak']}, run {c['run_peak']}), "
              f"in use {c['in_use_before_press']} before the press, {c['in_use_after_run']} after the run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
