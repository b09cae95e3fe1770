"""End-to-end tests of the status reports (/api/status, /api/stats) against
the real panel binary."""

import os
import shutil
import tempfile
import unittest

import panelproc
import registry_db

ZERO_COUNTS = [("total", 0), ("active", 0), ("inactive", 0), ("error", 0)]
SYSTEM_KEYS = ["cpu_percent", "memory_percent", "memory_used_bytes", "memory_total_bytes",
               "disk_percent", "disk_used_bytes", "disk_total_bytes", "goroutines"]


def get(p, path):
    status, _, data = p.request("GET", path)
    return status, registry_db.ordered(data)


class StatusTest(unittest.TestCase):
    def test_full_report(self):
        with panelproc.Panel(images={"a.img": 1024, "b.img": 512, "c.txt": 9}) as p:
            registry_db.create(p.db_path)
            for i, st in enumerate(["active", "active", "active", "inactive", "booting"]):
                registry_db.insert(p.db_path, mac_address="m%d" % i, status=st, created_at=i)
            status, report = get(p, "/api/status")
            self.assertEqual(status, 200)
            self.assertEqual([k for k, _ in report], ["services", "clients", "images", "system"])
            report = dict(report)
            self.assertEqual(report["services"], [
                ("pxe_server", [("running", False), ("status", "unknown"), ("port", 69)]),
                ("iscsi_target", [("running", False), ("status", "unknown"), ("port", 3260)]),
                ("database", [("running", True), ("status", "healthy")]),
                # The fixed port, whatever the service listens on.
                ("panel", [("running", True), ("status", "healthy"), ("port", 8080)]),
            ])
            self.assertNotEqual(p.port, 8080)
            self.assertEqual(report["clients"],
                             [("total", 5), ("active", 3), ("inactive", 1), ("error", 0)])
            self.assertEqual(report["images"], [("total", 2), ("total_size_bytes", 1536),
                                                ("total_size_human", "1.5 KB")])
            system = report["system"]
            self.assertEqual([k for k, _ in system], SYSTEM_KEYS)
            system = dict(system)
            for key in ("cpu_percent", "memory_percent", "disk_percent"):
                self.assertTrue(0 <= system[key] <= 100, (key, system[key]))
            self.assertGreater(system["memory_total_bytes"], 0)
            self.assertLessEqual(system["memory_used_bytes"], system["memory_total_bytes"])
            self.assertGreater(system["disk_total_bytes"], 0)
            self.assertLessEqual(system["disk_used_bytes"], system["disk_total_bytes"])
            self.assertGreaterEqual(system["goroutines"], 1)

            # A second report right after covers only the time since the first.
            status, again = get(p, "/api/status")
            self.assertEqual(status, 200)
            self.assertTrue(0 <= dict(dict(again)["system"])["cpu_percent"] <= 100)

            status, stats = get(p, "/api/stats")
            self.assertEqual(status, 200)
            self.assertEqual(stats, [("clients", report["clients"]),
                                     ("images", report["images"])])

    def test_missing_database_directory(self):
        base = tempfile.mkdtemp(prefix="panel-e2e-%d-" % os.getpid())
        self.addCleanup(shutil.rmtree, base, True)
        db_path = os.path.join(base, "absent", "velto.db")
        with panelproc.Panel(db_path=db_path) as p:
            _, report = get(p, "/api/status")
            report = dict(report)
            self.assertEqual(dict(report["services"])["database"],
                             [("running", False), ("status", "unknown")])
            self.assertEqual(report["clients"], ZERO_COUNTS)
            self.assertEqual(report["images"], [("total", 0), ("total_size_bytes", 0),
                                                ("total_size_human", "0 B")])
            self.assertFalse(os.path.exists(os.path.dirname(db_path)))

    def test_missing_database_file(self):
        # The probe opens the file read-write: an empty database appears and counts as healthy.
        with panelproc.Panel() as p:
            _, report = get(p, "/api/status")
            report = dict(report)
            self.assertEqual(dict(report["services"])["database"],
                             [("running", True), ("status", "healthy")])
            self.assertEqual(report["clients"], ZERO_COUNTS)
            self.assertTrue(os.path.exists(p.db_path))

    def test_image_store_states(self):
        with panelproc.Panel() as p:
            os.rmdir(p.images_dir)
            _, stats = get(p, "/api/stats")
            self.assertEqual(dict(stats)["images"], [("total", 0), ("total_size_bytes", 0),
                                                     ("total_size_human", "")])
            os.makedirs(os.path.join(p.images_dir, "dir.img"))
            os.symlink("gone.img", os.path.join(p.images_dir, "dangling.img"))
            with open(os.path.join(p.images_dir, "x.img"), "wb") as f:
                f.truncate(3 << 20)
            _, stats = get(p, "/api/stats")
            self.assertEqual(dict(stats)["images"], [("total", 1), ("total_size_bytes", 3 << 20),
                                                     ("total_size_human", "3.0 MB")])


if __name__ == "__main__":
    panelproc.main()
