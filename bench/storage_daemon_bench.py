#!/usr/bin/env python3
"""What one qemu-storage-daemon charges per command, as velto-layers uses it:
N qcow2 layers over one raw image are opened (blockdev-add) and, with
--exports, each exported as a FUSE file (block-export-add), one after the
other; the daemon's wall time and CPU per command are printed for each
quarter of the N, with an empty command (query-version) for the cost of a
control-socket round trip. Everything lives in a temporary directory and
goes at the end (the daemon is asked to quit, which unmounts its exports).

    storage_daemon_bench.py [--layers N] [--exports] [--runs R]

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
    def __init__(self, work):
        self.path = os.path.join(work, "qmp.sock")
        self.proc = subprocess.Popen(
            ["qemu-storage-daemon", "--chardev", f"socket,id=qmp,path={self.path},server=on,wait=off",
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


def one_run(work, layers, exports):
    """{quarter: {command: (wall s, cpu s) per command}}"""
    base = os.path.join(work, "base.img")
    subprocess.run(["qemu-img", "create", "-q", "-f", "raw", base, "64M"], check=True)
    for i in range(layers):
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "raw",
                        os.path.join(work, f"layer{i}.qcow2")], check=True)
    d = Daemon(work)
    try:
        d.execute("blockdev-add", **{"driver": "raw", "node-name": "base", "read-only": True,
                                     "file": {"driver": "file", "filename": base, "read-only": True}})
        quarter = max(1, layers // 4)
        got, sums = [], {}

        def timed(name, command, **arguments):
            t, c = time.monotonic(), cpu_seconds(d.proc.pid)
            d.execute(command, **arguments)
            wall, cpu = sums.setdefault(name, [0.0, 0.0])
            sums[name] = [wall + time.monotonic() - t, cpu + cpu_seconds(d.proc.pid) - c]
        for i in range(layers):
            timed("blockdev-add", "blockdev-add", **{
                "driver": "qcow2", "node-name": f"layer{i}", "backing": "base",
                "file": {"driver": "file", "filename": os.path.join(work, f"layer{i}.qcow2")}})
            if exports:
                mount_point = os.path.join(work, f"export{i}")
                open(mount_point, "w").close()
                timed("block-export-add", "block-export-add", **{
                    "type": "fuse", "id": f"export{i}", "node-name": f"layer{i}",
                    "mountpoint": mount_point, "writable": True, "allow-other": "on"})
            timed("query-version", "query-version")
            if (i + 1) % quarter == 0:
                got.append((i + 1, {k: (w / quarter, c / quarter) for k, (w, c) in sums.items()}))
                sums = {}
        return got
    finally:
        d.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--layers", type=int, default=200)
    p.add_argument("--exports", action="store_true")
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    if args.exports and os.geteuid() != 0:
        sys.exit("storage_daemon_bench: --exports needs root")
    runs = []
    for _ in range(args.runs):
        work = tempfile.mkdtemp(prefix="velto-qsd-bench-")
        try:
            runs.append(one_run(work, args.layers, args.exports))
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


if __name__ == "__main__":
    main()
