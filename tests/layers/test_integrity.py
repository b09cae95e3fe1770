#!/usr/bin/env python3
"""No acknowledged write is lost: many writes in flight at once, through a
client's layer and through a plain target, then everything read back.

    test_integrity.py <repository> --store-tool FILE --program FILE [--rounds N] [--seed N]

A real iSCSI initiator (qemu-io with qemu's iSCSI driver) sends rounds of
concurrent writes, 512 bytes to 64 KiB at offsets that are multiples of 512
but mostly not of 4 KiB, into regions never written and regions written
before, with pattern-checked reads of earlier writes in flight beside them.
The test keeps a model of the whole disk; after the rounds, the disk is read
back whole over iSCSI and compared with it byte for byte. The same workload
runs against:

  - a plain target, tgtd serving a raw file (the control);
  - a `keep` client's layer, and again after its storage daemon was killed
    and started over (the client had flushed);
  - a `reset` client's layer, likewise.

Zero mismatches are allowed. Uses the lab of test_layers.py (a tgtd and a
velto-layers of the test's own, in a network namespace); exits 77 without
its requirements.
"""
import os
import random
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_layers as lab_module  # noqa: E402
from test_layers import MiB, Lab, initiator, missing_requirements, target_of, write_image  # noqa: E402

DISK = 32 * MiB
SECTOR = 512
IN_FLIGHT = 24            # writes per round, all submitted before any is waited for
READS_PER_ROUND = 8
ROUNDS = 16
PLAIN_TID = 900           # far above the tids velto-layers hands out in this lab
PLAIN_TARGET = "iqn.2025-01.test.velto:plain-control"
MACS = iter(f"52:54:00:1e:00:{n:02x}" for n in range(1, 255))


