#!/usr/bin/env python3
"""velto-layers against a stand-in for tgtd, no tgtd needed:
- its picture of tgtd against the requests that change it: a `show` taken
  while a request works on a client, or before it, must not overwrite what
  that request made (else the next pass "serves again" a LUN that exists,
  or takes one for gone);
- the backing store of a client's LUN, by its policy and by the room left
  in the kernel's asynchronous I/O contexts;
- a LUN that tgtd holds busy (a client that lost its disk keeps logging in
  again) is freed by ending its sessions until it can go;
- which storage daemon takes a client's layer, and which id a new target;
- the order in which clients get their disks back after a start, and
  what a checker that cannot answer does to them;
- a question about an unknown client leaves no record behind;
- the storage daemon opens the very image file the store's checker judged.

    test_sync.py <repository>
"""
import contextlib
import importlib.machinery
import io
import os
import sys
import tempfile
import threading
import types
import unittest

LAYERS = None
AUTHORITY = "test.velto"
MAC = "52:54:00:00:00:01"
NAME = f"iqn.2025-01.{AUTHORITY}:base.client.52-54-00-00-00-01"


def load_layers(path):
    """The velto-layers program as a module (its main() does not run)."""
    module = types.ModuleType("velto_layers")
    module.__file__ = path
    importlib.machinery.SourceFileLoader("velto_layers", path).exec_module(module)
    return module


class FakeTgt:
    """`show` answers the target as it stood when asked; `during` runs
    while the answer is on its way."""

    def __init__(self, target, during=None):
        self.target = target
        self.during = during

    def targets(self, max_age=0.0):
        picture = {} if self.target is None else {self.target.tid: self.target}
        if self.during:
            self.during()
        return picture


class SyncTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="velto-sync-")
        settings = types.SimpleNamespace(layers_path=self.work.name)
        self.service = LAYERS.LayerService(settings, None, None, None, None, AUTHORITY,
                                           self.work.name, 65536, "direct", 10)
        self.client = self.service.client(MAC)

    def tearDown(self):
        self.work.cleanup()

    def stale_target(self):
        """The client's target as tgtd had it before its LUN was added."""
        t = LAYERS.Target(1, NAME)
        t.acls = [f"iqn.2025-01.{AUTHORITY}:client.52-54-00-00-00-01"]
        return t

    def served(self):
        c = self.client
        c.tid, c.target, c.acls, c.lun = 1, NAME, self.stale_target().acls, "/run/l/fuse"

    def test_picture_against_requests(self):
        c = self.client

        def request_finishes():  # took the lock before the picture, done before sync looks
            with c.lock:
                c.lun = "/run/l/fuse"

        holder_in, holder_out = threading.Event(), threading.Event()

        def hold():
            with c.lock:
                holder_in.set()
                holder_out.wait(10)

        cases = [
            # (what happens while tgtd answers, the picture, LUN afterwards)
            ("a request adds the LUN meanwhile", request_finishes, self.stale_target(), "/run/l/fuse"),
            ("nothing happens: the picture is the truth", None, self.stale_target(), None),
            ("nothing happens: the target is gone", None, None, None),
        ]
        for what, during, target, lun in cases:
            with self.subTest(what):
                self.served()
                self.service.tgt = FakeTgt(target, during)
                self.service.sync_targets()
                self.assertEqual(c.lun, lun)
                self.assertEqual(c.tid, None if target is None else 1)

        with self.subTest("a request holds the client throughout"):
            self.served()
            holder = threading.Thread(target=hold)
            holder.start()
            self.assertTrue(holder_in.wait(10))
            try:
                self.service.tgt = FakeTgt(None)
                self.service.sync_targets()
            finally:
                holder_out.set()
                holder.join()
            self.assertEqual((c.tid, c.lun), (1, "/run/l/fuse"))

    def test_own_client_refreshed_under_its_lock(self):
        # A request that asks for a fresh picture while it holds its client
        # gets it for that client (the lock is re-entered).
        c = self.client
        self.served()
        self.service.tgt = FakeTgt(None)
        with c.lock:
            self.service.sync_targets()
            self.assertEqual((c.tid, c.lun), (None, None))


class LunTgt:
    """Records the LUNs it is asked to make."""

    def __init__(self):
        self.luns = []

    def add_lun(self, tid, path, bsoflags):
        self.luns.append((path, bsoflags))


class LunStoreTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="velto-lun-")
        self.addCleanup(self.work.cleanup)

    def test_every_layer_is_served_by_the_thread_pool(self):
        cases = [
            # (policy, --bsoflags, a reset may swap the layer in place)
            ("reset", "direct", True),
            ("keep", "direct", True),
            ("reset", "sync:direct", True),
            ("reset", "", False),        # tgtd's page cache would keep the old layer's blocks
            ("keep", "sync", False),
        ]
        for policy, flags, swap in cases:
            with self.subTest(policy=policy, flags=flags):
                service, c = self.service(flags)
                c.no_flush = policy == "reset"
                service.add_lun(c, 1)
                self.assertEqual(service.tgt.luns, [(c.mount_point, flags)])
                self.assertEqual(c.lun, c.mount_point)
                self.assertEqual(c.lun_direct, swap)

    def test_the_aio_store_is_gone(self):
        with contextlib.redirect_stderr(io.StringIO()) as err, self.assertRaises(SystemExit) as stop:
            LAYERS.parse_args(["--reset-store", "aio"])
        self.assertEqual(stop.exception.code, 2)
        self.assertIn("only rdwr remains", err.getvalue())
        self.assertEqual(LAYERS.parse_args(["--reset-store", "rdwr"]).reset_store, "rdwr")

    def service(self, bsoflags):
        settings = types.SimpleNamespace(layers_path=self.work.name)
        service = LAYERS.LayerService(settings, None, None, LunTgt(), None, AUTHORITY,
                                      self.work.name, 65536, bsoflags, 10)
        c = service.client(MAC)
        c.mount_point, c.lun_direct = "/run/l/fuse", True
        return service, c


class BusyTgt:
    """A LUN that stays busy while a client keeps logging in again."""

    def __init__(self, busy):
        self.busy = busy     # refusals left
        self.calls = []

    def delete_lun(self, tid):
        self.calls.append("delete")
        if self.busy:
            self.busy -= 1
            raise LAYERS.ToolError("tgtadm: this logical unit is still active")

    def run(self, *args):    # --mode conn --op show: the client is back
        self.calls.append("show")
        return "Session: 7\n    Connection: 0\n"

    def drop_sessions(self, target):
        self.calls.append(f"drop {sorted(target.sessions)}")


class BusyLunTest(unittest.TestCase):
    def test_sessions_end_until_the_lun_is_free(self):
        with tempfile.TemporaryDirectory(prefix="velto-busy-") as work:
            settings = types.SimpleNamespace(layers_path=work)
            service = LAYERS.LayerService(settings, None, None, BusyTgt(2), None, AUTHORITY,
                                          work, 65536, "direct", 10)
            c = service.client(MAC)
            c.tid, c.target, c.lun = 1, NAME, "/run/l/fuse"
            t = LAYERS.Target(1, NAME)
            t.luns[1] = ["/run/l/fuse", "8 MB"]
            service.take_lun(c, t)
            self.assertEqual(service.tgt.calls, ["delete", "show", "drop [7]"] * 2 + ["delete"])
            self.assertEqual((c.lun, t.luns), (None, {}))

            # Another refusal is not waited out.
            def gone(tid):
                raise LAYERS.ToolError("tgtadm: can't find the logical unit")
            service.tgt.delete_lun = gone
            t.luns[1] = ["/run/l/fuse", "8 MB"]
            with self.assertRaises(LAYERS.ToolError):
                service.take_lun(c, t)


class NewTargetTest(unittest.TestCase):
    def test_ids_without_a_picture_until_one_is_taken(self):
        """A new target takes the id after the last one given out; tgtd is
        asked for every target only at first and when that id is taken."""
        tgtd = {1, 5, 7}
        shows = []
        tgt = LAYERS.Tgt("tgtadm", None)

        def targets(max_age=0.0):
            shows.append(max_age)
            return {f"t{tid}": LAYERS.Target(tid, f"t{tid}") for tid in tgtd}

        def run(*args):
            tid = int(args[args.index("--tid") + 1])
            if tid in tgtd:
                raise LAYERS.ToolError("tgtadm --mode target --op new: tgtadm: this target already exists")
            tgtd.add(tid)
        tgt.targets, tgt.run = targets, run
        self.assertEqual((tgt.new_target("a"), len(shows)), (8, 1))
        self.assertEqual((tgt.new_target("b"), len(shows)), (9, 1))
        tgtd.add(10)   # made by someone else meanwhile
        self.assertEqual((tgt.new_target("c"), len(shows)), (11, 2))
        self.assertEqual(shows, [1.0, 0.0])


