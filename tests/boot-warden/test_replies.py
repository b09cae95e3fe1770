#!/usr/bin/env python3
"""boot-warden's replies on the wire: the real binary in one namespace, the
scripted client (dhcpclient.py) in a peer namespace, reply bytes, log lines
and the final statistics report checked."""

import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dhcpclient  # noqa: E402
import harness  # noqa: E402
from dhcpclient import ACK, DISCOVER, INFORM, OFFER, RELEASE, REQUEST, build_request  # noqa: E402

SERVER_IP = "192.168.1.10"
CLIENT_IP = "192.168.1.20"
MAC = b"\x52\x54\x00\x12\x34\x56"
MAC_TEXT = "52:54:00:12:34:56"
BIOS_VENDOR = "PXEClient:Arch:00000:UNDI:002001"
UEFI_VENDOR = "PXEClient:Arch:00007:UNDI:003016"


def vendor_options(server_ip):
    """The 45-byte option 43 value for a TFTP server address."""
    return (bytes([6, 1, 8, 8, 7, 0, 0, 1]) + socket.inet_aton(server_ip) +
            bytes([9, 13, 0, 0, 10]) + b"Velto Boot" + bytes([10, 15, 0]) + b"Velto PXE Boot" +
            b"\xff")


def final_report(lines):
    """The counters of the last statistics report in the log."""
    starts = [i for i, l in enumerate(lines) if l == "=== DHCP Server Statistics ==="]
    if not starts:
        raise AssertionError("no statistics report in:\n" + "\n".join(lines))
    report = {}
    for line in lines[starts[-1] + 1:]:
        if line == "=" * 30:
            break
        m = re.fullmatch(r"\s*(?:- )?([A-Za-z ]+): (\d+)", line)
        if m:
            report[m.group(1)] = int(m.group(2))
    return report


