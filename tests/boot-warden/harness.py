"""End-to-end harness for boot-warden (Python 3 standard library only).

Everything that binds UDP 67 or sends DHCP runs inside a private pair of
network namespaces that this module creates and always removes again:

    server namespace  --veth--  client namespace
    (boot-warden)               (scripted DHCP client)

Typical use:

    import harness
    with harness.NetnsPair() as net:
        with harness.BootWarden(net, mode="proxy") as bw:
            bw.wait_for("DHCP server started successfully")
            sock = net.client_socket()
            sock.sendto(harness.build_dhcp(harness.DISCOVER, vendor_class=b"PXEClient"),
                        ("255.255.255.255", 67))
            reply = harness.recv_dhcp(sock, timeout=3)   # dict, or None on timeout
        assert bw.returncode == 0

A test file ends with ``harness.main()``: it takes the binary path from the
first command-line argument (or $BOOT_WARDEN) and runs unittest.

API
  NetnsPair(server_ip=..., client_ip=..., prefixlen=24)   context manager
      .server_ns/.client_ns/.server_if/.client_if/.server_ip/.client_ip
      .client_socket(port=68, ip="0.0.0.0") -> UDP socket living in the client namespace
      .server_socket(port, ip="0.0.0.0", reuseport=False) -> UDP socket in the server namespace
      .run(ns, argv) -> CompletedProcess (e.g. ["ip", "addr"])
  BootWarden(net, mode="proxy", listen_address=..., tftp_port=69, args=(), config_text=None)
      context manager running the real binary in the server namespace
      .lines() -> stderr lines so far, date prefix removed
      .wait_for(text_or_regex, timeout=5) -> the matching line (raises on timeout/exit)
      .signal(sig); .wait(timeout) -> exit status; .returncode
  run_binary(args, netns=None, user=None, timeout=10) -> (status, stripped stderr lines)
  write_config(dir, mode, listen_address, tftp_port) -> path
  build_dhcp(...) -> bytes; parse_dhcp(bytes) -> dict or None; recv_dhcp(sock, timeout)
  strip_prefix(line) -> line without "YYYY/MM/DD HH:MM:SS "
"""

import contextlib
import ctypes
import errno
import itertools
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dhcpclient  # noqa: E402  (the option walk shared with the scripted client)

# ---- binary and logs ----

BINARY = os.environ.get("BOOT_WARDEN", "")
_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def strip_prefix(line):
    """Removes the log line's "YYYY/MM/DD HH:MM:SS " prefix (if present)."""
    return _PREFIX.sub("", line, count=1)


def main():
    """Entry point of a test file: `test_x.py /path/to/boot-warden [unittest args]`."""
    global BINARY
    args = sys.argv[1:]
    if args and not args[0].startswith("-"):
        BINARY = os.path.abspath(args.pop(0))
    if not BINARY or not os.access(BINARY, os.X_OK):
        sys.exit("usage: %s /path/to/boot-warden [unittest options]" % sys.argv[0])
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)


def write_config(directory, mode="proxy", listen_address="192.0.2.1", tftp_port=69):
    """Writes a velto.toml into `directory` and returns its path."""
    path = os.path.join(directory, "velto.toml")
    with open(path, "w") as f:
        f.write('[server]\nlisten_address = "%s"\ntftp_port = %d\n' % (listen_address, tftp_port))
        f.write('[network]\ndhcp_mode = "%s"\ntftp_root = "/srv/tftp"\n' % mode)
    return path


def run_binary(args, netns=None, user=None, timeout=10, binary=None):
    """Runs boot-warden to its end; returns (exit status, stripped stderr lines).

    `netns` runs it inside that namespace; `user` (a uid) drops root first.
    Use it only for runs that end on their own before binding (options,
    version, configuration errors) or inside a namespace.
    """
    argv = [binary or BINARY] + list(args)
    if user is not None:
        argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv
    if netns:
        argv = ["ip", "netns", "exec", netns] + argv
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    lines = [strip_prefix(l) for l in p.stderr.decode("utf-8", "replace").splitlines()]
    return p.returncode, lines


# ---- network namespaces ----

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000
_counter = itertools.count()
_live = set()  # namespaces made by this process and not yet removed


def _sh(*argv, check=True):
    return subprocess.run(list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=check, timeout=30)


