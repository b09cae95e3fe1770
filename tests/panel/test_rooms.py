"""End-to-end tests of the room routes against the real panel binary, a real
registry and a fake layer service: POST /api/clients/bulk (one transaction for
the registry, per-client outcomes from the layer service), GET /api/disks
(every disk from one request to the service), conditional GETs of the polled
lists, and GET /api/services (the boot director's and the layer service's
own health)."""

import http.server
import json
import sqlite3
import threading
import unittest

import panelproc
import registry_db
from fakelayers import FakeLayers

ROOM = "Room 101"
# (stored MAC, image, location)
CLIENTS = [
    ("52:54:00:00:01:01", "win11", ROOM),
    ("52-54-00-00-01-02", "win11", ROOM),
    ("52:54:00:00:01:03", None, ROOM),
    ("52:54:00:00:02:01", "win11", "Room 102"),
    ("52:54:00:00:03:01", "win11", None),
]


def disk_of(mac, online=False):
    return {"allocated_bytes": 4096, "created_at": 1700000000, "image": "win11",
            "online": online, "policy": "keep", "policy_source": "default", "publish": None,
            "reset_at": None, "set_aside": [],
            "target": "iqn.2025-01.io.velto:win11.client." + mac.replace(":", "-")}


UNKNOWN = {"allocated_bytes": 0, "created_at": None, "image": None, "online": False,
           "policy": "keep", "policy_source": "default", "publish": None, "reset_at": None,
           "set_aside": [], "target": None}


def panel(socket_path, layers=True, extra=""):
    p = panelproc.Panel(images={"win11.img": 1024, "ubuntu.img": 1024, "bad_name.img": 1024},
                        config_text="")
    with open(p.config_path, "w") as f:
        f.write('[storage]\nimages_path = "%s"\n' % p.images_dir)
        if layers:
            f.write('layers_path = "%s/layers"\n' % p.dir)
        f.write(extra)
    p.env["VELTO_LAYERS_SOCKET"] = socket_path
    registry_db.create(p.db_path)
    for i, (mac, image, location) in enumerate(CLIENTS):
        registry_db.insert(p.db_path, mac_address=mac, assigned_image=image, location=location,
                           status="inactive", created_at=100 + i, updated_at=100 + i)
    return p


class RoomTest(unittest.TestCase):
    layers_on = True

    def setUp(self):
        # The service knows the first two clients of the room; 01:02 is online.
        self.disks = {"52:54:00:00:01:01": disk_of("52:54:00:00:01:01"),
                      "52:54:00:00:01:02": disk_of("52:54:00:00:01:02", online=True),
                      "52:54:00:00:02:01": disk_of("52:54:00:00:02:01")}
        self.layers = FakeLayers(self.answer).start()
        self.addCleanup(self.layers.stop)
        self.p = panel(self.layers.path, layers=self.layers_on)
        self.p.start()
        self.addCleanup(self.p.cleanup)
        self.addCleanup(self.p.stop)

    def answer(self, req):
        mac = req.get("mac")
        if req["op"] == "disks":
            return {"ok": True, "disks": self.disks, "unknown": UNKNOWN}
        if req["op"] == "info":
            return {"ok": True, "disk": self.disks.get(mac, UNKNOWN)}
        if req["op"] == "reset" and self.disks.get(mac, {}).get("online"):
            return {"ok": False, "kind": "online",
                    "error": "the client is logged in to its disk now; reset it when it is off"}
        return {"ok": True, "disk": self.disks.get(mac, UNKNOWN)}

    def bulk(self, body):
        raw = body if isinstance(body, str) else json.dumps(body)
        status, _, data = self.p.request("POST", "/api/clients/bulk", body=raw,
                                         headers={"Content-Type": "application/json"})
        return status, json.loads(data)

    def registry(self):
        return {r["mac_address"]: (r["assigned_image"], r["location"], r["updated_at"])
                for r in registry_db.rows(self.p.db_path)}


