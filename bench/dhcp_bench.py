#!/usr/bin/env python3
"""DHCP benchmark: boot-warden against dnsmasq as a PXE proxy-DHCP responder.

Every server runs in a private server namespace and dhcp_loadgen in a client
namespace joined to it by a veth pair; both namespaces are made and removed
here. For each run, each server is started fresh and measured with:

  max     unpaced DISCOVERs, at most --window outstanding (capacity)
  5k      open loop at 5,000 DISCOVERs/s (latency at a fixed rate)
  bcast   as 5k, broadcast flag set and ciaddr 0 (replies broadcast)
  storm   500 clients DISCOVER->OFFER->REQUEST->ACK starting within 1 s

Servers: boot-warden (stderr to a file, every line kept), dnsmasq quiet
(--quiet-dhcp) and dnsmasq logging every request (--log-dhcp), both logging
to a file. Prints a table of medians with ratios to quiet dnsmasq, and the
peak RSS (VmHWM) of each server.

usage: dhcp_bench.py --boot-warden BIN --loadgen BIN [--runs 3] [--json out.json]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402


def start_boot_warden(net, tmp, binary, extra_env=None, extra_args=()):
    cfg = benchlib.write_bw_config(tmp, net.server_ip)
    log = os.path.join(tmp, "boot-warden.log")
    env = dict(os.environ, **(extra_env or {}))
    # Later options win: a variant's arguments may override -stats-interval.
    argv = [binary, "-config", cfg, "-stats-interval", "0"]
    argv += [a.replace("{tmp}", tmp) for a in extra_args]
    with open(log, "w") as err:
        proc = net.popen(net.server_ns, argv, stderr=err, stdout=subprocess.DEVNULL, env=env)
    if not benchlib.wait_for_file_text(log, "DHCP server started successfully", 10, proc):
        raise RuntimeError("boot-warden did not start:\n" + open(log).read())
    return proc, log


def start_dnsmasq(net, tmp, logging):
    log = os.path.join(tmp, "dnsmasq.log")
    argv = ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root",
            "--pid-file", "--dhcp-leasefile=" + os.path.join(tmp, "leases"),
            "--interface=" + net.server_if, "--dhcp-range=%s,proxy" % net.subnet,
            '--pxe-service=x86PC,"Boot",undionly', "--log-facility=" + log]
    argv.append("--log-dhcp" if logging else "--quiet-dhcp")
    proc = net.popen(net.server_ns, argv, stdout=subprocess.DEVNULL,
                     stderr=open(os.path.join(tmp, "dnsmasq.err"), "w"))
    if not benchlib.wait_udp_bound(net.server_ns, 67, 10):
        benchlib.stop(proc)
        raise RuntimeError("dnsmasq did not bind port 67")
    return proc, log


SERVERS = {
    "boot-warden": lambda net, tmp, a: start_boot_warden(net, tmp, a.boot_warden),
    "dnsmasq-quiet": lambda net, tmp, a: start_dnsmasq(net, tmp, False),
    "dnsmasq-log": lambda net, tmp, a: start_dnsmasq(net, tmp, True),
}


def loadgen(net, args, xid, *extra):
    argv = [args.loadgen, "--server", net.server_ip, "--xid-base", str(xid)] + list(extra)
    out = net.run(net.client_ns, argv, timeout=120).stdout.strip()
    return benchlib.parse_kv(out.splitlines()[-1])


def measure(net, args, name, xid):
    """One server, one run: the four measurements and the server's peak RSS."""
    tmp = tempfile.mkdtemp(prefix="vbench-")
    proc, log = SERVERS[name](net, tmp, args)
    res = {}
    try:
        time.sleep(0.2)
        uni = ["--ciaddr", net.client_ip]
        cpu0 = benchlib.cpu_seconds(proc.pid)
        res["max"] = loadgen(net, args, xid, *uni, "--count", str(args.max_count),
                             "--window", str(args.window))
        # CPU per reply does not depend on how much of the machine others use.
        res["max"]["cpu_us_per_reply"] = 1e6 * (benchlib.cpu_seconds(proc.pid) - cpu0) / max(
            1.0, res["max"]["answered"])
        res["5k"] = loadgen(net, args, xid + 0x100000, *uni, "--rate", "5000",
                            "--duration", str(args.duration))
        res["bcast"] = loadgen(net, args, xid + 0x200000, "--broadcast", "--iface",
                               net.client_if, "--rate", "5000", "--duration", str(args.duration))
        req_port = "4011" if name.startswith("dnsmasq") else "67"  # where dnsmasq's proxy ACKs
        res["storm"] = loadgen(net, args, xid + 0x300000, *uni, "--mode", "storm", "--clients",
                               "500", "--spread-ms", "1000", "--request-port", req_port,
                               "--timeout-ms", "2000")
        st = benchlib.proc_status(proc.pid)
        res["vmhwm_kib"] = benchlib.kib(st["VmHWM"])
        res["threads"] = int(st["Threads"])
    finally:
        status = benchlib.stop(proc)
    res["exit"] = status
    if not name.startswith("dnsmasq"):  # a boot-warden build
        with open(log, errors="replace") as f:
            text = f.read()
        res["log_lines"] = text.count("\n")
        res["final_report"] = "Total Requests:" in text and "Shutdown complete" in text
    else:
        res["log_lines"] = sum(1 for _ in open(log, errors="replace")) if os.path.exists(log) else 0
    shutil.rmtree(tmp, ignore_errors=True)
    return res


