#!/usr/bin/env python3
"""The network processor's stored settings under faults of the disk, against a fresh
world of the host build:

  full   the state directory on a 64 KiB tmpfs (needs root to mount), the image started
         once, stopped, the partition filled, the image started again: it must join and
         deliver a press; then space is freed, `settings sync` answers ok and the
         settings are on disk (connection policy 0x11 and the clock of the run).
  kills  the image killed with SIGKILL N times at random points of its start (while the
         default state is written, setting after setting) and of a press's clock write;
         after each kill the settings file must be valid JSON, and once the next start
         has begun no temporary file of a dead process may be left.

    bench/state_faults.py [--build-dir build/host] [--kills 200] [--only full|kills]
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "qemu"))
import qemu_harness as qh  # noqa: E402

END = b"******** Button Pressed End ********"
JOINED = b"Connected to the AP: "
TMP = re.compile(r"^netproc\.json\.tmp\.(\d+)$")


class Image:
    def __init__(self, build, world, state):
        self.proc = subprocess.Popen([os.path.join(build, "doorbell"), "--world", world.path, "--state", state],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.state = state
        self.lock = threading.Condition()
        self.out, self.err = bytearray(), bytearray()
        for stream, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=qh.collect, args=(stream.read1, buf, self.lock), daemon=True).start()

    def wait(self, text, count=1, timeout=30):
        end = time.monotonic() + timeout
        with self.lock:
            while self.out.count(text) < count:
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.lock.wait(min(left, 0.2))
            return True

    def control(self, line, timeout=30):
        path = os.path.join(self.state, "control.sock")
        end = time.monotonic() + timeout
        while not os.path.exists(path) and time.monotonic() < end:
            time.sleep(0.02)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(line.encode() + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            buf += chunk
        s.close()
        return buf.decode(errors="replace").strip()

    def errors(self):
        with self.lock:
            return self.err.decode(errors="replace")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        qh.end_process(self.proc)


def copy_fs(world, state):
    os.makedirs(state, mode=0o700, exist_ok=True)
    shutil.copytree(os.path.join(world.path, "device", "fs"), os.path.join(state, "fs"))


def full(build):
    world = qh.World(build)
    mnt = tempfile.mkdtemp(prefix="doorbell-full.")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", mnt], check=True)
    result = {}
    try:
        state = os.path.join(mnt, "device")
        copy_fs(world, state)
        img = Image(build, world, state)
        assert img.wait(JOINED), "first start: no join"
        img.stop()
        before = json.load(open(os.path.join(state, "netproc.json")))
        # Fill the partition to its last byte.
        filler = os.path.join(mnt, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        for size in (4096, 1):
            try:
                while os.write(fd, b"\0" * size) == size:
                    pass
            except OSError:
                pass
        os.close(fd)
        result["free_bytes_before_restart"] = shutil.disk_usage(mnt).free
        img = Image(build, world, state)
        joined = img.wait(JOINED)
        result["joined_on_a_full_partition"] = joined
        if joined:
            print(img.control("idle 20000"), file=sys.stderr)
            print(img.control("press S2"), file=sys.stderr)
            result["delivered"] = img.wait(END, 1, 30) and len(world.messages()) == 1
        errors = img.errors()
        result["stderr_lines"] = [line for line in errors.splitlines() if "network processor" in line][:3]
        result["sync_while_full"] = img.control("settings sync")
        os.remove(filler)
        result["sync_after_space_returned"] = img.control("settings sync")
        after = json.load(open(os.path.join(state, "netproc.json")))
        result["on_disk_after"] = {"connection_policy": after.get("connection_policy"),
                                   "clock": after.get("clock", {}).get("set"),
                                   "clock_before": before.get("clock", {}).get("set")}
        img.stop()
    finally:
        subprocess.run(["umount", mnt], check=False)
        os.rmdir(mnt)
        world.stop()
    return result


def kills(build, count):
    world = qh.World(build)
    state = tempfile.mkdtemp(prefix="doorbell-kills.")
    copy_fs(world, state)
    rng = random.Random(30)
    invalid = stale_after_next_start = left_by_kills = 0
    try:
        for i in range(count):
            img = Image(build, world, state)
            # Stale names from before, as this start's init found them: every name of a
            # dead pid must be gone once the image prints its first line.
            img.wait(b"Host Driver Version", 1, 20)
            names = [m for m in (TMP.match(n) for n in os.listdir(state)) if m]
            stale_after_next_start += sum(1 for m in names if int(m.group(1)) != img.proc.pid)
            # A random point: in the start's default-state writes, or in a press's clock write.
            if rng.random() < 0.5:
                time.sleep(rng.uniform(0, 0.03))
            else:
                if img.wait(JOINED, 1, 20):
                    try:
                        img.control("press S2", 5)
                    except OSError:
                        pass
                    time.sleep(rng.uniform(0, 0.01))
            img.kill()
            left_by_kills += sum(1 for n in os.listdir(state) if TMP.match(n))
            try:
                json.load(open(os.path.join(state, "netproc.json")))
            except (OSError, ValueError):
                invalid += 1
            if (i + 1) % 50 == 0:
                sys.stderr.write(f"state_faults: {i + 1} kills\n")
        img = Image(build, world, state)
        img.wait(JOINED, 1, 20)
        final_stale = sum(1 for n in os.listdir(state) if TMP.match(n) and int(TMP.match(n).group(1)) != img.proc.pid)
        img.stop()
    finally:
        shutil.rmtree(state, ignore_errors=True)
        world.stop()
    return {"kills": count, "settings_file_invalid": invalid,
            "temporary_files_left_by_kills": left_by_kills,
            "stale_temporary_files_after_the_next_start": stale_after_next_start + final_stale}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "build", "host"))
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--only", choices=["full", "kills"])
    args = ap.parse_args()
    out = {}
    if args.only in (None, "full"):
        out["full_partition"] = full(args.build_dir)
    if args.only in (None, "kills"):
        out["kills"] = kills(args.build_dir, args.kills)
    print(json.dumps(out, indent=2))
    ok = True
    if "full_partition" in out:
        f = out["full_partition"]
        ok &= bool(f.get("delivered")) and f.get("sync_after_space_returned") == "ok"
    if "kills" in out:
        k = out["kills"]
        ok &= k["settings_file_invalid"] == 0 and k["stale_temporary_files_after_the_next_start"] == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