class BulkTest(RoomTest):
    def test_a_room_switches_image_in_one_step(self):
        before = self.registry()
        status, got = self.bulk({"location": ROOM, "set": {"assigned_image": "ubuntu"}})
        self.assertEqual((status, got), (200, {"not_found": [], "results": [], "updated": 3}))
        after = self.registry()
        for mac, image, location in CLIENTS:
            with self.subTest(mac):
                if location == ROOM:
                    self.assertEqual(after[mac][:2], ("ubuntu", ROOM))
                    self.assertGreater(after[mac][2], before[mac][2])
                else:
                    self.assertEqual(after[mac], before[mac])
        # The image is the registry's to change: the service is not asked.
        self.assertEqual(self.layers.taken(), [])
        # What the boot director reads at the next boot: each client's own row.
        for mac in ("52:54:00:00:01:01", "52-54-00-00-01-02"):
            status, c = self.p.json("GET", "/api/clients/" + mac)
            self.assertEqual((status, c["assigned_image"]), (200, "ubuntu"))

    def test_selection_by_mac_in_any_spelling_and_the_ones_not_found(self):
        sent = ["52-54-00-00-01-01", "52:54:00:00:01:02", "52:54:00:00:09:09", "not-a-mac"]
        status, got = self.bulk({"mac_addresses": sent, "set": {"location": "Room 9"}})
        self.assertEqual((status, got), (200, {"not_found": ["52:54:00:00:09:09", "not-a-mac"],
                                               "results": [], "updated": 2}))
        after = self.registry()
        self.assertEqual(after["52:54:00:00:01:01"][1], "Room 9")
        self.assertEqual(after["52-54-00-00-01-02"][1], "Room 9")
        self.assertEqual(after["52:54:00:00:01:03"][1], ROOM)
        # "" selects the clients without a room.
        status, got = self.bulk({"location": "", "set": {"location": "Room 103"}})
        self.assertEqual((status, got["updated"]), (200, 1))
        self.assertEqual(self.registry()["52:54:00:00:03:01"][1], "Room 103")

    def test_refusals_change_nothing_and_use_the_texts_of_a_single_update(self):
        # The image checks answer exactly as PUT /api/clients/<mac> does.
        for image in ("missing", "bad_name", "../win11"):
            with self.subTest(image=image):
                single = self.p.json("PUT", "/api/clients/52:54:00:00:02:01",
                                     {"assigned_image": image})
                self.assertEqual(single[0], 400)
                self.assertEqual(self.bulk({"location": ROOM, "set": {"assigned_image": image}}),
                                 single)
        cases = [
            ("", "EOF"),
            ("{", "unexpected EOF"),
            ('{"set":{"location":"x"}}', 'Select clients by "location" or by "mac_addresses"'),
            ('{"location":"a","mac_addresses":["x"],"set":{"location":"x"}}',
             'Select clients by "location" or by "mac_addresses", not both'),
            ('{"mac_addresses":[],"set":{"location":"x"}}', "No clients selected"),
            ('{"mac_addresses":"52:54:00:00:01:01","set":{"location":"x"}}',
             "json: cannot unmarshal string into field BulkRequest.mac_addresses of type []string"),
            ('{"mac_addresses":[1],"set":{"location":"x"}}',
             "json: cannot unmarshal number into field BulkRequest.mac_addresses of type string"),
            ('{"location":5,"set":{"location":"x"}}',
             "json: cannot unmarshal number into field BulkRequest.location of type string"),
            ('{"location":"a","set":[]}',
             "json: cannot unmarshal array into field BulkRequest.set of type BulkChange"),
            ('{"location":"a","set":{"assigned_image":7}}',
             "json: cannot unmarshal number into field BulkChange.assigned_image of type string"),
            ('{"location":"a"}', "No fields to update"),
            ('{"location":"a","set":{}}', "No fields to update"),
            ('{"location":"a","set":{"hostname":"h"}}', "No fields to update"),
            ('{"location":"a","set":{"location":"b"},"action":"reset"}',
             'Give either "set" or "action", not both'),
            ('{"location":"a","action":"wipe"}', 'invalid action: "wipe" (must be \'reset\')'),
            ('{"location":"a","set":{"assigned_image":"ubuntu","policy":"wipe"}}',
             'invalid policy: "wipe" (must be \'keep\', \'reset\' or \'default\')'),
        ]
        before = self.registry()
        for body, error in cases:
            with self.subTest(body=body):
                self.assertEqual(self.bulk(body), (400, {"error": error}))
        self.assertEqual(self.registry(), before)
        self.assertEqual(self.layers.taken(), [])

    def test_a_registry_failure_part_way_changes_no_client(self):
        conn = sqlite3.connect(self.p.db_path)
        conn.execute("CREATE TRIGGER refuse BEFORE UPDATE ON clients "
                     "WHEN OLD.mac_address = '52:54:00:00:01:03' "
                     "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END")
        conn.commit()
        conn.close()
        before = self.registry()
        self.assertEqual(self.bulk({"location": ROOM, "set": {"assigned_image": "ubuntu",
                                                               "policy": "reset"}}),
                         (500, {"error": "Failed to update clients"}))
        self.assertEqual(self.registry(), before)
        self.assertEqual(self.layers.taken(), [], "no policy after a failed transaction")
        # The cause is logged before the answer is sent, and read from
        # panel's pipe by now or soon.
        self.p.wait_for_stderr("refused for the test")
        # The registry is not left locked by an open transaction.
        self.assertEqual(self.bulk({"location": "Room 102", "set": {"location": "Room 104"}})[0],
                         200)

    def test_policies_and_resets_report_each_client(self):
        status, got = self.bulk({"location": ROOM, "action": "reset"})
        self.assertEqual(status, 200)
        self.assertEqual(got["updated"], 0)
        self.assertEqual(got["results"], [
            {"mac_address": "52:54:00:00:01:03", "ok": False,
             "error": "client has no assigned image"},
            {"mac_address": "52-54-00-00-01-02", "ok": False,
             "error": "the client is logged in to its disk now; reset it when it is off"},
            {"mac_address": "52:54:00:00:01:01", "ok": True},
        ])
        self.assertEqual(sorted((r["op"], r["mac"]) for r in self.layers.taken()),
                         [("reset", "52:54:00:00:01:01"), ("reset", "52:54:00:00:01:02")])

        # Image and policy at once: the image first (the client without one
        # gets it), then the policy for every client.
        before = len(self.layers.taken())
        status, got = self.bulk({"location": ROOM, "set": {"assigned_image": "ubuntu",
                                                           "policy": "reset"}})
        self.assertEqual((status, got["updated"]), (200, 3))
        self.assertEqual([r["ok"] for r in got["results"]], [True, True, True])
        self.assertEqual(sorted((r["op"], r["mac"], r["policy"])
                                for r in self.layers.taken()[before:]),
                         [("policy", m, "reset") for m in
                          ("52:54:00:00:01:01", "52:54:00:00:01:02", "52:54:00:00:01:03")])

    def test_a_stopped_layer_service_fails_each_client_after_the_registry_change(self):
        self.layers.stop()
        status, got = self.bulk({"mac_addresses": ["52:54:00:00:02:01"],
                                 "set": {"assigned_image": "ubuntu", "policy": "keep"}})
        self.assertEqual((status, got), (200, {"not_found": [], "updated": 1, "results": [
            {"mac_address": "52:54:00:00:02:01", "ok": False,
             "error": "the layer service is not running"}]}))
        self.assertEqual(self.registry()["52:54:00:00:02:01"][0], "ubuntu")