ROWS = [
    ("max replies/s", "max", "replies_per_sec", True),
    ("max p99 us", "max", "p99_us", False),
    ("max loss %", "max", "loss_pct", False),
    ("server CPU us per reply", "max", "cpu_us_per_reply", False),
    ("5k/s replies/s", "5k", "replies_per_sec", True),
    ("5k/s p50 us", "5k", "p50_us", False),
    ("5k/s p99 us", "5k", "p99_us", False),
    ("5k/s max us", "5k", "max_us", False),
    ("5k/s loss %", "5k", "loss_pct", False),
    ("bcast 5k/s p99 us", "bcast", "p99_us", False),
    ("bcast 5k/s loss %", "bcast", "loss_pct", False),
    ("storm client p50 us", "storm", "client_p50_us", False),
    ("storm client p99 us", "storm", "client_p99_us", False),
    ("storm client max us", "storm", "client_max_us", False),
    ("storm completed/500", "storm", "completed", True),
    ("storm offer p99 us", "storm", "offer_p99_us", False),
]


def table(results, names):
    base = "dnsmasq-quiet"
    head = "| metric | " + " | ".join(names) + " | boot-warden / dnsmasq-quiet |"
    lines = [head, "|" + "---|" * (len(names) + 2)]

    def med(name, test, key):
        return benchlib.median([r[test].get(key) for r in results[name]
                                if test in r and isinstance(r[test].get(key), float)])

    def fmt(v):
        return "-" if v is None else ("%.0f" % v if abs(v) >= 100 else "%.2f" % v)

    for label, test, key, _higher in ROWS:
        vals = [med(n, test, key) for n in names]
        ratio = "-"
        if base in names and "boot-warden" in names:
            b, d = med("boot-warden", test, key), med(base, test, key)
            if b is not None and d:
                ratio = "%.2fx" % (b / d)
        lines.append("| %s | %s | %s |" % (label, " | ".join(fmt(v) for v in vals), ratio))
    hwm = [benchlib.median([r.get("vmhwm_kib") for r in results[n]]) for n in names]
    lines.append("| peak RSS (VmHWM) KiB | %s | - |" % " | ".join(fmt(v) for v in hwm))
    lines.append("| log lines per run | %s | - |" % " | ".join(
        fmt(benchlib.median([r.get("log_lines") for r in results[n]])) for n in names))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--boot-warden", required=True)
    ap.add_argument("--loadgen", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=float, default=5.0, help="seconds of the 5k/s points")
    ap.add_argument("--max-count", type=int, default=100000, help="requests of the max point")
    ap.add_argument("--window", type=int, default=64)
    ap.add_argument("--variant", action="append", default=[], metavar="NAME=BIN [ARG...]",
                    help="also measure another boot-warden binary (or the same one with "
                    "more options, '{tmp}' standing for the run's directory) under NAME")
    ap.add_argument("--servers", default=",".join(SERVERS))
    ap.add_argument("--json", help="write every raw result here")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("dhcp_bench.py needs root (network namespaces)")
    names = args.servers.split(",")
    for v in args.variant:
        vname, _, command = v.partition("=")
        vbin, *vargs = command.split()
        SERVERS[vname] = (lambda net, tmp, a, b=os.path.abspath(vbin), x=tuple(vargs):
                          start_boot_warden(net, tmp, b, extra_args=x))
        names.insert(1, vname)
    results = {n: [] for n in names}
    load = []
    with benchlib.NetnsPair() as net:
        for run in range(args.runs):
            for i, name in enumerate(names):
                xid = 0x10000000 * (1 + (run * len(names) + i) % 15)
                r = measure(net, args, name, xid)
                results[name].append(r)
                load.append(os.getloadavg()[0])
                print("run %d %-14s max=%.0f/s 5k p99=%.0fus storm p99=%.0fus hwm=%dKiB" % (
                    run + 1, name, r["max"]["replies_per_sec"], r["5k"]["p99_us"],
                    r["storm"]["client_p99_us"], r["vmhwm_kib"]), flush=True)
    print()
    print("runs: %d, load average (1 min) during runs: %.2f-%.2f" % (args.runs, min(load),
                                                                     max(load)))
    print(table(results, names))
    for n in names:
        rs = results[n]
        line = "%s: exit statuses %s" % (n, sorted({r["exit"] for r in rs}))
        if not n.startswith("dnsmasq"):
            line += ", final report after SIGTERM in every run: %s" % all(
                r.get("final_report") for r in rs)
        print(line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "load": load}, f, indent=1)


if __name__ == "__main__":
    main()
