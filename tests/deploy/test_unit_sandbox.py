#!/usr/bin/env python3
"""Each service unit's hardening leaves its program working: boot-warden,
panel, the boot director and velto-targets are started under the sandbox their
installed unit describes (unit_sandbox.py reads the unit: user, capability
bounding set, no_new_privs, read-only file systems, private /tmp, /dev and
/proc, system call filter, address families, W^X memory), and each does its
job there, as far as a machine without systemd can show:

  boot-warden    as root with only the unit's capabilities, in a network
                 namespace of the test's own: starts serving UDP port 67 and
                 ends with status 0 on SIGTERM
  panel          as an unprivileged user on loopback: /health, the status API
                 (/proc and statvfs), a client written to the registry, a
                 clean stop on SIGTERM; a client's disk from a (fake) layer service;
                 in a network namespace of the test's own, a client woken (the
                 interface of listen_address found, a broadcast datagram sent)
  boot director  the same: /health and a boot script whose request is recorded
                 in the registry; with layers_path set, a script naming the target a
                 layer service (a fake, its socket under /run as in production) gave
  velto-targets  writes the tgt configuration from an image store and, where
                 tgt is installed, applies it to a tgtd of the test's own

    test_unit_sandbox.py <repository> <build dir>

Needs root, util-linux's setpriv and unshare, and libseccomp (systemd's own
dependency); exits 77 (skipped) without systemd-analyze, whose system call
groups the filter is built from. Everything the test makes (a network
namespace, a tgtd, a work directory under /var/lib) is removed at the end.
"""
import http.client
import os
import pwd
import grp
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

REPO = BUILD = UNITS = SANDBOX = ""
# Programs and files the sandboxed commands use, copied into WORK (see main).
STAGED = {}
SKIP = 77
SERVICE_USER = "velto"


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "panel"))
from panelproc import free_port  # noqa: E402


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


class Sandboxed:
    """A program started under a unit's sandbox; output goes to a log file."""

    def __init__(self, unit, command, env=None, user=None, rw=(), prefix=()):
        self.log_path = os.path.join(WORK, os.path.basename(command[0]) + ".log")
        self.log = open(self.log_path, "wb")
        args = [sys.executable, SANDBOX]
        if user:
            args += ["--user", user[0], "--group", user[1]]
        for d in rw:
            args += ["--rw", d]
        args += [os.path.join(UNITS, unit), "--", *command]
        self.proc = subprocess.Popen([*prefix, *args], stdout=self.log, stderr=subprocess.STDOUT,
                                     env={**os.environ, **(env or {})})

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    # Start-up waits are generous: on a loaded machine building the system
    # call filter alone can take seconds. They end as soon as the text shows.
    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no {text!r} (exit {self.proc.poll()}):\n{self.output()}")

    def terminate(self, timeout=10):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"still running {timeout} s after SIGTERM:\n{self.output()}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def get(port, path, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def wait_http(port, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.proc.poll() is not None:
            raise AssertionError(f"exited with {proc.proc.returncode}:\n{proc.output()}")
        try:
            return get(port, "/health")
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"no answer on port {port}:\n{proc.output()}")


