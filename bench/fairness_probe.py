#!/usr/bin/env python3
"""Fairness probe: opens N idle keep-alive HTTP connections (each has made one
request and keeps its connection), then times fresh requests on new
connections while those stay open. Loopback or any host:port you own.

usage: fairness_probe.py HOST PORT PATH IDLE [SAMPLES]
prints: idle=<n> opened=<n> median_ms=<x> max_ms=<x> ok=<n>/<samples>
"""

import resource
import socket
import statistics
import sys
import time


def _request(sock, host, path):
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n\r\n"
                  % (path, host)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the reply header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return int(head.split()[1])


def probe(host, port, path, idle, samples=9, timeout=10.0):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < idle + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(idle + 64, soft), max(idle + 64, hard)))
    conns = []
    opened = 0
    try:
        for _ in range(idle):
            s = socket.create_connection((host, port), timeout=timeout)
            try:
                _request(s, host, path)
                opened += 1
            except (OSError, ConnectionError):
                pass
            conns.append(s)
        times, ok, statuses = [], 0, {}
        for _ in range(samples):
            t0 = time.perf_counter()
            try:
                with socket.create_connection((host, port), timeout=timeout) as s:
                    code = _request(s, host, path)
                    statuses[code] = statuses.get(code, 0) + 1
                    ok += code == 200
            except (OSError, ConnectionError):
                pass
            times.append((time.perf_counter() - t0) * 1000)
            time.sleep(0.05)
        return {"idle": idle, "opened": opened, "median_ms": statistics.median(times),
                "max_ms": max(times), "ok": ok, "samples": samples, "statuses": statuses}
    finally:
        for s in conns:
            s.close()


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    r = probe(sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
              int(sys.argv[5]) if len(sys.argv) > 5 else 9)
    print("idle=%(idle)d opened=%(opened)d median_ms=%(median_ms).2f max_ms=%(max_ms).2f "
          "ok=%(ok)d/%(samples)d statuses=%(statuses)s" % r)