@contextlib.contextmanager
def in_netns(name):
    """Runs the block with this thread inside namespace `name`; sockets made
    there stay in that namespace after the block."""
    with open("/proc/thread-self/ns/net") as here, open("/run/netns/" + name) as there:
        if _libc.setns(there.fileno(), _CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "setns %s: %s" % (name, os.strerror(e)))
        try:
            yield
        finally:
            if _libc.setns(here.fileno(), _CLONE_NEWNET) != 0:
                e = ctypes.get_errno()
                sys.stderr.write("cannot return to the original network namespace: %s\n"
                                 % os.strerror(e))
                os._exit(1)


def _remove_stale():
    """Removes namespaces left behind by earlier harness processes that died
    without cleaning up (their names carry their process id)."""
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return
    for name in names:
        m = re.fullmatch(r"bwt(\d+)x\d+[sc]", name)
        if not m or int(m.group(1)) == os.getpid():
            continue
        try:
            os.kill(int(m.group(1)), 0)
        except ProcessLookupError:
            _sh("ip", "netns", "del", name, check=False)
        except PermissionError:
            pass


class NetnsPair:
    """Two fresh namespaces joined by a veth pair, both ends up, loopback up,
    no default route in either. `client_ip=None` leaves the client end without
    an address, as a PXE client is before it has a lease."""

    def __init__(self, server_ip="192.0.2.1", client_ip="192.0.2.2", prefixlen=24):
        _remove_stale()
        n = next(_counter)
        base = "bwt%dx%d" % (os.getpid(), n)
        self.server_ns, self.client_ns = base + "s", base + "c"
        # Interface names are limited to 15 bytes.
        short = "bw%x%x" % (os.getpid(), n)
        self.server_if, self.client_if = short[:12] + "s", short[:12] + "c"
        self.server_ip, self.client_ip, self.prefixlen = server_ip, client_ip, prefixlen
        self._open = False

    def __enter__(self):
        try:
            for ns in (self.server_ns, self.client_ns):
                _sh("ip", "netns", "add", ns)
                _live.add(ns)
                _sh("ip", "-n", ns, "link", "set", "lo", "up")
            _sh("ip", "link", "add", self.server_if, "netns", self.server_ns, "type", "veth",
                "peer", "name", self.client_if, "netns", self.client_ns)
            _sh("ip", "-n", self.server_ns, "addr", "add",
                "%s/%d" % (self.server_ip, self.prefixlen), "dev", self.server_if)
            if self.client_ip:
                _sh("ip", "-n", self.client_ns, "addr", "add",
                    "%s/%d" % (self.client_ip, self.prefixlen), "dev", self.client_if)
            _sh("ip", "-n", self.server_ns, "link", "set", self.server_if, "up")
            _sh("ip", "-n", self.client_ns, "link", "set", self.client_if, "up")
            self._open = True
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        for ns in (self.server_ns, self.client_ns):
            if ns in _live:
                _sh("ip", "netns", "del", ns, check=False)
                _live.discard(ns)
        self._open = False

    def run(self, ns, argv, check=True):
        return _sh("ip", "netns", "exec", ns, *argv, check=check)

    def server_ifindex(self):
        return int(self.run(self.server_ns, ["cat", "/sys/class/net/%s/ifindex" % self.server_if])
                   .stdout)

    def client_socket(self, port=68, ip="0.0.0.0"):
        """A UDP socket in the client namespace, bound to ip:port on the client
        end of the veth, with broadcast allowed."""
        with in_netns(self.client_ns):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, self.client_if.encode())
        s.bind((ip, port))
        return s

    def server_socket(self, port, ip="0.0.0.0", reuseport=False):
        """A UDP socket bound in the server namespace (e.g. to hold port 67)."""
        with in_netns(self.server_ns):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if reuseport:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind((ip, port))
        return s


# ---- the responder process ----

