#!/usr/bin/env python3
"""Slow-request floods against panel and boot-director on loopback.

An attacker process opens --conns connections to the server and on each
sends either half a request header ("header" flood: "GET /health
HTTP/1.1\\r\\nHost: x\\r\\nX-Slow: ") or a whole header announcing a 100,000-byte
body and then 2 bytes of it ("body" flood), and then waits. With --reopen it
opens a new one whenever the server closes one, so that --conns stay open
from its side all along (a flood of new connections on top of the slow
requests). While the flood holds, this process times fresh `GET /health`
requests on new connections (connect to last body byte), one every --gap-ms.

The server starts with an open-file soft limit of 1024 (a common default) and
its hard limit unchanged; the report shows the limit it runs with, which it
raises itself at start.

usage: slow_flood.py [--panel BIN] [--director BIN] [--variant NAME=panel:BIN ...]
                     [--variant NAME=director:BIN ...] [--floods header,body]
                     [--conns 5000] [--samples 101] [--gap-ms 20] [--runs 3] [--reopen]
prints one line per server, flood, mode and run, then the medians over the runs:
  server=<name> flood=<header|body> mode=<hold|reopen> conns=<n> ok=<n>/<samples>
  median_ms=<x> p90_ms=<x> max_ms=<x> statuses=<{code: n}> evicted=<n>
  nofile=<the server's soft limit>
Bounded: every phase has a time limit and the attacker stops by itself.
"""

import argparse
import multiprocessing
import os
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
import http_bench  # noqa: E402

