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
  layers       a real velto-layers (--layers, with --store-tool) over a tgtd of
               its own (the layer tests' lab: its own network namespace,
               loopback only), policy reset: a first storm makes every
               client's layer, each client writes 64 KiB to its disk, and the
               second storm, which resets them all (the morning storm), is the
               one measured; then every client's target is checked in tgtd
               (LUN 1, the client's initiator alone in its ACL) and its disk
               read back (the image's zeros again, not the client's writes)
A client whose answer does not come within VELTO_DIRECTOR_LAYER_WAIT_MS
(--wait-ms) gets the "being prepared" script (counted from the director's log);
the latencies are those of every script served, of either kind. Medians over
the runs are printed at the end.

  python3 bench/layer_wait_bench.py --director build/x/services/boot-director/boot-director \\
      --storm build/x/bench/boot_director_storm --fake build/x/bench/fake_layer_service \\
      [--runs 3] [--clients 200] \\
      [--cases none,after:0,after:50,after:400,serial:5,serial:40] \\
      [--layers services/velto-layers/velto-layers --store-tool build/x/common/registry/velto-store]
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
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boot_director_bench import free_port, make_registry, recorded  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def client_macs(n):
    """The MACs of make_registry's n clients (and of the storm's)."""
    return ["02:00:00:00:%02x:%02x" % ((i >> 8) & 255, i & 255) for i in range(n)]


def real_layers(args):
    """The layer tests' lab with a tgtd and args.layers running, policy
    reset, and a 1 GiB sparse bench image: (lab, test module)."""
    sys.path.insert(0, os.path.join(REPO, "tests", "layers"))
    import test_layers as tl
    tl.REPO = REPO
    tl.LAYERS = os.path.abspath(args.layers)
    tl.LOGIN = os.path.join(REPO, "tests", "deploy", "iscsi_login.py")
    tl.SANDBOX = os.path.join(REPO, "tests", "deploy", "unit_sandbox.py")
    tl.STORE_TOOL = os.path.abspath(args.store_tool)
    lab = tl.Lab()
    try:
        lab.write_config(policy="reset")
        with open(os.path.join(lab.images, "bench.img"), "wb") as f:
            f.truncate(1 << 30)
        lab.start_tgtd()
        lab.start_layers()
    except BaseException:
        lab.close()
        raise
    return lab, tl


def on_every_disk(lab, macs, command):
    """The qemu-io `command` on each client's disk over iSCSI (four at a
    time); any failure (a pattern that reads back wrong, say) stops the run."""
    pending, failed = list(macs), []
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not pending or failed:
                    return
                mac = pending.pop()
            status, out = lab.io("bench", mac, command)
            if status != 0 or "failed" in out:
                with lock:
                    failed.append("%s on %s's disk: %s" % (command, mac, out))
    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        raise RuntimeError(failed[0])


def targets_ready(lab, tl, macs):
    targets = lab.targets()
    return sum(1 for m in macs
               if targets.get(tl.target_of("bench", m), ([], None))[1]
               and targets[tl.target_of("bench", m)][0] == [tl.initiator(m)])


def handler_times(access_log):
    """The handler's time (ms) of each client's own script, in log order."""
    times = []
    with open(access_log) as f:
        for line in f:
            fields = line.split("|")
            if len(fields) == 5 and '"/boot/' in fields[4]:
                times.append(float(fields[2].strip().rstrip("ms")))
    return times


def one_run(args, case):
    work = tempfile.mkdtemp(prefix="layer-bench-")
    layers = None
    lab = None
    try:
        images = os.path.join(work, "images")
        os.makedirs(images)
        open(os.path.join(images, "bench.img"), "wb").close()
        db = os.path.join(work, "velto.db")
        make_registry(db, args.clients)
        config = os.path.join(work, "velto.toml")
        sock = os.path.join(work, "layers.sock")
        layers_path = os.path.join(work, "layers")
        if case == "layers":
            lab, tl = real_layers(args)
            images, sock, layers_path = lab.images, lab.socket, lab.layers
        with open(config, "w") as f:
            f.write('[server]\nlisten_address = "10.0.0.1"\n[storage]\nimages_path = "%s"\n'
                    % images)
            if case != "none":
                f.write('layers_path = "%s"\n' % layers_path)
        if case not in ("none", "layers"):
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
            argv = [args.storm, "--port", str(port), "--clients", str(args.clients),
                    "--spread-ms", str(args.spread_ms), "--any-script", "1"]
            if case == "layers":
                first = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       timeout=120)
                made = dict(kv.split("=", 1) for kv in first.stdout.split())
                ready = targets_ready(lab, tl, client_macs(args.clients))
                print("  layers: first storm (new layers): %s/%s scripts, script p99 %s ms, %d/%d targets "
                      "ready" % (made.get("ok"), args.clients, made.get("script_p99_ms"), ready, args.clients),
                      flush=True)
                if ready != args.clients:
                    raise RuntimeError("the first storm left %d of %d targets not ready:\n%s"
                                       % (args.clients - ready, args.clients, lab.log()[-3000:]))
                # Each client writes 64 KiB, so that the next storm resets every layer.
                on_every_disk(lab, client_macs(args.clients), "write -P 0x5a 0 64k")
                marks = open(os.path.join(work, "director.log")).read().count("is not ready")
                # The second storm's handler times are those after the first's.
                skip = len(handler_times(os.path.join(work, "access.log")))
                if skip != int(made["ok"]):
                    raise RuntimeError("the access log holds %d scripts of the first storm, not %s"
                                       % (skip, made["ok"]))
            else:
                marks = skip = 0
            since = int(time.time())
            storm = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   timeout=120)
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
            result["preparing"] = sum("is not ready" in line for line in f) - marks
        if case == "layers":
            result["ready"] = targets_ready(lab, tl, client_macs(args.clients))
            # Every layer was reset: each disk reads the (empty) image again.
            on_every_disk(lab, client_macs(args.clients), "read -P 0 0 64k")
        # The access log times the handler alone; the rest of a script's
        # latency is the wait for a worker (and the network loop).
        handler = sorted(handler_times(os.path.join(work, "access.log"))[skip:])
        result["handler_p50_ms"] = handler[len(handler) // 2] if handler else 0
        result["handler_p99_ms"] = handler[int(len(handler) * 0.99)] if handler else 0
        return result
    finally:
        if layers:
            layers.send_signal(signal.SIGTERM)
            layers.wait(10)
        if lab:
            lab.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--director", required=True)
    ap.add_argument("--storm", required=True)
    ap.add_argument("--fake", default="", help="bench/fake_layer_service (the after: and serial: cases)")
    ap.add_argument("--layers", default="", help="a velto-layers program (the layers case; needs root)")
    ap.add_argument("--store-tool", default="", help="the built velto-store (the layers case)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--spread-ms", type=int, default=1000)
    ap.add_argument("--wait-ms", type=int, default=800)
    ap.add_argument("--cases", default="none,after:0,after:50,after:400,serial:5,serial:40")
    args = ap.parse_args()
    cases = args.cases.split(",")
    if "layers" in cases and not (args.layers and args.store_tool):
        ap.error("the layers case needs --layers and --store-tool")
    if "layers" in cases and os.geteuid() != 0:
        ap.error("the layers case needs root (tgtd, network namespaces)")
    if any(c not in ("none", "layers") for c in cases) and not args.fake:
        ap.error("the after: and serial: cases need --fake")
    results = {c: [] for c in cases}
    for run in range(args.runs):
        for case in cases:
            r = one_run(args, case)
            results[case].append(r)
            r["booted"] = int(r["ok"]) - r["preparing"]
            print("run %d %-10s booted=%s/%s preparing=%s recorded=%s script_p50=%sms "
                  "script_p99=%sms handler_p50=%.2fms handler_p99=%.2fms threads=%s%s" %
                  (run + 1, case, r["booted"], r["clients"], r["preparing"], r["recorded"],
                   r["script_p50_ms"], r["script_p99_ms"], r["handler_p50_ms"],
                   r["handler_p99_ms"], r["threads"],
                   " targets_ready=%d/%d" % (r["ready"], args.clients) if "ready" in r else ""),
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
