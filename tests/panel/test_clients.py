"""End-to-end tests of the client API (/api/clients) against the real panel
binary and a real SQLite registry file."""

import os
import re
import shutil
import tempfile
import time
import unittest

import panelproc
import registry_db

MAC = "AA:BB:CC:DD:EE:FF"
TIME_TEXT = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")
REQUIRED_MAC = ("Key: 'CreateClientRequest.MACAddress' Error:Field validation for "
                "'MACAddress' failed on the 'required' tag")
REQUIRED_IMAGE = ("Key: 'CreateClientRequest.AssignedImage' Error:Field validation for "
                  "'AssignedImage' failed on the 'required' tag")


def utc_text(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))


class ClientAPITest(unittest.TestCase):
    """One panel with a registry and the images win11 and old (a directory), and
    foo_bar.img, a file no target can serve under that name."""

    def setUp(self):
        self.p = panelproc.Panel(images={"win11.img": 1024, "win10.img": 0, "foo_bar.img": 1},
                                 env={"TZ": "UTC"})
        os.makedirs(os.path.join(self.p.images_dir, "old.img"))
        with open(os.path.join(self.p.dir, "outside.img"), "wb"):
            pass
        registry_db.create(self.p.db_path)
        self.p.start()

    def tearDown(self):
        self.p.stop()
        self.p.cleanup()

    def create(self, mac=MAC, image="win11", **extra):
        body = {"mac_address": mac, "assigned_image": image}
        body.update(extra)
        return self.p.json("POST", "/api/clients", body)

    def raw(self, method, path, body=None):
        status, _, data = self.p.request(method, path, body=body)
        return status, data

    def test_create_then_read(self):
        before = int(time.time())
        status, data = self.raw("POST", "/api/clients",
                                '{"mac_address":"%s","assigned_image":"win11"}' % MAC)
        after = int(time.time())
        self.assertEqual(status, 201)
        self.assertEqual(data, b'{"mac_address":"AA:BB:CC:DD:EE:FF",'
                         b'"message":"Client created successfully"}')

        [row] = registry_db.rows(self.p.db_path)
        self.assertEqual(row["status"], "inactive")
        for col in ("hostname", "location", "notes", "last_ip"):
            self.assertEqual(row[col], "", col)  # stored as empty text, not NULL
        self.assertIsNone(row["last_boot_at"])
        self.assertEqual(row["created_at"], row["updated_at"])
        self.assertTrue(before <= row["created_at"] <= after)

        # A row as a creation writes it shows exactly these keys, in this order.
        status, data = self.raw("GET", "/api/clients/" + MAC)
        self.assertEqual(status, 200)
        self.assertEqual(registry_db.ordered(data), [
            ("mac_address", MAC), ("assigned_image", "win11"), ("status", "inactive"),
            ("created_at", utc_text(row["created_at"])),
            ("updated_at", utc_text(row["updated_at"]))])

        status, data = self.raw("GET", "/api/clients")
        self.assertEqual(status, 200)
        listed = registry_db.ordered(data)
        self.assertEqual([k for k, _ in listed], ["clients", "count"])
        self.assertEqual(dict(listed)["count"], 1)

    def test_create_failures(self):
        cases = [
            # (body text, status, error text)
            ("{}", 400, REQUIRED_MAC + "\n" + REQUIRED_IMAGE),
            ("", 400, "EOF"),
            ("  \n", 400, "EOF"),
            ('{"mac_address":"","assigned_image":"win11"}', 400, REQUIRED_MAC),
            ('{"mac_address":"%s","assigned_image":""}' % MAC, 400, REQUIRED_IMAGE),
            ('{"mac_address":"%s","assigned_image":null}' % MAC, 400, REQUIRED_IMAGE),
            ('{"mac_address":"aa:bb:cc:dd:ee:f","assigned_image":"nope"}', 400,
             "Invalid MAC address format"),
            ('{"mac_address":"%s","assigned_image":"nope"}' % MAC, 400,
             "Image nope does not exist"),
            ('{"mac_address":"%s","assigned_image":"win11.img"}' % MAC, 400,
             "Image win11.img does not exist"),
            # Never looks outside the store, even where such a file exists.
            ('{"mac_address":"%s","assigned_image":"../outside"}' % MAC, 400,
             "Image ../outside does not exist"),
            ('{"mac_address":"%s","assigned_image":"a<b>&c"}' % MAC, 400,
             "Image a<b>&c does not exist"),
            # An existing file whose name can never be served.
            ('{"mac_address":"%s","assigned_image":"foo_bar"}' % MAC, 400,
             "Image foo_bar cannot be served: the image name holds characters other than "
             "letters, digits, dot and dash"),
        ]
        for body, want_status, want_error in cases:
            with self.subTest(body=body):
                status, obj = self.p.json("POST", "/api/clients", raw=body)
                self.assertEqual((status, obj), (want_status, {"error": want_error}))
        self.assertEqual(registry_db.rows(self.p.db_path), [])
        # "<", ">" and "&" travel escaped.
        _, data = self.raw("POST", "/api/clients",
                           '{"mac_address":"%s","assigned_image":"a<b>&c"}' % MAC)
        self.assertIn(b"a\\u003cb\\u003e\\u0026c", data)

    def test_duplicates_and_other_spellings(self):
        self.assertEqual(self.create()[0], 201)
        self.assertEqual(self.create(image="old"),  # a directory named old.img passes
                         (409, {"error": "Client with this MAC address already exists"}))
        for other in ("aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "AA:BB-CC:DD-EE:FF"):
            self.assertEqual(self.create(mac=other)[0], 201, other)
        self.assertEqual(len(registry_db.rows(self.p.db_path)), 4)
        # Lookups compare byte for byte.
        self.assertEqual(self.p.json("GET", "/api/clients/aa:bb:cc:dd:ee:ff")[0], 200)
        self.assertEqual(self.p.json("GET", "/api/clients/aa:bb:cc:dd:ee:FF"),
                         (404, {"error": "Client not found"}))
        self.assertEqual(self.p.json("GET", "/api/clients/anything"),
                         (404, {"error": "Client not found"}))

    def test_update(self):
        self.assertEqual(self.create(hostname="pc1", notes="n")[0], 201)
        registry_db_before = registry_db.rows(self.p.db_path)[0]
        path = "/api/clients/" + MAC
        not_found = (404, {"error": "Client not found"})
        no_fields = (400, {"error": "No fields to update"})
        cases = [
            ("/api/clients/BB:BB:CC:DD:EE:FF", {}, not_found),
            ("/api/clients/aa:bb:cc:dd:ee:ff", {"hostname": "x"}, not_found),
            (path, {}, no_fields),
            (path, {"hostname": None}, no_fields),
            (path, {"last_ip": "10.0.0.9", "status": "active", "mac_address": "x"}, no_fields),
            (path, {"hostname": "new", "assigned_image": "nope"},
             (400, {"error": "Image nope does not exist"})),
            (path, {"assigned_image": ""}, (400, {"error": "Image  does not exist"})),
            (path, {"assigned_image": "foo_bar", "hostname": "new"},
             (400, {"error": "Image foo_bar cannot be served: the image name holds characters "
                             "other than letters, digits, dot and dash"})),
            (path, {"hostname": 5}, None),  # wrong kind: the decoder's text, 400
        ]
        for target, body, want in cases:
            with self.subTest(target=target, body=body):
                status, obj = self.p.json("PUT", target, body)
                if want is None:
                    self.assertEqual(status, 400)
                    self.assertIn("error", obj)
                else:
                    self.assertEqual((status, obj), want)
        self.assertEqual(registry_db.rows(self.p.db_path), [registry_db_before])

        time.sleep(1.1)  # updated_at has whole seconds
        self.assertEqual(self.p.json("PUT", path, {"HostName": "", "assigned_image": "win10",
                                                   "location": "lab"}),
                         (200, {"mac_address": MAC, "message": "Client updated successfully"}))
        [row] = registry_db.rows(self.p.db_path)
        self.assertEqual((row["hostname"], row["assigned_image"], row["location"], row["notes"]),
                         ("", "win10", "lab", "n"))
        self.assertGreater(row["updated_at"], row["created_at"])
        self.assertEqual(row["last_ip"], "")
        self.assertEqual(row["status"], "inactive")
        _, obj = self.p.json("GET", path)
        self.assertNotIn("hostname", obj)  # the empty host name is left out
        self.assertEqual(obj["location"], "lab")

    def test_delete(self):
        self.assertEqual(self.create()[0], 201)
        self.assertEqual(self.p.json("DELETE", "/api/clients/aa:bb:cc:dd:ee:ff"),
                         (404, {"error": "Client not found"}))
        status, data = self.raw("DELETE", "/api/clients/" + MAC)
        self.assertEqual((status, data), (200, b'{"mac_address":"AA:BB:CC:DD:EE:FF",'
                                               b'"message":"Client deleted successfully"}'))
        self.assertEqual(self.p.json("DELETE", "/api/clients/" + MAC),
                         (404, {"error": "Client not found"}))
        self.assertEqual(registry_db.rows(self.p.db_path), [])

    def test_list_order_and_unreadable_rows(self):
        status, data = self.raw("GET", "/api/clients")
        self.assertEqual((status, data), (200, b'{"clients":[],"count":0}'))

        db = self.p.db_path
        registry_db.insert(db, mac_address="m100", assigned_image="a", status="active",
                           created_at=100, updated_at=100)
        registry_db.insert(db, mac_address="m300", hostname="h", status="error", created_at=300,
                           updated_at=300, last_boot_at=3600, last_ip="10.0.0.3")
        registry_db.insert(db, mac_address="mnull", status=None)
        registry_db.insert(db, mac_address="m200", assigned_image="", created_at=200,
                           updated_at=200)
        # A time that is neither NULL nor whole seconds (an integer or its
        # decimal text) makes its row unreadable, in any of the three columns.
        times = {"last_boot_at": 150, "created_at": 150, "updated_at": 150}
        unreadable = []
        for column in times:
            for i, value in enumerate(["abc", 3.5, "3.5", "2026-12-18 10:00:00"]):
                mac = "bad-%s-%d" % (column, i)
                registry_db.insert(db, mac_address=mac, status="active",
                                   **dict(times, **{column: value}))
                unreadable.append((mac, column, value))
        # Integer text and a NULL last boot are read like any other time.
        registry_db.insert(db, mac_address="mtext", status="active", last_boot_at="1700000000",
                           created_at="1700000000", updated_at="1700000000")
        registry_db.insert(db, mac_address="mnoboot", status="inactive", last_boot_at=None,
                           created_at=250, updated_at=250)

        # Start-up lines are read from panel's pipe by now or soon: counted
        # once the last of them is in.
        self.p.wait_for_stderr("Dashboard: ")
        logged = len(self.p.stderr_lines())
        _, data = self.raw("GET", "/api/clients")
        listed = registry_db.ordered(data)
        clients = [dict(c) for c in dict(listed)["clients"]]
        self.assertEqual([c["mac_address"] for c in clients],
                         ["mtext", "m300", "mnoboot", "m200", "m100", "mnull"])
        self.assertEqual(dict(listed)["count"], 6)
        # The status counts still count every row.
        self.assertEqual(self.p.json("GET", "/api/stats")[1]["clients"]["total"],
                         6 + len(unreadable))
        self.assertEqual(clients[0], {
            "mac_address": "mtext", "last_boot_time": "2023-11-14 22:13:20", "status": "active",
            "created_at": "2023-11-14 22:13:20", "updated_at": "2023-11-14 22:13:20"})
        self.assertEqual(clients[1], {
            "mac_address": "m300", "hostname": "h", "last_boot_time": "1970-01-01 01:00:00",
            "last_ip": "10.0.0.3", "status": "error", "created_at": "1970-01-01 00:05:00",
            "updated_at": "1970-01-01 00:05:00"})
        self.assertEqual(clients[2], {
            "mac_address": "mnoboot", "status": "inactive", "created_at": "1970-01-01 00:04:10",
            "updated_at": "1970-01-01 00:04:10"})
        self.assertEqual(clients[3]["assigned_image"], "")
        self.assertEqual(clients[5], {"mac_address": "mnull", "status": ""})
        for c in clients[:3]:
            self.assertEqual(self.p.json("GET", "/api/clients/" + c["mac_address"]), (200, c))

        for mac, column, value in unreadable:
            with self.subTest(column=column, value=value):
                self.assertEqual(self.p.json("GET", "/api/clients/" + mac),
                                 (500, {"error": "Failed to query client"}))
        # The list left its rows out without a word: the only lines since are
        # the lookups' own (each a 500, logged before it is answered).
        self.p.wait_for_stderr('(GET "/api/clients/%s")' % unreadable[-1][0])
        new_lines = self.p.stderr_lines()[logged:]
        self.assertEqual(len(new_lines), len(unreadable), new_lines)
        for line in new_lines:
            self.assertIn('Failed to query client (GET "/api/clients/bad-', line)


class MissingDatabaseTest(unittest.TestCase):
    """No database file: every statement fails, the first one creates the file."""

    def test_missing_file(self):
        with panelproc.Panel(images={"win11.img": 1}) as p:
            self.assertFalse(os.path.exists(p.db_path))
            self.assertEqual(p.json("GET", "/api/clients"),
                             (500, {"error": "Failed to query clients"}))
            self.assertTrue(os.path.exists(p.db_path))
            cases = [
                ("GET", "/api/clients/" + MAC, None, (500, {"error": "Failed to query client"})),
                ("POST", "/api/clients", {"mac_address": MAC, "assigned_image": "win11"},
                 (500, {"error": "Failed to create client"})),
                ("PUT", "/api/clients/" + MAC, {"hostname": "x"},
                 (404, {"error": "Client not found"})),
                ("DELETE", "/api/clients/" + MAC, None, (500, {"error": "Failed to delete client"})),
            ]
            for method, path, body, want in cases:
                with self.subTest(method=method):
                    self.assertEqual(p.json(method, path, body), want)
            # Each 500 leaves one line with its cause on standard error.
            p.wait_for_stderr('Failed to delete client (DELETE "/api/clients/%s")' % MAC)
            causes = [panelproc.strip_prefix(l) for l in p.stderr_lines()
                      if panelproc.strip_prefix(l).startswith("Failed to ")]
            self.assertEqual(causes, [
                'Failed to query clients (GET "/api/clients"): no such table: clients',
                'Failed to query client (GET "/api/clients/%s"): no such table: clients' % MAC,
                'Failed to create client (POST "/api/clients"): no such table: clients',
                'Failed to delete client (DELETE "/api/clients/%s"): no such table: clients' % MAC,
            ])

    def test_missing_directory(self):
        base = tempfile.mkdtemp(prefix="panel-e2e-%d-" % os.getpid())
        self.addCleanup(shutil.rmtree, base, True)
        db_path = os.path.join(base, "absent", "velto.db")
        with panelproc.Panel(images={"win11.img": 1}, db_path=db_path) as p:
            self.assertEqual(p.json("GET", "/api/clients"),
                             (500, {"error": "Failed to query clients"}))
            self.assertEqual(p.json("POST", "/api/clients",
                                    {"mac_address": MAC, "assigned_image": "win11"}),
                             (500, {"error": "Failed to create client"}))
            self.assertFalse(os.path.exists(os.path.dirname(db_path)))


if __name__ == "__main__":
    panelproc.main()
