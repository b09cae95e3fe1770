#!/usr/bin/env python3
"""What one qemu-storage-daemon charges per command, as velto-layers uses it:
N qcow2 layers over K raw images (--bases, default 1; layer i over image
i mod K, each image one read-only base node) are opened (blockdev-add) and, with
--exports, each exported as a FUSE file (block-export-add), one after the
other; the daemon's wall time and CPU per command are printed for each
quarter of the N, with an empty command (query-version) for the cost of a
control-socket round trip, and what one more byte of a command costs (the
monitor reads a command one byte per system call). Then a daemon is started
with the same N layers (and exports) given on its command line: its wall
time until the control socket answers, and its CPU, per layer. Everything
lives in a temporary directory and goes at the end (each daemon is asked to
quit, which unmounts its exports).

    storage_daemon_bench.py [--layers N] [--bases K] [--exports] [--runs R]

Needs qemu-img and qemu-storage-daemon; --exports needs root (FUSE mounts).
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from layers_bench import cpu_seconds


class Daemon:
    def __init__(self, work, options=()):
        self.path = os.path.join(work, "qmp.sock")
        self.proc = subprocess.Popen(
            ["qemu-storage-daemon", *options, "--chardev", f"socket,id=qmp,path={self.path},server=on,wait=off",
             "--monitor", "chardev=qmp"], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(self.path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("qemu-storage-daemon did not open its control socket")
                time.sleep(0.02)
        self.file = self.sock.makefile("rwb")
        self.answer()
        self.execute("qmp_capabilities")

    def answer(self):
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("qemu-storage-daemon closed its control socket")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        self.file.flush()
        message = self.answer()
        if "error" in message:
            raise RuntimeError(f"{command}: {message['error'].get('desc')}")
        return message.get("return")

    def close(self):
        try:
            self.execute("quit")
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.sock.close()


def one_run(work, layers, bases, exports):
    """([(layers held, {command: (wall s, cpu s) per command})], CPU s per
    byte, (wall s, CPU s) of the start with everything on the command line)"""
    images = [os.path.join(work, f"base{k}.img") for k in range(bases)]
    for image in images:
        subprocess.run(["qemu-img", "create", "-q", "-f", "raw", image, "64M"], check=True)
    for i in range(layers):
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", images[i % bases], "-F", "raw",
                        os.path.join(work, f"layer{i}.qcow2")], check=True)
    base_nodes = [{"driver": "raw", "node-name": f"base{k}", "read-only": True,
                   "file": {"driver": "file", "filename": image, "read-only": True}}
                  for k, image in enumerate(images)]

    def layer(i):
        return {"driver": "qcow2", "node-name": f"layer{i}", "backing": f"base{i % bases}",
                "file": {"driver": "file", "filename": os.path.join(work, f"layer{i}.qcow2")}}

    def export(i):
        mount_point = os.path.join(work, f"export{i}")
        open(mount_point, "w").close()
        return {"type": "fuse", "id": f"export{i}", "node-name": f"layer{i}",
                "mountpoint": mount_point, "writable": True, "allow-other": "on"}
    d = Daemon(work)
    try:
        for node in base_nodes:
            d.execute("blockdev-add", **node)
        quarter = max(1, layers // 4)
        got, sums = [], {}

        def timed(name, command, **arguments):
            t, c = time.monotonic(), cpu_seconds(d.proc.pid)
            d.execute(command, **arguments)
            wall, cpu = sums.setdefault(name, [0.0, 0.0])
            sums[name] = [wall + time.monotonic() - t, cpu + cpu_seconds(d.proc.pid) - c]
        for i in range(layers):
            timed("blockdev-add", "blockdev-add", **layer(i))
            if exports:
                timed("block-export-add", "block-export-add", **export(i))
            timed("query-version", "query-version")
            if (i + 1) % quarter == 0:
                got.append((i + 1, {k: (w / quarter, c / quarter) for k, (w, c) in sums.items()}))
                sums = {}
        # One byte more: a command that fails at once, with a short and a
        # long name.
        for size in (20, 320):
            c = cpu_seconds(d.proc.pid)
            for _ in range(100):
                try:
                    d.execute("blockdev-del", **{"node-name": "x" * size})
                except RuntimeError:
                    pass
            sums[size] = (cpu_seconds(d.proc.pid) - c) / 100
        per_byte = (sums[320] - sums[20]) / 300
    finally:
        d.close()
    for name in os.listdir(work):
        if name.startswith("export"):
            os.unlink(os.path.join(work, name))
    # The same layers on the command line.
    options = []
    for node in base_nodes:
        options += ["--blockdev", json.dumps(node)]
    for i in range(layers):
        options += ["--blockdev", json.dumps(layer(i))]
    for i in range(layers if exports else 0):
        options += ["--export", json.dumps(export(i))]
    t = time.monotonic()
    d = Daemon(work, options)
    try:
        started = (time.monotonic() - t, cpu_seconds(d.proc.pid))
    finally:
        d.close()
    return got, per_byte, started


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--layers", type=int, default=200)
    p.add_argument("--bases", type=int, default=1)
    p.add_argument("--exports", action="store_true")
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    if args.exports and os.geteuid() != 0:
        sys.exit("storage_daemon_bench: --exports needs root")
    runs, per_byte, started = [], [], []
    for _ in range(args.runs):
        work = tempfile.mkdtemp(prefix="velto-qsd-bench-")
        try:
            got, byte, start = one_run(work, args.layers, max(1, args.bases), args.exports)
            runs.append(got)
            per_byte.append(byte)
            started.append(start)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    # Medians over the runs, per quarter and command.
    for q, (held, first) in enumerate(runs[0]):
        parts = []
        for command in first:
            wall = statistics.median(r[q][1][command][0] for r in runs)
            cpu = statistics.median(r[q][1][command][1] for r in runs)
            parts.append(f"{command} {wall * 1e3:.2f} ms ({cpu * 1e3:.2f} ms CPU)")
        print(f"up to {held:4d} layers: " + ", ".join(parts), flush=True)
    print(f"a byte more in a command: {statistics.median(per_byte) * 1e6:.2f} us CPU", flush=True)
    wall = statistics.median(s[0] for s in started)
    cpu = statistics.median(s[1] for s in started)
    print(f"{args.layers} layers{' and exports' if args.exports else ''} over {args.bases} base node(s) "
          f"on the command line: "
          f"answers after {wall * 1e3:.0f} ms, {cpu / args.layers * 1e3:.2f} ms CPU per layer", flush=True)


if __name__ == "__main__":
    main()
