"""End-to-end tests of the client disk routes (/api/clients/<mac>/disk...)
against the real panel binary, a real registry and a fake layer service:
what is asked of the service, how its answers and failures come back, and the
layer service being told about deleted clients."""

import os
import sqlite3
import unittest

import panelproc
import registry_db
from fakelayers import FakeLayers

DISK = {"allocated_bytes": 1048576, "created_at": 1700000000, "image": "win11",
        "online": False, "policy": "keep", "policy_source": "default", "publish": None,
        "reset_at": None,
        "set_aside": [{"at": 1700000001, "file": "a.qcow2", "image": "old",
                       "reason": "image <replaced> & kept"}],
        "target": "iqn.2025-01.io.velto:win11.client.aa-bb-cc-dd-ee-01"}
# The same object as panel writes it: keys sorted, "mac_address" in its place, <>& escaped.
DISK_JSON = (b'{"allocated_bytes":1048576,"created_at":1700000000,"image":"win11",'
             b'"mac_address":"AA-BB-CC-DD-EE-01","online":false,"policy":"keep",'
             b'"policy_source":"default","publish":null,"reset_at":null,"set_aside":'
             b'[{"at":1700000001,"file":"a.qcow2","image":"old",'
             b'"reason":"image \\u003creplaced\\u003e \\u0026 kept"}],'
             b'"target":"iqn.2025-01.io.velto:win11.client.aa-bb-cc-dd-ee-01"}')
MAC = "aa:bb:cc:dd:ee:01"


def panel(socket_path, layers=True, **kw):
    p = panelproc.Panel(images={"win11.img": 1024}, config_text="", **kw)
    with open(p.config_path, "w") as f:
        f.write('[storage]\nimages_path = "%s"\n' % p.images_dir)
        if layers:
            f.write('layers_path = "%s/layers"\n' % p.dir)
    p.env["VELTO_LAYERS_SOCKET"] = socket_path
    registry_db.create(p.db_path)
    return p


