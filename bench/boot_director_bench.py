#!/usr/bin/env python3
"""Boot storm against the boot director: group commit against one transaction per boot.

For each run and mode a fresh registry (deploy/schema.sql) with --clients registered
clients (MACs 02:00:00:00:xx:yy, the image present) and a fresh boot-director on
127.0.0.1; boot_director_storm starts every client within --spread-ms; each fetches
/boot.ipxe, then its own script. After the storm the director is stopped (SIGTERM)
and the rows with status 'active' and last_boot_at set are counted. Modes are
interleaved within each run; medians over the runs are printed at the end.

  python3 bench/boot_director_bench.py --director build/x/services/boot-director/boot-director \
      --storm build/x/bench/boot_director_storm [--runs 3] [--clients 500] [--spread-ms 1000]
"""

import argparse
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy", "schema.sql")
MODES = {"group": "group commit", "each": "one transaction per boot"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_registry(path, clients):
    conn = sqlite3.connect(path)
    with open(SCHEMA) as f:
        conn.executescript(f.read())
    now = int(time.time())
    conn.executemany(
        "INSERT INTO clients (mac_address, assigned_image, status, created_at, updated_at) "
        "VALUES (?, 'bench', 'inactive', ?, ?)",
        [("02:00:00:00:%02x:%02x" % ((i >> 8) & 255, i & 255), now, now) for i in range(clients)])
    conn.commit()
    conn.close()


def recorded(path, since):
    conn = sqlite3.connect(path)
    try:
        return conn.execute("SELECT count(*) FROM clients WHERE status = 'active' AND "
                            "last_boot_at >= ?", (since,)).fetchone()[0]
    finally:
        conn.close()


def one_run(args, mode):
    work = tempfile.mkdtemp(prefix="director-bench-")
    try:
        images = os.path.join(work, "images")
        os.makedirs(images)
        open(os.path.join(images, "bench.img"), "wb").close()
        db = os.path.join(work, "velto.db")
        make_registry(db, args.clients)
        config = os.path.join(work, "velto.toml")
        with open(config, "w") as f:
            f.write('[server]\nlisten_address = "10.0.0.1"\n[storage]\nimages_path = "%s"\n'
                    % images)
        port = free_port()
        env = dict(os.environ, VELTO_CONFIG=config, VELTO_DB_PATH=db,
                   VELTO_DIRECTOR_PORT=str(port), VELTO_DIRECTOR_ADDR="127.0.0.1",
                   VELTO_DIRECTOR_COMMIT=mode)
        out = open(os.path.join(work, "access.log"), "wb")
        err = open(os.path.join(work, "director.log"), "wb")
        proc = subprocess.Popen([args.director], env=env, stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL)
        try:
            for _ in range(500):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.01)
            since = int(time.time())
            storm = subprocess.run(
                [args.storm, "--port", str(port), "--clients", str(args.clients),
                 "--spread-ms", str(args.spread_ms)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            out.close()
            err.close()
        result = dict(kv.split("=", 1) for kv in storm.stdout.split())
        result["recorded"] = recorded(db, since)
        with open(os.path.join(work, "director.log")) as f:
            result["log_lines"] = sum(1 for _ in f) - 7
        return result
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--director", required=True)
    ap.add_argument("--storm", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--clients", type=int, default=500)
    ap.add_argument("--spread-ms", type=int, default=1000)
    ap.add_argument("--modes", default="group,each")
    args = ap.parse_args()
    modes = args.modes.split(",")
    results = {m: [] for m in modes}
    for run in range(args.runs):
        for mode in modes:
            r = one_run(args, mode)
            results[mode].append(r)
            print("run %d %-5s ok=%s/%s recorded=%s p50=%sms p99=%sms script_p99=%sms "
                  "client_p99=%sms max=%sms extra_log_lines=%s" %
                  (run + 1, mode, r["ok"], r["clients"], r["recorded"], r["p50_ms"], r["p99_ms"],
                   r["script_p99_ms"], r["client_p99_ms"], r["max_ms"], r["log_lines"]),
                  flush=True)
    print()
    print("| mode | clients served | boots recorded | p50 ms | p99 ms | script p99 ms | "
          "client p99 ms |")
    print("|---|---|---|---|---|---|---|")
    failed = False
    for mode in modes:
        rs = results[mode]
        med = lambda k: statistics.median(float(r[k]) for r in rs)  # noqa: E731
        served = min(int(r["ok"]) for r in rs)
        rec = min(int(r["recorded"]) for r in rs)
        failed |= served != args.clients or rec != args.clients
        print("| %s | %d/%d | %d/%d | %.2f | %.2f | %.2f | %.2f |" %
              (MODES.get(mode, mode), served, args.clients, rec, args.clients, med("p50_ms"),
               med("p99_ms"), med("script_p99_ms"), med("client_p99_ms")))
    print("\n(medians of %d runs; served and recorded are the lowest of the runs)" % args.runs)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
