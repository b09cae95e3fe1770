"""boot-director end to end: the scripts served per registry state, the rows
written, refused paths writing nothing, a deleted or locked registry, start-up
settings and termination."""

import os
import signal
import sqlite3
import time
import unittest

import directorproc
from directorproc import Director, strip_prefix

TEXT = "text/plain; charset=utf-8"


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def dump(path):
    conn = sqlite3.connect(path)
    try:
        return [list(conn.execute("SELECT * FROM %s ORDER BY 1" % t))
                for t in ("clients", "discovered")]
    finally:
        conn.close()


class RoutesTest(unittest.TestCase):
    def test_scripts_and_records_for_each_kind_of_client(self):
        d = Director(images={"win10.img": 1024}, iscsi_port=3261,
                     env={"VELTO_IQN_AUTHORITY": "com.example"})
        d.add_client("AA-BB-CC-DD-EE-01", "win10")
        d.add_client("aa:bb:cc:dd:ee:02", "gone")
        with d:
            status, headers, body = d.request("GET", "/health")
            self.assertEqual((status, body), (200, b'{"status":"ok"}'))

            status, headers, body = d.request("GET", "/boot.ipxe")
            self.assertEqual(status, 200)
            self.assertEqual(header(headers, "Content-Type"), TEXT)
            script = body.decode()
            self.assertTrue(script.startswith("#!ipxe\n"), script)
            self.assertIn("chain --replace /boot/${netX/mac:hexhyp}.ipxe || goto retry\n", script)
            self.assertTrue(script.endswith("sleep 5\nchain --replace /boot.ipxe\n"), script)

            before = int(time.time())
            # The firmware's spelling finds the row registered in another one.
            status, headers, body = d.request("GET", "/boot/aa-bb-cc-dd-ee-01.ipxe")
            self.assertEqual((status, header(headers, "Content-Type")), (200, TEXT))
            self.assertEqual(body.decode().splitlines()[:4], [
                "#!ipxe",
                "echo Velto: booting win10 for aa:bb:cc:dd:ee:01",
                "set initiator-iqn iqn.2025-01.com.example:client.aa-bb-cc-dd-ee-01",
                "sanboot iscsi:10.0.0.1::3261:1:iqn.2025-01.com.example:win10 || goto failed",
            ])
            self.assertTrue(body.endswith(b"sleep 5\nchain --replace /boot/aa-bb-cc-dd-ee-01.ipxe\n"))

            status, _, body = d.request("GET", "/boot/AA:BB:CC:DD:EE:02.ipxe")
            self.assertEqual(status, 200)
            self.assertIn(b"image gone assigned to aa:bb:cc:dd:ee:02 is missing", body)
            self.assertTrue(body.endswith(b"chain --replace /boot/aa-bb-cc-dd-ee-02.ipxe\n"))

            for _ in range(2):
                status, _, body = d.request("GET", "/boot/AA-bb-CC-dd-EE-03.ipxe")
                self.assertEqual(status, 200)
                self.assertIn(b"this machine aa:bb:cc:dd:ee:03 is not registered", body)
            after = int(time.time())

            d.wait_records(4)
            rows = d.clients()
            booted = rows["AA-BB-CC-DD-EE-01"]
            self.assertEqual((booted["status"], booted["last_ip"]), ("active", "127.0.0.1"))
            self.assertTrue(before <= booted["last_boot_at"] <= after, booted)
            self.assertEqual((booted["created_at"], booted["updated_at"]), (1, 1))
            missing = rows["aa:bb:cc:dd:ee:02"]
            self.assertEqual((missing["status"], missing["last_ip"]), ("error", "127.0.0.1"))
            self.assertTrue(before <= missing["last_boot_at"] <= after, missing)
            self.assertEqual(len(rows), 2)
            [seen] = d.discovered()
            self.assertEqual((seen["mac_address"], seen["last_ip"], seen["boot_count"]),
                             ("aa:bb:cc:dd:ee:03", "127.0.0.1", 2))
            self.assertTrue(before <= seen["first_seen_at"] <= seen["last_seen_at"] <= after)
            access = d.stdout_lines()
            self.assertTrue(all(l.startswith("[boot-director] ") for l in access), access)

    def test_unservable_images_are_explained_and_recorded_as_errors(self):
        long_name = "w" * 250
        d = Director(images={"ok.img": 1, "foo_bar.img": 1, "Win 11.img": 1,
                             long_name + ".img": 1})
        store = d.images_dir
        outside = os.path.join(os.path.dirname(store), "outside.img")
        with open(outside, "wb") as f:
            f.truncate(1024)
        os.mkdir(os.path.join(store, "folder.img"))
        os.mkfifo(os.path.join(store, "pipe.img"))
        os.symlink("/etc/shadow", os.path.join(store, "shadow.img"))
        os.symlink("../outside.img", os.path.join(store, "linked.img"))
        # The store belongs to a service user, as velto-init makes it.
        os.chmod(os.path.dirname(store), 0o755)
        os.chown(store, 65534, 65534)
        chars = b"the image name holds characters other than letters, digits, dot and dash"
        cases = [
            (1, None, b"the image assigned to aa:bb:cc:dd:ee:01 cannot be served: "
                      b"no image is assigned to it"),
            (2, "ok\necho owned", b"the image assigned to aa:bb:cc:dd:ee:02 cannot be served: " + chars),
            (3, "${net0/ip}", b"the image assigned to aa:bb:cc:dd:ee:03 cannot be served: " + chars),
            (4, "foo_bar", b"the image assigned to aa:bb:cc:dd:ee:04 cannot be served: " + chars),
            (5, "Win 11", b"the image assigned to aa:bb:cc:dd:ee:05 cannot be served: " + chars),
            (6, long_name, b"the image assigned to aa:bb:cc:dd:ee:06 cannot be served: "
                           b"the image name is longer than 128 bytes"),
            (7, "folder", b"image folder assigned to aa:bb:cc:dd:ee:07 cannot be served: "
                          b"it is a directory, not an image file"),
            (8, "pipe", b"image pipe assigned to aa:bb:cc:dd:ee:08 cannot be served: "
                        b"it is a FIFO, not an image file"),
            (9, "shadow", b"image shadow assigned to aa:bb:cc:dd:ee:09 cannot be served: "
                          b"it links to a file the owner of the image store could not read"),
        ]
        for n, image, _ in cases:
            d.add_client("aa:bb:cc:dd:ee:0%d" % n, image)
        d.add_client("aa:bb:cc:dd:ee:10", "linked")
        with d:
            for n, image, says in cases:
                with self.subTest(image=image):
                    status, _, body = d.request("GET", "/boot/aa-bb-cc-dd-ee-0%d.ipxe" % n)
                    self.assertEqual(status, 200)
                    self.assertEqual(body.decode().splitlines()[1], "echo Velto: " + says.decode())
                    self.assertNotIn(b"owned", body)
                    self.assertNotIn(b"sanboot", body)
                    self.assertTrue(body.endswith(
                        b"chain --replace /boot/aa-bb-cc-dd-ee-0%d.ipxe\n" % n), body)
            status, _, body = d.request("GET", "/boot/aa-bb-cc-dd-ee-10.ipxe")
            self.assertIn(b"sanboot iscsi:10.0.0.1::3260:1:iqn.2025-01.io.velto:linked", body)
            d.wait_for_stderr("client aa:bb:cc:dd:ee:01 cannot boot: no image is assigned to it")
            d.wait_for_stderr('client aa:bb:cc:dd:ee:02 cannot boot image "ok\\necho owned": ')
            d.wait_for_stderr('client aa:bb:cc:dd:ee:09 cannot boot image "shadow": it links to')
            d.wait_records(len(cases) + 1)
            rows = d.clients()
            self.assertEqual({mac: r["status"] for mac, r in rows.items()},
                             dict([("aa:bb:cc:dd:ee:0%d" % n, "error") for n, _, _ in cases] +
                                  [("aa:bb:cc:dd:ee:10", "active")]))
            self.assertEqual(d.discovered(), [])

    def test_refused_requests_write_nothing(self):
        d = Director(images={"win10.img": 1})
        d.add_client("aa:bb:cc:dd:ee:01", "win10")
        cases = [
            ("/boot/aa-bb-cc-dd-ee.ipxe", 400),
            ("/boot/zz-bb-cc-dd-ee-01.ipxe", 400),
            ("/boot/aa-bb-cc-dd-ee-01.ipxe?mac=aa-bb-cc-dd-ee-01", 400),
            ("/boot/aa%2Dbb-cc-dd-ee-01.ipxe", 400),
            ("/boot/%2e%2e/boot.ipxe", 404),
            ("/boot/aa-bb-cc-dd-ee-01.ipxe%00", 400),
            ("/boot/../boot/aa-bb-cc-dd-ee-01.ipxe", 404),
            ("/boot/x/aa-bb-cc-dd-ee-01.ipxe", 404),
            ("/boot/aa-bb-cc-dd-ee-01", 404),
            ("/boot/aa-bb-cc-dd-ee-01.ipxe/", 301),
            ("/boot/", 404),
            ("/aa-bb-cc-dd-ee-01.ipxe", 404),
        ]
        with d:
            before = dump(d.db_path)
            for path, want in cases:
                with self.subTest(path=path):
                    status, body = d.raw(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                          % path).encode())
                    self.assertEqual(status, want, body)
                    self.assertNotIn(b"#!ipxe", body)
            status, body = d.raw(b"POST /boot/aa-bb-cc-dd-ee-01.ipxe HTTP/1.1\r\nHost: x\r\n"
                                 b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            self.assertEqual(status, 404)
            # Oversized requests are refused by the server before any handler.
            status, _ = d.raw(b"GET /boot/aa-bb-cc-dd-ee-01.ipxe HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                              b"a" * (70 << 10) + b"\r\nConnection: close\r\n\r\n")
            self.assertEqual(status, 431)
            status, _ = d.raw(b"GET /boot/aa-bb-cc-dd-ee-01.ipxe" + b"a" * (70 << 10) +
                              b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertIn(status, (400, 414, 431))
            # Records are written in the order they came: once a later boot's
            # is written, any of the refused requests would have been too.
            self.assertEqual(d.request("GET", "/boot/aa-bb-cc-dd-ee-09.ipxe")[0], 200)
            d.wait_records(1)
            after = dump(d.db_path)
            self.assertEqual(after[0], before[0])
            self.assertEqual([row[0] for row in after[1]], ["aa:bb:cc:dd:ee:09"])


class RegistryFailureTest(unittest.TestCase):
    def test_deleted_registry_gives_the_retry_script_and_is_not_recreated(self):
        d = Director(images={"win10.img": 1})
        d.add_client("aa:bb:cc:dd:ee:01", "win10")
        with d:
            status, _, body = d.request("GET", "/boot/aa-bb-cc-dd-ee-01.ipxe")
            self.assertIn(b"sanboot", body)
            os.unlink(d.db_path)
            for path in ("/boot/aa-bb-cc-dd-ee-01.ipxe", "/boot/aa-bb-cc-dd-ee-09.ipxe"):
                status, _, body = d.request("GET", path)
                self.assertEqual(status, 200)
                self.assertIn(b"the client registry could not be read", body)
                self.assertTrue(body.endswith(b"sleep 5\nchain --replace " + path.encode() + b"\n"))
            d.wait_for_stderr("registry lookup of aa:bb:cc:dd:ee:01 failed: database: stat %s"
                              % d.db_path)
            self.assertFalse(os.path.exists(d.db_path))

    def test_locked_registry_still_serves_and_termination_writes_the_record(self):
        d = Director(images={"win10.img": 1})
        d.add_client("aa:bb:cc:dd:ee:01", "win10")
        d.start()
        try:
            holder = sqlite3.connect(d.db_path, isolation_level=None)
            holder.execute("BEGIN IMMEDIATE")
            holder.execute("UPDATE clients SET notes = 'held'")
            # Served while the lock is held, once the request's own wait for
            # its record ran out.
            status, _, body = d.request("GET", "/boot/aa-bb-cc-dd-ee-01.ipxe")
            self.assertEqual(status, 200)
            self.assertIn(b"sanboot", body)
            d.wait_for_stderr("Boot of aa:bb:cc:dd:ee:01 from 127.0.0.1 not yet recorded")
            holder.execute("ROLLBACK")
            holder.close()
            d.proc.send_signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(15), -signal.SIGTERM)
        finally:
            d.stop()
        try:
            row = d.clients()["aa:bb:cc:dd:ee:01"]
            self.assertEqual((row["status"], row["last_ip"], row["notes"]),
                             ("active", "127.0.0.1", None))
        finally:
            d.cleanup()


class StartupTest(unittest.TestCase):
    def run_until_exit(self, d):
        d.wait = False
        d.start()
        try:
            return d.wait_exit(10), [strip_prefix(l) for l in d.stderr_lines()]
        finally:
            d.stop()
            d.cleanup()

    def test_invalid_settings_stop_start_up_with_one_clear_line(self):
        cases = [
            ({"VELTO_DIRECTOR_PORT": "99999"}, {},
             'Invalid settings: VELTO_DIRECTOR_PORT "99999" is not a port number (1-65535)'),
            ({"VELTO_DIRECTOR_RETRY_SECONDS": "0"}, {},
             'Invalid settings: VELTO_DIRECTOR_RETRY_SECONDS "0" is not a number of seconds'),
            ({}, {"listen_address": ""},
             "Invalid settings: listen_address in [server] is not set"),
            ({"VELTO_IQN_AUTHORITY": "a b"}, {},
             'Invalid settings: VELTO_IQN_AUTHORITY "a b" cannot name iSCSI targets: '),
            ({}, {"config_text": '[server]\nlisten_address = "10.0.0.1"\n'},
             "Invalid settings: images_path in [storage] is not set"),
            ({"VELTO_CONFIG": "/nonexistent/velto.toml"}, {}, "Failed to load config: open "),
        ]
        for env, kw, line in cases:
            with self.subTest(line=line):
                status, lines = self.run_until_exit(Director(env=env, **kw))
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(line), lines)

    def test_startup_lines_and_a_registry_without_the_discovered_table(self):
        d = Director()
        conn = sqlite3.connect(d.db_path)
        conn.executescript("DROP TABLE discovered; DROP INDEX clients_mac_canonical;")
        conn.close()
        with d:
            # Written before the director listened; read from its pipe by now or soon.
            d.wait_for_stderr("Boot script: ")
            lines = [strip_prefix(l) for l in d.stderr_lines()]
            self.assertEqual(lines[:7], [
                "Starting Velto Boot Director on 127.0.0.1:%d" % d.port,
                "Database: %s" % d.db_path,
                "Images: %s" % d.images_dir,
                "iSCSI target: 10.0.0.1:3260 (LUN 1), names iqn.2025-01.io.velto:<image>",
                "Retry delay: 5 s",
                "Boot records: group commit",
                "Boot script: http://127.0.0.1:%d/boot.ipxe" % d.port,
            ])
            self.assertEqual(d.discovered(), [])
            conn = sqlite3.connect(d.db_path)
            names = {r[0] for r in conn.execute("SELECT name FROM sqlite_master")}
            conn.close()
            self.assertIn("clients_mac_canonical", names)

    def test_missing_registry_at_start_up_is_logged_and_served_as_retry(self):
        d = Director(make_db=False)
        with d:
            d.wait_for_stderr("Registry not ready (database: stat %s" % d.db_path)
            status, _, body = d.request("GET", "/boot/aa-bb-cc-dd-ee-01.ipxe")
            self.assertEqual(status, 200)
            self.assertIn(b"the client registry could not be read", body)
            self.assertFalse(os.path.exists(d.db_path))


if __name__ == "__main__":
    directorproc.main()
