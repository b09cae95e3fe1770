"""boot-warden from its command line to its exit: options, version, root
check, configuration errors, start-up lines, signals and shutdown, a port
conflict, undecodable datagrams, replies through the arriving interface."""

import os
import re
import shutil
import signal
import socket
import tempfile
import time
import unittest

import harness

USAGE = [
    "Usage of boot-warden:",
    "  -config string",
    "    \tPath to configuration file (default \"/etc/velto/velto.toml\")",
    "  -metrics-file string",
    "    \tWrite the counters to this file in the Prometheus text format (for a",
    "    \ttextfile collector), replaced at start, at each statistics report and at shutdown",
    "  -stats-interval int",
    "    \tStatistics logging interval in seconds (0 to disable) (default 300)",
    "  -version",
    "    \tShow version information",
]
STARTING = "Velto Boot Warden v1.0.0 starting..."
NOBODY = 65534


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A copy that an unprivileged user can reach and run.
        cls.tmp = tempfile.mkdtemp(prefix="bwt")
        os.chmod(cls.tmp, 0o755)
        cls.binary = os.path.join(cls.tmp, "boot-warden")
        shutil.copy2(harness.BINARY, cls.binary)
        os.chmod(cls.binary, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_version_needs_neither_root_nor_configuration(self):
        for args in (["-version"], ["--version=true", "-config", "/nonexistent/x.toml"],
                     ["-version", "false"]):
            rc, lines = harness.run_binary(args, user=NOBODY, binary=self.binary)
            self.assertEqual((rc, lines), (0, ["Velto Boot Warden v1.0.0"]), args)

    def test_non_root_is_refused_after_the_starting_line(self):
        rc, lines = harness.run_binary([], user=NOBODY, binary=self.binary)
        self.assertEqual(rc, 1)
        self.assertEqual(lines, [STARTING,
                                 "ERROR: This program must be run as root to bind to port 67"])

    def test_help_prints_usage_and_succeeds(self):
        for flag in ("-h", "-help", "--help"):
            rc, lines = harness.run_binary([flag], user=NOBODY, binary=self.binary)
            self.assertEqual((rc, lines), (0, USAGE), flag)

    def test_bad_options_print_the_error_and_usage(self):
        cases = [
            (["-foo"], "flag provided but not defined: -foo"),
            (["-config"], "flag needs an argument: -config"),
            (["-stats-interval", "abc"],
             'invalid value "abc" for flag -stats-interval: parse error'),
            (["-version=maybe"], 'invalid boolean value "maybe" for -version: parse error'),
        ]
        for args, error in cases:
            rc, lines = harness.run_binary(args, user=NOBODY, binary=self.binary)
            self.assertEqual((rc, lines), (2, [error] + USAGE), args)


class Configuration(unittest.TestCase):
    """Start-ups that fail on their configuration, each run inside a private
    namespace all the same."""

    @classmethod
    def setUpClass(cls):
        cls.net = harness.NetnsPair().__enter__()
        cls.tmp = tempfile.mkdtemp(prefix="bwt")

    @classmethod
    def tearDownClass(cls):
        cls.net.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_with(self, text):
        path = os.path.join(self.tmp, "velto.toml")
        with open(path, "w") as f:
            f.write(text)
        return path, harness.run_binary(["-config", path], netns=self.net.server_ns)

    def test_errors_end_with_one_line_and_status_1(self):
        cases = [
            ('[server]\nlisten_address = "192.0.2.1"\n[network]\ndhcp_mode = "Proxy"\n',
             "Failed to load configuration: invalid dhcp_mode: Proxy (must be 'proxy' or 'full')"),
            ('[server]\nlisten_address = "boot.example"\n[network]\ndhcp_mode = "full"\n',
             "Failed to load configuration: invalid listen_address: boot.example"),
            ('[server]\nlisten_address = "2001:db8::1"\n[network]\ndhcp_mode = "full"\n',
             "Invalid configuration: TFTP server IP must be an IPv4 address: 2001:db8::1"),
            ('[server]\nlisten_address = "192.0.2.1"\n[network]\ndhcp_mode = "proxy"\n'
             'ipxe_script_url = "tftp://192.0.2.1/boot.ipxe"\n',
             'Failed to load configuration: invalid ipxe_script_url: "tftp://192.0.2.1/boot.ipxe"'
             ' (must start with http://)'),
        ]
        for text, last in cases:
            path, (rc, lines) = self.run_with(text)
            self.assertEqual(rc, 1, lines)
            self.assertEqual(lines, [STARTING, "Loading configuration from " + path, last])

    def test_missing_and_unnamed_files(self):
        rc, lines = harness.run_binary(["-config", "/nonexistent/velto.toml"],
                                       netns=self.net.server_ns)
        self.assertEqual(rc, 1)
        self.assertEqual(lines[-1], "Failed to load configuration: failed to load velto config: "
                                    "open /nonexistent/velto.toml: no such file or directory")
        rc, lines = harness.run_binary(["-config="], netns=self.net.server_ns)
        self.assertEqual(rc, 1)
        self.assertEqual(lines, [STARTING, "Loading configuration from ",
                                 'Failed to load configuration: failed to load velto config: '
                                 'Config File "config" Not Found in "[]"'])


STARTUP = [
    STARTING,
    None,  # Loading configuration from <path>
    "Configuration loaded successfully",
    "Mode: {mode}",
    "TFTP Server: 192.0.2.1:69",
    "Starting DHCP server in {mode} mode on 0.0.0.0:67",
    "DHCP server started successfully",
    "TFTP Server: 192.0.2.1 (192.0.2.1)",
    "BIOS Boot File: undionly.kpxe",
    "UEFI Boot File: ipxe.efi",
]


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.net = harness.NetnsPair(client_ip=None)
        self.net.__enter__()

    def tearDown(self):
        self.net.close()

    def check_run(self, mode, sig, name):
        with harness.BootWarden(self.net, mode=mode, args=["-stats-interval", "0"]) as bw:
            bw.wait_for("UEFI Boot File: ipxe.efi")
            bw.signal(sig)
            self.assertEqual(bw.wait(), 0)
            lines = bw.lines()
        want = [l.format(mode=mode) if l else "Loading configuration from " + bw.config_path
                for l in STARTUP]
        self.assertEqual(lines[:len(want)], want)
        rest = lines[len(want):]
        self.assertEqual(rest[:2], ["Received signal: " + name, "Initiating graceful shutdown..."])
        self.assertEqual(rest[2], "=== DHCP Server Statistics ===")
        self.assertEqual(rest[-3:], ["Stopping DHCP server...", "DHCP server stopped",
                                     "Shutdown complete"])
        self.assertEqual(rest[-4], "==============================")
        return lines

    def test_sigterm_in_proxy_mode(self):
        self.check_run("proxy", signal.SIGTERM, "terminated")

    def test_sigint_in_full_mode(self):
        self.check_run("full", signal.SIGINT, "interrupt")

    def test_repeated_signals_change_nothing(self):
        with harness.BootWarden(self.net, args=["-stats-interval", "0"]) as bw:
            bw.wait_for("UEFI Boot File: ipxe.efi")
            bw.signal(signal.SIGTERM)
            bw.wait_for("Received signal: terminated")
            for sig in (signal.SIGINT, signal.SIGTERM):
                bw.signal(sig)
            self.assertEqual(bw.wait(), 0)
            lines = bw.lines()
        self.assertEqual([l for l in lines if l.startswith("Received signal")],
                         ["Received signal: terminated"])
        self.assertEqual(lines[-1], "Shutdown complete")

    def test_periodic_statistics(self):
        with harness.BootWarden(self.net, args=["-stats-interval", "1"]) as bw:
            start = len(bw.lines())
            bw.wait_for("=== DHCP Server Statistics ===", timeout=4, start=start)
            bw.signal(signal.SIGTERM)
            self.assertEqual(bw.wait(), 0)

    def test_port_conflict_is_a_server_error(self):
        holder = self.net.server_socket(67)  # no SO_REUSEPORT
        try:
            with harness.BootWarden(self.net) as bw:
                self.assertEqual(bw.wait(), 1)
                lines = bw.lines()
        finally:
            holder.close()
        self.assertIn("Starting DHCP server in proxy mode on 0.0.0.0:67", lines)
        self.assertEqual(lines[-1], "Server error: failed to create DHCP server: "
                                    "cannot bind to port 67: address already in use")
        self.assertNotIn("DHCP server started successfully", lines)

    def test_undecodable_datagrams_are_dropped_silently(self):
        with harness.BootWarden(self.net, args=["-stats-interval", "0"]) as bw:
            bw.wait_for("UEFI Boot File: ipxe.efi")
            before = len(bw.lines())
            sock = self.net.client_socket()
            good = harness.build_dhcp(harness.DISCOVER, vendor_class="PXEClient")
            bad_cookie = good[:236] + b"\x63\x82\x53\x64" + good[240:]
            overrun = good[:240] + bytes([60, 200]) + b"PXEClient"
            for junk in (b"", b"garbage", good[:239], bad_cookie, overrun):
                sock.sendto(junk, ("255.255.255.255", 67))
            time.sleep(0.5)
            self.assertEqual(bw.lines()[before:], [])
            # Still serving.
            sock.sendto(good, ("255.255.255.255", 67))
            bw.wait_for(re.compile(r"^Received DISCOVER from 255\.255\.255\.255:68 "), start=before)
            bw.signal(signal.SIGTERM)
            self.assertEqual(bw.wait(), 0)
            self.assertIn("Total Requests: 1", bw.lines())
            sock.close()

    def test_reply_leaves_through_the_arriving_interface(self):
        # The server's default route points elsewhere; the reply must still go
        # back out of the interface the request came in on.
        ns = self.net.server_ns
        self.net.run(ns, ["ip", "link", "add", "elsewhere", "type", "veth", "peer", "name",
                          "elsewhere2"])
        self.net.run(ns, ["ip", "addr", "add", "198.51.100.1/24", "dev", "elsewhere"])
        self.net.run(ns, ["ip", "link", "set", "elsewhere", "up"])
        self.net.run(ns, ["ip", "link", "set", "elsewhere2", "up"])
        self.net.run(self.net.server_ns, ["ip", "route", "add", "default", "via",
                                          "198.51.100.254"])
        with harness.BootWarden(self.net, args=["-stats-interval", "0"]) as bw:
            bw.wait_for("UEFI Boot File: ipxe.efi")
            sock = self.net.client_socket()
            sock.sendto(harness.build_dhcp(harness.DISCOVER, xid=0x0badf00d,
                                           vendor_class="PXEClient:Arch:00000:UNDI:002001",
                                           flags=0x8000),
                        ("255.255.255.255", 67))
            reply = harness.recv_dhcp(sock, timeout=3)
            sock.close()
            self.assertIsNotNone(reply, "\n".join(bw.lines()))
            self.assertEqual(reply["xid"], 0x0badf00d)
            self.assertEqual(reply["from"], (self.net.server_ip, 67))
            bw.signal(signal.SIGTERM)
            self.assertEqual(bw.wait(), 0)


if __name__ == "__main__":
    harness.main()