class DiskRoutesTest(unittest.TestCase):
    def setUp(self):
        self.reply = lambda req: {"ok": True, "disk": DISK}
        self.layers = FakeLayers(lambda req: self.reply(req)).start()
        self.p = panel(self.layers.path)
        registry_db.insert(self.p.db_path, mac_address="AA-BB-CC-DD-EE-01",
                           assigned_image="win11", status="inactive", created_at=1, updated_at=1)
        registry_db.insert(self.p.db_path, mac_address="aa:bb:cc:dd:ee:02", assigned_image=None,
                           status="inactive", created_at=1, updated_at=1)
        self.p.start()

    def tearDown(self):
        self.p.stop()
        self.p.cleanup()
        self.layers.stop()

    def call(self, method, path, body=None):
        status, headers, data = self.p.request(method, path, body=body)
        return status, data

    def test_each_route_asks_the_service_for_the_canonical_mac(self):
        disk = panelproc.jsonlib.dumps(DISK, separators=(",", ":"), sort_keys=True)
        disk = disk.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
        cases = [
            ("GET", "/api/clients/aa:bb:cc:dd:ee:01/disk", None, 200, DISK_JSON,
             {"op": "info", "mac": MAC}),
            # Any spelling of the MAC finds the client.
            ("GET", "/api/clients/Aa-bB-cc-DD-ee-01/disk", None, 200, DISK_JSON,
             {"op": "info", "mac": MAC}),
            ("PUT", "/api/clients/AA-BB-CC-DD-EE-01/disk", '{"policy":"reset"}', 200,
             disk.encode(), {"op": "policy", "mac": MAC, "policy": "reset"}),
            ("PUT", "/api/clients/AA-BB-CC-DD-EE-01/disk", '{"policy":"default"}', 200,
             disk.encode(), {"op": "policy", "mac": MAC, "policy": "default"}),
            ("POST", "/api/clients/AA-BB-CC-DD-EE-01/disk/reset", None, 200, disk.encode(),
             {"op": "reset", "mac": MAC}),
            ("POST", "/api/clients/AA-BB-CC-DD-EE-01/disk/publish", '{"name":"win11-v2"}', 202,
             disk.encode(), {"op": "publish", "mac": MAC, "image": "win11",
                             "name": "win11-v2"}),
        ]
        for method, path, body, status, want, asked in cases:
            with self.subTest(method + " " + path):
                before = len(self.layers.taken())
                self.assertEqual(self.call(method, path, body), (status, want))
                self.assertEqual(self.layers.taken()[before:], [asked])

    def test_bad_input_is_refused_before_the_service_is_asked(self):
        base = "/api/clients/AA-BB-CC-DD-EE-01/disk"
        cases = [
            ("GET", "/api/clients/aa:bb:cc:dd:ee:09/disk", None, 404,
             b'{"error":"client not found"}'),
            ("GET", "/api/clients/not-a-mac/disk", None, 404, b'{"error":"client not found"}'),
            ("POST", "/api/clients/aa:bb:cc:dd:ee:09/disk/reset", None, 404,
             b'{"error":"client not found"}'),
            # The client is looked up before the policy is judged.
            ("PUT", "/api/clients/aa:bb:cc:dd:ee:09/disk", '{"policy":"discard"}', 404,
             b'{"error":"client not found"}'),
            ("PUT", base, '{"policy":"discard"}', 400,
             b'{"error":"invalid policy: \\"discard\\" (must be \'keep\', \'reset\' or \'default\')"}'),
            ("PUT", base, "", 400, b'{"error":"EOF"}'),
            ("PUT", base, '{"policy":5}', 400, None),
            ("POST", base + "/publish", "{}", 400, None),
        ]
        # A client without an image has no disk to show or change.
        for method, action, body in (("GET", "", None), ("PUT", "", '{"policy":"reset"}'),
                                     ("POST", "/reset", None), ("POST", "/publish", '{"name":"n"}')):
            cases.append((method, "/api/clients/aa:bb:cc:dd:ee:02/disk" + action, body, 409,
                          b'{"error":"client has no assigned image"}'))
        for method, path, body, status, want in cases:
            with self.subTest(method + " " + path + " " + str(body)):
                got_status, got = self.call(method, path, body)
                self.assertEqual(got_status, status, got)
                if want is not None:
                    self.assertEqual(got, want)
        self.assertEqual(self.layers.taken(), [])

    def test_failure_kinds_become_statuses_with_the_services_sentence(self):
        kinds = [("bad-request", 400), ("name", 400), ("online", 409), ("exists", 409),
                 ("busy", 409), ("image", 409), ("space", 507), ("internal", 500),
                 ("something-new", 500)]
        for kind, status in kinds:
            with self.subTest(kind):
                self.reply = lambda req: {"ok": False, "kind": kind,
                                          "error": "The client <%s> & so." % kind}
                self.assertEqual(
                    self.call("POST", "/api/clients/AA-BB-CC-DD-EE-01/disk/reset"),
                    (status, b'{"error":"The client \\u003c%s\\u003e \\u0026 so."}'
                     % kind.encode()))

    def test_unusable_answers_are_internal_errors(self):
        for name, reply in [("no disk", {"ok": True}), ("no ok", {"disk": DISK}),
                            ("no kind", {"ok": False, "error": "x"})]:
            with self.subTest(name):
                self.reply = lambda req: reply
                status, body = self.call("GET", "/api/clients/AA-BB-CC-DD-EE-01/disk")
                self.assertEqual(status, 500, body)
                self.assertIn(b"unusable answer", body)


class UnreachableServiceTest(unittest.TestCase):
    def test_an_absent_or_silent_service_is_503(self):
        silent = FakeLayers(lambda req: None).start()  # drops every connection
        try:
            for name, path in (("absent", FakeLayers.absent()), ("silent", silent.path)):
                with self.subTest(name):
                    p = panel(path)
                    registry_db.insert(p.db_path, mac_address=MAC, assigned_image="win11",
                                       status="inactive", created_at=1, updated_at=1)
                    with p:
                        status, _, body = p.request("GET", "/api/clients/%s/disk" % MAC)
                        self.assertEqual((status, body),
                                         (503, b'{"error":"the layer service is not running"}'))
                        p.wait_for_stderr("the layer service is not running (GET ")
        finally:
            silent.stop()