class UnitSandboxTest(unittest.TestCase):
    def assertConfined(self, pid, uid, caps):
        """The running program holds exactly what its unit leaves it."""
        st = status_fields(pid)
        self.assertEqual(st["Uid"].split()[1], str(uid))
        self.assertEqual(int(st["CapBnd"], 16), caps)
        self.assertEqual(int(st["CapEff"], 16), caps if uid == 0 else 0)
        self.assertEqual(st["NoNewPrivs"], "1")
        self.assertEqual(st["Seccomp"], "2")

    def registry(self, name):
        """A registry database in a directory of its own, owned by the
        service user (as velto-init leaves /var/velto)."""
        d = os.path.join(WORK, name)
        os.mkdir(d, 0o750)
        db = os.path.join(d, "velto.db")
        conn = sqlite3.connect(db)
        with open(os.path.join(REPO, "deploy", "schema.sql")) as f:
            conn.executescript(f.read())
        conn.close()
        os.chmod(db, 0o660)
        for p in (d, db):
            os.chown(p, USER_IDS[0], USER_IDS[1])
        return d, db

    def config(self, images):
        path = os.path.join(WORK, "velto.toml")
        with open(path, "w") as f:
            f.write('[server]\nlisten_address = "192.0.2.10"\ntftp_port = 69\niscsi_port = 3260\n'
                    f'[storage]\nimages_path = "{images}"\n'
                    '[network]\ndhcp_mode = "proxy"\ntftp_root = "/srv/tftp"\n')
        os.chmod(path, 0o644)
        return path

    def test_boot_warden(self):
        ns = f"velto-units-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", ns], check=True)
        try:
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
            cfg = self.config(IMAGES)
            p = Sandboxed("velto-boot-warden.service",
                          [STAGED["boot-warden"],
                           "-config", cfg, "-stats-interval", "0"],
                          prefix=["ip", "netns", "exec", ns])
            try:
                p.wait_for("DHCP server started successfully")
                self.assertConfined(p.proc.pid, 0, 1 << 10)  # CAP_NET_BIND_SERVICE
                self.assertEqual(p.terminate(), 0, p.output())
                self.assertIn("Shutdown complete", p.output())
            finally:
                p.close()
        finally:
            subprocess.run(["ip", "netns", "del", ns], check=False)

    def test_panel(self):
        d, db = self.registry("panel-db")
        port = free_port()
        p = Sandboxed("velto-panel.service", [STAGED["panel"]],
                      env={"VELTO_CONFIG": self.config(IMAGES), "VELTO_DB_PATH": db,
                           "VELTO_STATIC_PATH": STAGED["static"],
                           "VELTO_WEB_PORT": str(port), "VELTO_WEB_ADDR": "127.0.0.1"},
                      user=USER, rw=[d])
        try:
            self.assertEqual(wait_http(port, p)[0], 200)
            self.assertConfined(p.proc.pid, USER_IDS[0], 0)
            status, body = get(port, "/api/status")
            self.assertEqual(status, 200, body)
            status, body = get(port, "/api/clients", "POST",
                               b'{"mac_address":"52:54:00:12:34:56","assigned_image":"win11"}',
                               {"Content-Type": "application/json"})
            self.assertEqual(status, 201, body)
            # (ends by SIGTERM's default action once its logs are out, which
            # systemd counts as a clean stop)
            self.assertEqual(p.terminate(), -signal.SIGTERM, p.output())
        finally:
            p.close()
        conn = sqlite3.connect(db)
        self.assertEqual(conn.execute("SELECT mac_address FROM clients").fetchall(),
                         [("52:54:00:12:34:56",)])
        conn.close()

    def test_panel_wakes_a_client(self):
        # Inside a namespace holding only its loopback and both ends of a veth
        # pair: the wake packet cannot leave it.
        sys.path.insert(0, os.path.join(REPO, "tests", "boot-warden"))
        from harness import in_netns
        ns = f"velto-units-wake-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns], check=False)
        for argv in (["link", "set", "lo", "up"],
                     ["link", "add", "vuw0", "type", "veth", "peer", "name", "vuw1"],
                     ["addr", "add", "10.216.0.1/24", "dev", "vuw0"],
                     ["link", "set", "vuw0", "up"], ["link", "set", "vuw1", "up"]):
            subprocess.run(["ip", "-n", ns, *argv], check=True)
        d, db = self.registry("panel-wake-db")
        conn = sqlite3.connect(db)
        conn.execute("INSERT INTO clients (mac_address, status) VALUES ('52:54:00:ab:cd:03', "
                     "'inactive')")
        conn.commit()
        conn.close()
        cfg = os.path.join(WORK, "velto-wake.toml")
        with open(cfg, "w") as f:
            f.write(f'[server]\nlisten_address = "10.216.0.1"\n[storage]\nimages_path = "{IMAGES}"\n')
        os.chmod(cfg, 0o644)
        port = free_port()

        def post(path):
            with in_netns(ns):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            try:
                sock.settimeout(5)
                sock.connect(("127.0.0.1", port))
                conn.sock = sock
                conn.request("POST", path)
                r = conn.getresponse()
                return r.status, r.read()
            finally:
                conn.close()
                sock.close()

        p = Sandboxed("velto-panel.service", [STAGED["panel"]],
                      env={"VELTO_CONFIG": cfg, "VELTO_DB_PATH": db,
                           "VELTO_WEB_PORT": str(port), "VELTO_WEB_ADDR": "127.0.0.1"},
                      user=USER, rw=[d], prefix=["ip", "netns", "exec", ns])
        try:
            deadline = time.monotonic() + 60
            while True:
                if p.proc.poll() is not None:
                    raise AssertionError(f"exited with {p.proc.returncode}:\n{p.output()}")
                try:
                    answer = post("/api/clients/52-54-00-AB-CD-03/wake")
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            self.assertEqual(answer, (200, b'{"broadcast":"10.216.0.255","sent":1}'), p.output())
        finally:
            p.close()

    def test_boot_director(self):
        d, db = self.registry("director-db")
        port = free_port()
        p = Sandboxed("velto-boot-director.service",
                      [STAGED["boot-director"]],
                      env={"VELTO_CONFIG": self.config(IMAGES), "VELTO_DB_PATH": db,
                           "VELTO_DIRECTOR_PORT": str(port), "VELTO_DIRECTOR_ADDR": "127.0.0.1"},
                      user=USER, rw=[d])
        try:
            self.assertEqual(wait_http(port, p)[0], 200)
            self.assertConfined(p.proc.pid, USER_IDS[0], 0)
            status, body = get(port, "/boot/52-54-00-ab-cd-ef.ipxe")
            self.assertEqual(status, 200, body)
            self.assertTrue(body.startswith(b"#!ipxe"), body)
            # (ends by SIGTERM's default action once its logs are out, which
            # systemd counts as a clean stop)
            self.assertEqual(p.terminate(), -signal.SIGTERM, p.output())
        finally:
            p.close()
        conn = sqlite3.connect(db)
        self.assertEqual(conn.execute("SELECT mac_address FROM discovered").fetchall(),
                         [("52:54:00:ab:cd:ef",)])
        conn.close()

    def layer_service(self, answer):
        """A fake layer service whose socket lies under /run, mode 0660 and
        the service user's group, as the real one's."""
        sys.path.insert(0, os.path.join(REPO, "tests", "panel"))
        from fakelayers import FakeLayers
        layers = FakeLayers(answer)
        layers.dir = tempfile.mkdtemp(prefix="velto-sandbox-", dir="/run")
        os.chmod(layers.dir, 0o755)
        layers.path = os.path.join(layers.dir, "layers.sock")
        layers.start()
        os.chmod(layers.path, 0o660)
        os.chown(layers.path, 0, USER_IDS[1])
        self.addCleanup(layers.stop)
        return layers

    def test_boot_director_through_a_layer(self):
        target = "iqn.2025-01.io.velto:win11.client.52-54-00-ab-cd-01"
        layers = self.layer_service(lambda req: {"ok": True, "target": target})
        d, db = self.registry("director-layers-db")
        conn = sqlite3.connect(db)
        conn.execute("INSERT INTO clients (mac_address, assigned_image, status) "
                     "VALUES ('52:54:00:ab:cd:01', 'win11', 'inactive')")
        conn.commit()
        conn.close()
        cfg = os.path.join(WORK, "velto-layers.toml")
        with open(cfg, "w") as f:
            f.write('[server]\nlisten_address = "192.0.2.10"\n'
                    f'[storage]\nimages_path = "{IMAGES}"\nlayers_path = "/var/velto/layers"\n')
        os.chmod(cfg, 0o644)
        port = free_port()
        p = Sandboxed("velto-boot-director.service",
                      [STAGED["boot-director"]],
                      env={"VELTO_CONFIG": cfg, "VELTO_DB_PATH": db,
                           "VELTO_DIRECTOR_PORT": str(port), "VELTO_DIRECTOR_ADDR": "127.0.0.1",
                           "VELTO_LAYERS_SOCKET": layers.path},
                      user=USER, rw=[d])
        try:
            self.assertEqual(wait_http(port, p)[0], 200)
            status, body = get(port, "/boot/52-54-00-ab-cd-01.ipxe")
            self.assertEqual(status, 200, body)
            self.assertIn(f"sanboot iscsi:192.0.2.10::3260:1:{target} ".encode(), body)
            self.assertEqual(layers.taken(),
                             [{"op": "prepare", "mac": "52:54:00:ab:cd:01", "image": "win11"}])
        finally:
            p.close()

    def test_panel_asks_the_layer_service(self):
        layers = self.layer_service(lambda req: {"ok": True, "disk": {"online": False}})
        d, db = self.registry("panel-layers-db")
        conn = sqlite3.connect(db)
        conn.execute("INSERT INTO clients (mac_address, assigned_image, status) "
                     "VALUES ('52:54:00:ab:cd:02', 'win11', 'inactive')")
        conn.commit()
        conn.close()
        port = free_port()
        p = Sandboxed("velto-panel.service", [STAGED["panel"]],
                      env={"VELTO_CONFIG": self.config(IMAGES), "VELTO_DB_PATH": db,
                           "VELTO_WEB_PORT": str(port), "VELTO_WEB_ADDR": "127.0.0.1",
                           "VELTO_LAYERS_SOCKET": layers.path},
                      user=USER, rw=[d])
        try:
            self.assertEqual(wait_http(port, p)[0], 200)
            self.assertEqual(get(port, "/api/clients/52:54:00:ab:cd:02/disk"),
                             (200, b'{"mac_address":"52:54:00:ab:cd:02","online":false}'))
        finally:
            p.close()

    def test_velto_targets(self):
        out_dir = os.path.join(WORK, "tgt")
        os.mkdir(out_dir)
        with open(os.path.join(IMAGES, "alpha.img"), "wb") as f:
            f.truncate(1 << 20)
        cfg = self.config(IMAGES)
        conf = os.path.join(out_dir, "velto.conf")
        # velto-store ends by returning, where a sanitizer build's leak check
        # would need ptrace, which the unit's system-call filter refuses.
        env = {"VELTO_IQN_AUTHORITY": "test.velto", "VELTO_STORE": STAGED["velto-store"],
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        vt = STAGED["velto-targets"]
        p = Sandboxed("velto-targets.service",
                      [vt, "--config", cfg, "--output", conf, "--no-apply"], env=env, rw=[out_dir])
        try:
            self.assertEqual(p.proc.wait(60), 0, p.output())
        finally:
            p.close()
        with open(conf) as f:
            targets = [l.split()[1].rstrip(">") for l in f if l.startswith("<target ")]
        self.assertEqual(targets, ["iqn.2025-01.test.velto:alpha", "iqn.2025-01.test.velto:win11"])

        if not (shutil.which("tgtd") and shutil.which("tgt-admin")):
            print("velto-targets: tgt is not installed, the configuration is not applied")
            return
        self.apply_targets(vt, cfg, conf, env, out_dir)

    def apply_targets(self, vt, cfg, conf, env, out_dir):
        """The unit's velto-targets against a tgtd of the test's own: its own
        control port, in a network namespace of its own (the unit's
        PrivateNetwork= gives velto-targets another one: tgtd's control
        socket is a file and reaches across)."""
        ns = f"velto-units-tgt-{os.getpid()}"
        for port in range(20001 + os.getpid() % 12000, 32768):
            if not os.path.exists(f"/var/run/tgtd/socket.{port}") and \
                    not os.path.exists(f"/var/run/tgtd/socket.{port}.lock"):
                break
        subprocess.run(["ip", "netns", "add", ns], check=True)
        tgtd = None
        try:
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
            with open(os.path.join(WORK, "tgtd.log"), "wb") as log:
                tgtd = subprocess.Popen(["ip", "netns", "exec", ns, "tgtd", "--foreground", "-C", str(port)],
                                        stdout=log, stderr=subprocess.STDOUT)
            show = ["tgtadm", "-C", str(port), "--lld", "iscsi", "--mode", "target", "--op", "show"]
            for _ in range(100):
                if subprocess.run(show, capture_output=True).returncode == 0:
                    break
                self.assertIsNone(tgtd.poll(), "tgtd exited")
                time.sleep(0.1)
            p = Sandboxed("velto-targets.service",
                          [vt, "--config", cfg, "--output", conf, "--control-port", str(port)],
                          env=env, rw=[out_dir])
            try:
                self.assertEqual(p.proc.wait(60), 0, p.output())
                self.assertIn("added      iqn.2025-01.test.velto:alpha", p.output())
            finally:
                p.close()
            shown = subprocess.run(show, capture_output=True, text=True).stdout
            self.assertIn("Target 1: iqn.2025-01.test.velto:alpha", shown)
            self.assertIn("iqn.2025-01.test.velto:win11", shown)
        finally:
            if tgtd is not None:
                ctl = ["tgtadm", "-C", str(port)]
                for tid in (1, 2):
                    subprocess.run(ctl + ["--lld", "iscsi", "--mode", "target", "--op", "delete",
                                          "--force", "--tid", str(tid)], capture_output=True)
                subprocess.run(ctl + ["--op", "delete", "--mode", "system"], capture_output=True)
                try:
                    tgtd.wait(5)
                except subprocess.TimeoutExpired:
                    tgtd.kill()
                    tgtd.wait()
                for f in (f"/var/run/tgtd/socket.{port}", f"/var/run/tgtd/socket.{port}.lock"):
                    if os.path.exists(f):
                        os.unlink(f)
            subprocess.run(["ip", "netns", "del", ns], check=False)


def stage():
    """Copies what the sandboxed commands run into WORK (see main)."""
    global SANDBOX
    bin_dir = os.path.join(WORK, "bin")
    os.mkdir(bin_dir, 0o755)
    for name, src in (("boot-warden", os.path.join(BUILD, "services/boot-warden/boot-warden")),
                      ("panel", os.path.join(BUILD, "management/panel/panel")),
                      ("boot-director", os.path.join(BUILD, "services/boot-director/boot-director")),
                      ("velto-store", os.path.join(BUILD, "common/registry/velto-store")),
                      ("velto-targets", os.path.join(REPO, "scripts/velto-targets"))):
        STAGED[name] = shutil.copy2(src, os.path.join(bin_dir, name))
    STAGED["static"] = shutil.copytree(os.path.join(REPO, "management/panel/static"),
                                       os.path.join(WORK, "static"))
    SANDBOX = shutil.copy2(os.path.join(REPO, "tests", "deploy", "unit_sandbox.py"),
                           os.path.join(WORK, "unit_sandbox.py"))
    for top, dirs, files in os.walk(WORK):
        for d in dirs:
            os.chmod(os.path.join(top, d), 0o755)
        for f in files:
            path = os.path.join(top, f)
            os.chmod(path, 0o755 if os.access(path, os.X_OK) else 0o644)


def main():
    global REPO, BUILD, UNITS, SANDBOX, WORK, IMAGES, USER, USER_IDS
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    REPO, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
    UNITS = os.path.join(BUILD, "deploy", "systemd")
    if not shutil.which("systemd-analyze"):
        print("SKIP: systemd-analyze is not installed")
        sys.exit(SKIP)
    if os.geteuid() != 0:
        print("SKIP: needs root")
        sys.exit(SKIP)
    # The service user where it exists, else nobody.
    try:
        USER = (SERVICE_USER, grp.getgrgid(pwd.getpwnam(SERVICE_USER).pw_gid).gr_name)
    except KeyError:
        USER = ("nobody", grp.getgrgid(pwd.getpwnam("nobody").pw_gid).gr_name)
    USER_IDS = (pwd.getpwnam(USER[0]).pw_uid, grp.getgrnam(USER[1]).gr_gid)
    # Everything that runs inside a sandbox lives in a work directory that
    # every unit's sandbox leaves visible: PrivateTmp= hides a checkout or
    # build tree under /tmp or /var/tmp, ProtectHome= one under /root or
    # /home. So the work directory is made under /var/lib and the programs,
    # the dashboard files and the sandbox script itself are copied into it.
    WORK = tempfile.mkdtemp(prefix="velto-unit-sandbox.", dir="/var/lib")
    os.chmod(WORK, 0o755)
    try:
        stage()
    except BaseException:
        shutil.rmtree(WORK, ignore_errors=True)
        raise
    IMAGES = os.path.join(WORK, "images")
    os.mkdir(IMAGES, 0o755)
    with open(os.path.join(IMAGES, "win11.img"), "wb") as f:
        f.truncate(1 << 20)
    os.chmod(os.path.join(IMAGES, "win11.img"), 0o644)
    try:
        result = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]], exit=False).result
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
