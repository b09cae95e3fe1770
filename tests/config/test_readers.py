#!/usr/bin/env python3
"""One reader of the configuration file for every program: the boot director
and velto-layers (LoadConfig itself), velto-store settings, and through it
velto-targets and velto-init. Files that spell one table twice ([storage]
and [Storage]), give a key twice, or need a lenient conversion must give
every program the same settings, and a file LoadConfig refuses must stop
every one of them with LoadConfig's reason.

    test_readers.py <repository> <velto-store> <boot-director> <velto-layers>
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

REPO = STORE = DIRECTOR = LAYERS = ""
AS_ROOT = os.geteuid() == 0
KEYS = ["server.listen_address", "server.tftp_port", "server.iscsi_port", "storage.images_path",
        "storage.raid_level", "storage.allow_block_devices", "storage.layers_path",
        "storage.layer_policy", "cache.block_size", "cache.max_cache_gb", "cache.eviction_policy",
        "network.dhcp_mode", "network.tftp_root", "network.ipxe_script_url"]
POLICY_ERROR = 'invalid layer_policy: "{}" (must be \'keep\' or \'reset\')'


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "panel"))
from panelproc import free_port  # noqa: E402


class Lab:
    """A temporary directory: an image store with one image (and, as root, a
    block device), a directory for layers, and a configuration file."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="velto-config-test.")
        os.chmod(self.work, 0o755)
        self.images = os.path.join(self.work, "images")
        self.layers = os.path.join(self.work, "layers")
        os.mkdir(self.images)
        with open(os.path.join(self.images, "disk.img"), "wb") as f:
            f.truncate(1 << 20)
        if AS_ROOT:
            os.mknod(os.path.join(self.images, "lv.img"), 0o600 | stat.S_IFBLK, os.makedev(7, 250))
        self.config = os.path.join(self.work, "velto.toml")

    def write(self, text):
        with open(self.config, "w") as f:
            f.write(text.format(images=self.images, layers=self.layers))

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def store_settings(config, env=None):
    p = subprocess.run([STORE, "settings", "--config", config], capture_output=True, timeout=30,
                       env=env)
    lines = p.stdout.decode().split("\n")
    return p.returncode, lines, p.stderr.decode()


