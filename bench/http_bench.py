#!/usr/bin/env python3
"""HTTP benchmark: panel against nginx serving a small static JSON file.

Everything listens on 127.0.0.1 only and every point is bounded in time.
wrk measures, for --runs runs and at 8, 64 and 256 connections:

  nginx-static     nginx (worker_processes auto, access_log off) GET /health.json
  health           panel GET /health
  clients-100      panel GET /api/clients, 100 rows
  clients-1000     panel GET /api/clients, 1,000 rows
  images-200       panel GET /api/images, 200 image files
  status           panel GET /api/status
  create           panel POST /api/clients, unique MAC per request (post_clients.lua)

Then the fairness probe (fairness_probe.py) opens 100 and 1,000 idle
keep-alive connections to each server and times fresh requests.
panel's access log (standard output) goes to a file, as in production.

usage: http_bench.py --panel BIN [--runs 3] [--duration 5] [--json out.json]
"""

import argparse
import json
import os
import re
import resource
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
import fairness_probe  # noqa: E402

CONNS = (8, 64, 256)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited with status %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d never opened" % port)


def make_db(path, rows):
    db = sqlite3.connect(path)
    with open(os.path.join(ROOT, "deploy", "schema.sql")) as f:
        db.executescript(f.read())
    now = int(time.time())
    db.executemany(
        "INSERT INTO clients VALUES (?,?,?,?,?,?,?,?,?,?)",
        [("52:54:00:%02x:%02x:%02x" % (i >> 16 & 255, i >> 8 & 255, i & 255), "host-%04d" % i,
          "img%03d" % (i % 200), "rack %d" % (i % 12), "bench row <%d> & notes" % i,
          now - i * 60 if i % 3 else None, "10.0.%d.%d" % (i >> 8 & 255, i & 255),
          ("inactive", "active", "error")[i % 3], now - i, now - i) for i in range(rows)])
    db.commit()
    db.close()


class Panel:
    def __init__(self, binary, tmp, name, rows):
        self.dir = os.path.join(tmp, name)
        os.makedirs(os.path.join(self.dir, "static"))
        self.db = os.path.join(self.dir, "velto.db")
        make_db(self.db, rows)
        self.port = free_port()
        env = dict(os.environ, VELTO_CONFIG=os.path.join(tmp, "velto.toml"), VELTO_DB_PATH=self.db,
                   VELTO_STATIC_PATH=os.path.join(self.dir, "static"),
                   VELTO_WEB_PORT=str(self.port), TZ="UTC")
        self.out = open(os.path.join(self.dir, "access.log"), "w")
        self.err = open(os.path.join(self.dir, "stderr.log"), "w")
        self.proc = subprocess.Popen([binary], env=env, cwd=self.dir, stdout=self.out,
                                     stderr=self.err)
        wait_port(self.port, self.proc)

    def stop(self):
        benchlib.stop(self.proc)
        self.out.close()
        self.err.close()


class Nginx:
    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "nginx")
        www = os.path.join(self.dir, "www")
        os.makedirs(www)
        os.chmod(self.dir, 0o755)
        with open(os.path.join(www, "health.json"), "w") as f:
            f.write('{"status":"healthy"}')
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        d = self.dir
        with open(conf, "w") as f:
            f.write("""worker_processes auto;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:%(port)d;
    root %(d)s/www;
  }
}
""" % {"d": d, "port": self.port})
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", d], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def stop(self):
        benchlib.stop(self.proc, timeout=5)


_UNIT = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * _UNIT[m.group(2)]


def tree_cpu(pid):
    """CPU seconds of a process and its direct children (nginx's workers)."""
    total = benchlib.cpu_seconds(pid)
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(k) for k in f.read().split()]
    except OSError:
        kids = []
    for k in kids:
        try:
            total += benchlib.cpu_seconds(k)
        except OSError:
            pass
    return total


