#!/usr/bin/env python3
"""Flood resilience of boot-warden (proxy mode, log to a file as in production).

dhcp_loadgen sends --count datagrams (default 1,000,000) as fast as the rig
allows from a client namespace: 20% garbage, 20% DHCP cut inside the header,
20% non-PXE DISCOVERs, 20% PXE DISCOVERs, 10% PXE REQUESTs, 10% PXE INFORMs.
Meanwhile the server's thread count and RSS are sampled. Then:

- the server is still running and answers a PXE DISCOVER correctly;
- its thread count stayed at its start-up value and its RSS stayed bounded;
- after SIGTERM it exits 0 with a final report that adds up:
  Total = answered ("Sent PXE response" lines) + Dropped + Errors, and no
  more datagrams were counted than decodable ones were sent (the worker
  queue may shed load, and shed datagrams are counted nowhere).

usage: flood_test.py --boot-warden BIN --loadgen BIN [--count N]
Needs root: both namespaces are made and removed here.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

RSS_LIMIT_KIB = 64 * 1024
VENDOR = b"PXEClient:Arch:00000:UNDI:002001"


def probe(server_ip, client_ip):
    """Runs inside the client namespace: one PXE DISCOVER, checks the OFFER.
    Prints "ok" or the reason it is wrong; exits 0 only when ok."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 68))
    s.settimeout(1.0)
    for attempt in range(10):
        xid = 0x7E570000 + attempt
        chaddr = bytes.fromhex("525400abcdef")
        pkt = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, xid, 0, 0,
                          socket.inet_aton(client_ip), b"\0" * 4, b"\0" * 4, b"\0" * 4,
                          chaddr.ljust(16, b"\0"), b"", b"")
        pkt += b"\x63\x82\x53\x63" + bytes([53, 1, 1, 60, len(VENDOR)]) + VENDOR
        pkt += bytes([93, 2, 0, 0, 255])
        s.sendto(pkt.ljust(300, b"\0"), (server_ip, 67))
        deadline = time.time() + 1.0
        while time.time() < deadline:
            try:
                data = s.recv(2048)
            except socket.timeout:
                break
            if len(data) < 240 or struct.unpack("!I", data[4:8])[0] != xid:
                continue  # a late reply to the flood
            opts, i = {}, 240
            while i < len(data) and data[i] != 255:
                if data[i] == 0:
                    i += 1
                    continue
                opts[data[i]] = data[i + 2:i + 2 + data[i + 1]]
                i += 2 + data[i + 1]
            checks = [
                (data[0] == 2, "op %d" % data[0]),
                (data[28:34] == chaddr, "chaddr"),
                (data[16:20] == b"\0" * 4, "yiaddr not 0.0.0.0"),
                (data[20:24] == socket.inet_aton(server_ip), "siaddr"),
                (opts.get(53) == b"\x02", "option 53 %r" % opts.get(53)),
                (opts.get(54) == socket.inet_aton(server_ip), "option 54"),
                (opts.get(60) == b"PXEClient", "option 60"),
                (opts.get(67) == b"undionly.kpxe", "option 67 %r" % opts.get(67)),
            ]
            bad = [why for ok, why in checks if not ok]
            print("ok" if not bad else "wrong reply: " + ", ".join(bad))
            sys.exit(0 if not bad else 1)
    print("no reply")
    sys.exit(1)


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.max_threads, self.max_rss, self.running = pid, 0, 0, True

    def run(self):
        while self.running:
            try:
                st = benchlib.proc_status(self.pid)
            except OSError:
                return
            if "VmRSS" not in st:  # exited: a zombie has no memory
                return
            self.max_threads = max(self.max_threads, int(st["Threads"]))
            self.max_rss = max(self.max_rss, benchlib.kib(st["VmRSS"]))
            time.sleep(0.05)