class ServeOrderTest(unittest.TestCase):
    """After a start (or a storage daemon that died), clients logged in now
    get their disks back before the others: theirs are in use."""

    def test_logged_in_first(self):
        work = tempfile.TemporaryDirectory(prefix="velto-order-")
        self.addCleanup(work.cleanup)
        macs = [f"52:54:00:00:00:0{i}" for i in range(1, 6)]
        picture = {}
        for tid, (i, sessions) in enumerate([(1, {}), (2, {7: [0]}), (3, {}), (4, {9: [0, 1]})], 1):
            t = LAYERS.Target(tid, f"iqn.2025-01.{AUTHORITY}:base.client.{macs[i].replace(':', '-')}")
            t.sessions = sessions
            picture[tid] = t
        # Not ours, though logged in.
        other = LAYERS.Target(9, "iqn.2025-01.org.example:disk")
        other.sessions = {3: [0]}
        picture[9] = other
        tgt = types.SimpleNamespace(targets=lambda max_age=0.0: picture)
        settings = types.SimpleNamespace(layers_path=work.name)
        service = LAYERS.LayerService(settings, None, None, tgt, None, AUTHORITY,
                                      work.name, 65536, "direct", 10)
        for mac in macs:
            os.mkdir(os.path.join(work.name, mac.replace(":", "-")))
        served = []
        service.serve_again = lambda c: served.append(c.mac)
        service.serve_all(workers=1)
        self.assertEqual(served, [macs[2], macs[4], macs[0], macs[1], macs[3]])

        def unreachable(max_age=0.0):
            raise LAYERS.ToolError("tgtadm: no tgtd")
        tgt.targets = unreachable
        served.clear()
        service.serve_all(workers=1)
        self.assertEqual(served, macs)


class CheckerDownTest(unittest.TestCase):
    """A checker that cannot answer says nothing about the image: a client
    served before keeps its target and layer, where one whose image the
    store refuses is given up until it boots again."""

    def test_only_a_refused_image_unserves(self):
        work = tempfile.TemporaryDirectory(prefix="velto-checker-")
        self.addCleanup(work.cleanup)
        settings = types.SimpleNamespace(layers_path=work.name)
        failure = None

        def check(name):
            raise failure
        store = types.SimpleNamespace(check=check)
        service = LAYERS.LayerService(settings, store, None, None, None, AUTHORITY,
                                      work.name, 65536, "direct", 10)
        unserved = []
        service.unserve = lambda c: unserved.append(c.mac)
        for kind, gives_up in (("internal", False), ("image", True)):
            with self.subTest(kind=kind):
                unserved.clear()
                failure = LAYERS.LayerError(kind, "no answer" if kind == "internal" else "gone")
                c = service.client(MAC)
                c.served, c.layer = True, {"image": "base", "identity": [1, 2, 3, 4]}
                service.open_in_bulk([c])     # nothing opened, nothing raised
                service.serve_again(c)
                self.assertEqual(unserved, [MAC] if gives_up else [])


class UnknownClientTest(unittest.TestCase):
    """A question about a MAC the service never served leaves no record in
    memory (a caller that asks about many would grow it without end); one
    with a directory is read and kept."""

    def test_info_keeps_no_record_of_an_unknown_client(self):
        with tempfile.TemporaryDirectory(prefix="velto-unknown-") as work:
            settings = types.SimpleNamespace(layers_path=work, policy="keep")
            service = LAYERS.LayerService(settings, None, None, FakeTgt(None), None, AUTHORITY,
                                          work, 65536, "direct", 10)
            for n in range(1, 4):
                disk = service.op_info(f"52:54:00:00:01:0{n}")["disk"]
                self.assertEqual((disk["image"], disk["target"], disk["set_aside"]), (None, None, []))
            self.assertEqual(service.clients, {})
            os.mkdir(os.path.join(work, "52-54-00-00-01-01"), 0o700)
            service.op_info("52:54:00:00:01:01")
            self.assertEqual(list(service.clients), ["52:54:00:00:01:01"])


