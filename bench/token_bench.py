#!/usr/bin/env python3
"""Cost of panel's API token check, and what a wrong-token burst does to
requests that carry the right token.

Everything listens on 127.0.0.1 only and every point is bounded in time.

cost: two panels from the same binary over the same 100-row registry, one
  without a token (open) and one with VELTO_API_TOKEN (token; wrk sends the
  right "Authorization: Bearer" header). wrk GET /api/clients at --conns
  connections for --duration seconds, the two panels alternating within each
  of --runs runs (only one is loaded at a time). Per point: requests/s and the
  server's CPU time per request (user+system of all its threads).

burst: the token panel alone. A probe sends --probes sequential right-token
  GET /api/clients on one keep-alive connection and times each, (a) on an
  idle server, (b) while wrk sends wrong-token requests to /api/clients on 64
  connections (all answered 401) and (c) while wrk sends as many right-token
  requests on 64 connections, for comparison.

usage: token_bench.py --panel BIN [--runs 5] [--duration 5] [--conns 64]
                      [--probes 300] [--json out.json]
"""

import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
from http_bench import free_port, make_db, to_ms, tree_cpu, wait_port  # noqa: E402

TOKEN = "bench-Token_0123456789abcdefghijklmnopqrstuv"  # 43 bytes, as a 32-byte secret in base64url


