"""panel inside a private network namespace, and a capture of the wake
(magic) packets that reach the other end of its veth (Python 3 standard
library). Shared by test_wake.py and bench/wake_bench.py.

Nothing sent here can leave the two namespaces: the server namespace holds
only its loopback and one end of the veth pair, the client namespace the
other end; neither has a route anywhere else.

    import harness, wakenet
    with harness.NetnsPair() as net:                 # 192.0.2.1/24 -- 192.0.2.2/24
        with wakenet.Capture(net) as cap:            # raw socket on the client end
            p = wakenet.NetnsPanel(net, listen_address=net.server_ip)
            registry_db.create(p.db_path); ...; p.start()
            status, obj = p.json("POST", "/api/wake", {"location": "Room 101"})
            packets = cap.collect(expected=3)        # every UDP/9 frame up to a marker

NetnsPanel(net, listen_address=None, wake_broadcast=None, **Panel args)
    panelproc.Panel run with `ip netns exec <server ns>`; HTTP over the
    namespace's loopback.
Capture(net).collect(expected, timeout=10) -> [Frame]
    Sends a marker datagram from the server namespace after the caller's
    request has been answered, and returns the frames to UDP port 9 seen
    before the marker (at least `expected` of them, waiting for late ones).
Frame: eth_dst, ip_src, ip_dst, udp_dport, payload, time (seconds, capture clock)
magic(mac) -> the 102 bytes a well-formed wake packet for `mac` carries.
"""

import collections
import os
import select
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot-warden"))
import harness  # noqa: E402  (the namespace pair and setns of the responder's tests)
import panelproc  # noqa: E402

ETH_P_IP = 0x0800
SO_TIMESTAMPNS = 35
Frame = collections.namedtuple("Frame", "eth_dst ip_src ip_dst udp_dport payload time")
MARKER = b"velto-wake-test-marker-"


def magic(mac):
    raw = bytes.fromhex(mac.replace(":", "").replace("-", ""))
    return b"\xff" * 6 + raw * 16


def config_text(images_dir, listen_address=None, wake_broadcast=None):
    text = '[storage]\nimages_path = "%s"\n' % images_dir
    if listen_address is not None:
        text += '[server]\nlisten_address = "%s"\n' % listen_address
    if wake_broadcast is not None:
        text += '[network]\nwake_broadcast = "%s"\n' % wake_broadcast
    return text


class NetnsPanel(panelproc.Panel):
    def __init__(self, net, listen_address=None, wake_broadcast=None, **kw):
        self.netns = net.server_ns
        super().__init__(command_prefix=["ip", "netns", "exec", net.server_ns], **kw)
        with open(self.config_path, "w") as f:
            f.write(config_text(self.images_dir, listen_address, wake_broadcast))

    def open_socket(self, timeout):
        with harness.in_netns(self.netns):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(timeout)
            s.connect(("127.0.0.1", self.port))
        except BaseException:
            s.close()
            raise
        return s

    def connection(self, timeout=10):
        conn = super().connection(timeout)
        conn.sock = self.open_socket(timeout)
        return conn


class Capture:
    """A raw AF_PACKET socket on the client end of the veth: every IPv4 frame
    that panel's packets could arrive as, whatever their address or port."""

    def __init__(self, net):
        self.net = net
        self._markers = 0

    def __enter__(self):
        with harness.in_netns(self.net.client_ns):
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
            self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            self.sock.bind((self.net.client_if, ETH_P_IP))
            self.sender = self.net.server_socket(0)
            self.sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        except BaseException:
            self.sock.close()
            raise
        self.broadcast = self._broadcast()
        return self

    def __exit__(self, *exc):
        self.sock.close()
        self.sender.close()
        return False

    def _broadcast(self):
        prefix = self.net.prefixlen
        addr = struct.unpack("!I", socket.inet_aton(self.net.server_ip))[0]
        mask = (0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF
        return socket.inet_ntoa(struct.pack("!I", addr | (~mask & 0xFFFFFFFF)))

    def _read(self, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            data, ancdata, _, _ = self.sock.recvmsg(65536, 64)
            stamp = time.monotonic()
            for level, kind, value in ancdata:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    stamp = sec + nsec / 1e9
            frame = parse(data, stamp)
            if frame is not None:
                return frame

    def collect(self, expected, timeout=10):
        """The UDP/9 frames up to this call's marker. Waits for the marker and
        for at least `expected` frames (the marker may overtake packets queued
        on another CPU), until `timeout`."""
        self._markers += 1
        marker = MARKER + str(self._markers).encode()
        self.sender.sendto(marker, (self.broadcast, 9))
        deadline = time.monotonic() + timeout
        frames, seen = [], False
        while not seen or len(frames) < expected:
            f = self._read(deadline)
            if f is None:
                break
            if f.payload == marker:
                seen = True
            elif not f.payload.startswith(MARKER):
                frames.append(f)
        if not seen:
            raise AssertionError("the capture never saw its marker")
        return frames


def parse(data, stamp):
    """A Frame for an Ethernet/IPv4/UDP frame to port 9, else None."""
    if len(data) < 14 + 20 + 8:
        return None
    eth_dst = data[0:6]
    if struct.unpack("!H", data[12:14])[0] != ETH_P_IP:
        return None
    ip = data[14:]
    ihl = (ip[0] & 0x0F) * 4
    if ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP or len(ip) < ihl + 8:
        return None
    total = struct.unpack("!H", ip[2:4])[0]
    udp = ip[ihl:total]
    sport, dport, length = struct.unpack("!HHH", udp[0:6])
    if dport != 9 or length < 8 or length > len(udp):
        return None
    return Frame(eth_dst, socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20]), dport,
                 bytes(udp[8:length]), stamp)
