#!/usr/bin/env python3
"""Boot storm against the boot director with write layers: how the wait for
the layer service shows in the script latency.

For each run and case a fresh registry with --clients registered clients (as
boot_director_bench.py), fake_layer_service on a unix socket and a fresh
boot-director with layers_path set; boot_director_storm starts every client
within --spread-ms. Cases:
  none         layers_path unset (no layer service): the baseline
  after:N      the service answers every prepare after N ms, all at once
  serial:N     the service answers one prepare at a time, N ms each (a
               single-threaded service)
A client whose answer does not come within VELTO_DIRECTOR_LAYER_WAIT_MS
(--wait-ms) gets the "being prepared" script (counted from the director's log);
the latencies are those of every script served, of either kind. Medians over
the runs are printed at the end.

  python3 bench/layer_wait_bench.py --director build/x/services/boot-director/boot-director \\
      --storm build/x/bench/boot_director_storm --fake build/x/bench/fake_layer_service \\
      [--runs 3] [--clients 200] \\
      [--cases none,after:0,after:50,after:400,serial:5,serial:40]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boot_director_bench import free_port, make_registry, recorded  # noqa: E402


def one_run(args, case):
    work = tempfile.mkdtemp(prefix="layer-bench-")
    layers = None
    try:
        images = os.path.join(work, "images")
        os.makedirs(images)
        open(os.path.join(images, "bench.img"), "wb").close()
        db = os.path.join(work, "velto.db")
        make_registry(db, args.clients)
        config = os.path.join(work, "velto.toml")
        sock = os.path.join(work, "layers.sock")
        with open(config, "w") as f:
            f.write('[server]\nlisten_address = "10.0.0.1"\n[storage]\nimages_path = "%s"\n'
                    % images)
            if case != "none":
                f.write('layers_path = "%s"\n' % os.path.join(work, "layers"))
        if case != "none":
            kind, ms = case.split(":")
            layers = subprocess.Popen([args.fake, "--socket", sock, "--%s-ms" % kind, ms],
                                      stdout=subprocess.DEVNULL)
            for _ in range(500):
                if os.path.exists(sock):
                    break
                time.sleep(0.01)
        port = free_port()
        env = dict(os.environ, VELTO_CONFIG=config, VELTO_DB_PATH=db,
                   VELTO_DIRECTOR_PORT=str(port), VELTO_DIRECTOR_ADDR="127.0.0.1",
                   VELTO_LAYERS_SOCKET=sock, VELTO_DIRECTOR_LAYER_WAIT_MS=str(args.wait_ms))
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
                 "--spread-ms", str(args.spread_ms), "--any-script", "1"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
            threads = len(os.listdir("/proc/%d/task" % proc.pid))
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
        result["threads"] = threads
        with open(os.path.join(work, "director.log")) as f:
            result["preparing"] = sum("is not ready" in line for line in f)
        # The access log times the handler alone; the rest of a script's
        # latency is the wait for a worker (and the network loop).
        handler = []
        with open(os.path.join(work, "access.log")) as f:
            for line in f:
                fields = line.split("|")
                if len(fields) == 5 and '"/boot/' in fields[4]:
                    handler.append(float(fields[2].strip().rstrip("ms")))
        handler.sort()
        result["handler_p50_ms"] = handler[len(handler) // 2] if handler else 0
        result["handler_p99_ms"] = handler[int(len(handler) * 0.99)] if handler else 0
        return result
    finally:
        if layers:
            layers.send_signal(signal.SIGTERM)
            layers.wait(10)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--director", required=True)
    ap.add_argument("--storm", required=True)
    ap.add_argument("--fake", required=True, help="bench/fake_layer_service")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--spread-ms", type=int, default=1000)
    ap.add_argument("--wait-ms", type=int, default=800)
    ap.add_argument("--cases", default="none,after:0,after:50,after:400,serial:5,serial:40")
    args = ap.parse_args()
    cases = args.cases.split(",")
    results = {c: [] for c in cases}
    for run in range(args.runs):
        for case in cases:
            r = one_run(args, case)
            results[case].append(r)
            r["booted"] = int(r["ok"]) - r["preparing"]
            print("run %d %-10s booted=%s/%s preparing=%s recorded=%s script_p50=%sms "
                  "script_p99=%sms handler_p50=%.2fms handler_p99=%.2fms threads=%s" %
                  (run + 1, case, r["booted"], r["clients"], r["preparing"], r["recorded"],
                   r["script_p50_ms"], r["script_p99_ms"], r["handler_p50_ms"],
                   r["handler_p99_ms"], r["threads"]),
                  flush=True)
    print()
    print("| layer service | booted | preparing script | recorded | script p50 ms | "
          "script p99 ms | handler p50 ms | handler p99 ms | director threads after |")
    print("|---|---|---|---|---|---|---|---|---|")
    for case in cases:
        rs = results[case]
        med = lambda k: statistics.median(float(r[k]) for r in rs)  # noqa: E731
        print("| %s | %d/%d | %d | %d | %.2f | %.2f | %.2f | %.2f | %d |" %
              (case, med("booted"), args.clients, med("preparing"), med("recorded"),
               med("script_p50_ms"), med("script_p99_ms"), med("handler_p50_ms"),
               med("handler_p99_ms"), med("threads")))
    print("\n(medians of %d runs, %d clients within %d ms, wait %d ms)" %
          (args.runs, args.clients, args.spread_ms, args.wait_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main())
