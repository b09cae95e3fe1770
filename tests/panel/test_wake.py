"""Wake-on-LAN end to end: panel runs in a private network namespace joined
by a veth pair to a second one, where a raw capture sees every frame that
arrives. Each woken client must get exactly one well-formed magic packet:
Ethernet broadcast, IPv4 to the subnet's broadcast address, UDP port 9,
6 x 0xFF and the client's MAC 16 times. The namespaces hold nothing but
their loopback and the veth pair, and are removed at the end, also on
failure."""

import collections
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import panelproc  # noqa: E402
import registry_db  # noqa: E402
import wakenet  # noqa: E402
from wakenet import harness  # noqa: E402

ROOM = [("02:00:00:00:01:01", "Room 101"), ("02-00-00-00-01-02", "Room 101"),
        ("02:00:00:00:01:AB", "Room 101"), ("02:00:00:00:02:01", "Room 102"),
        ("02:00:00:00:03:01", None)]
UNKNOWN = "02:00:00:00:09:09"


def canonical(mac):
    return mac.lower().replace("-", ":")


class WakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = harness.NetnsPair(server_ip="192.0.2.1", client_ip="192.0.2.2", prefixlen=24)
        cls.net.__enter__()
        cls.addClassCleanup(cls.net.close)
        cls.capture = wakenet.Capture(cls.net).__enter__()
        cls.addClassCleanup(cls.capture.__exit__, None, None, None)

    def panel(self, rows=ROOM, **kw):
        p = wakenet.NetnsPanel(self.net, **kw)
        self.addCleanup(p.cleanup)
        registry_db.create(p.db_path)
        for mac, location in rows:
            registry_db.insert(p.db_path, mac_address=mac, location=location, status="inactive")
        p.start()
        self.addCleanup(p.stop)
        return p

    def assertWoken(self, macs, broadcast="192.0.2.255", source="192.0.2.1"):
        """Exactly one well-formed packet per MAC in `macs` since the last call."""
        frames = self.capture.collect(expected=len(macs))
        for f in frames:
            self.assertEqual(f.eth_dst, b"\xff" * 6, f)
            self.assertEqual(f.ip_src, source, f)
            self.assertEqual(f.ip_dst, broadcast, f)
            self.assertEqual(len(f.payload), 102, f)
        got = collections.Counter(f.payload for f in frames)
        want = collections.Counter(wakenet.magic(m) for m in macs)
        self.assertEqual(got, want)

    def test_the_namespaces_have_no_way_out(self):
        for ns, ifname in ((self.net.server_ns, self.net.server_if),
                           (self.net.client_ns, self.net.client_if)):
            links = self.net.run(ns, ["ip", "-o", "link", "show"]).stdout.decode()
            names = sorted(line.split(":")[1].strip().split("@")[0]
                           for line in links.splitlines())
            self.assertEqual(names, sorted(["lo", ifname]))
            routes = self.net.run(ns, ["ip", "-4", "route", "show"]).stdout.decode()
            self.assertNotIn("default", routes)

    def test_one_client_under_any_spelling(self):
        p = self.panel(listen_address=self.net.server_ip)
        status, obj = p.json("POST", "/api/clients/02-00-00-00-01-ab/wake")
        self.assertEqual((status, obj), (200, {"broadcast": "192.0.2.255", "sent": 1}))
        self.assertWoken(["02:00:00:00:01:ab"])
        status, obj = p.json("POST", "/api/clients/02:00:00:00:01:02/wake")
        self.assertEqual((status, obj), (200, {"broadcast": "192.0.2.255", "sent": 1}))
        self.assertWoken(["02:00:00:00:01:02"])
        for mac in (UNKNOWN, "not-a-mac"):
            status, obj = p.json("POST", "/api/clients/%s/wake" % mac)
            self.assertEqual((status, obj), (404, {"error": "Client not found"}))
        self.assertWoken([])

    def test_a_room(self):
        p = self.panel(listen_address=self.net.server_ip)
        status, _, body = p.request("POST", "/api/wake", '{"location":"Room 101"}')
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"broadcast":"192.0.2.255","not_found":[],"sent":3}')
        self.assertWoken([canonical(m) for m, room in ROOM if room == "Room 101"])
        status, obj = p.json("POST", "/api/wake", {"location": "Room 999"})
        self.assertEqual((status, obj),
                         (200, {"broadcast": "192.0.2.255", "not_found": [], "sent": 0}))
        self.assertWoken([])

    def test_a_list_with_unknown_and_repeated_macs(self):
        p = self.panel(listen_address=self.net.server_ip)
        given = ["02:00:00:00:02:01", UNKNOWN, "02-00-00-00-03-01", "02:00:00:00:02:01",
                 "02:00:00:00:02:01".upper(), "junk", UNKNOWN]
        status, obj = p.json("POST", "/api/wake", {"mac_addresses": given})
        self.assertEqual((status, obj), (200, {"broadcast": "192.0.2.255",
                                               "not_found": [UNKNOWN, "junk"], "sent": 2}))
        self.assertWoken(["02:00:00:00:02:01", "02:00:00:00:03:01"])

    def test_bad_bodies(self):
        p = self.panel(listen_address=self.net.server_ip)
        cases = [
            ('{"location":"Room 101","mac_addresses":[]}',
             "location and mac_addresses cannot be given together"),
            ("{}", "location or mac_addresses is required"),
            ('{"mac_addresses":"02:00:00:00:01:01"}',
             "json: cannot unmarshal string into field WakeRequest.mac_addresses of type "
             "[]string"),
            ("", "EOF"),
        ]
        for body, error in cases:
            status, obj = p.json("POST", "/api/wake", raw=body)
            self.assertEqual((status, obj), (400, {"error": error}), body)
        self.assertWoken([])

    def test_the_setting_and_a_second_subnet(self):
        # A second subnet on the same link, with a mask of its own: its
        # broadcast is neither listen_address's nor a /24's.
        ns, dev = self.net.server_ns, self.net.server_if
        self.net.run(ns, ["ip", "addr", "add", "198.51.100.1/25", "dev", dev])
        self.addCleanup(self.net.run, ns, ["ip", "addr", "del", "198.51.100.1/25", "dev", dev])
        cases = [(self.net.server_ip, "198.51.100.127"),  # the setting wins
                 (None, "198.51.100.127"),
                 ("198.51.100.1", None)]                  # derived from the second address
        for listen, setting in cases:
            with self.subTest(listen=listen, setting=setting):
                p = self.panel(listen_address=listen, wake_broadcast=setting)
                status, obj = p.json("POST", "/api/wake",
                                     {"mac_addresses": ["02:00:00:00:01:01"]})
                self.assertEqual((status, obj), (200, {"broadcast": "198.51.100.127",
                                                       "not_found": [], "sent": 1}))
                self.assertWoken(["02:00:00:00:01:01"], broadcast="198.51.100.127",
                                 source="198.51.100.1")
                # Start-up lines are written before panel listens, and read
                # from its pipe by now or soon: the last of them first.
                p.wait_for_stderr("Dashboard: ")
                lines = [panelproc.strip_prefix(l) for l in p.stderr_lines()]
                if setting:
                    self.assertIn("Wake packets: 198.51.100.127:9", lines)
                else:
                    self.assertFalse([l for l in lines if "Wake" in l], lines)
                p.stop()

    def test_refused_without_a_broadcast_address(self):
        cases = [
            (None, "listen_address is not set"),
            ("198.51.100.7", "no interface has listen_address 198.51.100.7"),
            ("127.0.0.1", "interface lo of listen_address 127.0.0.1 has none"),
        ]
        for listen, why in cases:
            with self.subTest(listen=listen):
                p = self.panel(listen_address=listen)
                error = ("no broadcast address for wake packets (%s): set [network] "
                         "wake_broadcast" % why)
                status, obj = p.json("POST", "/api/clients/02:00:00:00:01:01/wake")
                self.assertEqual((status, obj), (503, {"error": error}))
                status, obj = p.json("POST", "/api/wake", {"location": "Room 101"})
                self.assertEqual((status, obj), (503, {"error": error}))
                # Unknown clients are still told apart from a missing address.
                status, obj = p.json("POST", "/api/clients/%s/wake" % UNKNOWN)
                self.assertEqual(status, 404)
                p.stop()
        self.assertWoken([])

    def test_the_api_token_guards_both_routes(self):
        p = self.panel(listen_address=self.net.server_ip, env={"VELTO_API_TOKEN": "t0ken"})
        routes = [("/api/clients/02:00:00:00:01:01/wake", None),
                  ("/api/wake", {"location": "Room 101"})]
        for path, body in routes:
            status, obj = p.json("POST", path, body)
            self.assertEqual((status, obj), (401, {"error": "unauthorized"}), path)
        self.assertWoken([])
        for path, body in routes:
            status, obj = p.json("POST", path, body, headers={"Authorization": "Bearer t0ken"})
            self.assertEqual(status, 200, obj)
        self.assertWoken(["02:00:00:00:01:01"] +
                         [canonical(m) for m, room in ROOM if room == "Room 101"])

    def test_an_invalid_setting_stops_start_up(self):
        p = wakenet.NetnsPanel(self.net, wake_broadcast="192.0.2", wait=False)
        self.addCleanup(p.cleanup)
        p.start()
        self.addCleanup(p.stop)
        self.assertEqual(p.wait_exit(10), 1)
        self.assertIn('Invalid settings: invalid wake_broadcast: "192.0.2" (must be an IPv4 '
                      'address such as 192.168.1.255)',
                      [panelproc.strip_prefix(l) for l in p.stderr_lines()])


if __name__ == "__main__":
    panelproc.main()