class BootWarden:
    """boot-warden running in the server namespace with a written config.

    Its stderr is collected line by line; on exit from the `with` block the
    process is ended (SIGKILL by pid) if it still runs."""

    def __init__(self, net, mode="proxy", listen_address=None, tftp_port=69, args=(),
                 config_text=None, binary=None):
        self.net = net
        self._dir = tempfile.TemporaryDirectory(prefix="bwt")
        if config_text is not None:
            self.config_path = os.path.join(self._dir.name, "velto.toml")
            with open(self.config_path, "w") as f:
                f.write(config_text)
        else:
            self.config_path = write_config(self._dir.name, mode,
                                            listen_address or net.server_ip, tftp_port)
        self.argv = [binary or BINARY, "-config", self.config_path] + list(args)
        self.proc = None
        self._lines = []
        self._cond = threading.Condition()
        self._eof = False

    def __enter__(self):
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.net.server_ns] + self.argv,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def __exit__(self, *exc):
        self.kill()
        self._dir.cleanup()
        return False

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self._lines.append(strip_prefix(raw.decode("utf-8", "replace").rstrip("\n")))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def lines(self):
        with self._cond:
            return list(self._lines)

    def wait_for(self, pattern, timeout=5, start=0):
        """Waits for a line (from index `start` on) equal to `pattern` (a str)
        or matching it (a compiled regex); returns the line."""
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self._lines):
                    line = self._lines[i]
                    i += 1
                    if (line == pattern if isinstance(pattern, str) else pattern.search(line)):
                        return line
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError("no log line %r; got:\n%s" %
                                         (pattern, "\n".join(self._lines)))
                self._cond.wait(left)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=10):
        """Waits for the exit; returns the status (negative: killed by signal)."""
        rc = self.proc.wait(timeout)
        self._reader.join(timeout)
        return rc

    @property
    def returncode(self):
        return self.proc.returncode if self.proc else None

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if self.proc:
            self._reader.join(5)


def _terminate(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


# A test killed by SIGTERM (e.g. a runner's timeout) still unwinds its
# `with` blocks and removes its namespaces.
if threading.current_thread() is threading.main_thread():
    signal.signal(signal.SIGTERM, _terminate)


# ---- DHCPv4 messages ----

DISCOVER, OFFER, REQUEST, DECLINE, ACK, NAK, RELEASE, INFORM = range(1, 9)
MAGIC = b"\x63\x82\x53\x63"


def build_dhcp(msg_type=DISCOVER, xid=0x12345678, mac=b"\x52\x54\x00\x12\x34\x56",
               vendor_class=None, arch=None, guid=None, flags=0, ciaddr="0.0.0.0",
               giaddr="0.0.0.0", hlen=None, htype=1, options=(), pad_to=300):
    """A BOOTREQUEST. `arch` is the option 93 value (int or bytes); `options`
    adds (code, bytes) pairs as written; `msg_type=None` leaves option 53 out."""
    hdr = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, htype,
                      len(mac) if hlen is None else hlen, 0, xid, 0, flags,
                      socket.inet_aton(ciaddr), bytes(4), bytes(4), socket.inet_aton(giaddr),
                      mac[:16], b"", b"")
    opts = []
    if msg_type is not None:
        opts.append((53, bytes([msg_type])))
    if vendor_class is not None:
        opts.append((60, vendor_class if isinstance(vendor_class, bytes) else
                     vendor_class.encode()))
    if arch is not None:
        opts.append((93, struct.pack("!H", arch) if isinstance(arch, int) else arch))
    if guid is not None:
        opts.append((97, guid))
    opts.extend(options)
    body = b"".join(bytes([c, len(v)]) + v for c, v in opts)
    msg = hdr + MAGIC + body + b"\xff"
    return msg + bytes(max(0, pad_to - len(msg)))


def parse_dhcp(data):
    """Decodes a message into a dict (header fields, 'options': {code: bytes},
    'option_order': [codes as they appear], 'length'); None if it is no DHCP."""
    if len(data) < 240 or data[236:240] != MAGIC:
        return None
    (op, htype, hlen, hops, xid, secs, flags, ciaddr, yiaddr, siaddr, giaddr, chaddr, sname,
     file_) = struct.unpack("!BBBBIHH4s4s4s4s16s64s128s", data[:236])
    m = {"op": op, "htype": htype, "hlen": hlen, "hops": hops, "xid": xid, "secs": secs,
         "flags": flags, "ciaddr": socket.inet_ntoa(ciaddr), "yiaddr": socket.inet_ntoa(yiaddr),
         "siaddr": socket.inet_ntoa(siaddr), "giaddr": socket.inet_ntoa(giaddr),
         "chaddr": chaddr, "sname": sname.split(b"\0", 1)[0], "file": file_.split(b"\0", 1)[0],
         "options": {}, "option_order": [], "length": len(data), "raw": data}
    walked = dhcpclient.walk_options(data)
    if walked is None:
        return None
    m["options"], m["option_order"], end = walked
    if end is not None:
        m["end"] = end
    return m


def recv_dhcp(sock, timeout=3):
    """The next DHCP message on `sock` as parse_dhcp's dict plus 'from'
    (address, port); None when nothing arrives within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            return None
        data, addr = sock.recvfrom(65536)
        m = parse_dhcp(data)
        if m is not None:
            m["from"] = addr
            return m