class ForgetTest(unittest.TestCase):
    DELETED = b'{"mac_address":"%s","message":"Client deleted successfully"}'

    def delete(self, p, mac):
        status, _, body = p.request("DELETE", "/api/clients/" + mac)
        self.assertEqual((status, body), (200, self.DELETED % mac.encode()))

    def test_the_service_forgets_a_deleted_client_once_no_spelling_is_left(self):
        with FakeLayers(lambda req: {"ok": True}) as layers:
            p = panel(layers.path)
            for mac in ("AA-BB-CC-DD-EE-01", "aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"):
                registry_db.insert(p.db_path, mac_address=mac, assigned_image="win11",
                                   status="inactive", created_at=1, updated_at=1)
            with p:
                self.delete(p, "AA-BB-CC-DD-EE-01")
                self.assertEqual(layers.taken(), [])  # still registered as aa:bb:cc:dd:ee:01
                self.delete(p, "aa:bb:cc:dd:ee:01")
                self.assertEqual(layers.taken(), [{"op": "forget", "mac": MAC}])
                status, _, _ = p.request("DELETE", "/api/clients/aa:bb:cc:dd:ee:09")
                self.assertEqual(status, 404)
                self.assertEqual(len(layers.taken()), 1)

    def test_deletion_answers_the_same_without_layers_or_without_the_service(self):
        with FakeLayers(lambda req: {"ok": True}) as layers:
            for name, path, with_layers in (("no layers_path", layers.path, False),
                                            ("service absent", FakeLayers.absent(), True)):
                with self.subTest(name):
                    p = panel(path, layers=with_layers)
                    registry_db.insert(p.db_path, mac_address=MAC, assigned_image="win11",
                                       status="inactive", created_at=1, updated_at=1)
                    with p:
                        self.delete(p, MAC)
                        if with_layers:
                            p.wait_for_stderr("deleted client %s: the layer service was not "
                                              "told: connect " % MAC)
                        else:
                            self.assertFalse(any("layer" in l for l in p.stderr_lines()))
            self.assertEqual(layers.taken(), [])

    def test_a_deletion_the_service_missed_is_told_again_until_it_forgets(self):
        answers = {"ok": True}
        layers = FakeLayers(lambda req: answers)   # not listening yet
        p = panel(layers.path)
        try:
            for mac in (MAC, "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03"):
                registry_db.insert(p.db_path, mac_address=mac, assigned_image="win11",
                                   status="inactive", created_at=1, updated_at=1)
            p.start()
            self.delete(p, MAC)
            self.delete(p, "aa:bb:cc:dd:ee:02")
            p.wait_for_stderr("deleted client %s: the layer service was not told: connect " % MAC)
            # Registered again (another spelling) before the service is back: it keeps its disk.
            registry_db.insert(p.db_path, mac_address="AA-BB-CC-DD-EE-02", assigned_image="win11",
                               status="inactive", created_at=2, updated_at=2)
            p.stop()
            # The list outlives panel: told at the next start, once the service listens.
            layers.start()
            p.start()
            p.wait_for_stderr("deleted client %s: the layer service has forgotten it now" % MAC)
            self.assertEqual(layers.taken(), [{"op": "forget", "mac": MAC}])
            # A refusal is asked again until the service forgets.
            answers = {"ok": False, "kind": "internal", "error": "tgtadm failed"}
            self.delete(p, "aa:bb:cc:dd:ee:03")
            p.wait_for_stderr('deleted client aa:bb:cc:dd:ee:03: the layer service could not forget '
                              'it ("internal"): "tgtadm failed"')
            answers = {"ok": True}
            p.wait_for_stderr("deleted client aa:bb:cc:dd:ee:03: the layer service has forgotten it "
                              "now", timeout=20)
            conn = sqlite3.connect(p.db_path)
            try:
                self.assertEqual(conn.execute("SELECT count(*) FROM layer_forgets").fetchall(), [(0,)])
            finally:
                conn.close()
        finally:
            p.stop()
            p.cleanup()
            layers.stop()


if __name__ == "__main__":
    panelproc.main()