class Workload:
    """Rounds of non-overlapping concurrent writes and reads, and the disk
    as it must read afterwards."""

    def __init__(self, disk, seed):
        self.model = bytearray(disk)
        self.rnd = random.Random(seed)
        self.written = []     # (offset, length, pattern) of writes whose bytes nobody overwrote yet
        self.pattern = 0
        self.count = 0

    def _next_pattern(self):
        self.pattern = self.pattern % 255 + 1
        return self.pattern

    def _extent(self, busy):
        """A free (offset, length): half the time over an earlier write."""
        for _ in range(200):
            length = self.rnd.randrange(1, 129) * SECTOR          # 512 B .. 64 KiB
            if self.written and self.rnd.random() < 0.5:
                off, old_len, _ = self.rnd.choice(self.written)
                offset = off + self.rnd.randrange(-(old_len // SECTOR), old_len // SECTOR) * SECTOR
            else:
                offset = self.rnd.randrange(0, (len(self.model) - length) // SECTOR) * SECTOR
            offset = max(0, min(offset, len(self.model) - length))
            if all(offset + length <= b or b + n <= offset for b, n in busy):
                return offset, length
        raise RuntimeError("no free extent")

    def round(self):
        """The qemu-io commands of one round, applied to the model."""
        busy, commands, writes = [], [], []
        for _ in range(IN_FLIGHT):
            offset, length = self._extent(busy)
            busy.append((offset, length))
            writes.append((offset, length, self._next_pattern()))
        # Reads of earlier writes that this round leaves alone, checked
        # against their pattern while the writes are in flight.
        intact = [w for w in self.written
                  if all(w[0] + w[1] <= b or b + n <= w[0] for b, n in busy)]
        reads = self.rnd.sample(intact, min(READS_PER_ROUND, len(intact)))
        ops = [("aio_write", w) for w in writes] + [("aio_read", r) for r in reads]
        self.rnd.shuffle(ops)
        for verb, (offset, length, pattern) in ops:
            commands.append(f"{verb} -q -P {pattern:#04x} {offset} {length}")
        commands.append("aio_flush")
        for offset, length, pattern in writes:
            self.model[offset:offset + length] = bytes([pattern]) * length
            self.written = [w for w in self.written
                            if w[0] + w[1] <= offset or offset + length <= w[0]]
        self.written += writes
        self.count += len(writes)
        return commands


def mismatches(expected, actual):
    """(sectors that differ, the first few of them as text)."""
    bad = [n for n in range(0, len(expected), SECTOR)
           if expected[n:n + SECTOR] != actual[n:n + SECTOR]]
    shown = [f"sector {n // SECTOR}: want {expected[n]:#04x}.., got {actual[n]:#04x}.." for n in bad[:5]]
    return len(bad), shown


class IntegrityTest(unittest.TestCase):
    seed = 1
    rounds = ROUNDS

    @classmethod
    def setUpClass(cls):
        cls.lab = lab_module.LAB
        cls.image = os.path.join(cls.lab.images, "golden.img")
        write_image(cls.image, DISK, 7)
        with open(cls.image, "rb") as f:
            cls.image_bytes = f.read()

    def qemu_io(self, opts, commands):
        """Runs the commands in one qemu-io: everything between two
        aio_flush commands is in flight at once. Returns how many of its
        pattern-checked reads missed."""
        argv = ["ip", "netns", "exec", self.lab.ns, "qemu-io", "--image-opts", opts]
        for c in commands:
            argv += ["-c", c]
        p = subprocess.run(argv, capture_output=True, text=True, timeout=600)
        out = p.stdout + p.stderr
        missed = out.count("Pattern verification failed")
        self.assertEqual(p.returncode, 0, out[-2000:])
        self.assertEqual(out.lower().count("failed"), missed, out[-2000:])
        return missed

    def read_disk(self, opts):
        out = os.path.join(self.lab.work, f"readback.{threading.get_ident()}.raw")
        p = subprocess.run(["ip", "netns", "exec", self.lab.ns, "qemu-img", "convert", "-U", "--image-opts",
                            opts, "-O", "raw", out], capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out, "rb") as f:
            data = f.read()
        os.unlink(out)
        return data

    def exercise(self, targets, rounds, after_flush=None):
        """The workload against each of `targets` ({name: (opts, seed, the
        disk before)}), all at once; `after_flush` runs once every client
        flushed its writes, and the disks are read back again after it.
        Returns {name: the disk as it reads now}."""
        work = {name: Workload(before, seed) for name, (_, seed, before) in targets.items()}
        missed = {}

        def client(name):
            commands = []
            for _ in range(rounds):
                commands += work[name].round()
            missed[name] = self.qemu_io(targets[name][0], commands + ["flush"])

        threads = [threading.Thread(target=client, args=(name,)) for name in targets]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(missed), sorted(targets), "a client's qemu-io did not finish")
        report = [f"{name}: {n} reads in flight missed their pattern" for name, n in missed.items() if n]
        checks = [("after the writes", None)]
        if after_flush:
            checks.append(("after " + after_flush.__doc__, after_flush))
        for when, action in checks:
            if action:
                action()
            for name, (opts, *_) in targets.items():
                actual = self.read_disk(opts)
                self.assertEqual(len(actual), len(self.image_bytes))
                count, shown = mismatches(work[name].model, actual)
                if count:
                    report.append(f"{name}, {when}: {count} sectors of {work[name].count} writes read back "
                                  "wrong:\n  " + "\n  ".join(shown))
        self.assertEqual(report, [], "\n".join(report))
        with open(self.image, "rb") as f:
            self.assertEqual(f.read(), self.image_bytes, "the image itself changed")
        return {name: bytes(w.model) for name, w in work.items()}

    # --- the paths ---------------------------------------------------------------

    def test_plain_target(self):
        """The control: tgtd serving a raw file, no layer."""
        path = os.path.join(self.lab.work, "plain.raw")
        with open(path, "wb") as f:
            f.write(self.image_bytes)
        tgtadm = self.lab.tgtadm
        tgtadm("--lld", "iscsi", "--mode", "target", "--op", "new", "--tid", str(PLAIN_TID),
               "--targetname", PLAIN_TARGET)
        try:
            tgtadm("--lld", "iscsi", "--mode", "logicalunit", "--op", "new", "--tid", str(PLAIN_TID),
                   "--lun", "1", "--backing-store", path, "--bsoflags", "direct")
            tgtadm("--lld", "iscsi", "--mode", "target", "--op", "bind", "--tid", str(PLAIN_TID),
                   "--initiator-address", "ALL")
            opts = (f"driver=iscsi,transport=tcp,portal=127.0.0.1:3260,target={PLAIN_TARGET},lun=1,"
                    f"initiator-name={initiator('52:54:00:00:00:01')}")
            self.exercise({"plain": (opts, self.seed, self.image_bytes)}, self.rounds)
        finally:
            tgtadm("--lld", "iscsi", "--mode", "target", "--op", "delete", "--force", "--tid", str(PLAIN_TID),
                   check=False)

    def clients(self, *policies):
        """A client of the image per policy, prepared as at a boot:
        {policy: (qemu-io options of its target, seed, the disk as it reads)}."""
        targets = {}
        for policy in policies:
            mac = next(MACS)
            prepare = {"op": "prepare", "mac": mac, "image": "golden"}
            self.assertTrue(self.lab.request(prepare).get("ok"))
            if policy != "keep":
                answer = self.lab.request({"op": "policy", "mac": mac, "policy": policy})
                self.assertTrue(answer.get("ok"), answer)
                self.assertTrue(self.lab.request(prepare).get("ok"))   # it boots under the policy
            self.assertEqual(self.lab.request({"op": "info", "mac": mac})["disk"]["policy"], policy)
            opts = (f"driver=iscsi,transport=tcp,portal=127.0.0.1:3260,target={target_of('golden', mac)},"
                    f"lun=1,initiator-name={initiator(mac)}")
            targets[policy] = (opts, self.seed + int(mac[-2:], 16), self.image_bytes)
            self.macs = getattr(self, "macs", []) + [mac]
        return targets

    def test_layers(self):
        """A `keep` and a `reset` client write at once through one storage
        daemon, which is then killed and started over; then both boot
        again (the reset layer is swapped for an empty one) and write on."""
        targets = self.clients("keep", "reset")
        macs = self.macs[-2:]

        def storage_daemon_killed():
            """their storage daemon was killed and started again"""
            pid = self.lab.qsd_pid(macs[0])
            self.assertIsNotNone(pid)
            self.assertEqual(self.lab.qsd_pid(macs[1]), pid)
            os.kill(pid, signal.SIGKILL)
            deadline = time.monotonic() + 60
            for opts, *_ in targets.values():
                while True:
                    now = self.lab.qsd_pid(macs[0])
                    if now and now != pid and subprocess.run(
                            ["ip", "netns", "exec", self.lab.ns, "qemu-io", "-r", "--image-opts", opts,
                             "-c", "read 0 512"], capture_output=True).returncode == 0:
                        break
                    if time.monotonic() > deadline:
                        self.fail("the disks were not served again:\n" + self.lab.log()[-3000:])
                    time.sleep(0.2)

        disks = self.exercise(targets, self.rounds, after_flush=storage_daemon_killed)
        for mac in macs:
            answer = self.lab.request({"op": "prepare", "mac": mac, "image": "golden"})
            self.assertTrue(answer.get("ok"), answer)
        again = {"keep": (targets["keep"][0], self.seed + 100, disks["keep"]),
                 "reset": (targets["reset"][0], self.seed + 101, self.image_bytes)}
        self.exercise(again, max(1, self.rounds // 2))

    def test_every_open_flag(self):
        """Every --bsoflags value tgtd may open the layers' files with."""
        try:
            for flags in ("", "sync", "sync:direct"):
                with self.subTest(bsoflags=flags):
                    self.lab.stop_layers()
                    self.lab.start_layers(["--bsoflags", flags])
                    self.exercise(self.clients("keep", "reset"), max(1, self.rounds // 2))
        finally:
            self.lab.stop_layers()
            self.lab.start_layers()


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    lab_module.REPO = os.path.abspath(args.pop(0))
    while args:
        opt = args.pop(0)
        if opt == "--store-tool" and args:
            lab_module.STORE_TOOL = os.path.abspath(args.pop(0))
        elif opt == "--program" and args:
            lab_module.LAYERS = os.path.abspath(args.pop(0))
        elif opt == "--rounds" and args:
            IntegrityTest.rounds = int(args.pop(0))
        elif opt == "--seed" and args:
            IntegrityTest.seed = int(args.pop(0))
        else:
            sys.exit(f"unknown argument {opt}\n{__doc__}")
    if not lab_module.STORE_TOOL or not lab_module.LAYERS:
        sys.exit(f"--store-tool and --program are needed\n{__doc__}")
    lab_module.LOGIN = os.path.join(lab_module.REPO, "tests", "deploy", "iscsi_login.py")
    reason = missing_requirements()
    if reason:
        print("SKIP:", reason)
        return 77
    lab = lab_module.LAB = Lab()
    old = signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        lab.start_tgtd()
        lab.start_layers()
        print(f"seed {IntegrityTest.seed}, {IntegrityTest.rounds} rounds of {IN_FLIGHT} writes")
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(IntegrityTest)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        if not result.wasSuccessful():
            print("--- velto-layers log (last 40 lines)")
            print("\n".join(lab.log().splitlines()[-40:]))
        return 0 if result.wasSuccessful() else 1
    finally:
        lab.close()
        signal.signal(signal.SIGTERM, old)


if __name__ == "__main__":
    sys.exit(main())