class DisksTest(RoomTest):
    def test_every_disk_in_one_request_as_each_clients_own_route_shows_it(self):
        status, headers, data = self.p.request("GET", "/api/disks")
        self.assertEqual(status, 200)
        self.assertEqual(self.layers.taken(), [{"op": "disks"}])
        got = json.loads(data)
        self.assertEqual((got["count"], got["layers"]), (4, "on"))
        # The client list's order; the client without an image has no disk.
        self.assertEqual([d["mac_address"] for d in got["disks"]],
                         ["52:54:00:00:03:01", "52:54:00:00:02:01", "52-54-00-00-01-02",
                          "52:54:00:00:01:01"])
        entries = data.split(b'"disks":[', 1)[1]
        for d in got["disks"]:
            with self.subTest(d["mac_address"]):
                _, _, one = self.p.request("GET", "/api/clients/%s/disk" % d["mac_address"])
                self.assertIn(one, entries)
        self.assertEqual(got["disks"][0], dict(UNKNOWN, mac_address="52:54:00:00:03:01"))
        self.assertTrue(got["disks"][2]["online"])

    def test_a_stopped_or_failing_service(self):
        self.layers.answer = lambda req: {"ok": False, "kind": "internal",
                                          "error": "the layer service failed (see its log)"}
        self.assertEqual(self.p.json("GET", "/api/disks"),
                         (500, {"error": "the layer service failed (see its log)"}))
        # A service that does not know the operation yet.
        self.layers.answer = lambda req: {"ok": False, "kind": "bad-request",
                                          "error": "unknown op 'disks'"}
        self.assertEqual(self.p.json("GET", "/api/disks")[0], 500)
        self.layers.stop()
        self.assertEqual(self.p.json("GET", "/api/disks"),
                         (503, {"error": "the layer service is not running"}))

    def test_conditional_gets_of_the_polled_lists(self):
        for path in ("/api/clients", "/api/disks"):
            with self.subTest(path):
                status, headers, plain = self.p.request("GET", path)
                self.assertEqual(status, 200)
                self.assertIsNone(panelproc.header(headers, "ETag"), "only when asked")
                status, headers, first = self.p.request("GET", path,
                                                        headers={"If-None-Match": '"none"'})
                self.assertEqual((status, first), (200, plain))
                tag = panelproc.header(headers, "ETag")
                self.assertRegex(tag, r'^"[0-9a-f]{16}"$')
                for sent in (tag, "W/" + tag, '"other", ' + tag):
                    status, headers, body = self.p.request("GET", path,
                                                           headers={"If-None-Match": sent})
                    self.assertEqual((status, body, panelproc.header(headers, "ETag")),
                                     (304, b"", tag), sent)
        # A change gives a new tag.
        _, headers, _ = self.p.request("GET", "/api/disks", headers={"If-None-Match": '"x"'})
        tag = panelproc.header(headers, "ETag")
        self.disks["52:54:00:00:01:01"]["online"] = True
        status, headers, body = self.p.request("GET", "/api/disks",
                                               headers={"If-None-Match": tag})
        self.assertEqual(status, 200)
        self.assertNotEqual(panelproc.header(headers, "ETag"), tag)
        self.assertTrue(json.loads(body)["disks"][3]["online"])