FLOODS = {
    "header": b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ",
    "body": b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab",
}
ATTACK_LIMIT_S = 120  # the attacker gives up after this, whatever happens


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def attacker(port, conns, payload, reopen, ready, stop, report):
    """Holds `conns` slow connections until `stop` is set (or the limit)."""
    raise_nofile(conns + 256)
    ep = select.epoll()
    socks = {}  # fd -> [socket, sent]
    stats = {"opened": 0, "failed": 0, "evicted": 0}

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, 115):  # EINPROGRESS
            s.close()
            stats["failed"] += 1
            return
        socks[s.fileno()] = [s, False]
        ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)
        stats["opened"] += 1

    for _ in range(conns):
        open_one()
    sent = 0
    announced = False
    deadline = time.monotonic() + ATTACK_LIMIT_S
    while not stop.is_set() and time.monotonic() < deadline:
        for fd, ev in ep.poll(0.05):
            entry = socks.get(fd)
            if entry is None:
                continue
            s = entry[0]
            gone = False
            if ev & select.EPOLLOUT and not entry[1]:
                try:
                    s.send(payload)
                    entry[1] = True
                    sent += 1
                    ep.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
                except OSError:
                    gone = True
            elif ev & (select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                try:
                    gone = s.recv(4096) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
            if gone:
                stats["evicted"] += 1
                ep.unregister(fd)
                del socks[fd]
                s.close()
                if reopen:
                    open_one()
        if not announced and sent + stats["evicted"] >= conns:
            announced = True
            ready.set()
    ready.set()
    stats["held"] = len(socks)
    report.send(stats)
    for entry in socks.values():
        entry[0].close()


def fresh_request(port, timeout=5.0):
    """(status or None, milliseconds) of one GET /health on a new connection."""
    t0 = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                head, sep, body = data.partition(b"\r\n\r\n")
                if sep:
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        k, _, v = line.partition(b":")
                        if k.strip().lower() == b"content-length":
                            length = int(v)
                    if len(body) >= length:
                        break
            status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.") else None
    except (OSError, ValueError, IndexError):
        status = None
    return status, (time.perf_counter() - t0) * 1000


def server_nofile(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return -1


def start_server(kind, binary, tmp, name):
    # A soft limit of 1024 as under many service managers; the hard limit stays.
    def low_soft():
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    d = os.path.join(tmp, name)
    os.makedirs(os.path.join(d, "static"))
    db = os.path.join(d, "velto.db")
    http_bench.make_db(db, 10)
    port = http_bench.free_port()
    env = dict(os.environ, VELTO_CONFIG=os.path.join(tmp, "velto.toml"), VELTO_DB_PATH=db,
               TZ="UTC")
    if kind == "panel":
        env.update(VELTO_STATIC_PATH=os.path.join(d, "static"), VELTO_WEB_PORT=str(port))
    else:
        env.update(VELTO_DIRECTOR_ADDR="127.0.0.1", VELTO_DIRECTOR_PORT=str(port))
    out = open(os.path.join(d, "access.log"), "w")
    err = open(os.path.join(d, "stderr.log"), "w")
    proc = subprocess.Popen([binary], env=env, cwd=d, stdout=out, stderr=err,
                            stdin=subprocess.DEVNULL, preexec_fn=low_soft)
    http_bench.wait_port(port, proc)
    return proc, port, (out, err)


def run_one(server, kind, binary, flood, tmp, name, conns, samples, gap_ms, reopen):
    proc, port, files = start_server(kind, binary, tmp, name)
    ctx = multiprocessing.get_context("fork")
    ready, stop = ctx.Event(), ctx.Event()
    report, report_in = ctx.Pipe(duplex=False)
    att = ctx.Process(target=attacker,
                      args=(port, conns, FLOODS[flood], reopen, ready, stop, report_in),
                      daemon=True)
    try:
        att.start()
        if not ready.wait(60):
            raise RuntimeError("the attacker could not open its connections within 60 s")
        time.sleep(0.5)  # let the server take in the last of them
        times, statuses = [], {}
        for _ in range(samples):
            status, ms = fresh_request(port)
            times.append(ms)
            statuses[status] = statuses.get(status, 0) + 1
            time.sleep(gap_ms / 1000)
        nofile = server_nofile(proc.pid)
        alive = proc.poll() is None
    finally:
        stop.set()
        stats = report.recv() if report.poll(30) else {}
        att.join(30)
        if att.is_alive():
            att.kill()
            att.join()
        benchlib.stop(proc)
        for f in files:
            f.close()
    times.sort()
    return {"server": server, "flood": flood, "mode": "reopen" if reopen else "hold",
            "conns": conns,
            "ok": statuses.get(200, 0), "samples": samples,
            "median_ms": statistics.median(times), "p90_ms": times[int(len(times) * 0.9) - 1],
            "max_ms": times[-1], "statuses": statuses, "nofile": nofile, "alive": alive,
            **{k: stats.get(k, -1) for k in ("opened", "failed", "evicted", "held")}}


def line(r):
    return ("server=%(server)s flood=%(flood)s mode=%(mode)s conns=%(conns)d "
            "ok=%(ok)d/%(samples)d "
            "median_ms=%(median_ms).2f p90_ms=%(p90_ms).2f max_ms=%(max_ms).2f "
            "statuses=%(statuses)s opened=%(opened)d failed=%(failed)d evicted=%(evicted)d "
            "held=%(held)d nofile=%(nofile)d alive=%(alive)s" % r)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--panel", help="panel binary")
    ap.add_argument("--director", help="boot-director binary")
    ap.add_argument("--variant", action="append", default=[],
                    help="NAME=panel:BIN or NAME=director:BIN, another build of either")
    ap.add_argument("--floods", default="header,body", help="header, body or both")
    ap.add_argument("--conns", type=int, default=5000)
    ap.add_argument("--samples", type=int, default=101)
    ap.add_argument("--gap-ms", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--reopen", action="store_true", help="also run the reopening flood")
    args = ap.parse_args()

    raise_nofile(args.conns + 256)
    servers = []  # (name, kind, binary)
    if args.panel:
        servers.append(("panel", "panel", os.path.abspath(args.panel)))
    if args.director:
        servers.append(("boot-director", "director", os.path.abspath(args.director)))
    for v in args.variant:
        name, _, rest = v.partition("=")
        kind, _, binary = rest.partition(":")
        if kind not in ("panel", "director") or not binary:
            ap.error("--variant %s: expected NAME=panel:BIN or NAME=director:BIN" % v)
        servers.append((name, kind, os.path.abspath(binary)))
    if not servers:
        ap.error("name at least one server (--panel, --director or --variant)")
    floods = args.floods.split(",")
    if any(f not in FLOODS for f in floods):
        ap.error("--floods: expected header, body or both")
    modes = [False, True] if args.reopen else [False]
    tmp = tempfile.mkdtemp(prefix="vshf-")
    images = os.path.join(tmp, "images")
    os.makedirs(images)
    with open(os.path.join(tmp, "velto.toml"), "w") as f:
        f.write('[server]\nlisten_address = "127.0.0.1"\n[storage]\nimages_path = "%s"\n' % images)
    results = {}
    try:
        for run in range(args.runs):
            for flood in floods:
                for reopen in modes:
                    for name, kind, binary in servers:
                        r = run_one(name, kind, binary, flood, tmp,
                                    "%s-%s-%d-%d" % (name, flood, run, reopen), args.conns,
                                    args.samples, args.gap_ms, reopen)
                        print("run=%d %s" % (run + 1, line(r)), flush=True)
                        results.setdefault((name, flood, r["mode"]), []).append(r)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    for (name, flood, mode), rs in results.items():
        print("median of %d runs: server=%s flood=%s mode=%s conns=%d median_ms=%.2f "
              "p90_ms=%.2f ok=%d/%d" % (len(rs), name, flood, mode, args.conns,
                            statistics.median(r["median_ms"] for r in rs),
                            statistics.median(r["p90_ms"] for r in rs),
                            sum(r["ok"] for r in rs), sum(r["samples"] for r in rs)))


if __name__ == "__main__":
    main()
