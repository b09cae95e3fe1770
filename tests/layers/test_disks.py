#!/usr/bin/env python3
"""velto-layers' `disks` operation against a stand-in for tgtd, no tgtd needed:
every client's disk in one answer, each the same object `info` gives for it,
from one look at tgtd instead of one per client, without waiting for a client
that a request is working on.

    test_disks.py <repository>
"""
import importlib.machinery
import json
import os
import sys
import tempfile
import threading
import types
import unittest

LAYERS = None
AUTHORITY = "test.velto"


def load_layers(path):
    module = types.ModuleType("velto_layers")
    module.__file__ = path
    importlib.machinery.SourceFileLoader("velto_layers", path).exec_module(module)
    return module


def name_of(mac):
    return f"iqn.2025-01.{AUTHORITY}:win11.client.{mac.replace(':', '-')}"


class CountingTgt:
    """tgtd with a set of targets: the whole picture (`targets`) and one
    target's sessions (`run --mode conn --op show --tid N`), each call counted."""

    def __init__(self, targets):
        self.picture = {t.name: t for t in targets}
        self.shows = 0
        self.conn_shows = 0

    def targets(self, max_age=0.0):
        self.shows += 1
        return self.picture

    def run(self, *args):
        self.conn_shows += 1
        tid = int(args[args.index("--tid") + 1])
        t = next(t for t in self.picture.values() if t.tid == tid)
        return "".join(f"Session: {sid}\n    Connection: {c}\n"
                       for sid, conns in t.sessions.items() for c in conns)


class DisksTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="velto-disks-")
        self.addCleanup(self.work.cleanup)
        settings = types.SimpleNamespace(layers_path=self.work.name, policy="keep")
        self.service = LAYERS.LayerService(settings, None, None, None, None, AUTHORITY,
                                           self.work.name, 65536, "direct", 10)
        targets = []
        # (mac, target id or None, sessions, policy, a layer of this many bytes, set aside)
        clients = [
            ("52:54:00:00:02:01", 1, {3: [0]}, None, 4096, False),      # online
            ("52:54:00:00:02:02", 2, {}, "reset", 8192, True),          # served, off
            ("52:54:00:00:02:03", None, {}, "keep", None, False),       # no target, no layer
        ]
        for mac, tid, sessions, policy, size, aside in clients:
            c = self.service.client(mac)
            os.makedirs(c.dir, exist_ok=True)
            c.policy = policy
            if size is not None:
                with open(c.layer_path, "wb") as f:
                    f.write(b"x" * size)
                c.layer = {"image": "win11", "identity": [], "created_at": 1700000000,
                           "reset_at": None, "fresh_size": 0}
            if aside:
                with open(os.path.join(c.dir, "aside-20250101T000000-old.qcow2"), "wb"):
                    pass
                c.set_aside = [{"at": 1700000001, "file": "aside-20250101T000000-old.qcow2",
                                "image": "old", "reason": "image replaced by another image"}]
            if tid is not None:
                t = LAYERS.Target(tid, name_of(mac))
                t.sessions = sessions
                targets.append(t)
                c.tid, c.target, c.lun, c.acls = tid, t.name, "/run/l/fuse", []
        self.macs = [c[0] for c in clients]
        self.tgt = self.service.tgt = CountingTgt(targets)

    def test_every_disk_as_info_gives_it_from_one_look_at_tgtd(self):
        answer = self.service.op_disks()
        self.assertEqual((self.tgt.shows, self.tgt.conn_shows), (1, 0))
        self.assertEqual(sorted(answer["disks"]), self.macs)
        for mac in self.macs:
            with self.subTest(mac):
                self.assertEqual(answer["disks"][mac], self.service.op_info(mac)["disk"])
        online = {mac: d["online"] for mac, d in answer["disks"].items()}
        self.assertEqual(online, dict(zip(self.macs, (True, False, False))))
        self.assertEqual(len(answer["disks"]["52:54:00:00:02:02"]["set_aside"]), 1)
        # A client without a record is shown as info shows it, and no record is made.
        self.assertEqual(answer["unknown"], self.service.op_info("52:54:00:00:09:09")["disk"])
        self.assertNotIn("52:54:00:00:09:09", self.service.clients)

    def test_a_target_tgtd_lost_is_no_target(self):
        # tgtd was restarted: its picture no longer has the client's target.
        del self.tgt.picture[name_of("52:54:00:00:02:01")]
        disk = self.service.op_disks()["disks"]["52:54:00:00:02:01"]
        self.assertEqual((disk["online"], disk["target"]), (False, None))

    def test_a_client_being_worked_on_does_not_hold_up_the_answer(self):
        c = self.service.client("52:54:00:00:02:02")
        held, done = threading.Event(), threading.Event()

        def work():
            with c.lock:
                held.set()
                done.wait(30)

        worker = threading.Thread(target=work)
        worker.start()
        try:
            self.assertTrue(held.wait(10))
            released = c.lock.released
            answer = self.service.op_disks()
            self.assertEqual(answer["disks"]["52:54:00:00:02:02"]["policy"], "reset")
        finally:
            done.set()
            worker.join()
        # Looking at the others is not counted as a request that changed them.
        other = self.service.client("52:54:00:00:02:01")
        before = other.lock.released
        self.service.op_disks()
        self.assertEqual((other.lock.released, c.lock.released), (before, released + 1))

    def test_the_socket_request_needs_no_mac_and_other_ops_still_do(self):
        answer = LAYERS.dispatch(self.service, b'{"op":"disks"}\n')
        self.assertTrue(answer["ok"])
        self.assertEqual(sorted(answer["disks"]), self.macs)
        encoded = json.loads(LAYERS.encode_answer(answer))
        self.assertEqual(encoded["disks"]["52:54:00:00:02:01"]["online"], True)
        self.assertEqual(LAYERS.dispatch(self.service, b'{"op":"info"}\n'),
                         {"ok": False, "kind": "bad-request",
                          "error": "the request needs a client MAC address"})
        self.assertEqual(LAYERS.dispatch(self.service, b'{"op":"diskz"}\n')["error"],
                         "unknown op 'diskz'")

    def test_tgtd_down_answers_every_disk_offline(self):
        def down(max_age=0.0):
            raise LAYERS.ToolError("cannot reach tgtd: connection refused")
        self.tgt.targets = down
        answer = LAYERS.dispatch(self.service, b'{"op":"disks"}\n')
        self.assertTrue(answer["ok"])
        self.assertEqual({d["online"] for d in answer["disks"].values()}, {False})


def main():
    global LAYERS
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LAYERS = load_layers(os.path.join(sys.argv[1], "services", "velto-layers", "velto-layers"))
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
