#!/usr/bin/env python3
"""Benchmarks of velto-layers, each against a tgtd and a velto-layers of its
own (the end-to-end test's lab: tgtd in a network namespace of its own,
loopback only). Medians of --runs runs; every figure is printed as it comes.

    layers_bench.py <repository> [--runs N] [--only a,b,...] [--clients N] [--inline-clients N --inline-images N]
                    --store-tool FILE --program FILE [--layers-option OPT]...
                    [--image-mib N]

  latency     prepare of a new client, a repeated prepare (nothing written), and
              a prepare that resets a written layer (policy reset), until the
              answer; then a reset on request
  storm       N clients (default 200) with policy reset ask within 1 s: the
              answers' latencies, then every target checked (LUN 1, its ACL);
              once with new clients, once after each wrote 64 KiB; with the
              server CPU per prepare (velto-layers and the tools it runs, the
              storage daemon, tgtd), which the machine's load does not change
  inline      (only when asked) --inline-clients N (1000) over --inline-images M
              (100) sparse images, all prepared; then velto-layers is started
              again: how long until every target, ACL and LUN is back in tgtd,
              and until those of --inline-online K (100) clients that stay
              logged in across the restart are
  throughput  one client over iSCSI on loopback (qemu-img bench, 8 in flight):
              sequential 1 MiB reads and writes, strided 4 KiB reads, writes and
              the same writes again (stride 4 KiB x 7919, no locality), through
              its layer (emptied before each run) with the policy keep, with the
              policy reset, and straight on a copy of the image (a plain tgt
              target), interleaved per run; with the server CPU (storage daemon
              + tgtd) per MiB or operation. After every write run the whole disk
              is read back and each block checked against the pattern written
              (outside the timing): a path that loses a write stops the run
  memory      with N layers served (after `storm`): the storage daemon's and
              tgtd's memory, threads and open files, velto-layers' own
  publish     a 4 GiB image whose layer holds 200 MiB of writes, published: time
              from the request to the new image in the store; `cp` of the image
              for comparison

--layers-option passes an option to velto-layers (e.g. --cluster-size=16384)
and --program names another velto-layers (a variant) to compare with.
--no-verify skips the read-back after the throughput's write runs, for a
variant known to lose writes: its figures are then marked "NOT VERIFIED", and
are no result of a usable path, only a price to compare with. Needs root, tgt, qemu-utils, qemu-system-common and
qemu-block-extra; everything it makes is removed at the end.
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))] if xs else float("nan")


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def cpu_seconds(pid, children=False):
    """User + system CPU time of a process, all its threads (and with
    `children`, of the children it waited for: the tools it ran)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    used = int(fields[11]) + int(fields[12])
    if children:
        used += int(fields[13]) + int(fields[14])
    return used / os.sysconf("SC_CLK_TCK")


