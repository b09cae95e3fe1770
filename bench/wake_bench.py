#!/usr/bin/env python3
"""Waking a room: POST /api/wake for --room clients, by location and by a
list of their MACs, timed from the request to its answer, with every packet
captured on the far end of the link.

panel runs inside a private network namespace (tests/panel/wakenet.py: a
veth pair to a second namespace, nothing else; nothing leaves them) with a
registry of --clients rows, --room of them in "Room 1". A raw capture in the
peer namespace takes every frame; each run checks that exactly one
well-formed magic packet arrived per client of the room, then reports the
answer time, the span from the first packet to the last, the packet rate
over that span and the smallest and largest gap between two packets.
Medians of --runs. Bounded; stops by itself. Needs root.

usage: wake_bench.py --panel BIN [--clients 1000] [--room 200] [--runs 5]
"""

import argparse
import collections
import json
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "panel"))
import registry_db  # noqa: E402
import wakenet  # noqa: E402
from wakenet import harness  # noqa: E402


def mac_of(i):
    return "52:54:%02x:%02x:%02x:%02x" % (i >> 24 & 255, i >> 16 & 255, i >> 8 & 255, i & 255)


def make_registry(path, clients, room):
    import sqlite3
    registry_db.create(path)
    conn = sqlite3.connect(path)
    conn.executemany(
        "INSERT INTO clients (mac_address, location, status, created_at) VALUES (?,?,?,?)",
        ((mac_of(i), "Room 1" if i < room else "Room %d" % (2 + i % 20), "inactive",
          1700000000 + i) for i in range(clients)))
    conn.commit()
    conn.close()


def one_run(p, cap, body, macs):
    t0 = time.monotonic()
    status, _, data = p.request("POST", "/api/wake", json.dumps(body), timeout=60)
    answered = time.monotonic() - t0
    obj = json.loads(data)
    if status != 200 or obj.get("sent") != len(macs) or obj.get("not_found"):
        raise SystemExit("unexpected answer %d %r" % (status, obj))
    frames = cap.collect(expected=len(macs), timeout=30)
    got = collections.Counter(f.payload for f in frames)
    want = collections.Counter(wakenet.magic(m) for m in macs)
    bad = [f for f in frames if f.eth_dst != b"\xff" * 6 or f.ip_dst != cap.broadcast]
    if got != want or bad:
        raise SystemExit("the capture does not hold one packet per client: %d frames, %d wrong"
                         % (len(frames), len(bad) + sum((got - want).values())))
    times = sorted(f.time for f in frames)
    gaps = [b - a for a, b in zip(times, times[1:])]
    span = times[-1] - times[0]
    return {"answer": answered, "span": span, "rate": (len(times) - 1) / span if span else 0,
            "min_gap": min(gaps), "max_gap": max(gaps)}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--panel", required=True)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--room", type=int, default=200)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("wake_bench: needs root (network namespaces)", file=sys.stderr)
        return 77
    macs = [mac_of(i) for i in range(args.room)]
    forms = [("location", {"location": "Room 1"}), ("mac_addresses", {"mac_addresses": macs})]
    with harness.NetnsPair(server_ip="10.214.0.1", client_ip="10.214.0.2", prefixlen=24) as net:
        with wakenet.Capture(net) as cap:
            p = wakenet.NetnsPanel(net, binary=os.path.abspath(args.panel),
                                   listen_address=net.server_ip)
            try:
                make_registry(p.db_path, args.clients, args.room)
                p.start()
                print("waking %d of %d clients, %d runs per form; broadcast %s" %
                      (args.room, args.clients, args.runs, cap.broadcast))
                print("%-14s %10s %10s %12s %9s %9s" %
                      ("form", "answer s", "span s", "packets/s", "min gap", "max gap"))
                for name, body in forms:
                    runs = [one_run(p, cap, body, macs) for _ in range(args.runs)]
                    med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
                    print("%-14s %10.3f %10.3f %12.1f %7.2fms %7.2fms" %
                          (name, med["answer"], med["span"], med["rate"], med["min_gap"] * 1e3,
                           med["max_gap"] * 1e3))
            finally:
                p.stop()
                p.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