def report_values(text):
    keys = {"Total Requests": "total", "PXE Requests": "pxe", "  - BIOS": "bios",
            "  - UEFI": "uefi", "Dropped Packets": "dropped", "Errors": "errors"}
    out = {}
    for line in text.splitlines():
        body = re.sub(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", "", line)
        k, _, v = body.partition(": ")
        if k in keys and v.isdigit():
            out[keys[k]] = int(v)  # the last report wins: the final one
    return out


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--probe":
        probe(sys.argv[2], sys.argv[3])
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--boot-warden", required=True)
    ap.add_argument("--loadgen", required=True)
    ap.add_argument("--count", type=int, default=1000000)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("flood_test.py needs root (network namespaces); skipped")
        sys.exit(77)
    failures = []
    tmp = tempfile.mkdtemp(prefix="vflood-")
    t0 = time.time()
    try:
        with benchlib.NetnsPair(tag="vf", subnet="10.214.0") as net:
            cfg = benchlib.write_bw_config(tmp, net.server_ip)
            log = os.path.join(tmp, "boot-warden.log")
            with open(log, "w") as err:
                bw = net.popen(net.server_ns, [args.boot_warden, "-config", cfg,
                                               "-stats-interval", "0"],
                               stderr=err, stdout=subprocess.DEVNULL)
            try:
                if not benchlib.wait_for_file_text(log, "DHCP server started successfully", 10,
                                                   bw):
                    sys.exit("boot-warden did not start:\n" + open(log).read())
                time.sleep(0.1)
                start_threads = int(benchlib.proc_status(bw.pid)["Threads"])
                with open("/proc/%d/maps" % bw.pid) as f:
                    # A sanitizer's quarantine and shadow memory dwarf the server's own.
                    sanitized = any(n in f.read() for n in ("libasan", "libtsan"))
                sampler = Sampler(bw.pid)
                sampler.start()
                out = net.run(net.client_ns, [args.loadgen, "--mode", "flood", "--server",
                                              net.server_ip, "--ciaddr", net.client_ip,
                                              "--count", str(args.count), "--timeout-ms", "500"],
                              timeout=150).stdout
                flood = benchlib.parse_kv(out.strip().splitlines()[-1])
                print(out.strip())
                alive = bw.poll() is None
                if not alive:
                    failures.append("boot-warden died during the flood (status %s)" % bw.returncode)
                else:
                    pr = subprocess.run(["ip", "netns", "exec", net.client_ns, sys.executable,
                                         os.path.abspath(__file__), "--probe", net.server_ip,
                                         net.client_ip], stdout=subprocess.PIPE, text=True,
                                        timeout=60)
                    print("probe after flood:", pr.stdout.strip())
                    if pr.returncode != 0:
                        failures.append("DISCOVER after the flood: " + pr.stdout.strip())
                sampler.running = False
                sampler.join()
                print("threads: start %d, max %d; max RSS %d KiB%s" % (
                    start_threads, sampler.max_threads, sampler.max_rss,
                    " (sanitizer build: RSS not checked)" if sanitized else ""))
                if sampler.max_threads > start_threads:
                    failures.append("thread count grew from %d to %d" % (start_threads,
                                                                         sampler.max_threads))
                if sampler.max_rss > RSS_LIMIT_KIB and not sanitized:
                    failures.append("RSS reached %d KiB (limit %d)" % (sampler.max_rss,
                                                                      RSS_LIMIT_KIB))
            finally:
                status = benchlib.stop(bw, signal.SIGTERM, timeout=30)
        if status != 0:
            failures.append("exit status %s after SIGTERM" % status)
        answered = 0
        tail = []
        with open(log, errors="replace") as f:
            for line in f:
                if "Sent PXE response to " in line:
                    answered += 1
                elif "Received " not in line and "PXE Client detected" not in line and \
                        "Ignoring non-PXE" not in line:
                    tail.append(line)
        rep = report_values("".join(tail))
        print("final report:", rep, "answered:", answered)
        if "Shutdown complete" not in "".join(tail) or "total" not in rep:
            failures.append("no final report after SIGTERM")
        else:
            decodable = int(flood["non_pxe"] + flood["pxe_discover"] + flood["pxe_request"] +
                            flood["pxe_inform"]) + 10  # + the probe's attempts
            if rep["total"] != answered + rep["dropped"] + rep["errors"]:
                failures.append("Total %d != answered %d + dropped %d + errors %d" % (
                    rep["total"], answered, rep["dropped"], rep["errors"]))
            if rep["total"] > decodable:
                failures.append("Total %d exceeds the %d decodable datagrams sent" % (
                    rep["total"], decodable))
            if not rep["bios"] + rep["uefi"] <= rep["pxe"] <= rep["total"]:
                failures.append("counters out of order: %s" % rep)
            if answered + rep["errors"] > rep["pxe"]:
                failures.append("answered+errors %d exceed PXE requests %d in proxy mode" % (
                    answered + rep["errors"], rep["pxe"]))
            print("handled %d of %d decodable datagrams sent (%.1f%%); the rest was shed" % (
                rep["total"], decodable, 100.0 * rep["total"] / decodable))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("elapsed %.1f s" % (time.time() - t0))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("PASSED")


if __name__ == "__main__":
    main()
