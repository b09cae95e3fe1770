#!/usr/bin/env python3
"""velto-layers end to end: a tgtd of the test's own (its own control port,
in a network namespace of its own with loopback up), velto-layers started
here with its own socket, run directory and storage daemon, driven through
its socket; the clients are qemu-io and qemu-img with the iSCSI driver,
run inside the namespace under each client's initiator name.

    test_layers.py <repository> --store-tool FILE --program FILE [--unit FILE]

--unit runs velto-layers under the sandbox that systemd unit describes
(tests/deploy/unit_sandbox.py: its user, capabilities, system call filter
and the rest), so the unit's hardening is shown to leave every case working.
--program is the built velto-layers. --store-tool is the image store's checker, velto-store, which judges the
images and the names of published ones. Needs root, tgt, qemu-utils, qemu-system-common
(qemu-storage-daemon), qemu-block-extra (the iSCSI driver), /dev/fuse and
loop devices; exits 77 (skipped) without them. Everything it makes
(namespace, processes, mounts, loop devices, files) is removed by the test,
by process id, whatever the outcome.
"""
import ctypes
import hashlib
import json
import os
import random
import re
import shutil
import select
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

REPO = STORE_TOOL = LAYERS = LOGIN = UNIT = SANDBOX = None
AUTHORITY = "test.velto"
PREFIX = f"iqn.2025-01.{AUTHORITY}:"
MiB = 1 << 20
IMAGE_SIZE = 8 * MiB
OWNER = 4242            # the image store's owner in the cases that need one
MAX_CONNECTIONS = 512   # the request socket's connections at once (README)


def initiator(mac):
    return f"{PREFIX}client.{mac.replace(':', '-')}"


def target_of(image, mac):
    return f"{PREFIX}{image}.client.{mac.replace(':', '-')}"


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


def write_image(path, size, seed):
    """A raw image of pseudo-random bytes, the same for the same seed."""
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(rnd.randbytes(MiB))