class Replies(unittest.TestCase):
    def start(self, net, mode, interval=0):
        bw = harness.BootWarden(net, mode=mode, args=["-stats-interval", str(interval)])
        bw.__enter__()
        self.addCleanup(bw.__exit__, None, None, None)
        bw.wait_for("DHCP server started successfully")
        return bw

    def net(self, **kwargs):
        net = harness.NetnsPair(server_ip=SERVER_IP, **kwargs)
        net.__enter__()
        self.addCleanup(net.close)
        return net

    def client(self, net, **kwargs):
        c = dhcpclient.Client(sock=net.client_socket(), timeout=3, **kwargs)
        self.addCleanup(c.close)
        return c

    def wait_lines(self, bw, start, count, timeout=5):
        """Waits until `count` log lines follow index `start`; returns them."""
        deadline = time.monotonic() + timeout
        while len(bw.lines()) - start < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return bw.lines()[start:]

    def wait_lines_until(self, bw, predicate, timeout=10):
        """Waits until `predicate(lines)` holds for the log lines; returns them."""
        deadline = time.monotonic() + timeout
        while not predicate(bw.lines()) and time.monotonic() < deadline:
            time.sleep(0.05)
        return bw.lines()

    def stop(self, bw):
        bw.signal(signal.SIGTERM)
        self.assertEqual(bw.wait(10), 0)
        lines = bw.lines()
        self.assertEqual(lines[-1], "Shutdown complete")
        return lines

    def assert_boot_reply(self, reply, reply_type, boot_file, xid, flags=0x8000, ciaddr="0.0.0.0"):
        self.assertIsNotNone(reply, "no reply")
        self.assertEqual(reply.msg_type, reply_type)
        self.assertEqual((reply.op, reply.htype, reply.hlen, reply.hops), (2, 1, 6, 0))
        self.assertEqual((reply.xid, reply.secs, reply.flags), (xid, 0, flags))
        self.assertEqual(reply.ciaddr, ciaddr)
        self.assertEqual(reply.yiaddr, "0.0.0.0")
        self.assertEqual(reply.siaddr, SERVER_IP)
        self.assertEqual(reply.chaddr, MAC + bytes(10))
        self.assertEqual(reply.sname, SERVER_IP)
        self.assertEqual(reply.file, "")
        self.assertEqual(reply.option_order, [43, 53, 54, 60, 66, 67])
        self.assertEqual(reply.options[43], vendor_options(SERVER_IP))
        self.assertEqual(reply.options[54], socket.inet_aton(SERVER_IP))
        self.assertEqual(reply.options[60], b"PXEClient")
        self.assertEqual(reply.options[66], SERVER_IP.encode())
        self.assertEqual(reply.boot_file, boot_file)
        # Exactly the options and the end option: no trailing padding needed.
        self.assertEqual(reply.length, 240 + 47 + 3 + 6 + 11 + 2 + len(SERVER_IP) + 2 +
                         len(boot_file) + 1)
        self.assertEqual(reply.end, reply.length - 1)
        self.assertEqual(reply.source, (SERVER_IP, 67))

    def test_proxy_mode(self):
        net = self.net(client_ip=CLIENT_IP)
        bw = self.start(net, "proxy")
        c = self.client(net)
        sent = {"total": 0, "pxe": 0, "bios": 0, "uefi": 0, "dropped": 0}

        # A BIOS PXE client, broadcast flag set: OFFER, then ACK, both broadcast.
        offer = c.exchange(msg_type=DISCOVER, xid=0x1001, mac=MAC, vendor_class=BIOS_VENDOR)
        self.assert_boot_reply(offer, OFFER, "undionly.kpxe", 0x1001)
        self.assertEqual(offer.destination, "255.255.255.255")
        self.assertEqual(offer.length, 337)
        ack = c.exchange(msg_type=REQUEST, xid=0x1001, mac=MAC, vendor_class=BIOS_VENDOR)
        self.assert_boot_reply(ack, ACK, "undionly.kpxe", 0x1001)
        sent.update(total=2, pxe=2, bios=2)
        bw.wait_for("PXE Client detected: BIOS (x86) [%s] - MAC: %s" % (BIOS_VENDOR, MAC_TEXT))
        bw.wait_for("Sent PXE response to %s: boot file = undionly.kpxe" % MAC_TEXT)
        self.assertIn("Received DISCOVER from %s:68 (MAC: %s)" % (CLIENT_IP, MAC_TEXT),
                      bw.lines())

        # A UEFI client, broadcast flag clear, with an address: unicast ACK to it.
        ack = c.exchange(msg_type=REQUEST, xid=0x1002, mac=MAC, vendor_class=UEFI_VENDOR,
                         arch=7, flags=0, ciaddr=CLIENT_IP)
        self.assert_boot_reply(ack, ACK, "ipxe.efi", 0x1002, flags=0, ciaddr=CLIENT_IP)
        self.assertEqual(ack.destination, CLIENT_IP)
        bw.wait_for("Received REQUEST from %s:68 (MAC: %s)" % (CLIENT_IP, MAC_TEXT))
        sent.update(total=3, pxe=3, uefi=1)

        # Not answered: no vendor class, an INFORM and a RELEASE from a PXE
        # client, no option 53 at all.
        for xid, kwargs in ((0x2001, dict(msg_type=DISCOVER, vendor_class=None)),
                            (0x2002, dict(msg_type=INFORM, vendor_class=BIOS_VENDOR)),
                            (0x2003, dict(msg_type=RELEASE, vendor_class=UEFI_VENDOR)),
                            (0x2004, dict(msg_type=None, vendor_class=BIOS_VENDOR))):
            self.assertIsNone(c.exchange(xid=xid, mac=MAC, timeout=0.5, **kwargs), hex(xid))
        sent["total"] += 4
        sent["dropped"] += 4
        sent["pxe"] += 3
        sent["bios"] += 2
        sent["uefi"] += 1
        # No reply is not proof that the last request was handled: wait for its line.
        ignoring = "Ignoring non-PXE request from %s" % MAC_TEXT
        lines = self.wait_lines_until(bw, lambda lines: lines.count(ignoring) >= 4)
        self.assertEqual(lines.count(ignoring), 4)
        for name in ("INFORM", "RELEASE", "unknown (0)"):
            self.assertIn("Received %s from %s:68 (MAC: %s)" % (name, CLIENT_IP, MAC_TEXT),
                          lines)

        # Hostile datagrams. Those that do not decode leave no trace at all.
        before = len(bw.lines())
        good = build_request(DISCOVER, mac=MAC, xid=0x3001, vendor_class=BIOS_VENDOR)
        for junk in (b"", b"hello", b"\x01" * 239, good[:236] + b"XXXX" + good[240:],
                     good[:240] + bytes([60, 200]) + b"PXEClient"):  # option past the end
            c.send(junk)
        self.assertIsNone(c.receive(timeout=0.5))
        # hlen 255 and a 5000-byte datagram still decode and are answered.
        weird = [build_request(DISCOVER, mac=MAC, xid=0x3002, vendor_class=BIOS_VENDOR, hlen=255),
                 build_request(DISCOVER, mac=MAC, xid=0x3003, vendor_class=BIOS_VENDOR,
                               pad_to=5000)]
        for data in weird:
            c.send(data)
        replies = {}
        for _ in weird:
            r = c.receive(timeout=3)
            self.assertIsNotNone(r)
            replies[r.xid] = r
        self.assertEqual(replies[0x3002].hlen, 16)
        self.assertEqual(replies[0x3003].hlen, 6)
        sent.update(total=sent["total"] + 2, pxe=sent["pxe"] + 2, bios=sent["bios"] + 2)
        self.assertIn("Received DISCOVER from %s:68 (MAC: %s:%s)"
                      % (CLIENT_IP, MAC_TEXT, ":".join(["00"] * 10)),
                      self.wait_lines(bw, before, 6))
        time.sleep(0.3)  # nothing more may follow
        self.assertEqual(len(bw.lines()) - before, 6, "\n".join(bw.lines()[before:]))

        # Still serving.
        self.assert_boot_reply(c.exchange(msg_type=DISCOVER, xid=0x4001, mac=MAC,
                                          vendor_class=BIOS_VENDOR),
                               OFFER, "undionly.kpxe", 0x4001)
        sent.update(total=sent["total"] + 1, pxe=sent["pxe"] + 1, bios=sent["bios"] + 1)
        bw.wait_for("Sent PXE response to %s: boot file = undionly.kpxe" % MAC_TEXT,
                    start=before + 6)

        lines = self.stop(bw)
        self.assertFalse([l for l in lines if l.startswith("Error ")], "\n".join(lines))
        report = final_report(lines)
        self.assertEqual(report, {"Total Requests": sent["total"], "PXE Requests": sent["pxe"],
                                  "BIOS": sent["bios"], "UEFI": sent["uefi"],
                                  "Dropped Packets": sent["dropped"], "Errors": 0})
        self.assertTrue(any(re.fullmatch(r"Last Request: \d+s ago", l) for l in lines))

    def test_ipxe_clients_get_the_script_url_when_set(self):
        url = "http://%s:8081/boot.ipxe" % SERVER_IP
        net = self.net(client_ip=CLIENT_IP)
        text = harness.write_config(tempfile.mkdtemp(prefix="bwt"), "proxy", SERVER_IP)
        with open(text) as f:
            config = f.read() + 'ipxe_script_url = "%s"\n' % url
        shutil.rmtree(os.path.dirname(text))
        bw = harness.BootWarden(net, config_text=config, args=["-stats-interval", "0"])
        bw.__enter__()
        self.addCleanup(bw.__exit__, None, None, None)
        bw.wait_for("DHCP server started successfully")
        self.assertIn("iPXE script URL: " + url, bw.lines())
        c = self.client(net)

        # The NIC ROM's own request (no user class) still gets iPXE itself;
        # iPXE's request (plain "iPXE", or the RFC 3004 length-prefixed form)
        # gets the script URL, with every other option unchanged.
        cases = [(0x7001, BIOS_VENDOR, None, None, "undionly.kpxe"),
                 (0x7002, BIOS_VENDOR, None, b"iPXE", url),
                 (0x7003, UEFI_VENDOR, 7, b"\x04iPXE", url),
                 (0x7004, UEFI_VENDOR, 7, b"iPXE-other", "ipxe.efi")]
        for xid, vendor, arch, user_class, boot_file in cases:
            options = [(77, user_class)] if user_class is not None else []
            offer = c.exchange(msg_type=DISCOVER, xid=xid, mac=MAC, vendor_class=vendor,
                               arch=arch, options=options)
            self.assert_boot_reply(offer, OFFER, boot_file, xid)
            bw.wait_for("Sent PXE response to %s: boot file = %s" % (MAC_TEXT, boot_file))
        report = final_report(self.stop(bw))
        self.assertEqual(report, {"Total Requests": 4, "PXE Requests": 4, "BIOS": 2, "UEFI": 2,
                                  "Dropped Packets": 0, "Errors": 0})

    def test_full_mode(self):
        net = self.net(client_ip=None)
        bw = self.start(net, "full")
        c = self.client(net)

        # No PXE option at all: answered as a BIOS client.
        offer = c.exchange(msg_type=DISCOVER, xid=0x5001, mac=MAC, vendor_class=None)
        self.assert_boot_reply(offer, OFFER, "undionly.kpxe", 0x5001)
        bw.wait_for("PXE Client detected: BIOS (x86) [] - MAC: %s" % MAC_TEXT)

        # Architecture 2 gets no boot file: option 53 alone, 300 bytes.
        offer = c.exchange(msg_type=DISCOVER, xid=0x5002, mac=MAC, vendor_class=None, arch=2)
        self.assertIsNotNone(offer)
        self.assertEqual((offer.msg_type, offer.length, offer.option_order), (OFFER, 300, [53]))
        self.assertEqual((offer.siaddr, offer.sname), (SERVER_IP, SERVER_IP))
        bw.wait_for("Sent PXE response to %s: boot file = " % MAC_TEXT)

        # hlen 0: empty hardware address in the log and in the reply.
        ack = c.exchange(msg_type=REQUEST, xid=0x5003, mac=b"", vendor_class=None)
        self.assertIsNotNone(ack)
        self.assertEqual((ack.msg_type, ack.hlen, ack.chaddr), (ACK, 0, bytes(16)))
        bw.wait_for("Received REQUEST from 255.255.255.255:68 (MAC: )")

        # Relayed (giaddr set, broadcast flag clear): still broadcast, giaddr copied.
        offer = c.exchange(msg_type=DISCOVER, xid=0x5004, mac=MAC, vendor_class=UEFI_VENDOR,
                           flags=0, giaddr="10.1.0.1")
        self.assertIsNotNone(offer)
        self.assertEqual((offer.destination, offer.giaddr, offer.boot_file),
                         ("255.255.255.255", "10.1.0.1", "ipxe.efi"))

        # An INFORM from a PXE client is not answered in full mode either.
        self.assertIsNone(c.exchange(msg_type=INFORM, xid=0x5005, mac=MAC,
                                     vendor_class=BIOS_VENDOR, timeout=0.5))

        report = final_report(self.stop(bw))
        self.assertEqual(report, {"Total Requests": 5, "PXE Requests": 2, "BIOS": 1, "UEFI": 1,
                                  "Dropped Packets": 1, "Errors": 0})

    def test_reply_leaves_by_the_arrival_link_despite_default_route(self):
        # The server has a second link whose peer namespace holds the default
        # gateway; a broadcast reply routed by the table would leave there.
        net = self.net(client_ip=None)
        other_ns = net.server_ns[:-1] + "o"
        other_if = net.server_if[:-1] + "o"
        peer_if = net.server_if[:-1] + "p"
        harness._sh("ip", "netns", "add", other_ns)
        self.addCleanup(harness._sh, "ip", "netns", "del", other_ns, check=False)
        harness._sh("ip", "link", "add", other_if, "netns", net.server_ns, "type", "veth", "peer",
                    "name", peer_if, "netns", other_ns)
        net.run(net.server_ns, ["ip", "addr", "add", "198.51.100.1/24", "dev", other_if])
        net.run(net.server_ns, ["ip", "link", "set", other_if, "up"])
        harness._sh("ip", "-n", other_ns, "addr", "add", "198.51.100.254/24", "dev", peer_if)
        harness._sh("ip", "-n", other_ns, "link", "set", peer_if, "up")
        net.run(net.server_ns, ["ip", "route", "add", "default", "via", "198.51.100.254"])

        bw = self.start(net, "proxy")
        c = self.client(net)
        offer = c.exchange(msg_type=DISCOVER, xid=0x6001, mac=MAC, vendor_class=BIOS_VENDOR)
        self.assert_boot_reply(offer, OFFER, "undionly.kpxe", 0x6001)
        bw.wait_for("Sent PXE response to %s: boot file = undionly.kpxe" % MAC_TEXT)
        lines = self.stop(bw)
        self.assertFalse([l for l in lines if l.startswith("Error ")], "\n".join(lines))

    def test_reply_sent_without_any_default_route(self):
        net = self.net(client_ip=None)
        routes = net.run(net.server_ns, ["ip", "route", "show"]).stdout.decode()
        self.assertNotIn("default", routes)
        bw = self.start(net, "proxy")
        c = self.client(net)
        offer = c.exchange(msg_type=DISCOVER, xid=0x7001, mac=MAC, vendor_class=BIOS_VENDOR)
        self.assert_boot_reply(offer, OFFER, "undionly.kpxe", 0x7001)
        bw.wait_for("Sent PXE response to %s: boot file = undionly.kpxe" % MAC_TEXT)
        lines = self.stop(bw)
        self.assertFalse([l for l in lines if "unreachable" in l], "\n".join(lines))
        self.assertEqual(final_report(lines)["Errors"], 0)

    def test_periodic_reports(self):
        net = self.net(client_ip=None)
        started = time.monotonic()
        bw = self.start(net, "proxy", interval=1)
        header = "=== DHCP Server Statistics ==="
        bw.wait_for(header, timeout=5)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        first = bw.lines().index(header)
        bw.wait_for(header, timeout=5, start=first + 1)
        lines = self.stop(bw)
        # Two periodic reports and the final one, each without a Last Request line.
        self.assertGreaterEqual(lines.count(header), 3)
        self.assertFalse([l for l in lines if l.startswith("Last Request")])


if __name__ == "__main__":
    harness.main()