def director(config):
    """The boot director's start-up log for `config`: its whole standard
    error once it said where its script is (it has then read everything it
    takes from the file) or once it ended."""
    env = dict(os.environ, VELTO_CONFIG=config, VELTO_DIRECTOR_ADDR="127.0.0.1",
               VELTO_DIRECTOR_PORT=str(free_port()),
               VELTO_DB_PATH=os.path.join(os.path.dirname(config), "velto.db"),
               VELTO_LAYERS_SOCKET=os.path.join(os.path.dirname(config), "layers.sock"))
    env.pop("VELTO_IQN_AUTHORITY", None)
    proc = subprocess.Popen([DIRECTOR], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = []
    try:
        for raw in iter(proc.stderr.readline, b""):
            lines.append(raw.decode("utf-8", "replace"))
            if "Boot script: " in lines[-1]:
                break
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stderr.close()
    return "".join(lines)


def targets(lab):
    """velto-targets --no-apply: (exit status, standard error, the tgt
    configuration it wrote or "")."""
    output = os.path.join(lab.work, "tgt", "velto.conf")
    if os.path.exists(output):
        os.unlink(output)
    env = dict(os.environ, VELTO_STORE=STORE, VELTO_IQN_AUTHORITY="test.velto")
    p = subprocess.run([os.path.join(REPO, "scripts", "velto-targets"), "--config", lab.config,
                        "--output", output, "--no-apply"], capture_output=True, text=True,
                       env=env, timeout=60)
    written = ""
    if os.path.exists(output):
        with open(output) as f:
            written = f.read()
    return p.returncode, p.stderr, written


def layers_program(lab):
    """velto-layers itself, stopped before anything but its settings matter:
    its tools are `true`, and its run directory is below one every user may
    write, which it refuses once it made layers_path (as root; else it stops
    at its need of root). (exit status, standard error)."""
    run_parent = os.path.join(lab.work, "open")
    if not os.path.isdir(run_parent):
        os.mkdir(run_parent)
        os.chmod(run_parent, 0o777)
    true = shutil.which("true")
    p = subprocess.run([LAYERS, "--config", lab.config,
                        "--socket", os.path.join(lab.work, "layers.sock"),
                        "--run-dir", os.path.join(run_parent, "run"),
                        "--qemu-storage-daemon", true, "--qemu-img", true, "--tgtadm", true],
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stderr


def refused_run_dir(lab):
    """The line velto-layers stops with, as root, past its settings."""
    run_parent = os.path.join(lab.work, "open")
    return (f"Failed to start: the run directory {run_parent}/run is not safe for root: "
            f"{run_parent} can be written by every user (mode 0777)")


def init(lab, root):
    """velto-init on a staging root whose configuration file is the lab's."""
    os.makedirs(os.path.join(root, "etc", "velto"))
    shutil.copy(lab.config, os.path.join(root, "etc", "velto", "velto.toml"))
    ipxe = os.path.join(root, "no-ipxe")
    os.mkdir(ipxe)
    env = dict(os.environ, VELTO_STORE=STORE)
    return subprocess.run([os.path.join(REPO, "scripts", "velto-init"), "--root", root,
                           "--share", os.path.join(REPO, "deploy"), "--ipxe-dir", ipxe,
                           "--no-tftpd-hpa"], capture_output=True, text=True, env=env, timeout=60)


SERVER = '[server]\nlisten_address = "127.0.0.1"\n'

# (what, file, the settings every program must see: images_path,
# layers_path, layer_policy as written, allow_block_devices; or None and
# the reason LoadConfig refuses the file with)
CASES = [
    ("two spellings of [storage], the later layer_policy wins",
     SERVER + '[storage]\nimages_path = "{images}"\nlayer_policy = "bogus"\n'
     '[Storage]\nLayers_Path = "{layers}"\nLAYER_POLICY = "reset"\n',
     ("{images}", "{layers}", "reset", False), None),
    ("allow_block_devices converted from a text, given twice",
     SERVER + '[STORAGE]\nImages_Path = "{images}"\nallow_block_devices = false\n'
     '[storage]\nALLOW_BLOCK_DEVICES = "T"\n',
     ("{images}", "", "", True), None),
    ("a number where a text is meant is converted, not dropped",
     SERVER + '[storage]\nimages_path = "{images}"\nlayers_path = "{layers}"\nlayer_policy = 1\n',
     ("{images}", "{layers}", "1", False), None),
    ("a key of another table that cannot be converted",
     SERVER + '[storage]\nimages_path = "{images}"\nlayers_path = "{layers}"\n'
     '[Server]\nTFTP_PORT = "sixty-nine"\n',
     None, "cannot parse 'server.tftp_port' as int: parsing \"sixty-nine\": invalid syntax"),
    ("a syntax error",
     SERVER + '[storage\nimages_path = "{images}"\n',
     None, "While parsing config: toml: line 3, column 9: "),
]


class SameSettingsTest(unittest.TestCase):
    def setUp(self):
        self.lab = Lab()
        self.addCleanup(self.lab.close)

    def check_case(self, text, want, refusal):
        lab = self.lab
        lab.write(text)
        status, lines, err = store_settings(lab.config)
        if want is None:
            # LoadConfig's reason, from every program.
            self.assertEqual((status, lines), (1, [""]))
            self.assertIn(refusal, err)
            self.assertIn(refusal, director(lab.config))
            got, err = layers_program(lab)
            self.assertEqual(got, 1, err)
            self.assertIn(f"Failed to load configuration: cannot load {lab.config}: ", err)
            self.assertIn(refusal, err)
            got, err, _ = targets(lab)
            self.assertEqual(got, 1, err)
            self.assertIn(f"velto-targets: cannot load {lab.config}: ", err)
            self.assertIn(refusal, err)
            root = os.path.join(lab.work, "staging")
            p = init(lab, root)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("cannot be loaded, so its settings are not used here", p.stderr)
            self.assertIn(refusal, p.stderr)
            shutil.rmtree(root)
            return
        images, layers, policy, allow = (v.format(images=lab.images, layers=lab.layers)
                                         if isinstance(v, str) else v for v in want)
        self.assertEqual(status, 0, err)
        settings = dict(line.split("\t", 1) for line in lines if line)
        self.assertEqual(list(settings), KEYS)
        self.assertEqual((settings["storage.images_path"], settings["storage.layers_path"],
                          settings["storage.layer_policy"], settings["storage.allow_block_devices"]),
                         (images, layers, policy, "true" if allow else "false"))

        # The boot director: LoadConfig in the program itself.
        log = director(lab.config)
        valid_policy = policy in ("", "keep", "reset")
        if valid_policy:
            self.assertIn(f"Images: {images}{' (block devices allowed)' if allow else ''}\n", log)
            self.assertEqual(f"Write layers: {layers};" in log, bool(layers), log)
        else:
            self.assertIn("Invalid settings: " + POLICY_ERROR.format(policy), log)

        # velto-layers: the same values, the same refusal of the policy.
        got, err = layers_program(lab)
        if not valid_policy:
            self.assertEqual(got, 1, err)
            self.assertIn("Failed to load configuration: " + POLICY_ERROR.format(policy), err)
        elif not layers:
            self.assertEqual(got, 0, err)
            self.assertIn("[storage] layers_path is not set: no write layers to serve", err)
        else:
            # Past its settings: the image store is the file's (else it stops
            # there), layers_path is made where the file says.
            self.assertEqual(got, 1, err)
            self.assertNotIn("configuration", err)
            self.assertNotIn("image store", err)
            if AS_ROOT:
                self.assertIn(refused_run_dir(lab), err)
                self.assertTrue(os.path.isdir(layers), err)
            else:
                self.assertIn("velto-layers needs root", err)

        # velto-targets: the store it exports, and whether block devices are images.
        got, err, written = targets(lab)
        self.assertEqual(got, 0, err)
        self.assertIn(f"# Written by velto-targets from the image store {images};", written)
        self.assertEqual("layers_path is set" in written, bool(layers), written)
        self.assertEqual("<target iqn.2025-01.test.velto:disk>" in written, not layers, written)
        if AS_ROOT and not layers:
            self.assertEqual("<target iqn.2025-01.test.velto:lv>" in written, allow, written)
            self.assertEqual("served only with allow_block_devices set" in err, not allow, err)

        # velto-init: the directories it makes are the file's.
        root = os.path.join(lab.work, "staging")
        p = init(lab, root)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(f"created    {root}{images}\n", p.stdout)
        if layers:
            self.assertIn(f"created    {root}{layers}\n", p.stdout)
        shutil.rmtree(root)

    def test_cases(self):
        for what, text, want, refusal in CASES:
            with self.subTest(what):
                self.check_case(text, want, refusal)

    def test_texts_arrive_whole(self):
        """A text with characters a line or a shell would mangle reaches
        velto-layers and velto-init exactly as written; velto-targets shows
        it escaped and refuses it."""
        odd = os.path.join(self.lab.work, "odd \t\\t\\\\ \x01 é\nname")
        self.lab.write(SERVER + '[storage]\nimages_path = "{images}"\n'
                       'layers_path = "' + odd.replace("\\", "\\\\").replace("\t", "\\t")
                       .replace("\x01", "\\u0001").replace("\n", "\\n") + '"\n')
        status, lines, err = store_settings(self.lab.config)
        self.assertEqual(status, 0, err)
        escaped = odd.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\x01", "\\x01")
        self.assertIn("storage.layers_path\t" + escaped, lines)
        if AS_ROOT:
            got, err = layers_program(self.lab)
            self.assertEqual(got, 1, err)
            self.assertIn(refused_run_dir(self.lab), err)
            self.assertTrue(os.path.isdir(odd), err)
        root = os.path.join(self.lab.work, "staging")
        p = init(self.lab, root)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(os.path.isdir(root + odd), p.stdout)

    def test_settings_command(self):
        """velto-store settings on its own: every key, zero values, where the
        file is found, and its usage."""
        lab = self.lab
        lab.write("")
        status, lines, err = store_settings(lab.config)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(lines, [k + "\t" + ("false" if k.endswith("allow_block_devices") else
                                             "0" if k.split(".")[1] in ("tftp_port", "iscsi_port",
                                                                        "raid_level", "block_size",
                                                                        "max_cache_gb") else "")
                                 for k in KEYS] + [""])
        lab.write('[server]\ntftp_port = "0x45"\niscsi_port = 3260.9\n')
        env = dict(os.environ, VELTO_CONFIG=lab.config)
        p = subprocess.run([STORE, "settings"], capture_output=True, text=True, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("server.tftp_port\t69\nserver.iscsi_port\t3260\n", p.stdout)
        missing = os.path.join(lab.work, "missing.toml")
        self.assertEqual(store_settings(missing),
                         (1, [""], f"velto-store: open {missing}: no such file or directory\n"))
        for args in (["settings", "extra"], ["settings", "--config"], ["settings", "--config", ""],
                     ["settings", "--allow-block-devices"], ["name", "--config", lab.config, "x"]):
            with self.subTest(args=args):
                p = subprocess.run([STORE, *args], capture_output=True, text=True)
                self.assertEqual((p.returncode, p.stdout), (2, ""), p.stderr)


def main():
    global REPO, STORE, DIRECTOR, LAYERS
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    REPO, STORE, DIRECTOR, LAYERS = (os.path.abspath(a) for a in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
