"""velto-store's interface, as velto-targets and the write layers use it:
`check`, `list` and `name` lines, escaping, exit statuses, `authority` and
the `serve` conversation.

    test_velto_store.py /path/to/velto-store
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

STORE = ""
NAME_RULE = "the image name holds characters other than letters, digits, dot and dash"


def run(*args, env=None):
    p = subprocess.run([STORE, *args], capture_output=True, env=env)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class VeltoStoreTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velto-store-test.")
        self.images = os.path.join(self.dir, "images")
        os.mkdir(self.images)
        for name in ("win11.img", "a.b.img", "foo_bar.img", "evil\nname.img", "notes.txt"):
            with open(os.path.join(self.images, name), "wb") as f:
                f.truncate(4096)
        os.mkdir(os.path.join(self.images, "folder.img"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def ok_fields(self, path):
        st = os.stat(path)
        return [path, str(st.st_dev), str(st.st_ino), str(st.st_size), str(st.st_mtime_ns)]

    def test_check(self):
        win11 = os.path.join(self.images, "win11.img")
        self.assertEqual(run("check", self.images, "win11"),
                         (0, "\t".join(["ok"] + self.ok_fields(win11)) + "\n", ""))
        cases = [
            ("foo_bar", NAME_RULE),
            ("folder", "it is a directory, not an image file"),
            ("missing", "the image file does not exist"),
            ("../images/win11", NAME_RULE),
        ]
        for name, reason in cases:
            with self.subTest(name=name):
                self.assertEqual(run("check", self.images, name), (1, "refused\t" + reason + "\n", ""))
        # The opt-in is accepted before the operands, as velto-targets passes it.
        self.assertEqual(run("check", "--allow-block-devices", self.images, "win11")[0], 0)

    def test_list_is_sorted_and_escaped(self):
        status, out, err = run("list", self.images)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.split("\n"), [
            "\t".join(["ok", "a.b"] + self.ok_fields(os.path.join(self.images, "a.b.img"))),
            "refused\tevil\\nname\t" + NAME_RULE,
            "refused\tfolder\tit is a directory, not an image file",
            "refused\tfoo_bar\t" + NAME_RULE,
            "\t".join(["ok", "win11"] + self.ok_fields(os.path.join(self.images, "win11.img"))),
            "",
        ])

    def test_name(self):
        # A new image's name (velto-layers' publish): the rule alone, no file needed.
        cases = [("win11-v2", 0), ("a" * 128, 0), ("a" * 129, 1), ("v2\n", 1), ("foo_bar", 1),
                 ("-v2", 1), (".v2", 1), ("", 1), ("a/b", 1), ("Win 11", 1)]
        for name, status in cases:
            with self.subTest(name=name):
                got, out, err = run("name", "--", name)
                self.assertEqual((got, err), (status, ""))
                self.assertTrue(out == "ok\n" if status == 0 else
                                out.startswith("refused\t") and out.count("\n") == 1, out)

    def test_tgt_targets(self):
        # velto-targets reads tgtd through this: LUN 1's store, and a target
        # is in use only while a session has a connection.
        show = ("Target 1: iqn.2025-01.io.velto:win11\n"
                "    System information:\n"
                "        Driver: iscsi\n"
                "    I_T nexus information:\n"
                "        I_T nexus: 3\n"
                "            Initiator: iqn.2025-01.io.velto:client.52-54-00-00-00-01 alias: pc\n"
                "            Connection: 0\n"
                "                IP Address: 10.0.0.5\n"
                "    LUN information:\n"
                "        LUN: 0\n"
                "            Type: controller\n"
                "            Backing store path: None\n"
                "        LUN: 1\n"
                "            Type: disk\n"
                "            Size: 8 MB, Block size: 512\n"
                "            Backing store path: /srv/images/win 11.img\n"
                "    Account information:\n"
                "    ACL information:\n"
                "        ALL\n"
                "Target 2: iqn.2025-01.io.velto:empty\n"
                "    I_T nexus information:\n"
                "    LUN information:\n"
                "        LUN: 0\n"
                "            Backing store path: None\n"
                "Target 3: iqn.2025-01.io.velto:win11.client.52-54-00-00-00-01\n"
                "    LUN information:\n"
                "        LUN: 1\n"
                "            Backing store path: /run/velto-layers/exports/52-54-00-00-00-01.export1\n")
        env = dict(os.environ)
        env.pop("VELTO_IQN_AUTHORITY", None)
        p = subprocess.run([STORE, "tgt-targets"], input=show, capture_output=True, text=True, env=env)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        self.assertEqual(sorted(p.stdout.splitlines()),
                         ["1|1|0|iqn.2025-01.io.velto:win11|/srv/images/win 11.img",
                          "2|0|0|iqn.2025-01.io.velto:empty|",
                          "3|0|1|iqn.2025-01.io.velto:win11.client.52-54-00-00-00-01|"
                          "/run/velto-layers/exports/52-54-00-00-00-01.export1"])
        self.assertEqual(run("tgt-targets", "x")[0], 2)

    def test_usage_errors_and_an_unreadable_store(self):
        for args in ([], ["check", self.images], ["list"], ["list", "--frobnicate", self.images],
                     ["frobnicate"], ["authority", "x"], ["name"], ["name", "a", "b"], ["serve"]):
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertIn("usage: velto-store", err)
        status, out, err = run("list", os.path.join(self.dir, "absent"))
        self.assertEqual((status, out), (1, ""))
        self.assertIn("no such file or directory", err)

    def test_authority(self):
        env = dict(os.environ)
        env.pop("VELTO_IQN_AUTHORITY", None)
        self.assertEqual(run("authority", env=env), (0, "ok\tio.velto\n", ""))
        env["VELTO_IQN_AUTHORITY"] = "com.example"
        self.assertEqual(run("authority", env=env), (0, "ok\tcom.example\n", ""))
        env["VELTO_IQN_AUTHORITY"] = "io_velto"
        status, out, _ = run("authority", env=env)
        self.assertEqual((status, out.split("\t")[0]), (1, "refused"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    STORE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