class ImageByDescriptorTest(unittest.TestCase):
    """The image store belongs to its owner, who may put another file (a
    link to one of root's, say) under an image's name between the checker's
    look at it and the storage daemon's open, and put the image back after:
    the daemon must open the very file the checker judged, or none."""

    class Daemon:
        """Opens what blockdev-add names as the storage daemon would; `meddle`
        runs just before and `undo` just after (the store's owner at work)."""

        def __init__(self, meddle, undo):
            self.epoch, self.meddle, self.undo, self.opened = 1, meddle, undo, []

        def execute(self, command, **arguments):
            if command == "blockdev-add":
                self.meddle()
                with open(arguments["file"]["filename"], "rb") as f:
                    self.opened.append(f.read(1))
                self.undo()
            return {}

    def test_the_daemon_opens_the_judged_file(self):
        work = tempfile.TemporaryDirectory(prefix="velto-image-")
        self.addCleanup(work.cleanup)
        path, other, aside = (os.path.join(work.name, n) for n in ("img.img", "root-only", "img.aside"))
        with open(path, "wb") as f:
            f.write(b"I" * 4096)
        with open(other, "wb") as f:
            f.write(b"R" * 4096)
        st = os.stat(path)
        image = LAYERS.Image("img", path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)

        def swap_in():
            os.rename(path, aside)
            os.symlink(other, path)

        def swap_back():
            if os.path.islink(path):
                os.unlink(path)
                os.rename(aside, path)
        nothing = lambda: None  # noqa: E731
        cases = [
            # (what, before the request, meddle, undo, opened, refused)
            ("untouched", nothing, nothing, nothing, [b"I"], False),
            ("swapped while the daemon opens it, and back", nothing, swap_in, swap_back, [b"I"], False),
            ("another file under its name", swap_in, nothing, nothing, [], True),
        ]
        for what, before, meddle, undo, opened, refused in cases:
            with self.subTest(what):
                settings = types.SimpleNamespace(layers_path=work.name, policy="keep")
                service = LAYERS.LayerService(settings, None, None, None, None, AUTHORITY,
                                              work.name, 65536, "direct", 10)
                service.aio = "threads"
                daemon = self.Daemon(meddle, undo)
                before()
                try:
                    service.acquire_base(daemon, image)
                    got_refused = False
                except LAYERS.LayerError as e:
                    self.assertEqual(e.kind, "image")
                    got_refused = True
                finally:
                    swap_back()
                self.assertEqual((daemon.opened, got_refused), (opened, refused))


class PoolTest(unittest.TestCase):
    """Which storage daemon takes a client's layer: the running ones up to
    32 layers each, then the next one; once all run, the least busy."""

    def test_take(self):
        cases = [
            # (layers held by daemons 0..3, None: not started), taken
            ([None, None, None, None], 0),
            ([5, None, None, None], 0),
            ([31, None, None, None], 0),
            ([32, None, None, None], 1),
            ([32, 3, None, None], 1),
            ([20, 12, None, None], 1),
            ([40, 40, 40, 33], 3),
            ([34, 33, 35, 36], 1),
        ]
        for held, want in cases:
            with self.subTest(held=held):
                pool = LAYERS.StoragePool("qemu-storage-daemon", "/run/unused", len(held))
                for d, n in zip(pool.daemons, held):
                    if n is not None:
                        d.proc, d.clients = object(), n
                got = pool.take()
                self.assertEqual(got.index, want)
                self.assertEqual(got.clients, (held[want] or 0) + 1)
                pool.give_back(got)
                self.assertEqual(got.clients, held[want] or 0)

    def test_reserved_daemons_are_not_taken(self):
        pool = LAYERS.StoragePool("qemu-storage-daemon", "/run/unused", 4)
        pool.daemons[0].proc, pool.daemons[0].clients = object(), 32
        reserved = pool.reserve(5)
        self.assertEqual([d.index for d in reserved], [1, 2, 3])
        self.assertEqual(pool.take().index, 0)      # full, but nothing else is free
        pool.release(reserved[0], 7)
        self.assertEqual((reserved[0].reserved, reserved[0].clients), (False, 7))
        self.assertEqual(pool.reserve(1), [reserved[0]])   # not started: free again


def main():
    global LAYERS
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LAYERS = load_layers(os.path.join(sys.argv[1], "services", "velto-layers", "velto-layers"))
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
