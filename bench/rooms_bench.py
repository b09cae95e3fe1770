#!/usr/bin/env python3
"""The room routes of panel with 1,000 registered clients (loopback only):

- POST /api/clients/bulk switching the image of a whole room (by location,
  and by a list of 1,000 MACs): one registry transaction each, every row read
  back afterwards;
- the same for a layer policy: one request per client to the stand-in;
- GET /api/disks: every client's disk with one request to a stand-in for the
  layer service (its answer made once, so what is timed is panel: registry,
  socket, parsing, the reply), the requests it got counted (velto-layers' own
  side of it is bench/layers_clients_bench.cc).

    python3 bench/rooms_bench.py --panel build/release/management/panel/panel [--runs 20]

Prints medians (and the 90th percentile) in milliseconds.
"""

import argparse
import http.client
import json
import os
import socket
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SCHEMA = os.path.join(REPO, "deploy", "schema.sql")


def mac_of(i):
    return "52:54:00:%02x:%02x:%02x" % (i >> 16 & 255, i >> 8 & 255, i & 255)


def disk_of(mac, i):
    return {"allocated_bytes": 1 << 30, "created_at": 1700000000 + i, "image": "win11",
            "online": i % 3 == 0, "policy": "keep", "policy_source": "default", "publish": None,
            "reset_at": None,
            "set_aside": [{"at": 1700000000, "file": "aside-20250101T000000-old.qcow2",
                           "image": "old", "reason": "image replaced by another image"}],
            "target": "iqn.2025-01.io.velto:win11.client." + mac.replace(":", "-")}


class FakeLayers:
    """Answers {"op":"disks"} with one line made in advance; counts requests."""

    def __init__(self, directory, count):
        self.path = os.path.join(directory, "layers.sock")
        disks = {mac_of(i): disk_of(mac_of(i), i) for i in range(count)}
        unknown = dict(disk_of("", 0), allocated_bytes=0, image=None, target=None, set_aside=[])
        self.line = (json.dumps({"ok": True, "disks": disks, "unknown": unknown},
                                sort_keys=True, separators=(",", ":")) + "\n").encode()
        self.requests = 0
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(64)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            buf = b""
            while b"\n" not in buf:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                buf += chunk
            with self.lock:
                self.requests += 1
            conn.sendall(self.line if b'"disks"' in buf else b'{"ok":true,"disk":{}}\n')

    def close(self):
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(conn, method, path, body=None):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    start = time.perf_counter()
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    return (time.perf_counter() - start) * 1000, resp.status, data


def summary(name, ms):
    ms = sorted(ms)
    p90 = ms[min(len(ms) - 1, int(len(ms) * 0.9))]
    print("%-48s median %7.2f ms  p90 %7.2f ms  (%d runs)" % (name, statistics.median(ms), p90,
                                                               len(ms)))
    return statistics.median(ms)


def bench_panel(binary, count, runs):
    import subprocess
    work = tempfile.mkdtemp(prefix="rooms-bench-")
    images = os.path.join(work, "images")
    os.makedirs(images)
    for name in ("win11", "ubuntu"):
        with open(os.path.join(images, name + ".img"), "wb") as f:
            f.truncate(1 << 20)
    db = os.path.join(work, "velto.db")
    conn = sqlite3.connect(db)
    conn.executescript(open(SCHEMA).read())
    conn.executemany("INSERT INTO clients (mac_address, hostname, assigned_image, location, status, "
                     "created_at, updated_at) VALUES (?, ?, 'win11', 'Room 101', 'inactive', ?, ?)",
                     [(mac_of(i), "pc-%04d" % i, 1000 + i, 1000 + i) for i in range(count)])
    conn.commit()
    conn.close()
    config = os.path.join(work, "velto.toml")
    with open(config, "w") as f:
        f.write('[storage]\nimages_path = "%s"\nlayers_path = "%s/layers"\n' % (images, work))
    layers = FakeLayers(work, count)
    port = free_port()
    env = dict(os.environ, VELTO_CONFIG=config, VELTO_DB_PATH=db, VELTO_WEB_PORT=str(port),
               VELTO_STATIC_PATH=work, VELTO_WEB_ADDR="127.0.0.1",
               VELTO_LAYERS_SOCKET=layers.path)
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise SystemExit("panel did not start")
                time.sleep(0.05)
        http_conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        results = {}

        # GET /api/disks: one request to the service per answer, every disk in it.
        ms = []
        for i in range(runs + 2):
            before = layers.requests
            t, status, data = timed(http_conn, "GET", "/api/disks")
            assert status == 200, (status, data[:200])
            assert layers.requests - before == 1, "one round trip to the layer service"
            got = json.loads(data)
            assert got["count"] == count and len(got["disks"]) == count
            if i >= 2:  # the first two warm the page cache and the allocator
                ms.append(t)
        results["disks"] = summary("GET /api/disks (%d clients)" % count, ms)

        # POST /api/clients/bulk: the room's image, alternating, read back each time.
        def check_registry(image):
            c = sqlite3.connect(db)
            try:
                n = c.execute("SELECT count(*) FROM clients WHERE assigned_image = ?",
                              (image,)).fetchone()[0]
            finally:
                c.close()
            assert n == count, "%d of %d rows have %s" % (n, count, image)

        for label, selection in (("by location", {"location": "Room 101"}),
                                 ("by %d MACs" % count,
                                  {"mac_addresses": [mac_of(i) for i in range(count)]})):
            ms = []
            for i in range(runs + 2):
                image = ("ubuntu", "win11")[i % 2]
                body = json.dumps(dict(selection, set={"assigned_image": image}))
                t, status, data = timed(http_conn, "POST", "/api/clients/bulk", body)
                assert status == 200, (status, data[:200])
                assert json.loads(data)["updated"] == count
                check_registry(image)
                if i >= 2:
                    ms.append(t)
            results["bulk " + label] = summary("POST /api/clients/bulk image, %s" % label, ms)
        # A policy for the whole room: one layer service request per client,
        # eight at a time, each answered at once; every client reported.
        ms = []
        for i in range(runs + 2):
            before = layers.requests
            body = json.dumps({"location": "Room 101", "set": {"policy": ("keep", "reset")[i % 2]}})
            t, status, data = timed(http_conn, "POST", "/api/clients/bulk", body)
            assert status == 200, (status, data[:200])
            got = json.loads(data)["results"]
            assert len(got) == count and all(r["ok"] for r in got)
            assert layers.requests - before == count
            if i >= 2:
                ms.append(t)
        results["bulk policy"] = summary("POST /api/clients/bulk policy (%d requests)" % count, ms)
        http_conn.close()
        return results
    finally:
        proc.terminate()
        proc.wait(10)
        layers.close()
        import shutil
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--panel", required=True)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    bench_panel(os.path.abspath(args.panel), args.clients, args.runs)


if __name__ == "__main__":
    main()
