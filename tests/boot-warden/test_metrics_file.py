#!/usr/bin/env python3
"""boot-warden's -metrics-file: the counters in the Prometheus text format,
replaced whole at start, at each report tick and at shutdown, with the same
numbers as the statistics report plus the replies by architecture; checked
with promtool. The responder runs in private namespaces (harness.py)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dhcpclient  # noqa: E402
import harness  # noqa: E402
from dhcpclient import DISCOVER, REQUEST  # noqa: E402
from test_replies import final_report  # noqa: E402

BIOS_VENDOR = "PXEClient:Arch:00000:UNDI:002001"
UEFI_VENDOR = "PXEClient:Arch:00007:UNDI:003016"
MAC = b"\x52\x54\x00\xab\xcd\xef"
P = "velto_boot_warden_"


def samples(text):
    """{'name{labels}': value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out


def promtool_check(test, text):
    run = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                         capture_output=True, timeout=30)
    test.assertEqual(run.returncode, 0, run.stdout.decode() + run.stderr.decode() + text)


class MetricsFile(unittest.TestCase):
    def setUp(self):
        if shutil.which("promtool") is None:
            self.fail("promtool is missing (Debian package prometheus; scripts/setup installs it)")
        self.dir = tempfile.mkdtemp(prefix="bwm")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "boot-warden.prom")
        self.net = harness.NetnsPair()
        self.net.__enter__()
        self.addCleanup(self.net.close)

    def read(self):
        with open(self.path) as f:
            return f.read()

    def wait_file(self, predicate, timeout=5):
        deadline = time.monotonic() + timeout
        while True:
            text = self.read() if os.path.exists(self.path) else ""
            if predicate(samples(text)) or time.monotonic() > deadline:
                return text
            time.sleep(0.05)

    def test_counters_follow_the_report_and_the_file_is_replaced_whole(self):
        bw = harness.BootWarden(self.net, args=["-stats-interval", "1",
                                                "-metrics-file", self.path])
        with bw:
            bw.wait_for("DHCP server started successfully")
            # Written at start: every counter at zero, no replies yet.
            first = self.read()
            promtool_check(self, first)
            s = samples(first)
            self.assertEqual(s[P + "requests_total"], 0)
            self.assertFalse(any(k.startswith(P + "replies_total") for k in s), first)
            self.assertNotIn(P + "last_request_time_seconds", s)

            c = dhcpclient.Client(sock=self.net.client_socket(), timeout=3)
            self.addCleanup(c.close)
            self.assertIsNotNone(c.exchange(msg_type=DISCOVER, xid=0x3001, mac=MAC,
                                            vendor_class=BIOS_VENDOR))
            self.assertIsNotNone(c.exchange(msg_type=REQUEST, xid=0x3001, mac=MAC,
                                            vendor_class=BIOS_VENDOR))
            self.assertIsNotNone(c.exchange(msg_type=DISCOVER, xid=0x3002, mac=MAC,
                                            vendor_class=UEFI_VENDOR, arch=7))
            # A client architecture past the counted slots, and one request not answered.
            self.assertIsNotNone(c.exchange(msg_type=DISCOVER, xid=0x3003, mac=MAC,
                                            vendor_class=UEFI_VENDOR, arch=300))
            self.assertIsNone(c.exchange(msg_type=DISCOVER, xid=0x3004, mac=MAC,
                                         vendor_class=None, timeout=0.5))

            # The next report tick replaces the file.
            ticked = self.wait_file(lambda s: s.get(P + "requests_total") == 5)
            promtool_check(self, ticked)
            s = samples(ticked)
            expected = {
                P + "requests_total": 5,
                P + "pxe_requests_total": 4,
                P + 'pxe_firmware_requests_total{firmware="bios"}': 2,
                P + 'pxe_firmware_requests_total{firmware="uefi"}': 1,
                P + "dropped_packets_total": 1,
                P + "errors_total": 0,
                P + 'replies_total{arch="0",arch_name="BIOS (x86)"}': 2,
                P + 'replies_total{arch="7",arch_name="UEFI x86-64"}': 1,
                P + 'replies_total{arch="other",arch_name="other"}': 1,
            }
            for key, value in expected.items():
                self.assertEqual(s.get(key), value, key + " in:\n" + ticked)
            self.assertGreater(s[P + "last_request_time_seconds"],
                               s[P + "start_time_seconds"] - 1)
            self.assertLess(abs(s[P + "start_time_seconds"] - time.time()), 120)

            # Only the file itself is left in the directory: the temporary
            # one is renamed over it, never left for a collector to read.
            self.assertEqual(os.listdir(self.dir), ["boot-warden.prom"])
            inode = os.stat(self.path).st_ino
            self.wait_file(lambda s: os.stat(self.path).st_ino != inode)
            self.assertNotEqual(os.stat(self.path).st_ino, inode, "not replaced at the tick")

            # At shutdown the file holds the final report's numbers.
            bw.signal(signal.SIGTERM)
            self.assertEqual(bw.wait(10), 0)
            report = final_report(bw.lines())
            final = self.read()
            promtool_check(self, final)
            s = samples(final)
            self.assertEqual(report, {
                "Total Requests": s[P + "requests_total"],
                "PXE Requests": s[P + "pxe_requests_total"],
                "BIOS": s[P + 'pxe_firmware_requests_total{firmware="bios"}'],
                "UEFI": s[P + 'pxe_firmware_requests_total{firmware="uefi"}'],
                "Dropped Packets": s[P + "dropped_packets_total"],
                "Errors": s[P + "errors_total"],
            })
            self.assertEqual(os.listdir(self.dir), ["boot-warden.prom"])

    def test_without_a_reporting_interval_the_file_is_written_at_start_and_shutdown(self):
        bw = harness.BootWarden(self.net, args=["-stats-interval", "0",
                                                "-metrics-file", self.path])
        with bw:
            bw.wait_for("DHCP server started successfully")
            self.assertEqual(samples(self.read())[P + "requests_total"], 0)
            c = dhcpclient.Client(sock=self.net.client_socket(), timeout=3)
            self.addCleanup(c.close)
            self.assertIsNotNone(c.exchange(msg_type=DISCOVER, xid=0x4001, mac=MAC,
                                            vendor_class=BIOS_VENDOR))
            bw.signal(signal.SIGTERM)
            self.assertEqual(bw.wait(10), 0)
            self.assertEqual(samples(self.read())[P + "requests_total"], 1)

    def test_an_unwritable_path_is_logged_and_serving_goes_on(self):
        path = os.path.join(self.dir, "missing", "x.prom")
        bw = harness.BootWarden(self.net, args=["-stats-interval", "0", "-metrics-file", path])
        with bw:
            bw.wait_for(re.compile(r"^Failed to write metrics file: create .*/missing/"))
            bw.wait_for("DHCP server started successfully")
            c = dhcpclient.Client(sock=self.net.client_socket(), timeout=3)
            self.addCleanup(c.close)
            self.assertIsNotNone(c.exchange(msg_type=DISCOVER, xid=0x5001, mac=MAC,
                                            vendor_class=BIOS_VENDOR))


if __name__ == "__main__":
    harness.main()