def missing_requirements():
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("tgtd", "tgtadm", "qemu-storage-daemon", "qemu-img", "qemu-io", "nsenter",
                 "losetup", "mkfs.ext4"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if UNIT and not shutil.which("systemd-analyze"):
        return "systemd-analyze (the system call groups of the unit's sandbox) is not installed"
    p = subprocess.run(["qemu-img", "--help"], capture_output=True, text=True)
    if " iscsi " not in p.stdout + " ":
        return "qemu's iSCSI driver (qemu-block-extra) is not installed"
    return None


class Lab:
    """The test's tgtd, velto-layers and everything else it made."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="velto-layers-test.")
        # The image store's owner must be able to reach the images (the
        # store's trust rule), as when the store belongs to the service user.
        os.chmod(self.work, 0o755)
        self.ns = f"velto-layers-{os.getpid()}"
        self.port = None
        self.tgtd = None
        self.daemon = None
        self.mounts = []
        self.loops = []
        self.holders = []
        self.images = os.path.join(self.work, "images")
        self.layers = os.path.join(self.work, "layers")
        self.run_dir = os.path.join(self.work, "run")
        self.socket = os.path.join(self.work, "layers.sock")
        self.config = os.path.join(self.work, "velto.toml")
        os.mkdir(self.images)
        self.write_config()

    def write_config(self, policy="keep", layers=True):
        with open(self.config, "w") as f:
            # Table and key names in any case, as the shared loader allows.
            f.write(f'[Storage]\nimages_path = "{self.images}"\n')
            if layers:
                f.write(f'Layers_Path = "{self.layers}"\nlayer_policy = "{policy}"\n')

    # --- tgtd -------------------------------------------------------------------

    def start_tgtd(self):
        if self.port is None:
            subprocess.run(["ip", "netns", "add", self.ns], check=True)
            subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"], check=True)
            for _ in range(100):
                port = random.randint(20001, 32000)   # tgtd takes at most 32767
                if not os.path.exists(f"/var/run/tgtd/socket.{port}") and \
                        not os.path.exists(f"/var/run/tgtd/socket.{port}.lock"):
                    break
            self.port = port
        port = self.port
        # nsenter enters the network namespace only: tgtd stays in the mount
        # namespace where the storage daemon's FUSE files are mounted.
        self.tgtd = subprocess.Popen(
            ["nsenter", f"--net=/run/netns/{self.ns}", "tgtd", "-f", "-C", str(port)],
            stdout=open(os.path.join(self.work, "tgtd.log"), "wb"), stderr=subprocess.STDOUT)
        for _ in range(100):
            if self.tgtadm("--op", "show", "--mode", "sys", check=False).returncode == 0:
                return
            if self.tgtd.poll() is not None:
                raise RuntimeError("tgtd exited")
            time.sleep(0.1)
        raise RuntimeError("tgtd did not start")

    def stop_tgtd(self):
        # tgtd ignores SIGTERM while it has targets: delete them, then the system.
        out = self.tgtadm("--lld", "iscsi", "--mode", "target", "--op", "show", check=False).stdout
        for tid in re.findall(r"^Target (\d+):", out, re.M):
            self.tgtadm("--lld", "iscsi", "--mode", "target", "--op", "delete", "--force",
                        "--tid", tid, check=False)
        self.tgtadm("--op", "delete", "--mode", "system", check=False)
        try:
            self.tgtd.wait(5)
        except subprocess.TimeoutExpired:
            self.tgtd.kill()
            self.tgtd.wait()
        self.tgtd = None
        # tgtd leaves its control socket and its lock behind.
        for f in (f"/var/run/tgtd/socket.{self.port}", f"/var/run/tgtd/socket.{self.port}.lock"):
            try:
                os.unlink(f)
            except FileNotFoundError:
                pass

    def tgtadm(self, *args, check=True):
        return subprocess.run(["tgtadm", "-C", str(self.port), *args], capture_output=True, text=True,
                              check=check)

    def targets(self):
        """name -> (ACL lines, LUN 1 backing store or None)."""
        out = self.tgtadm("--lld", "iscsi", "--mode", "target", "--op", "show").stdout
        found = {}
        for block in re.split(r"^Target \d+: ", out, flags=re.M)[1:]:
            name = block.split("\n", 1)[0].strip()
            acl = block.split("ACL information:", 1)[1].split()
            store = re.search(r"LUN: 1\n(?:.*\n)*?\s+Backing store path: (\S+)", block)
            found[name] = (acl, store.group(1) if store else None)
        return found

    def lun_store(self, image, mac):
        """(backing store type, its flags) of LUN 1 of the client's target."""
        out = self.tgtadm("--lld", "iscsi", "--mode", "target", "--op", "show").stdout
        for block in re.split(r"^Target \d+: ", out, flags=re.M)[1:]:
            if block.split("\n", 1)[0].strip() == target_of(image, mac):
                lun = block.split("LUN: 1\n", 1)[1]
                return (re.search(r"Backing store type: (\S+)", lun).group(1),
                        re.search(r"Backing store flags:(.*)", lun).group(1).strip())
        return None

    # --- velto-layers -----------------------------------------------------------

    def start_layers(self, extra=(), wait=30):
        mark = len(self.log())
        sandbox = [sys.executable, SANDBOX, UNIT, "--"] if UNIT else []
        self.daemon = subprocess.Popen(
            sandbox + [LAYERS, "--config", self.config, "--socket", self.socket, "--run-dir", self.run_dir,
             "--control-port", str(self.port), "--store-tool", STORE_TOOL, "--socket-group", "",
             *extra],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "layers.log"), "ab"),
            env=layers_env())
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if self.daemon.poll() is not None:
                raise RuntimeError(f"velto-layers exited with {self.daemon.returncode}:\n{self.log()}")
            if "serving requests" in self.log()[mark:]:
                return
            time.sleep(0.05)
        raise RuntimeError("velto-layers did not start:\n" + self.log())

    def stop_layers(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(30)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        status = self.daemon.returncode if self.daemon else None
        self.daemon = None
        return status

    def log(self):
        try:
            with open(os.path.join(self.work, "layers.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def request(self, obj):
        line = obj if isinstance(obj, (bytes, str)) else json.dumps(obj)
        if isinstance(line, str):
            line = line.encode()
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(60)
            s.connect(self.socket)
            s.sendall(line + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                part = s.recv(65536)
                if not part:
                    break
                data += part
        return json.loads(data)

    def qsd_pids(self):
        """The storage daemons velto-layers runs."""
        pids = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().split(b"\0")
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if self.daemon and ppid == self.daemon.pid and b"qemu-storage-daemon" in cmd[0]:
                pids.append(int(pid))
        return pids

    def qsd_pid(self, mac):
        """The storage daemon that has the client's layer open."""
        layer = os.path.realpath(os.path.join(self.layers, mac.replace(":", "-"), "layer.qcow2"))
        for pid in self.qsd_pids():
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                continue
            for fd in fds:
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == layer:
                        return pid
                except OSError:
                    pass
        return None

    # --- clients ----------------------------------------------------------------

    def io(self, image, mac, *commands, as_mac=None, read_only=False):
        """qemu-io on the client's target under its initiator name (or
        another client's): (exit status, output)."""
        opts = (f"driver=iscsi,transport=tcp,portal=127.0.0.1:3260,target={target_of(image, mac)},"
                f"lun=1,initiator-name={initiator(as_mac or mac)}")
        argv = ["ip", "netns", "exec", self.ns, "qemu-io", "--image-opts", opts]
        if read_only:
            argv.insert(5, "-r")
        for c in commands:
            argv += ["-c", c]
        p = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout + p.stderr

    def hold_session(self, image, mac):
        """A login that stays until release(); returns its handle."""
        r, w = os.pipe()
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, LOGIN, "127.0.0.1", "3260",
                              target_of(image, mac), initiator(mac)],
                             stdin=r, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        os.close(r)
        self.holders.append((p, w))
        line = p.stdout.readline().decode()
        if "logged-in" not in line:
            raise RuntimeError("login failed: " + line + p.stdout.read().decode())
        return (p, w)

    def release(self, holder):
        p, w = holder
        os.close(w)
        p.wait(10)
        self.holders.remove(holder)

    # --- small file systems -----------------------------------------------------

    BALLAST = 32 * MiB

    def small_fs(self, size, *mount_points):
        """One ext4 file system with about `size` bytes free, a directory of
        it mounted at each of `mount_points`; its root, whose ballast
        make_room takes away."""
        root = os.path.join(self.work, f"fs{len(self.loops)}")
        with open(root + ".img", "wb") as f:
            f.truncate(size + self.BALLAST)
        loop = subprocess.run(["losetup", "-f", "--show", root + ".img"], capture_output=True, text=True,
                              check=True).stdout.strip()
        self.loops.append(loop)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", loop], check=True)
        os.mkdir(root)
        subprocess.run(["mount", loop, root], check=True)
        self.mounts.append(root)
        with open(os.path.join(root, "ballast"), "wb") as f:
            os.posix_fallocate(f.fileno(), 0, self.BALLAST)
        for n, mount_point in enumerate(mount_points):
            os.mkdir(os.path.join(root, str(n)))
            os.makedirs(mount_point, exist_ok=True)
            subprocess.run(["mount", "--bind", os.path.join(root, str(n)), mount_point], check=True)
            self.mounts.append(mount_point)
        return root

    @staticmethod
    def make_room(root):
        """Frees the ballast of a file system made by small_fs."""
        os.unlink(os.path.join(root, "ballast"))

    # --- the end ------------------------------------------------------------------

    def close(self):
        for p, w in list(self.holders):
            try:
                os.close(w)
            except OSError:
                pass
            p.kill()
            p.wait()
        try:
            self.stop_layers()
        except Exception as e:  # keep cleaning up
            print("stopping velto-layers:", e)
        if self.tgtd:
            self.stop_tgtd()
            for suffix in ("", ".lock"):
                try:
                    os.unlink(f"/var/run/tgtd/socket.{self.port}{suffix}")
                except OSError:
                    pass
        # FUSE files a killed storage daemon may have left, then our mounts.
        with open("/proc/self/mountinfo") as f:
            left = [line.split()[4] for line in f if line.split()[4].startswith(self.work + "/")]
        for mount_point in sorted(set(left + self.mounts), key=len, reverse=True):
            subprocess.run(["umount", "-l", mount_point], capture_output=True)
        for loop in self.loops:
            subprocess.run(["losetup", "-d", loop], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)


LAB = None
MACS = iter(f"52:54:00:7e:00:{n:02x}" for n in range(1, 255))


def new_mac():
    return next(MACS)


class LabTest(unittest.TestCase):
    """The lab's images and the requests and reads every case needs."""
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.lab = LAB
        for name, seed in (("base", 1), ("other", 2)):
            if not os.path.exists(os.path.join(LAB.images, name + ".img")):
                write_image(os.path.join(LAB.images, name + ".img"), IMAGE_SIZE, seed)
        cls.base_sum = sha256(os.path.join(LAB.images, "base.img"))

    def ok(self, req):
        answer = self.lab.request(req)
        self.assertTrue(answer.get("ok"), f"{req}: {answer}")
        return answer

    def fails(self, req, kind):
        answer = self.lab.request(req)
        self.assertEqual((answer.get("ok"), answer.get("kind")), (False, kind), f"{req}: {answer}")
        self.assertTrue(answer.get("error"), answer)
        return answer

    def prepare(self, mac, image="base"):
        answer = self.ok({"op": "prepare", "mac": mac, "image": image})
        self.assertEqual(answer["target"], target_of(image, mac))
        return answer

    def info(self, mac):
        return self.ok({"op": "info", "mac": mac})["disk"]

    def io_ok(self, image, mac, *commands, read_only=False):
        status, out = self.lab.io(image, mac, *commands, read_only=read_only)
        self.assertEqual(status, 0, out)
        self.assertNotIn("failed", out)
        return out

    def image_bytes(self, name, offset, length):
        with open(os.path.join(self.lab.images, name + ".img"), "rb") as f:
            f.seek(offset)
            return f.read(length)

    def view(self, image, mac):
        """The whole disk as the client reads it."""
        out = os.path.join(self.lab.work, "view.raw")
        opts = (f"driver=iscsi,transport=tcp,portal=127.0.0.1:3260,target={target_of(image, mac)},"
                f"lun=1,initiator-name={initiator(mac)}")
        p = subprocess.run(["ip", "netns", "exec", self.lab.ns, "qemu-img", "convert", "-U", "--image-opts",
                            opts, "-O", "raw", out], capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out, "rb") as f:
            data = f.read()
        os.unlink(out)
        return data

    def reads_image_at(self, image, mac, offset, length=65536):
        """The client reads the image's own bytes at `offset`."""
        return self.view(image, mac)[offset:offset + length] == self.image_bytes(image, offset, length)

    def wait_for_luns(self, *macs):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            targets = self.lab.targets()
            if all(targets[target_of("base", mac)][1] is not None for mac in macs):
                return
            time.sleep(0.1)
        self.fail(f"no LUN after the start: {macs}\n{self.lab.log()}")


class LayersTest(LabTest):
    # --- the cases ----------------------------------------------------------------

    def test_clients_see_only_their_own_writes(self):
        a, b = new_mac(), new_mac()
        self.prepare(a)
        self.prepare(b)
        self.io_ok("base", a, "write -P 0xaa 0 1M")
        self.io_ok("base", b, "write -P 0xbb 0 1M", "write -P 0xbc 6M 4k")
        self.io_ok("base", a, "read -P 0xaa 0 1M")
        self.io_ok("base", b, "read -P 0xbb 0 1M", "read -P 0xbc 6M 4k")
        # Where neither wrote, both read the image.
        self.assertTrue(self.reads_image_at("base", a, 6 * MiB))
        self.assertTrue(self.reads_image_at("base", b, 2 * MiB))
        self.assertEqual(sha256(os.path.join(self.lab.images, "base.img")), self.base_sum)
        disk = self.info(a)
        self.assertEqual((disk["image"], disk["target"], disk["online"], disk["policy"],
                          disk["policy_source"], disk["set_aside"], disk["publish"]),
                         ("base", target_of("base", a), False, "keep", "default", [], None))
        self.assertGreaterEqual(disk["allocated_bytes"], MiB)
        self.assertIsInstance(disk["created_at"], int)

    def test_target_admits_only_its_client(self):
        a, b = new_mac(), new_mac()
        self.prepare(a)
        self.prepare(b)
        acl, store = self.lab.targets()[target_of("base", a)]
        self.assertEqual(acl, [initiator(a)])
        self.assertTrue(store.startswith(self.lab.run_dir + "/"), store)
        for other in (b, "52:54:00:99:99:99"):
            status, out = self.lab.io("base", a, "read 0 512", as_mac=other, read_only=True)
            self.assertNotEqual(status, 0, out)
            self.assertIn("Failed to log in", out)
        self.io_ok("base", a, "read 0 512", read_only=True)

    def test_keep_and_reset(self):
        mac = new_mac()
        self.prepare(mac)
        # A layer that keeps its writes: tgt's threads, which pass a
        # client's flush on to the disk.
        self.assertEqual(self.lab.lun_store("base", mac), ("rdwr", "direct"))
        self.io_ok("base", mac, "write -P 0x11 0 64k")
        self.prepare(mac)                      # keep: a reboot loses nothing
        self.io_ok("base", mac, "read -P 0x11 0 64k")
        disk = self.ok({"op": "policy", "mac": mac, "policy": "reset"})["disk"]
        self.assertEqual((disk["policy"], disk["policy_source"]), ("reset", "client"))
        self.prepare(mac)                      # written since its last reset: discarded
        self.assertEqual(self.lab.lun_store("base", mac), ("rdwr", "direct"))
        first = self.info(mac)
        self.assertIsInstance(first["reset_at"], int)
        self.assertLess(first["allocated_bytes"], MiB)
        self.assertTrue(self.reads_image_at("base", mac, 0))
        # A prepare with nothing written since (a retried script) keeps it.
        time.sleep(1.1)
        self.prepare(mac)
        self.assertEqual(self.info(mac)["reset_at"], first["reset_at"])
        # A reset on request; refused while the client is logged in.
        self.io_ok("base", mac, "write -P 0x22 0 64k")
        holder = self.lab.hold_session("base", mac)
        self.assertTrue(self.info(mac)["online"])
        self.fails({"op": "reset", "mac": mac}, "online")
        self.lab.release(holder)
        deadline = time.monotonic() + 10
        while self.info(mac)["online"] and time.monotonic() < deadline:
            time.sleep(0.2)
        disk = self.ok({"op": "reset", "mac": mac})["disk"]
        self.assertFalse(disk["online"])
        self.assertTrue(self.reads_image_at("base", mac, 0))
        # Back to the default (keep here): the layer keeps its writes again.
        disk = self.ok({"op": "policy", "mac": mac, "policy": "default"})["disk"]
        self.assertEqual((disk["policy"], disk["policy_source"]), ("keep", "default"))
        self.prepare(mac)
        self.assertEqual(self.lab.lun_store("base", mac), ("rdwr", "direct"))
        self.fails({"op": "policy", "mac": mac, "policy": "wipe"}, "bad-request")

    def test_every_disk_in_one_answer(self):
        a, b = new_mac(), new_mac()
        self.prepare(a)
        self.prepare(b)
        holder = self.lab.hold_session("base", b)
        try:
            # The answer may use a picture of tgtd up to a second old.
            deadline = time.monotonic() + 10
            while True:
                disks = self.ok({"op": "disks"})
                if disks["disks"][b]["online"] or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual((disks["disks"][a]["online"], disks["disks"][b]["online"]),
                             (False, True))
            for mac in (a, b):
                self.assertEqual(disks["disks"][mac], self.info(mac), mac)
            self.assertEqual(disks["unknown"], self.info(new_mac()))
        finally:
            self.lab.release(holder)

    def test_a_session_left_behind_ends_at_the_next_prepare(self):
        mac = new_mac()
        self.prepare(mac)
        holder = self.lab.hold_session("base", mac)
        self.assertTrue(self.info(mac)["online"])
        self.prepare(mac)                      # the client boots again
        self.assertFalse(self.info(mac)["online"])
        self.lab.release(holder)

    def test_layer_of_another_image_is_set_aside(self):
        mac = new_mac()
        self.prepare(mac)
        self.io_ok("base", mac, "write -P 0x33 0 64k")
        self.prepare(mac, "other")
        disk = self.info(mac)
        self.assertEqual((disk["image"], disk["target"]), ("other", target_of("other", mac)))
        self.assertEqual([(a["image"], a["reason"]) for a in disk["set_aside"]],
                         [("base", "image replaced by another image")])
        self.assertTrue(disk["set_aside"][0]["file"].endswith(".qcow2"))
        self.assertNotIn(target_of("base", mac), self.lab.targets())
        self.assertTrue(self.reads_image_at("other", mac, 0))
        # The layer set aside still holds the client's writes.
        kept = os.path.join(self.lab.layers, mac.replace(":", "-"), disk["set_aside"][0]["file"])
        p = subprocess.run(["qemu-io", "-r", "-c", "read -P 0x33 0 64k", kept], capture_output=True, text=True)
        self.assertNotIn("failed", p.stdout + p.stderr)

    def test_replaced_image_sets_layers_aside(self):
        path = os.path.join(self.lab.images, "swap.img")
        write_image(path, IMAGE_SIZE, 3)
        a, b = new_mac(), new_mac()
        self.prepare(a, "swap")
        self.prepare(b, "swap")
        self.io_ok("swap", a, "write -P 0x44 0 64k")
        # The image is replaced under the same name (a new file), and another
        # is changed in place with its size: both are new versions.
        write_image(path + ".new", IMAGE_SIZE, 4)
        os.replace(path + ".new", path)
        self.prepare(a, "swap")
        disk = self.info(a)
        self.assertEqual([(x["image"], x["reason"]) for x in disk["set_aside"]], [("swap", "image changed")])
        self.assertTrue(self.reads_image_at("swap", a, 0))
        self.assertIn("image changed", self.lab.log())
        with open(path, "r+b") as f:
            f.seek(IMAGE_SIZE - 512)
            f.write(b"\x55" * 512)
        self.prepare(b, "swap")
        self.assertEqual([x["reason"] for x in self.info(b)["set_aside"]], ["image changed"])
        self.assertTrue(self.reads_image_at("swap", b, IMAGE_SIZE - 65536))

    def test_full_layer_file_system(self):
        path = os.path.join(self.lab.images, "big.img")
        write_image(path, 32 * MiB, 5)
        big_sum = sha256(path)
        small, neighbour, other = new_mac(), new_mac(), new_mac()
        # The layers of two clients share a 12 MiB file system.
        fs = self.lab.small_fs(12 * MiB, *(os.path.join(self.lab.layers, mac.replace(":", "-"))
                                      for mac in (small, neighbour)))
        self.ok({"op": "policy", "mac": small, "policy": "reset"})
        self.prepare(small, "big")
        self.prepare(neighbour, "big")
        self.prepare(other, "big")
        self.io_ok("big", neighbour, "write -P 0x55 4M 1M", "flush")
        status, out = self.lab.io("big", small, "write -P 0x66 0 24M")
        self.assertIn("write failed", out)
        # The other clients and the image are untouched: the neighbour
        # reads what it wrote, a client elsewhere goes on writing; the
        # small client still reads what fitted and the image elsewhere.
        self.io_ok("big", neighbour, "read -P 0x55 4M 1M", read_only=True)
        self.assertTrue(self.reads_image_at("big", neighbour, 8 * MiB))
        self.io_ok("big", other, "write -P 0x77 0 16M", "read -P 0x77 0 16M")
        self.io_ok("big", small, "read -P 0x66 0 1M", read_only=True)
        self.assertTrue(self.reads_image_at("big", small, 30 * MiB))
        self.assertEqual(sha256(path), big_sum)
        # A reset needs room for an empty layer beside the full one: refused
        # as `space`, and the client keeps its disk.
        self.fails({"op": "prepare", "mac": small, "image": "big"}, "space")
        self.io_ok("big", small, "read -P 0x66 0 1M", read_only=True)
        # With room again the clients can go. A layer left on a full file
        # system could not be opened when its storage daemon starts again,
        # as later cases make it do.
        self.lab.make_room(fs)
        for mac in (small, neighbour, other):
            self.ok({"op": "forget", "mac": mac})

    def test_publish(self):
        store = self.lab.images
        os.chown(store, 4242, 4343)
        try:
            mac, online = new_mac(), new_mac()
            self.prepare(mac)
            self.prepare(online)
            self.io_ok("base", mac, "write -P 0x88 1M 1M", "write -P 0x89 7M 4k")
            cases = [
                ({"name": "-v2"}, "name"), ({"name": "a/b"}, "name"), ({"name": "x" * 129}, "name"),
                ({"name": ""}, "name"), ({"name": 5}, "name"), ({"name": "base"}, "exists"),
                ({"name": "v2", "image": "other"}, "image"), ({"name": "v2", "image": "nothing"}, "image"),
            ]
            for extra, kind in cases:
                self.fails(dict({"op": "publish", "mac": mac, "image": "base"}, **extra), kind)
            holder = self.lab.hold_session("base", online)
            self.fails({"op": "publish", "mac": online, "image": "base", "name": "v3"}, "online")
            self.lab.release(holder)

            disk = self.ok({"op": "publish", "mac": mac, "image": "base", "name": "v2"})["disk"]
            self.assertEqual((disk["publish"]["name"], disk["publish"]["state"]), ("v2", "running"))
            deadline = time.monotonic() + 60
            while self.info(mac)["publish"]["state"] == "running" and time.monotonic() < deadline:
                time.sleep(0.1)
            done = self.info(mac)["publish"]
            self.assertEqual((done["state"], done["progress"]), ("done", 100), done)
            self.assertIsInstance(done["finished_at"], int)
            self.fails({"op": "publish", "mac": mac, "image": "base", "name": "v2"}, "exists")
            # A whole new image: the image with the client's writes, owned like the store.
            expect = bytearray(self.image_bytes("base", 0, IMAGE_SIZE))
            expect[MiB:2 * MiB] = b"\x88" * MiB
            expect[7 * MiB:7 * MiB + 4096] = b"\x89" * 4096
            published = os.path.join(store, "v2.img")
            self.assertEqual(sha256(published), hashlib.sha256(expect).hexdigest())
            st = os.stat(published)
            self.assertEqual((st.st_uid, st.st_gid), (4242, 4343))
            self.assertEqual(sorted(os.listdir(store)), sorted(
                f for f in os.listdir(store) if not f.startswith(".")))
            self.assertEqual(sha256(os.path.join(store, "base.img")), self.base_sum)
            # The client goes on with its layer; the new image serves others.
            self.io_ok("base", mac, "read -P 0x88 1M 1M")
            self.prepare(new_mac(), "v2")
        finally:
            os.chown(store, 0, 0)

    def test_forget(self):
        mac = new_mac()
        self.ok({"op": "policy", "mac": mac, "policy": "reset"})
        self.prepare(mac)
        self.io_ok("base", mac, "write -P 0x99 0 64k")
        self.assertEqual(self.ok({"op": "forget", "mac": mac}), {"ok": True})
        self.assertNotIn(target_of("base", mac), self.lab.targets())
        disk = self.info(mac)
        self.assertEqual((disk["image"], disk["target"], disk["policy_source"]), (None, None, "default"))
        self.assertEqual([(a["image"], a["reason"]) for a in disk["set_aside"]], [("base", "client deleted")])
        self.assertEqual(self.ok({"op": "forget", "mac": new_mac()}), {"ok": True})

    def test_bad_requests(self):
        cases = [
            (b"not json", "bad-request"), (b"[1]", "bad-request"), (b'{"mac":"52:54:00:00:00:01"}', "bad-request"),
            (b'{"op":"fly","mac":"52:54:00:00:00:01"}', "bad-request"),
            (b'{"op":"info","mac":"52:54:00:00:00"}', "bad-request"), (b'{"op":"info"}', "bad-request"),
            (b'{"op":"prepare","mac":"52:54:00:00:00:01"}', "bad-request"),
            (b'{"op":"prepare","mac":"52:54:00:00:00:01","image":"../x"}', "image"),
            (b'{"op":"prepare","mac":"52:54:00:00:00:01","image":"none"}', "image"),
            # A MAC is the whole text: a newline after it would name another client.
            (b'{"op":"prepare","mac":"52:54:00:00:00:01\\n","image":"base"}', "bad-request"),
            (b'{"op":"info","mac":"52:54:00:00:00:01\\n"}', "bad-request"),
            # Nested too deep to read, and names that are no valid text.
            (b"[" * 2000 + b"]" * 2000, "bad-request"),
            (b'{"op":"prepare","mac":"52:54:00:00:00:01","image":"\\ud800"}', "image"),
            (b'{"op":"publish","mac":"52:54:00:00:00:01","image":"base","name":"\\ud800"}', "name"),
        ]
        # One connection carries them all, answer after answer.
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.lab.socket)
            f = s.makefile("rwb")
            for line, kind in cases:
                f.write(line + b"\n")
                f.flush()
                answer = json.loads(f.readline())
                self.assertEqual((answer["ok"], answer["kind"]), (False, kind), (line, answer))
            # An answer escapes <, > and & and sorts its keys.
            f.write(b'{"op":"fly<&>","mac":"52:54:00:00:00:01"}\n')
            f.flush()
            raw = f.readline()
            self.assertIn(b"\\u003c\\u0026\\u003e", raw)
            self.assertEqual(list(json.loads(raw)), sorted(json.loads(raw)))
            # A line over 4096 bytes is refused and ends the connection.
            f.write(b'{"op":"info","pad":"' + b"x" * 5000 + b'"}\n')
            f.flush()
            self.assertEqual(json.loads(f.readline())["kind"], "bad-request")
            self.assertEqual(f.readline(), b"")
        self.assertEqual([n for n in os.listdir(self.lab.layers) if "\n" in n], [])
        self.assertNotIn("Traceback", self.lab.log())
        # MACs in any spelling name one client.
        mac = new_mac()
        self.prepare(mac)
        self.assertEqual(self.info(mac.upper().replace(":", "-"))["target"], target_of("base", mac))

    def test_image_size_not_a_multiple_of_512(self):
        """A layer shows whole sectors: the last part of such an image never
        read. It cannot be served, and says why."""
        path = os.path.join(self.lab.images, "odd.img")
        write_image(path, IMAGE_SIZE, 6)
        with open(path, "ab") as f:
            f.write(b"\x01" * 100)
        try:
            mac = new_mac()
            for req, kind in (({"op": "prepare", "mac": mac, "image": "odd"}, "image"),
                              ({"op": "publish", "mac": mac, "image": "odd", "name": "odd2"}, "image")):
                answer = self.fails(req, kind)
                self.assertIn("not a multiple of 512 bytes", answer["error"])
        finally:
            os.unlink(path)

    def test_connections_are_capped(self):
        """Connections beyond the cap are answered `busy` and closed at once;
        when one ends, a new one is served."""
        idle = []
        try:
            for _ in range(MAX_CONNECTIONS):
                s = socket.socket(socket.AF_UNIX)
                s.connect(self.lab.socket)
                idle.append(s)
            with socket.socket(socket.AF_UNIX) as extra:
                extra.connect(self.lab.socket)
                extra.settimeout(30)
                answer = json.loads(extra.makefile("rb").readline())
            self.assertEqual((answer["ok"], answer["kind"]), (False, "busy"), answer)
            idle.pop().close()
            deadline = time.monotonic() + 30
            while True:
                answer = self.lab.request({"op": "info", "mac": "52:54:00:7e:ff:01"})
                if answer.get("ok") or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertTrue(answer["ok"], answer)
        finally:
            for s in idle:
                s.close()

    def test_restarts(self):
        mac, wiped = new_mac(), new_mac()
        self.prepare(mac)
        self.io_ok("base", mac, "write -P 0x5a 0 64k")
        self.prepare(wiped)
        self.ok({"op": "policy", "mac": wiped, "policy": "reset"})
        self.prepare(wiped)
        self.io_ok("base", wiped, "write -P 0x6b 0 64k")
        # A stop takes LUNs away but keeps the target; a start serves again.
        self.assertEqual(self.lab.stop_layers(), 0)
        self.assertIsNone(self.lab.targets()[target_of("base", mac)][1])
        # A start answers at once and serves the clients again behind it,
        # their layers opened by storage daemons that start with them.
        self.lab.start_layers()
        self.wait_for_luns(mac, wiped)
        self.assertRegex(self.lab.log(), r"storage daemon \d+ started with \d+ layers open")
        self.io_ok("base", mac, "read -P 0x5a 0 64k")
        self.io_ok("base", wiped, "read -P 0x6b 0 64k")   # discarded when it boots, not before
        self.prepare(wiped)
        self.assertTrue(self.reads_image_at("base", wiped, 0))
        # A layer the storage daemon cannot open (marked corrupt: it opens it
        # read-only only): the daemon starts without layers, and the others
        # are opened one at a time.
        broken = new_mac()
        self.prepare(broken)
        self.assertEqual(self.lab.stop_layers(), 0)
        with open(os.path.join(self.lab.layers, broken.replace(":", "-"), "layer.qcow2"), "r+b") as f:
            f.seek(79)
            flags = f.read(1)[0]
            f.seek(79)
            f.write(bytes([flags | 2]))   # incompatible feature bit 1: corrupt
        self.lab.start_layers()
        self.wait_for_luns(mac, wiped)
        self.assertIn("layers open (", self.lab.log())
        self.io_ok("base", mac, "read -P 0x5a 0 64k")
        self.ok({"op": "forget", "mac": broken})
        # A storage daemon that dies is started again, and the layers served.
        pid = self.lab.qsd_pid(mac)
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            new = self.lab.qsd_pid(mac)
            if new and new != pid and self.lab.io("base", mac, "read -P 0x5a 0 64k")[0] == 0:
                break
            time.sleep(0.2)
        self.io_ok("base", mac, "read -P 0x5a 0 64k")
        self.prepare(mac)
        # A tgtd started again has no targets: the next prepare makes the
        # client's again, over the same layer.
        self.lab.stop_tgtd()
        self.lab.start_tgtd()
        self.assertNotIn(target_of("base", mac), self.lab.targets())
        self.prepare(mac)
        self.assertEqual(self.lab.targets()[target_of("base", mac)][0], [initiator(mac)])
        self.io_ok("base", mac, "read -P 0x5a 0 64k")


    def test_layers_spread_over_storage_daemons(self):
        """A storage daemon holds 32 layers before another one starts; one
        that dies takes only its own clients' disks away, and they are
        served again."""
        macs = [new_mac() for _ in range(40)]
        for mac in macs:
            self.prepare(mac)
        held = {}
        for mac in macs:
            held.setdefault(self.lab.qsd_pid(mac), []).append(mac)
        self.assertNotIn(None, held)
        self.assertGreaterEqual(len(held), 2)
        for pid in self.lab.qsd_pids():
            with os.scandir(f"/proc/{pid}/fd") as fds:
                layers = sum(1 for fd in fds if os.readlink(fd.path).endswith("/layer.qcow2"))
            self.assertLessEqual(layers, 32, pid)
        (one, mine), (other, theirs) = list(held.items())[:2]
        self.io_ok("base", mine[0], "write -P 0x11 0 64k")
        self.io_ok("base", theirs[0], "write -P 0x22 0 64k")
        opened = re.compile(r"storage daemon \d+ started with (\d+) layers open")
        before = len(opened.findall(self.lab.log()))
        with os.scandir(f"/proc/{other}/fd") as fds:   # theirs, and those of earlier cases' clients
            layers = sum(1 for fd in fds if os.readlink(fd.path).endswith("/layer.qcow2"))
        os.kill(other, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            now = self.lab.qsd_pid(theirs[0])
            if now and now != other and self.lab.io("base", theirs[0], "read -P 0x22 0 64k")[0] == 0:
                break
            time.sleep(0.2)
        self.io_ok("base", theirs[0], "read -P 0x22 0 64k")
        # It started again with their layers open.
        self.assertEqual(opened.findall(self.lab.log())[before:], [str(layers)])
        self.assertEqual(self.lab.qsd_pid(mine[0]), one)
        self.io_ok("base", mine[0], "read -P 0x11 0 64k")
        for mac in macs:
            self.ok({"op": "forget", "mac": mac})


# As the image store's owner: wait for the hidden file a publish writes into,
# then put a link to a file of root's in its place.
SWAP_FOR_A_LINK = """
import os, sys, time
hidden, target = sys.argv[1:]
print("ready", flush=True)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    if os.path.lexists(hidden):
        os.symlink(target, hidden + ".swap")
        os.rename(hidden + ".swap", hidden)
        sys.exit(0)
sys.exit(1)
"""


class HostileFilesTest(LabTest):
    """What others can write (the image store, a layer's files, a client's
    state) never leads root to a file it did not make, and no client's disk
    is dropped for a file that cannot be read."""

    def canary(self, name, size=4096):
        """A root-only file of known bytes: (path, what stat and content say)."""
        path = os.path.join(self.lab.work, name)
        with open(path, "wb") as f:
            f.write(bytes([len(name)]) * size)
        os.chmod(path, 0o600)
        self.addCleanup(lambda: os.path.lexists(path) and os.unlink(path))
        return path, self.canary_state(path)

    @staticmethod
    def canary_state(path):
        st = os.lstat(path)
        return (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, sha256(path))

    def layer_dir(self, mac):
        return os.path.join(self.lab.layers, mac.replace(":", "-"))

    def restart(self):
        self.assertEqual(self.lab.stop_layers(), 0)
        self.lab.start_layers()

    def wait_publish(self, mac):
        deadline = time.monotonic() + 60
        while self.info(mac)["publish"]["state"] == "running" and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.info(mac)["publish"]

    def test_publish_follows_no_name_in_the_store(self):
        """The store's owner puts a link to a root-only file in place of the
        hidden file a publish writes: root must neither write, chmod nor
        chown that file, nor publish the link as the image."""
        store = self.lab.images
        canary, before = self.canary("root-only")
        os.chown(store, OWNER, OWNER)
        mac = new_mac()
        hidden = os.path.join(store, f".p.img.publishing-{mac.replace(':', '-')}")
        try:
            self.prepare(mac)
            self.io_ok("base", mac, "write -P 0x5c 0 64k")
            # (The system's Python: the test's own may lie where that user cannot reach.)
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
            swapper = subprocess.Popen([python, "-c", SWAP_FOR_A_LINK, hidden, canary],
                                       user=OWNER, group=OWNER, stdout=subprocess.PIPE)
            self.assertEqual(swapper.stdout.readline(), b"ready\n")
            self.ok({"op": "publish", "mac": mac, "image": "base", "name": "p"})
            self.assertEqual(swapper.wait(60), 0, "the link was never put in place")
            done = self.wait_publish(mac)
            self.assertEqual(self.canary_state(canary), before)
            self.assertFalse(os.path.lexists(os.path.join(store, "p.img")), os.listdir(store))
            self.assertEqual(done["state"], "failed", done)
            self.assertIn("replaced", done["error"])
            # The client and its layer are as they were.
            self.io_ok("base", mac, "read -P 0x5c 0 64k")
        finally:
            os.chown(store, 0, 0)
            for leftover in (hidden, os.path.join(store, "p.img")):
                if os.path.lexists(leftover):
                    os.unlink(leftover)

    def test_a_state_that_cannot_be_read_sets_the_layer_aside(self):
        cases = [
            # (what, the bytes of client.json; None: the file is gone)
            ("not JSON", b"\0{\"layer\": {\"ima"),
            ("empty", b""),
            ("not an object", b"[]"),
            ("a layer that is no layer", b'{"layer": 5, "served": true}'),
            ("missing", None),
        ]
        macs = {what: new_mac() for what, _ in cases}
        # One client had a layer set aside before: it is listed again.
        earlier = macs["missing"]
        self.prepare(earlier, "other")
        self.io_ok("other", earlier, "write -P 0x3e 0 64k")
        for mac in macs.values():
            self.prepare(mac)
            self.io_ok("base", mac, "write -P 0x7d 1M 64k", "flush")
        self.assertEqual(self.lab.stop_layers(), 0)
        for what, data in cases:
            state = os.path.join(self.layer_dir(macs[what]), "client.json")
            os.unlink(state)
            if data is not None:
                with open(state, "wb") as f:
                    f.write(data)
        self.lab.start_layers()
        for what, data in cases:
            with self.subTest(what):
                mac = macs[what]
                aside = self.info(mac)["set_aside"]
                want = [("base", "its state could not be read")]
                if mac == earlier:
                    want.append(("other", "listed again: the client's state was lost"))
                self.assertEqual([(a["image"], a["reason"]) for a in aside], want)
                kept = os.path.join(self.layer_dir(mac), aside[0]["file"])
                p = subprocess.run(["qemu-io", "-r", "-c", "read -P 0x7d 1M 64k", kept],
                                   capture_output=True, text=True)
                self.assertNotIn("failed", p.stdout + p.stderr)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(f"WARNING: the state of {mac} cannot be read", self.lab.log())
                if data is not None:   # the unreadable state is kept for the operator
                    self.assertTrue(any(n.startswith("client.json.unreadable-")
                                        for n in os.listdir(self.layer_dir(mac))))
                # The next boot starts a new layer; the old one stays listed.
                self.prepare(mac)
                self.assertTrue(self.reads_image_at("base", mac, MiB))
                self.assertEqual(len(self.info(mac)["set_aside"]), len(want))

    def test_the_state_is_saved_durably(self):
        """client.json is written to a new file that is flushed, renamed over
        the old one, and the directory flushed: a crash leaves the old
        state or the new, never an empty or partial file."""
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        mac = new_mac()
        self.prepare(mac)
        out = os.path.join(self.lab.work, "strace.out")
        tracer = subprocess.Popen(["strace", "-f", "-y", "-o", out, "-e",
                                   "trace=fsync,fdatasync,rename,renameat,renameat2",
                                   "-p", str(self.lab.daemon.pid)], stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("attached", tracer.stderr.readline())
            self.ok({"op": "policy", "mac": mac, "policy": "reset"})
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(30)
        with open(out) as f:
            calls = f.read().splitlines()
        directory = re.escape(self.layer_dir(mac))

        def first(pattern, after=-1):
            for n, line in enumerate(calls):
                if n > after and re.search(pattern, line):
                    return n
            self.fail(f"no {pattern} after line {after}:\n" + "\n".join(calls))
        flushed = first(r"\bf(data)?sync\(\d+<" + directory + r"/client\.json\.tmp>\)")
        renamed = first(r'\brename\w*\(.*client\.json\.tmp".*"(' + directory + r'/)?client\.json"', flushed)
        first(r"\bfsync\(\d+<" + directory + r">\)", renamed)

    def test_layer_files_the_service_did_not_make(self):
        """Layer files that are cut short (a storage daemon hung on one and
        took every disk it held), a link, or a qcow2 file that names an
        external data file, and a state that names a file to remove: the
        other clients get their disks back at start, those files are set
        aside and never opened, and no file outside is touched."""
        linked, linked_before = self.canary("linked", MiB)
        named, named_before = self.canary("named-in-state")
        healthy, short, link, data_file, planted = (new_mac() for _ in range(5))
        for mac in (healthy, short, link, data_file, planted):
            self.prepare(mac)
        self.io_ok("base", healthy, "write -P 0x4e 0 64k")
        self.assertEqual(self.lab.stop_layers(), 0)
        layer = lambda mac: os.path.join(self.layer_dir(mac), "layer.qcow2")  # noqa: E731
        os.truncate(layer(short), 100)   # (a daemon opening it hangs, using io_uring)
        os.unlink(layer(link))
        os.symlink(linked, layer(link))
        os.unlink(layer(data_file))
        external = os.path.join(self.lab.work, "external-data")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-o", f"data_file={external}",
                        "-b", os.path.join(self.lab.images, "base.img"), "-F", "raw", layer(data_file),
                        str(IMAGE_SIZE)], check=True)
        external, external_before = self.canary("external-data", IMAGE_SIZE)   # now root's own file
        state = os.path.join(self.layer_dir(planted), "client.json")
        with open(state) as f:
            doc = json.load(f)
        doc["publish"] = {"name": "x", "state": "running", "progress": 0, "started_at": 1,
                          "finished_at": None, "tmp": named}
        with open(state, "w") as f:
            json.dump(doc, f)
        self.lab.start_layers()
        self.wait_for_luns(healthy, planted)
        self.io_ok("base", healthy, "read -P 0x4e 0 64k")
        self.assertEqual(self.info(link)["allocated_bytes"], 0)   # not the linked file's
        for mac in (short, link, data_file):
            with self.subTest(mac=mac):
                self.assertEqual([(a["image"], a["reason"][:27]) for a in self.info(mac)["set_aside"]],
                                 [("base", "the layer file is unusable:")])
                self.prepare(mac)
                self.io_ok("base", mac, "write -P 0x21 0 64k", "read -P 0x21 0 64k")
                self.assertTrue(self.reads_image_at("base", mac, MiB))
        self.assertEqual(self.info(planted)["publish"]["state"], "failed")
        for path, before in ((linked, linked_before), (external, external_before), (named, named_before)):
            self.assertEqual(self.canary_state(path), before, path)

    def test_layers_below_a_directory_of_another_user(self):
        """As on a server set up by velto-init, where the velto user owns
        /var/velto and layers_path is /var/velto/layers: velto-layers works
        through its descriptor of layers_path, so when the owner of the
        directory above renames layers_path away and puts a link to a
        directory of root's in its place, root writes nothing there."""
        above = os.path.join(self.lab.work, "owned")
        layers = os.path.join(above, "layers")
        target = os.path.join(self.lab.work, "root-dir")
        os.mkdir(above, 0o755)
        os.chown(above, OWNER, OWNER)
        os.mkdir(layers, 0o700)
        os.mkdir(target, 0o700)
        first, second = new_mac(), new_mac()
        kept = self.lab.layers
        self.assertEqual(self.lab.stop_layers(), 0)
        try:
            self.lab.layers = layers
            self.lab.write_config()
            self.lab.start_layers()
            self.prepare(first)
            self.io_ok("base", first, "write -P 0x2d 0 64k")
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
            subprocess.run([python, "-c", "import os, sys; os.rename(sys.argv[1], sys.argv[1] + '.moved'); "
                            "os.symlink(sys.argv[2], sys.argv[1])", layers, target],
                           user=OWNER, group=OWNER, check=True)
            self.prepare(second)
            self.ok({"op": "policy", "mac": first, "policy": "reset"})
            self.assertEqual(os.listdir(target), [])
            self.assertTrue(os.path.isfile(os.path.join(layers + ".moved", second.replace(":", "-"), "layer.qcow2")))
            self.io_ok("base", second, "write -P 0x2e 0 64k", "read -P 0x2e 0 64k")
            self.io_ok("base", first, "read -P 0x2d 0 64k")
        finally:
            self.lab.stop_layers()
            self.lab.layers = kept
            self.lab.write_config()
            self.lab.start_layers()

    def test_leftovers_of_publishes_go_at_start(self):
        """A publish ended by a kill leaves its hidden file in the store: the
        next start removes root's own; whatever else is there stays."""
        store = self.lab.images
        own = os.path.join(store, ".gone.img.publishing-52-54-00-7e-00-fe")
        theirs = os.path.join(store, ".theirs.img.publishing-52-54-00-7e-00-fe")
        unlike = os.path.join(store, ".gone.img.partial")
        for path in (own, theirs, unlike):
            with open(path, "wb") as f:
                f.truncate(MiB)
            self.addCleanup(lambda p=path: os.path.lexists(p) and os.unlink(p))
        os.chown(theirs, OWNER, OWNER)
        self.restart()
        self.assertEqual([os.path.exists(p) for p in (own, theirs, unlike)], [False, True, True])

    def test_one_instance_per_run_directory(self):
        """A second velto-layers on the same run directory would unmount the
        first one's exports: it is refused while the first runs."""
        mac = new_mac()
        self.prepare(mac)
        self.io_ok("base", mac, "write -P 0x6e 0 64k")
        second = subprocess.Popen(
            [LAYERS, "--config", self.lab.config, "--socket", os.path.join(self.lab.work, "second.sock"),
             "--run-dir", self.lab.run_dir, "--control-port", str(self.lab.port), "--store-tool", STORE_TOOL,
             "--socket-group", ""], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=layers_env())
        try:
            _, err = second.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            second.terminate()
            second.communicate()
            self.fail("a second velto-layers runs on the same run directory")
        self.assertEqual(second.returncode, 1, err)
        self.assertIn(f"uses the run directory {self.lab.run_dir}", err)
        self.io_ok("base", mac, "read -P 0x6e 0 64k")
        self.prepare(mac)

    def test_a_killed_instance_leaves_no_daemon_in_the_way(self):
        """A storage daemon that outlives a killed velto-layers (here: it is
        stopped) holds its layers' locks: the next start ends it first, and
        serves every disk."""
        mac = new_mac()
        self.prepare(mac)
        self.io_ok("base", mac, "write -P 0x6f 0 64k")
        pid = self.lab.qsd_pid(mac)
        self.assertIsNotNone(pid)
        old_lun = self.lab.targets()[target_of("base", mac)][1]   # stays in tgtd after the kill
        pidfd = os.pidfd_open(pid)
        try:
            os.kill(pid, signal.SIGSTOP)
            self.lab.daemon.kill()
            self.lab.daemon.wait()
            self.lab.daemon = None
            self.lab.start_layers()
            deadline = time.monotonic() + 30
            while self.lab.targets()[target_of("base", mac)][1] in (None, old_lun):
                self.assertLess(time.monotonic(), deadline, "the disk was not served again:\n" + self.lab.log())
                time.sleep(0.1)
            self.io_ok("base", mac, "read -P 0x6f 0 64k")
            self.assertTrue(select.select([pidfd], [], [], 0)[0], "the old storage daemon still runs")
        finally:
            try:
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            except OSError:
                pass
            os.close(pidfd)


class ConfigTest(unittest.TestCase):
    """Settings that stop velto-layers from serving, and how it says so."""

    def run_layers(self, text):
        config = os.path.join(LAB.work, "config-test.toml")
        with open(config, "w") as f:
            f.write(text)
        p = subprocess.run([LAYERS, "--config", config, "--socket", os.path.join(LAB.work, "unused.sock"),
                            "--run-dir", os.path.join(LAB.work, "unused-run"), "--store-tool", STORE_TOOL],
                           capture_output=True, text=True, timeout=30)
        return p.returncode, p.stderr

    def test_settings(self):
        cases = [
            (f'[storage]\nimages_path = "{LAB.images}"\nlayers_path = "{LAB.work}/l"\nlayer_policy = "wipe"\n',
             1, 'invalid layer_policy: "wipe" (must be \'keep\' or \'reset\')'),
            (f'[storage]\nimages_path = "{LAB.images}"\nlayers_path = "relative"\n', 1, "absolute path"),
            (f'[storage]\nimages_path = "{LAB.images}"\n', 0, "layers_path is not set"),
            ('[storage\n', 1, "cannot load"),
        ]
        for text, status, message in cases:
            got, err = self.run_layers(text)
            self.assertEqual(got, status, err)
            self.assertIn(message, err)
        p = subprocess.run([LAYERS, "--frobnicate"], capture_output=True, text=True)
        self.assertEqual(p.returncode, 2)

    def test_directories_others_can_write(self):
        """Root makes, renames and removes files in layers_path and the run
        directory: one that anyone but root can change stops the start, and
        the message says which. (A directory above layers_path may be
        another user's: see HostileFilesTest.)"""
        top = tempfile.mkdtemp(prefix="untrusted-", dir=LAB.work)
        self.addCleanup(shutil.rmtree, top, True)
        root_only = os.path.join(top, "root-only")
        os.mkdir(root_only, 0o700)

        def make(name, mode=0o700, owner=0, link=False):
            def setup():
                path = os.path.join(top, name)
                if link:
                    os.symlink(root_only, path)
                else:
                    os.mkdir(path, mode)
                    os.chmod(path, mode)
                    os.chown(path, owner, owner)
                return path
            return setup
        trusted_run = os.path.join(LAB.work, "trust-run")
        cases = [
            # (what, layers_path, run directory, the directory named in the message)
            ("layers_path writable by all", make("open", 0o777), lambda: trusted_run, "open"),
            ("layers_path writable by its group", make("group", 0o770), lambda: trusted_run, "group"),
            ("layers_path of another user", make("theirs", 0o700, OWNER), lambda: trusted_run, "theirs"),
            ("layers_path a link to root's own directory", make("link", link=True), lambda: trusted_run, "link"),
            ("a run directory below one writable by all", make("layers"),
             lambda: os.path.join(make("shared", 0o777)(), "run"), "shared"),
        ]
        for what, layers, run, named in cases:
            with self.subTest(what):
                config = os.path.join(LAB.work, "trust.toml")
                with open(config, "w") as f:
                    f.write(f'[storage]\nimages_path = "{LAB.images}"\nlayers_path = "{layers()}"\n')
                p = subprocess.Popen([LAYERS, "--config", config, "--socket", os.path.join(LAB.work, "trust.sock"),
                                      "--run-dir", run(), "--control-port", str(LAB.port),
                                      "--store-tool", STORE_TOOL, "--socket-group", ""],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=layers_env())
                try:
                    _, err = p.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    p.terminate()
                    p.communicate()
                    self.fail(f"{what}: velto-layers started")
                self.assertEqual(p.returncode, 1, err)
                self.assertIn("is not safe for root", err)
                self.assertIn(os.path.join(top, named), err)
                self.assertEqual(os.listdir(root_only), [])


def layers_env():
    # A sanitizer build's leak check at velto-store's exit needs ptrace, which
    # the unit's system call filter refuses.
    return dict(os.environ, VELTO_IQN_AUTHORITY=AUTHORITY,
                ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def main():
    global LAB, REPO, STORE_TOOL, LAYERS, LOGIN, UNIT, SANDBOX
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    REPO = os.path.abspath(args.pop(0))
    while args:
        opt = args.pop(0)
        if opt == "--unit" and args:
            UNIT = os.path.abspath(args.pop(0))
        elif opt == "--store-tool" and args:
            STORE_TOOL = os.path.abspath(args.pop(0))
        elif opt == "--program" and args:
            LAYERS = os.path.abspath(args.pop(0))
        else:
            sys.exit(f"unknown argument {opt}\n{__doc__}")
    if not STORE_TOOL or not LAYERS:
        sys.exit(f"--store-tool and --program are needed\n{__doc__}")
    LOGIN = os.path.join(REPO, "tests", "deploy", "iscsi_login.py")
    SANDBOX = os.path.join(REPO, "tests", "deploy", "unit_sandbox.py")
    reason = missing_requirements()
    if reason:
        print("SKIP:", reason)
        return 77
    LAB = Lab()
    old = signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        LAB.start_tgtd()
        LAB.start_layers()
        suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        if not result.wasSuccessful():
            print("--- velto-layers log (last 40 lines)")
            print("\n".join(LAB.log().splitlines()[-40:]))
        return 0 if result.wasSuccessful() else 1
    finally:
        LAB.close()
        signal.signal(signal.SIGTERM, old)


if __name__ == "__main__":
    sys.exit(main())
