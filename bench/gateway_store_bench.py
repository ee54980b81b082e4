#!/usr/bin/env python3
"""The world gateway's cost per SMS as its message list grows: one client on one TLS
connection posts SMS after SMS (loopback only) and the time per SMS is taken around 0,
1000, 5000 and 10000 messages already kept (median and p95 of a window of posts).

    bench/gateway_store_bench.py [--build-dir build/host] [--up-to 10000] [--window 200]

Prints a table and one JSON line. Figures only: nothing here judges them.
"""

import argparse
import http.client
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "world", "scenario"))
from doorbell_scenario import World  # noqa: E402


def connect(port, ca):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = False  # the name below is the world's, reached at its loopback address
    conn = http.client.HTTPSConnection("127.0.0.2", port, context=ctx, timeout=30)
    return conn


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "host"))
    ap.add_argument("--up-to", type=int, default=10000)
    ap.add_argument("--window", type=int, default=200)
    args = ap.parse_args()
    with open(os.path.join(args.build_dir, "doorbell-settings.json"), encoding="utf-8") as f:
        settings = json.load(f)["doorbell"]
    world = World(args.build_dir, 1.0)
    try:
        with open(os.path.join(world.path, "run", "ready"), encoding="utf-8") as f:
            port = json.load(f)["ports"]["gateway"]
        conn = connect(port, os.path.join(world.path, "pki", "ca.crt"))
        query = urllib.parse.urlencode({"client_id": settings["client_id"], "client_secret": settings["client_secret"],
                                        "grant_type": "client_credentials", "scope": "SMS"})
        conn.request("GET", "/v1/oauth/token?" + query, headers={"Host": settings["gateway_host"]})
        token = json.loads(conn.getresponse().read())["access_token"]
        marks = sorted({0, 1000, 5000, args.up_to} & set(range(args.up_to + 1)))
        body = json.dumps({"to": settings["recipient"], "body": "Knock, knock!"})
        headers = {"Host": settings["gateway_host"], "Authorization": "Bearer " + token,
                   "Content-Type": "application/json"}
        rows, kept, window = [], 0, []
        target = marks[-1] + args.window
        started = time.monotonic()
        while kept < target:
            t = time.perf_counter()
            conn.request("POST", "/v1/sms/messages", body=body, headers=headers)
            r = conn.getresponse()
            r.read()
            took = time.perf_counter() - t
            if r.status != 201:
                sys.exit(f"gateway answered {r.status} at {kept} messages")
            for m in marks:
                if m <= kept < m + args.window:
                    window.append((m, took))
            kept += 1
        for m in marks:
            times = sorted(x for k, x in window if k == m)
            rows.append({"kept": m, "median_ms": round(statistics.median(times) * 1000, 3),
                         "p95_ms": round(times[int(len(times) * 0.95) - 1] * 1000, 3), "posts": len(times)})
        stored = len(open(os.path.join(world.path, "run", "messages.jsonl"), encoding="utf-8").read().splitlines())
        print(f"{'kept':>6}  {'median ms':>9}  {'p95 ms':>7}")
        for r in rows:
            print(f"{r['kept']:>6}  {r['median_ms']:>9.3f}  {r['p95_ms']:>7.3f}")
        print(json.dumps({"rows": rows, "stored": stored, "wall_s": round(time.monotonic() - started, 1),
                          "cores": os.cpu_count()}))
    finally:
        world.stop()


if __name__ == "__main__":
    main()