class HealthServer(http.server.ThreadingHTTPServer):
    """A boot director's /health on loopback."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                ok = self.path == "/health"
                body = b'{"status":"ok"}' if ok else b"404 page not found"
                self.send_response(200 if ok else 404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()


class ServicesTest(unittest.TestCase):
    def start(self, layers, director_env=None, extra="", layers_on=True):
        p = panel(layers, layers=layers_on, extra=extra)
        if director_env is not None:
            p.env["VELTO_DIRECTOR_URL"] = director_env
        p.start()
        self.addCleanup(p.cleanup)
        self.addCleanup(p.stop)
        status, got = p.json("GET", "/api/services")
        self.assertEqual(status, 200)
        return got["services"]

    def test_each_service_from_its_own_health(self):
        director = HealthServer()
        self.addCleanup(director.stop)
        with FakeLayers() as layers:
            got = self.start(layers.path, director_env=director.origin + "/anything")
            self.assertEqual(got, {
                "boot_director": {"running": True, "status": "running",
                                  "url": director.origin + "/health"},
                "layer_service": {"running": True, "socket": layers.path, "status": "running"}})
            # The layer service was asked something it answers from memory.
            self.assertEqual(layers.taken(), [{"op": "info", "mac": "00:00:00:00:00:00"}])

        # The director found through ipxe_script_url.
        extra = '[network]\nipxe_script_url = "%s/boot.ipxe"\n' % director.origin
        got = self.start(FakeLayers.absent(), extra=extra)
        self.assertEqual(got["boot_director"]["url"], director.origin + "/health")
        self.assertTrue(got["boot_director"]["running"])
        self.assertEqual(got["layer_service"]["status"], "not running")
        self.assertIn("connect " + FakeLayers.absent(), got["layer_service"]["error"])

    def test_stopped_and_unconfigured_services(self):
        director = HealthServer()
        origin = director.origin
        director.stop()
        got = self.start(FakeLayers.absent(), director_env=origin, layers_on=False)
        self.assertEqual(got["boot_director"]["status"], "not running")
        self.assertFalse(got["boot_director"]["running"])
        self.assertIn("connection refused", got["boot_director"]["error"])
        self.assertEqual(got["layer_service"], {"running": False, "socket": FakeLayers.absent(),
                                                "status": "off"})
        got = self.start(FakeLayers.absent(), layers_on=False)
        self.assertEqual(got["boot_director"], {"running": False, "status": "not configured"})


class LayersOffTest(RoomTest):
    layers_on = False

    def test_without_layers_the_registry_changes_and_layer_actions_are_refused(self):
        self.assertEqual(self.p.json("GET", "/api/disks"),
                         (200, {"count": 0, "disks": [], "layers": "off"}))
        before = self.registry()
        for body in ({"location": ROOM, "action": "reset"},
                     {"location": ROOM, "set": {"assigned_image": "ubuntu", "policy": "keep"}}):
            self.assertEqual(self.bulk(body),
                             (409, {"error": "write layers are off (layers_path is not set)"}))
        self.assertEqual(self.registry(), before)
        self.assertEqual(self.bulk({"location": ROOM, "set": {"assigned_image": "ubuntu"}})[1]
                         ["updated"], 3)
        self.assertEqual(self.layers.taken(), [])


if __name__ == "__main__":
    panelproc.main()
