#!/usr/bin/env python3
"""GET /metrics of panel with a large registry: latency of a scrape when the
registry is unchanged since the last one (the counts are kept) and when it
changed before every scrape (the clients table is counted again).

panel runs on 127.0.0.1 with a registry of --clients rows (statuses mixed)
made here; one keep-alive connection sends --scrapes requests per mode, one
at a time. The changing mode updates one row between scrapes, outside the
timed part. Prints medians and p90 in ms. Bounded; stops by itself.

usage: metrics_bench.py --panel BIN [--clients 10000] [--scrapes 500]
"""

import argparse
import http.client
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_registry(path, n):
    conn = sqlite3.connect(path)
    with open(os.path.join(ROOT, "deploy", "schema.sql")) as f:
        conn.executescript(f.read())
    statuses = ["inactive", "active", "error"]
    conn.executemany(
        "INSERT INTO clients VALUES (?,?,?,?,?,?,?,?,?,?)",
        (("52:54:%02x:%02x:%02x:%02x" % (i >> 24 & 255, i >> 16 & 255, i >> 8 & 255, i & 255),
          "host-%d" % i, "image-%d" % (i % 20), "room %d" % (i % 50), "notes of client %d" % i,
          1700000000 + i, "10.0.%d.%d" % (i >> 8 & 255, i & 255), statuses[i % 3],
          1700000000 + i, 1700000000 + i) for i in range(n)))
    conn.commit()
    conn.close()


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--panel", required=True)
    ap.add_argument("--clients", type=int, default=10000)
    ap.add_argument("--scrapes", type=int, default=500)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="metrics-bench-")
    db = os.path.join(tmp, "velto.db")
    make_registry(db, args.clients)
    os.makedirs(os.path.join(tmp, "images"))
    cfg = os.path.join(tmp, "velto.toml")
    with open(cfg, "w") as f:
        f.write('[storage]\nimages_path = "%s"\n' % os.path.join(tmp, "images"))
    port = free_port()
    env = dict(os.environ, VELTO_CONFIG=cfg, VELTO_DB_PATH=db, VELTO_WEB_PORT=str(port),
               VELTO_WEB_ADDR="127.0.0.1", VELTO_STATIC_PATH=tmp)
    proc = subprocess.Popen([args.panel], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(tmp, "panel.err"), "w"))
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    sys.exit("panel did not start")
                time.sleep(0.05)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        writer = sqlite3.connect(db)

        def scrape():
            t = time.perf_counter()
            conn.request("GET", "/metrics")
            resp = conn.getresponse()
            body = resp.read()
            took = (time.perf_counter() - t) * 1000
            if resp.status != 200 or b'velto_registry_up 1' not in body:
                sys.exit("bad scrape: %d %r" % (resp.status, body[-200:]))
            return took

        results = {}
        for mode in ("unchanged", "changed"):
            scrape()  # the first count of each mode is not timed
            times = []
            for i in range(args.scrapes):
                if mode == "changed":
                    writer.execute("UPDATE clients SET status = ? WHERE rowid = 1",
                                   ("active" if i % 2 else "error",))
                    writer.commit()
                times.append(scrape())
            results[mode] = times
        # The count alone, from a fresh handle each time, for reference.
        direct = []
        for _ in range(min(args.scrapes, 200)):
            t = time.perf_counter()
            c = sqlite3.connect(db)
            c.execute("SELECT status, COUNT(*) FROM clients GROUP BY status").fetchall()
            c.close()
            direct.append((time.perf_counter() - t) * 1000)
        writer.close()
        conn.close()
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)

    print("clients: %d, scrapes per mode: %d, load average (1 min): %.2f" %
          (args.clients, args.scrapes, os.getloadavg()[0]))
    print("| mode | median ms | p90 ms |")
    print("|---|---|---|")
    for mode, times in results.items():
        print("| /metrics, registry %s | %.3f | %.3f |" % (mode, statistics.median(times),
                                                         pct(times, 0.9)))
    print("| the GROUP BY count alone (Python sqlite3, fresh handle) | %.3f | %.3f |" %
          (statistics.median(direct), pct(direct, 0.9)))


if __name__ == "__main__":
    main()