def wrk(url, conns, duration, extra=()):
    """wrk 4 with extra arguments (headers); requests/s, p50/p99 and failures."""
    argv = ["wrk", "-t2", "-c%d" % conns, "-d%ds" % duration, "--timeout", "5s", "--latency"]
    argv += list(extra) + [url]
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True,
                         timeout=duration + 60).stdout
    res = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    for pct in ("50", "99"):
        m = re.search(r"^\s+%s(?:\.0+)?%%\s+(\S+)" % pct, out, re.M)
        res["p%s_ms" % pct] = to_ms(m.group(1))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    res["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    res["sock_errors"] = sum(int(x) for x in m.groups()) if m else 0
    return res


class Panel:
    def __init__(self, binary, tmp, name, db, token):
        self.dir = os.path.join(tmp, name)
        os.makedirs(os.path.join(self.dir, "static"))
        self.port = free_port()
        env = dict(os.environ, VELTO_CONFIG=os.path.join(tmp, "velto.toml"), VELTO_DB_PATH=db,
                   VELTO_STATIC_PATH=os.path.join(self.dir, "static"),
                   VELTO_WEB_PORT=str(self.port), TZ="UTC")
        env.pop("VELTO_API_TOKEN_FILE", None)
        env.pop("VELTO_API_TOKEN", None)
        if token:
            env["VELTO_API_TOKEN"] = token
        self.out = open(os.path.join(self.dir, "access.log"), "w")
        self.err = open(os.path.join(self.dir, "stderr.log"), "w")
        self.proc = subprocess.Popen([binary], env=env, cwd=self.dir, stdout=self.out,
                                     stderr=self.err)
        wait_port(self.port, self.proc)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        benchlib.stop(self.proc)
        self.out.close()
        self.err.close()


def point(panel, conns, duration, token):
    headers = ["-H", "Authorization: Bearer " + token] if token else []
    cpu0 = tree_cpu(panel.proc.pid)
    res = wrk(panel.url("/api/clients"), conns, duration, extra=headers)
    cpu = tree_cpu(panel.proc.pid) - cpu0
    res["cpu_us_per_req"] = cpu * 1e6 / max(1.0, res["rps"] * duration)
    return res


def probe(port, count, token):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    times = []
    try:
        for _ in range(count):
            t0 = time.perf_counter()
            conn.request("GET", "/api/clients", headers={"Authorization": "Bearer " + token})
            resp = conn.getresponse()
            resp.read()
            times.append((time.perf_counter() - t0) * 1000)
            if resp.status != 200:
                raise RuntimeError("probe answered %d" % resp.status)
    finally:
        conn.close()
    times.sort()
    return {"p50_ms": times[len(times) // 2], "p99_ms": times[int(len(times) * 0.99) - 1],
            "max_ms": times[-1]}


def probe_during(panel, count, flood_token, seconds):
    """Probe while wrk floods /api/clients with `flood_token` (None: no flood)."""
    if flood_token is None:
        return probe(panel.port, count, TOKEN), None
    flood = {}

    def run():
        flood.update(wrk(panel.url("/api/clients"), 64, seconds,
                         extra=["-H", "Authorization: Bearer " + flood_token]))

    t = threading.Thread(target=run)
    t.start()
    time.sleep(1)  # let the flood reach its pace
    try:
        res = probe(panel.port, count, TOKEN)
    finally:
        t.join()
    return res, flood


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--panel", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--probes", type=int, default=300)
    ap.add_argument("--json")
    args = ap.parse_args()
    binary = os.path.abspath(args.panel)

    tmp = tempfile.mkdtemp(prefix="vtoken-")
    with open(os.path.join(tmp, "velto.toml"), "w") as f:
        f.write('[storage]\nimages_path = "%s"\n' % tmp)
    db = os.path.join(tmp, "velto.db")
    make_db(db, 100)
    panels = {"open": Panel(binary, tmp, "open", db, None),
              "token": Panel(binary, tmp, "token", db, TOKEN)}
    results = {"cost": {"open": [], "token": []}, "burst": {}}
    try:
        for name in panels:  # warm both (page cache, allocator)
            wrk(panels[name].url("/api/clients"), args.conns, 1,
                extra=["-H", "Authorization: Bearer " + TOKEN])
        for run in range(args.runs):
            order = ("open", "token") if run % 2 == 0 else ("token", "open")
            for name in order:
                r = point(panels[name], args.conns, args.duration, TOKEN if name == "token" else None)
                if r["non2xx"] or r["sock_errors"]:
                    raise RuntimeError("%s: %r" % (name, r))
                results["cost"][name].append(r)
                print("run %d %-5s %8.0f req/s  %6.1f us CPU/req  p99 %6.2f ms" %
                      (run + 1, name, r["rps"], r["cpu_us_per_req"], r["p99_ms"]), flush=True)

        panels["open"].stop()
        del panels["open"]
        seconds = 3 + args.probes // 100
        for label, flood in (("idle", None), ("wrong-token flood", TOKEN + "x"),
                             ("right-token flood", TOKEN)):
            res, f = probe_during(panels["token"], args.probes, flood, seconds)
            results["burst"][label] = {"probe": res, "flood": f}
            extra = "" if f is None else "  (flood %.0f req/s, %d non-2xx)" % (f["rps"], f["non2xx"])
            print("probe %-18s p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms%s" %
                  (label, res["p50_ms"], res["p99_ms"], res["max_ms"], extra), flush=True)
    finally:
        for p in panels.values():
            p.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    med = {n: {k: benchlib.median([r[k] for r in rs]) for k in ("rps", "cpu_us_per_req", "p99_ms")}
           for n, rs in results["cost"].items()}
    print("\nmedians of %d runs, GET /api/clients (100 rows), %d connections:" %
          (args.runs, args.conns))
    for n in ("open", "token"):
        print("  %-5s %8.0f req/s  %6.1f us CPU/req  p99 %6.2f ms" %
              (n, med[n]["rps"], med[n]["cpu_us_per_req"], med[n]["p99_ms"]))
    print("  token check: %+.2f %% req/s, %+.2f %% CPU per request (ratio of the medians)" %
          ((med["token"]["rps"] / med["open"]["rps"] - 1) * 100,
           (med["token"]["cpu_us_per_req"] / med["open"]["cpu_us_per_req"] - 1) * 100))
    # The two points of a run are next to each other in time and see the same
    # load from the rest of the machine: their ratio is the steadier figure.
    pairs = list(zip(results["cost"]["open"], results["cost"]["token"]))
    paired = {k: (benchlib.median([t[k] / o[k] for o, t in pairs]) - 1) * 100
              for k in ("rps", "cpu_us_per_req")}
    print("  token check: %+.2f %% req/s, %+.2f %% CPU per request (median of per-run ratios)" %
          (paired["rps"], paired["cpu_us_per_req"]))
    results["medians"] = med
    results["paired_percent"] = paired
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
