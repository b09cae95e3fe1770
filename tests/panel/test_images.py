"""End-to-end tests of the image catalogue (/api/images) against the real
panel binary and image stores made of sparse files."""

import calendar
import os
import time
import unittest

import panelproc
import registry_db

KEYS = ["name", "type", "size_bytes", "size_human", "created", "modified", "status", "iqn"]


class ImageStoreTest(unittest.TestCase):
    def setUp(self):
        self.p = panelproc.Panel(
            images={"b.img": 512, "a.img": 1024, "win11.diff.img": 1048575,
                    "win11.snapshot.img": 1 << 30, ".img": 0, "disk.IMG": 1, "notes.txt": 1,
                    "x.img.bak": 1},
            env={"TZ": "UTC", "VELTO_IQN_AUTHORITY": "org.example.boot"})
        d = self.p.images_dir
        os.makedirs(os.path.join(d, "old.img"))
        os.symlink("a.img", os.path.join(d, "link.img"))
        os.symlink("missing.img", os.path.join(d, "dangling.img"))
        os.symlink("old.img", os.path.join(d, "dirlink.img"))  # a link is judged by itself
        # Modified at 14:05:09.7 UTC: the fraction is dropped, not rounded.
        t = calendar.timegm((2025, 3, 7, 14, 5, 9)) + 0.7
        os.utime(os.path.join(d, "a.img"), (t, t))
        self.p.start()

    def tearDown(self):
        self.p.stop()
        self.p.cleanup()

    def test_list(self):
        status, _, data = self.p.request("GET", "/api/images")
        self.assertEqual(status, 200)
        listed = registry_db.ordered(data)
        self.assertEqual([k for k, _ in listed], ["count", "images"])
        images = dict(listed)["images"]
        self.assertEqual(dict(listed)["count"], len(images))
        for img in images:
            self.assertEqual([k for k, _ in img], KEYS)
        images = [dict(i) for i in images]
        self.assertEqual([i["name"] for i in images],
                         ["", "a", "b", "dirlink", "link", "win11.diff", "win11.snapshot"])
        by_name = {i["name"]: i for i in images}
        self.assertEqual(by_name["a"], {
            "name": "a", "type": "base", "size_bytes": 1024, "size_human": "1.0 KB",
            "created": "2025-03-07 14:05:09", "modified": "2025-03-07 14:05:09",
            "status": "available", "iqn": "iqn.2025-01.org.example.boot:a"})
        self.assertEqual(by_name[""]["iqn"], "iqn.2025-01.org.example.boot:")
        self.assertEqual(by_name["link"]["size_bytes"], 1024)  # the link is followed
        self.assertEqual(by_name["win11.diff"]["type"], "differential")
        self.assertEqual(by_name["win11.diff"]["size_human"], "1024.0 KB")
        self.assertEqual(by_name["win11.snapshot"]["type"], "snapshot")
        self.assertEqual(by_name["win11.snapshot"]["size_human"], "1.0 GB")
        self.assertEqual(by_name["b"]["size_human"], "512 B")

    def test_get(self):
        status, _, data = self.p.request("GET", "/api/images/a")
        self.assertEqual(status, 200)
        self.assertEqual([k for k, _ in registry_db.ordered(data)], KEYS)

        _, obj = self.p.json("GET", "/api/images/old")  # a directory is described too
        self.assertEqual((obj["name"], obj["type"]), ("old", "base"))
        self.assertEqual(obj["size_bytes"], os.stat(os.path.join(self.p.images_dir,
                                                                 "old.img")).st_size)
        _, obj = self.p.json("GET", "/api/images/win11.diff")
        self.assertEqual(obj["type"], "differential")
        _, obj = self.p.json("GET", "/api/images/%3Cx%3E")  # percent-decoded name
        self.assertEqual(obj, {"error": "Image not found"})

        not_found = (404, {"error": "Image not found"})
        # A decoded NUL names no file: "a.img%00" must not be read as the path of a.img.
        for name in ("disk", "a.img", "dangling", "missing", "..", "notes", "x%00", "%00",
                     "a.img%00"):
            with self.subTest(name=name):
                self.assertEqual(self.p.json("GET", "/api/images/" + name), not_found)


class StoreStateTest(unittest.TestCase):
    def test_empty_store(self):
        with panelproc.Panel() as p:
            self.assertEqual(p.request("GET", "/api/images")[::2],
                             (200, b'{"count":0,"images":[]}'))

    def test_missing_store(self):
        with panelproc.Panel() as p:
            os.rmdir(p.images_dir)
            self.assertEqual(p.json("GET", "/api/images"),
                             (500, {"error": "Failed to read images directory"}))
            self.assertEqual(p.json("GET", "/api/images/disk"),
                             (404, {"error": "Image not found"}))

    def test_store_is_a_file(self):
        with panelproc.Panel() as p:
            os.rmdir(p.images_dir)
            with open(p.images_dir, "w"):
                pass
            self.assertEqual(p.json("GET", "/api/images"),
                             (500, {"error": "Failed to read images directory"}))
            self.assertEqual(p.json("GET", "/api/images/disk"),
                             (500, {"error": "Failed to stat image"}))

    def test_no_store_setting(self):
        # Without images_path the list fails; a lookup looks in the working directory.
        with panelproc.Panel(config_text="[server]\n", env={"VELTO_IQN_AUTHORITY": None}) as p:
            with open(os.path.join(p.dir, "disk.img"), "wb") as f:
                f.truncate(2048)
            self.assertEqual(p.json("GET", "/api/images"),
                             (500, {"error": "Failed to read images directory"}))
            status, obj = p.json("GET", "/api/images/disk")
            self.assertEqual((status, obj["size_human"], obj["iqn"]),
                             (200, "2.0 KB", "iqn.2025-01.io.velto:disk"))


if __name__ == "__main__":
    panelproc.main()