def wrk(url, conns, duration, script=None, script_args=()):
    argv = ["wrk", "-t2", "-c%d" % conns, "-d%ds" % duration, "--timeout", "5s", "--latency"]
    if script:
        argv += ["-s", script]
    argv.append(url)
    if script_args:
        argv += ["--"] + list(script_args)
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


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--panel", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--points", default="", help="comma list of point names (default: all)")
    ap.add_argument("--skip-fairness", action="store_true")
    ap.add_argument("--json")
    args = ap.parse_args()

    # 1,000 idle connections plus wrk's: both ends live in this machine.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    tmp = tempfile.mkdtemp(prefix="vhttp-")
    os.chmod(tmp, 0o755)  # nginx workers run unprivileged
    images = os.path.join(tmp, "images")
    os.makedirs(images)
    for i in range(200):  # the rows and the POSTs refer to these by name
        with open(os.path.join(images, "img%03d.img" % i), "wb") as f:
            f.truncate((i + 1) * 1048576)  # sparse: sizes only
    with open(os.path.join(tmp, "velto.toml"), "w") as f:
        f.write('[server]\nlisten_address = "127.0.0.1"\n[storage]\nimages_path = "%s"\n' % images)

    servers = {}
    results = {}
    load = []
    try:
        servers["nginx"] = Nginx(tmp)
        args.panel = os.path.abspath(args.panel)
        servers["p100"] = Panel(args.panel, tmp, "p100", 100)
        servers["p1000"] = Panel(args.panel, tmp, "p1000", 1000)
        servers["ppost"] = Panel(args.panel, tmp, "ppost", 0)
        base = lambda s: "http://127.0.0.1:%d" % servers[s].port  # noqa: E731
        post_script = os.path.join(HERE, "post_clients.lua")
        points = [
            ("nginx-static", "nginx", "/health.json", None),
            ("health", "p100", "/health", None),
            ("clients-100", "p100", "/api/clients", None),
            ("clients-1000", "p1000", "/api/clients", None),
            ("images-200", "p100", "/api/images", None),
            ("status", "p100", "/api/status", None),
            ("create", "ppost", "/api/clients", post_script),
        ]
        if args.points:
            keep = args.points.split(",")
            points = [p for p in points if p[0] in keep]
        seq = 0
        for run in range(args.runs):
            for name, server, path, script in points:
                for c in CONNS:
                    seq += 1
                    cpu0 = tree_cpu(servers[server].proc.pid)
                    r = wrk(base(server) + path, c, args.duration, script,
                            (str(seq % 256), ) if script else ())
                    # Server CPU per request: robust when others share the machine.
                    r["cpu_us"] = 1e6 * (tree_cpu(servers[server].proc.pid) - cpu0) / max(
                        1.0, r["rps"] * args.duration)
                    load.append(os.getloadavg()[0])
                    results.setdefault("%s@%d" % (name, c), []).append(r)
                    print("run %d %-13s c=%-3d %8.0f req/s p50 %.2fms p99 %.2fms non2xx %d err %d"
                          % (run + 1, name, c, r["rps"], r["p50_ms"], r["p99_ms"], r["non2xx"],
                             r["sock_errors"]), flush=True)
        fair = {}
        if not args.skip_fairness:
            for sname, label in (("nginx", "nginx"), ("p100", "panel")):
                for idle in (100, 1000):
                    fair["%s@%d" % (label, idle)] = fairness_probe.probe(
                        "127.0.0.1", servers[sname].port,
                        "/health.json" if sname == "nginx" else "/health", idle, samples=9)
                    print("fairness %s idle=%d: %s" % (label, idle, fair["%s@%d" % (label, idle)]),
                          flush=True)
        threads = benchlib.proc_status(servers["p100"].proc.pid)
        hwm = {k: benchlib.kib(benchlib.proc_status(servers[k].proc.pid)["VmHWM"])
               for k in ("p100", "p1000", "ppost")}
    finally:
        for s in servers.values():
            s.stop()

    print()
    print("runs: %d, %d s per point, load average (1 min) %.2f-%.2f" % (
        args.runs, args.duration, min(load), max(load)))
    print("| point | conns | req/s (median) | p50 ms | p99 ms | server CPU us/req | "
          "vs nginx static (req/s) | errors |")
    print("|---|---|---|---|---|---|---|---|")
    nginx_rps = {c: benchlib.median([r["rps"] for r in results.get("nginx-static@%d" % c, [])])
                 for c in CONNS}
    for key, rs in results.items():
        name, c = key.rsplit("@", 1)
        c = int(c)
        rps = benchlib.median([r["rps"] for r in rs])
        ratio = ("%.2fx" % (rps / nginx_rps[c])) if nginx_rps.get(c) else "-"
        print("| %s | %d | %.0f | %.2f | %.2f | %.1f | %s | %d |" % (
            name, c, rps, benchlib.median([r["p50_ms"] for r in rs]),
            benchlib.median([r["p99_ms"] for r in rs]),
            benchlib.median([r["cpu_us"] for r in rs]), ratio,
            sum(r["non2xx"] + r["sock_errors"] for r in rs)))
    if fair:
        print()
        print("| fairness probe | idle keep-alive conns | fresh request median ms | max ms | "
              "statuses |")
        print("|---|---|---|---|---|")
        for key, f in fair.items():
            name, idle = key.split("@")
            print("| %s | %s | %.2f | %.2f | %s |" % (name, idle, f["median_ms"], f["max_ms"],
                                                   f["statuses"]))
    print()
    print("panel threads after the runs: %s; peak RSS KiB: %s" % (threads["Threads"], hwm))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "fairness": fair, "load": load, "hwm": hwm}, f,
                      indent=1)
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