class Bench:
    def __init__(self, args):
        self.args = args
        sys.path.insert(0, os.path.join(args.repo, "tests", "layers"))
        import test_layers as tl
        self.tl = tl
        tl.REPO = args.repo
        tl.LAYERS = args.program
        tl.LOGIN = os.path.join(args.repo, "tests", "deploy", "iscsi_login.py")
        tl.SANDBOX = os.path.join(args.repo, "tests", "deploy", "unit_sandbox.py")
        tl.STORE_TOOL = args.store_tool
        self.lab = tl.Lab()
        self.results = {}

    # --- helpers ----------------------------------------------------------------

    def request(self, obj):
        return self.lab.request(obj)

    def timed(self, obj):
        t = time.monotonic()
        answer = self.request(obj)
        took = time.monotonic() - t
        if not answer.get("ok"):
            raise RuntimeError(f"{obj}: {answer}")
        return took, answer

    def opts(self, target, initiator):
        return (f"driver=iscsi,transport=tcp,portal=127.0.0.1:3260,target={target},lun=1,"
                f"initiator-name={initiator}")

    def qemu_bench(self, target, initiator, write, size, count, step=None, pattern=None):
        argv = ["ip", "netns", "exec", self.lab.ns, "qemu-img", "bench", "-c", str(count), "-d", "8",
                "-s", str(size), "-t", "none"]
        if write:
            argv.append("-w")
        if pattern is not None:
            argv.append(f"--pattern={pattern}")
        if step:
            argv += ["-S", str(step)]
        argv += ["--image-opts", self.opts(target, initiator)]
        t = time.monotonic()
        p = subprocess.run(argv, capture_output=True, text=True, timeout=600)
        took = time.monotonic() - t
        if p.returncode != 0:
            raise RuntimeError(p.stderr + p.stdout)
        # "Run completed in X seconds." is qemu-img's own clock: no start-up.
        for line in p.stdout.splitlines():
            if line.startswith("Run completed in"):
                took = float(line.split()[3])
        return took

    def verify_writes(self, target, initiator, size, count, step, pattern):
        """Reads the whole disk back over iSCSI: every block qemu-img bench
        wrote (block i at i * step, modulo the disk's size) must hold its
        pattern. A throughput of a path that loses writes is no result."""
        out = os.path.join(self.lab.work, "readback.raw")
        p = subprocess.run(["ip", "netns", "exec", self.lab.ns, "qemu-img", "convert", "-U", "--image-opts",
                            self.opts(target, initiator), "-O", "raw", out], capture_output=True, text=True,
                           timeout=600)
        if p.returncode != 0:
            raise RuntimeError(p.stderr)
        want = bytes([pattern]) * size
        bad = 0
        with open(out, "rb") as f:
            disk = f.seek(0, os.SEEK_END)
            for i in range(count):
                f.seek(i * step % disk)
                bad += f.read(size) != want
        os.unlink(out)
        if bad:
            raise RuntimeError(f"{bad} of {count} writes of {size} bytes to {target} read back wrong")

    def write_client(self, mac, image, what="write -P 0x5a 0 64k"):
        status, out = self.lab.io(image, mac, what)
        if status != 0 or "failed" in out:
            raise RuntimeError(out)

    def make_image(self, name, size_mib, sparse=False):
        path = os.path.join(self.lab.images, name + ".img")
        if sparse:
            with open(path, "wb") as f:
                f.truncate(size_mib * MiB)
        else:
            rnd = random.Random(size_mib)
            with open(path, "wb") as f:
                for _ in range(size_mib):
                    f.write(rnd.randbytes(MiB))
        return path

    def report(self, key, value, text):
        self.results[key] = value
        print(f"{key:44s} {text}", flush=True)

    # --- the benchmarks -------------------------------------------------------

    def latency(self):
        self.make_image("lat", 256)
        runs = max(self.args.runs, 1) * 10
        new, again, reset, on_request = [], [], [], []
        # CPU seconds of velto-layers itself and of the tools it ran, per
        # kind of request (the clock ticks in 10 ms: a sum over the runs,
        # divided by their number, is the figure, not one request's).
        own = {"new": [0.0, 0.0], "again": [0.0, 0.0], "reset": [0.0, 0.0], "on_request": [0.0, 0.0]}

        def measured(kind, obj):
            pid = self.lab.daemon.pid
            before = (cpu_seconds(pid), cpu_seconds(pid, children=True))
            took = self.timed(obj)[0]
            after = (cpu_seconds(pid), cpu_seconds(pid, children=True))
            own[kind][0] += after[0] - before[0]
            own[kind][1] += (after[1] - after[0]) - (before[1] - before[0])
            return took
        macs = [f"52:54:00:a1:{i // 256:02x}:{i % 256:02x}" for i in range(runs)]
        for mac in macs:
            self.request({"op": "policy", "mac": mac, "policy": "reset"})
            new.append(measured("new", {"op": "prepare", "mac": mac, "image": "lat"}))
            again.append(measured("again", {"op": "prepare", "mac": mac, "image": "lat"}))
            self.write_client(mac, "lat", "write -P 0x5a 0 1M")
            reset.append(measured("reset", {"op": "prepare", "mac": mac, "image": "lat"}))
            self.write_client(mac, "lat", "write -P 0x5a 0 1M")
            on_request.append(measured("on_request", {"op": "reset", "mac": mac}))
        for kind, xs in (("new", new), ("again", again), ("reset", reset), ("on_request", on_request)):
            key = "latency.reset_on_request" if kind == "on_request" else f"latency.prepare_{kind}"
            cpu, tools = (x / len(xs) for x in own[kind])
            self.report(key, median(xs), f"median {ms(median(xs))}, p90 {ms(pct(xs, 90))}, p99 {ms(pct(xs, 99))} "
                        f"({len(xs)} runs); velto-layers' own CPU {ms(cpu)} per request, the tools it runs {ms(tools)}")
            self.results[key + ".p99"] = pct(xs, 99)
            self.results[key + ".cpu_own"] = cpu
            self.results[key + ".cpu_tools"] = tools

    def server_cpu(self):
        """CPU seconds so far: velto-layers, the tools it ran, each storage
        daemon, tgtd."""
        own = cpu_seconds(self.lab.daemon.pid)
        return [own, cpu_seconds(self.lab.daemon.pid, children=True) - own,
                {pid: cpu_seconds(pid) for pid in self.lab.qsd_pids()}, cpu_seconds(self.lab.tgtd.pid)]

    def cpu_used(self, before, n):
        """CPU per request since `before` (of server_cpu): in all, as a text
        that splits it, and its parts (velto-layers, its tools, the storage
        daemons, tgtd)."""
        after = self.server_cpu()
        # (Storage daemons started meanwhile count from nothing.)
        before[2] = sum(before[2].get(pid, 0.0) for pid in after[2])
        after[2] = sum(after[2].values())
        parts = [(b - a) / n for a, b in zip(before, after)]
        return sum(parts), (f"velto-layers {ms(parts[0])}, the tools it runs {ms(parts[1])}, "
                            f"storage daemons {ms(parts[2])}, tgtd {ms(parts[3])}"), parts

    def storm(self):
        self.make_image("room", 1024, sparse=True)
        n = self.args.clients
        macs = [f"52:54:00:b2:{i // 256:02x}:{i % 256:02x}" for i in range(n)]
        for mac in macs:
            self.request({"op": "policy", "mac": mac, "policy": "reset"})

        def one_storm(label):
            lat = [None] * n
            cpu0 = self.server_cpu()
            start = time.monotonic() + 0.2

            def go(i):
                time.sleep(max(0.0, start + i / n - time.monotonic()))   # all within 1 s
                t = time.monotonic()
                answer = self.request({"op": "prepare", "mac": macs[i], "image": "room"})
                lat[i] = (time.monotonic() - t) if answer.get("ok") else None
            threads = [threading.Thread(target=go, args=(i,)) for i in range(n)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            end = time.monotonic() - start
            cpu, split, parts = self.cpu_used(cpu0, n)
            failed = sum(1 for x in lat if x is None)
            xs = [x for x in lat if x is not None]
            targets = self.lab.targets()
            ready = sum(1 for m in macs
                        if targets.get(self.tl.target_of("room", m), ([], None))[1]
                        and targets[self.tl.target_of("room", m)][0] == [self.tl.initiator(m)])
            self.report(f"storm.{label}.p50", median(xs),
                        f"p50 {ms(median(xs))}, p99 {ms(pct(xs, 99))}, max {ms(max(xs))}; "
                        f"all answered {end:.2f} s after the first; {failed} failed; {ready}/{n} targets ready; "
                        f"server CPU {ms(cpu)} per prepare ({split})")
            self.results[f"storm.{label}.p99"] = pct(xs, 99)
            self.results[f"storm.{label}.cpu_per_prepare"] = cpu
            self.results[f"storm.{label}.cpu_own"] = parts[0]
            self.results[f"storm.{label}.cpu_tools"] = parts[1]
            self.results[f"storm.{label}.failed"] = failed
            self.results[f"storm.{label}.ready"] = ready
        one_storm("new")
        # Each client writes 64 KiB (four at a time), so the next storm resets all.
        pending = list(macs)
        lock = threading.Lock()

        def writer():
            while True:
                with lock:
                    if not pending:
                        return
                    mac = pending.pop()
                self.write_client(mac, "room")
        ws = [threading.Thread(target=writer) for _ in range(4)]
        for w in ws:
            w.start()
        for w in ws:
            w.join()
        one_storm("reset")

    def inline(self):
        """Many clients over many images, all served; then velto-layers is
        started again and tgtd brought back in line: every client's target,
        ACL and LUN, as after a restart of the service or of the machine."""
        images = [f"shelf{i:03d}" for i in range(self.args.inline_images)]
        for name in images:
            self.make_image(name, 64, sparse=True)
        n = self.args.inline_clients
        macs = [f"52:54:00:c3:{i // 256:02x}:{i % 256:02x}" for i in range(n)]
        todo = list(range(n))
        lock = threading.Lock()

        def preparer():
            while True:
                with lock:
                    if not todo:
                        return
                    i = todo.pop()
                self.timed({"op": "prepare", "mac": macs[i], "image": images[i % len(images)]})
        t = time.monotonic()
        ths = [threading.Thread(target=preparer) for _ in range(4)]
        for th in ths:
            th.start()
        for th in ths:
            th.join()
        self.report("inline.prepare_all", time.monotonic() - t,
                    f"{n} clients over {len(images)} images prepared (4 at a time) in "
                    f"{time.monotonic() - t:.1f} s")

        def ready(which=range(n), targets=None):
            targets = targets or self.lab.targets()
            return sum(1 for i in which
                       if targets.get(self.tl.target_of(images[i % len(images)], macs[i]), ([], None))[1]
                       and targets[self.tl.target_of(images[i % len(images)], macs[i])][0]
                       == [self.tl.initiator(macs[i])])
        before = ready()
        # Clients logged in across the restart (the last in the service's
        # order, which would otherwise come last): their disks are in use.
        online = range(max(0, n - 1 - self.args.inline_online), n - 1)
        for i in online:
            self.lab.hold_session(images[i % len(images)], macs[i])
        self.lab.stop_layers()
        t = time.monotonic()
        self.lab.start_layers(extra=self.args.layers_option, wait=600)
        cpu0 = self.server_cpu()
        if online:
            shown = self.lab.tgtadm("--lld", "iscsi", "--mode", "target", "--op", "show").stdout
            names = {self.tl.target_of(images[i % len(images)], macs[i]) for i in online}
            logged_in = sum(1 for block in re.split(r"^Target \d+: ", shown, flags=re.M)[1:]
                            if "I_T nexus:" in block and block.split("\n", 1)[0].strip() in names)
            print(f"inline: {logged_in}/{len(online)} still logged in after the start", flush=True)
        serving = time.monotonic() - t
        # A client that boots now, before the service got round to it.
        first, _ = self.timed({"op": "prepare", "mac": macs[-1], "image": images[(n - 1) % len(images)]})
        self.report("inline.first_boot", first,
                    f"a client booting right after the start: its disk ready in {ms(first)}")
        online_took = None
        while time.monotonic() - t < 600:
            targets = self.lab.targets()
            if online_took is None and ready(online, targets) == len(online):
                online_took = time.monotonic() - t
            if ready(targets=targets) >= before:
                break
            time.sleep(0.2)
        took = time.monotonic() - t
        for line in self.lab.log().splitlines():
            if "cannot" in line or "tgtadm" in line:
                print("inline: velto-layers said:", line, flush=True)
        if online:
            self.report("inline.online_back", online_took or took,
                        f"the {len(online)} clients logged in across the restart: disks back after "
                        f"{online_took or took:.2f} s")
        cpu, split, _ = self.cpu_used(cpu0, n)
        self.report("inline.restart", took,
                    f"started again with {before}/{n} served: serving requests after {serving:.2f} s, "
                    f"{ready()}/{n} targets ready after {took:.2f} s; server CPU {ms(cpu)} per client ({split})")
        tgtd = self.lab.tgtd.pid if self.lab.tgtd else None
        if tgtd:
            with open(f"/proc/{tgtd}/status") as f:
                st = dict(line.split(":", 1) for line in f if ":" in line)
            self.report("inline.tgtd", st["VmRSS"].strip(),
                        f"tgtd with {n} LUNs: RSS {st['VmRSS'].strip()}, {st['Threads'].strip()} threads")
        self.daemon_crash(images, macs)

    def daemon_crash(self, images, macs):
        """The storage daemon holding the most layers is killed: how long until
        each of its clients has a LUN over a new export."""
        held = {}
        for pid in self.lab.qsd_pids():
            try:
                links = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
            except OSError:
                continue
            held[pid] = {os.path.basename(os.path.dirname(link)).replace("-", ":")
                         for link in links if link.endswith("/layer.qcow2")}
        if not held:
            return
        pid = max(held, key=lambda p: len(held[p]))
        names = {self.tl.target_of(images[i % len(images)], mac)
                 for i, mac in enumerate(macs) if mac in held[pid]}
        targets = self.lab.targets()
        old = {name: targets[name][1] for name in names}
        os.kill(pid, signal.SIGKILL)
        t = time.monotonic()
        back = 0
        while time.monotonic() - t < 120:
            targets = self.lab.targets()
            back = sum(1 for name in names if targets[name][1] not in (None, old[name]))
            if back == len(names):
                break
            time.sleep(0.05)
        took = time.monotonic() - t
        self.report("inline.daemon_crash", took,
                    f"a storage daemon holding {len(names)} layers killed: {back}/{len(names)} "
                    f"LUNs over new exports after {took:.2f} s")

    def memory(self):
        def proc(pid):
            out = {}
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    k, _, v = line.partition(":")
                    out[k] = v.strip()
            pss = 0
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            pss = int(line.split()[1])
            except OSError:
                pass
            return {"rss_mib": int(out["VmRSS"].split()[0]) / 1024, "pss_mib": pss / 1024,
                    "threads": int(out["Threads"]), "fds": len(os.listdir(f"/proc/{pid}/fd"))}
        tgtd = self.lab.tgtd.pid if self.lab.tgtd else None   # nsenter runs it in its own place
        n = len([t for t in self.lab.targets() if ".client." in t])
        qsds = [proc(pid) for pid in self.lab.qsd_pids()]
        m = {k: sum(q[k] for q in qsds) for k in ("rss_mib", "pss_mib", "threads", "fds")}
        self.report("memory.qemu-storage-daemon", m,
                    f"{n} layers in {len(qsds)} storage daemons: RSS {m['rss_mib']:.1f} MiB, PSS {m['pss_mib']:.1f} MiB, "
                    f"{m['threads']} threads, {m['fds']} open files in all")
        for name, pid in (("tgtd", tgtd), ("velto-layers", self.lab.daemon.pid)):
            if pid:
                m = proc(pid)
                self.report(f"memory.{name}", m, f"{n} layers: RSS {m['rss_mib']:.1f} MiB, PSS {m['pss_mib']:.1f} MiB, "
                            f"{m['threads']} threads, {m['fds']} open files")

    def throughput(self):
        size = self.args.image_mib
        self.make_image("tp", size)
        direct = os.path.join(self.lab.images, "tp-direct.raw")
        shutil.copyfile(os.path.join(self.lab.images, "tp.img"), direct)
        macs = [f"52:54:00:c3:00:{i:02x}" for i in range(2 * self.args.runs + 1)]
        target_direct = "iqn.2025-01.test.velto:direct"
        self.lab.tgtadm("--lld", "iscsi", "--mode", "target", "--op", "new", "--tid", "30000", "-T", target_direct)
        self.lab.tgtadm("--lld", "iscsi", "--mode", "logicalunit", "--op", "new", "--tid", "30000", "--lun", "1",
                        "-b", direct)
        for mac in macs:
            self.lab.tgtadm("--lld", "iscsi", "--mode", "target", "--op", "bind", "--tid", "30000",
                            "--initiator-name", self.tl.initiator(mac))
        seq_mib = min(256, size // 2)
        cases = [
            ("seq_read", False, MiB, seq_mib, None),
            ("seq_write", True, MiB, seq_mib, None),
            ("rand_read", False, 4096, 20000, 4096 * 7919),
            ("rand_write", True, 4096, 20000, 4096 * 7919),
            # The same places again: the layer has them now.
            ("rand_rewrite", True, 4096, 20000, 4096 * 7919),
        ]
        # Both disks read once, so both start from the page cache.
        self.timed({"op": "prepare", "mac": macs[0], "image": "tp"})
        for t in (self.tl.target_of("tp", macs[0]), target_direct):
            self.qemu_bench(t, self.tl.initiator(macs[0]), False, MiB, size)
        kinds = ("keep", "reset", "direct")
        patterns = {"seq_write": 0x5a, "rand_write": 0xa5, "rand_rewrite": 0x3c}
        got = {(c[0], w): [] for c in cases for w in kinds}
        cpu = {(c[0], w): [] for c in cases for w in kinds}
        for run in range(self.args.runs):
            # Writes land on a new layer each run (a new client: a reset would
            # wait for the last run's writes to reach the disk).
            keep, reset = macs[2 * run + 1], macs[2 * run + 2]
            self.request({"op": "policy", "mac": reset, "policy": "reset"})
            for mac in (keep, reset):
                self.timed({"op": "prepare", "mac": mac, "image": "tp"})
            servers = self.lab.qsd_pids() + [self.lab.tgtd.pid]
            targets = (("keep", keep, self.tl.target_of("tp", keep)),
                       ("reset", reset, self.tl.target_of("tp", reset)),
                       ("direct", keep, target_direct))
            for name, write, bs, count, step in cases:
                for which, mac, t in targets:
                    ini = self.tl.initiator(mac)
                    before = sum(cpu_seconds(p) for p in servers)
                    pattern = patterns[name] if write else None
                    took = self.qemu_bench(t, ini, write, bs, count, step, pattern)
                    used = sum(cpu_seconds(p) for p in servers) - before
                    if write and not self.args.no_verify:
                        self.verify_writes(t, ini, bs, count, step or bs, pattern)
                    value = count * bs / MiB / took if bs == MiB else count / took
                    got[(name, which)].append(value)
                    # Server CPU (storage daemon + tgtd) per MiB or per operation.
                    cpu[(name, which)].append(used / (count * bs / MiB if bs == MiB else count))
        for name, write, bs, _, _ in cases:
            unit, per = ("MiB/s", "MiB") if bs == MiB else ("IOPS", "op")
            if write and self.args.no_verify:
                unit += " (NOT VERIFIED)"
            v = {k: median(got[(name, k)]) for k in kinds}
            c = {k: median(cpu[(name, k)]) for k in kinds}
            self.report(f"throughput.{name}",
                        {"keep": v["keep"], "reset": v["reset"], "direct": v["direct"],
                         "ratio_keep": v["keep"] / v["direct"], "ratio_reset": v["reset"] / v["direct"],
                         "cpu_keep": c["keep"], "cpu_reset": c["reset"], "cpu_direct": c["direct"]},
                        f"keep {v['keep']:.0f}, reset {v['reset']:.0f}, direct {v['direct']:.0f} {unit}: "
                        f"{v['keep'] / v['direct']:.2f} / {v['reset'] / v['direct']:.2f}; server CPU per {per} "
                        f"{c['keep'] * 1e6:.0f} / {c['reset'] * 1e6:.0f} / {c['direct'] * 1e6:.0f} us")
        self.lab.tgtadm("--lld", "iscsi", "--mode", "target", "--op", "delete", "--force", "--tid", "30000")
        allocated = self.request({"op": "info", "mac": macs[-2]})["disk"]["allocated_bytes"]
        self.report("throughput.layer_allocated_after_writes", allocated,
                    f"{allocated / MiB:.0f} MiB allocated by {seq_mib} MiB sequential + 78 MiB strided 4 KiB writes")

    def publish(self):
        image = self.make_image("pub", 4096)
        mac = "52:54:00:d4:00:01"
        self.timed({"op": "prepare", "mac": mac, "image": "pub"})
        # 200 MiB of writes: 1 MiB each, strided over the disk.
        status, out = subprocess.run(
            ["ip", "netns", "exec", self.lab.ns, "qemu-img", "bench", "-w", "-c", "200", "-d", "8", "-s", str(MiB),
             "-S", str(19 * MiB), "-t", "none", "--image-opts", self.opts(self.tl.target_of("pub", mac),
                                                                          self.tl.initiator(mac))],
            capture_output=True, text=True).returncode, ""
        if status:
            raise RuntimeError("writes failed")
        subprocess.run(["sync"])
        times, copies = [], []
        for run in range(self.args.runs):
            name = f"pub-v{run}"
            t = time.monotonic()
            self.timed({"op": "publish", "mac": mac, "image": "pub", "name": name})
            while True:
                p = self.request({"op": "info", "mac": mac})["disk"]["publish"]
                if p["state"] != "running":
                    break
                time.sleep(0.05)
            if p["state"] != "done":
                raise RuntimeError(p)
            times.append(time.monotonic() - t)
            os.unlink(os.path.join(self.lab.images, name + ".img"))
            subprocess.run(["sync"])
            t = time.monotonic()
            dest = os.path.join(self.lab.images, ".copy")
            subprocess.run(["cp", "--sparse=auto", image, dest], check=True)
            with open(dest, "rb") as f:
                os.fsync(f.fileno())
            copies.append(time.monotonic() - t)
            os.unlink(dest)
            subprocess.run(["sync"])
        self.report("publish.4GiB_200MiB_written", median(times),
                    f"median {median(times):.2f} s; cp + fsync of the image {median(copies):.2f} s")

    # --- driver -------------------------------------------------------------------

    def run(self):
        only = self.args.only
        try:
            self.lab.start_tgtd()
            self.lab.start_layers(extra=self.args.layers_option)
            order = ["latency", "storm", "memory", "throughput", "publish", "inline"]
            for what in order:
                if what in only:
                    print(f"--- {what}", flush=True)
                    getattr(self, what)()
        except BaseException:
            print("--- velto-layers log (last 30 lines)\n" + "\n".join(self.lab.log().splitlines()[-30:]))
            raise
        finally:
            self.lab.close()
        print(json.dumps(self.results, sort_keys=True))


def parse(argv):
    import argparse
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("repo")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--only", default="latency,storm,memory,throughput,publish")
    p.add_argument("--clients", type=int, default=200)
    p.add_argument("--image-mib", type=int, default=1024)
    p.add_argument("--inline-clients", type=int, default=1000)
    p.add_argument("--inline-images", type=int, default=100)
    p.add_argument("--inline-online", type=int, default=100)
    p.add_argument("--store-tool", required=True)
    p.add_argument("--layers-option", action="append", default=[])
    p.add_argument("--program", required=True)
    p.add_argument("--no-verify", action="store_true")
    args = p.parse_args(argv)
    args.repo = os.path.abspath(args.repo)
    args.only = set(args.only.split(","))
    if "memory" in args.only:
        args.only.add("storm")
    return args


def main():
    args = parse(sys.argv[1:])
    if os.geteuid() != 0:
        sys.exit("layers_bench: needs root")
    args.store_tool = os.path.abspath(args.store_tool)
    Bench(args).run()


if __name__ == "__main__":
    main()
