#!/usr/bin/env python3
"""A scripted DHCPv4 client for trying out boot-warden (Python 3 standard library only).

It sends BOOTREQUESTs as PXE firmware would (DISCOVER, REQUEST, INFORM, ...)
from UDP port 68 and reads the BOOTREPLYs that come back to port 68. It never
takes an address: it only shows what the responder offers.

Run it inside a network namespace that is wired to the responder's, never on
a real network:

    ip netns exec CLIENT_NS python3 dhcpclient.py --mode discover-request --iface veth0
    ip netns exec CLIENT_NS python3 dhcpclient.py --mode discover --arch 7 --json

Exit status: 0 when every request got its reply, 1 otherwise, 2 on bad options.

Module API
    build_request(msg_type, mac=..., xid=..., vendor_class=..., arch=..., guid=None,
                  flags=0x8000, ciaddr="0.0.0.0", giaddr="0.0.0.0", hlen=None,
                  options=(), pad_to=300) -> bytes
    parse_reply(data) -> Reply or None (None: not a DHCP message)
    Client(iface=None, sock=None, server=("255.255.255.255", 67), timeout=3.0)
        .send(data); .receive(xid=None, timeout=None) -> Reply or None
        .discover(**build_request kwargs) -> Reply or None
        .request(offer=None, **kwargs) -> Reply or None
        .discover_request(**kwargs) -> (offer, ack)
        .close()  (also a context manager)
    Reply: op, htype, hlen, xid, secs, flags, ciaddr, yiaddr, siaddr, giaddr, chaddr,
           sname, file, options {code: bytes}, option_order [codes], length, raw,
           source (ip, port), destination (the IP header's destination address, or None),
           and the helpers msg_type, boot_file, server_name, server_id, as_dict().
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

DISCOVER, OFFER, REQUEST, DECLINE, ACK, NAK, RELEASE, INFORM = range(1, 9)
TYPE_NAMES = {1: "DISCOVER", 2: "OFFER", 3: "REQUEST", 4: "DECLINE", 5: "ACK", 6: "NAK",
              7: "RELEASE", 8: "INFORM"}
MAGIC = b"\x63\x82\x53\x63"
BROADCAST_FLAG = 0x8000
DEFAULT_MAC = b"\x52\x54\x00\x12\x34\x56"
PXE_VENDOR_CLASS = {0: "PXEClient:Arch:00000:UNDI:002001",
                    7: "PXEClient:Arch:00007:UNDI:003016",
                    9: "PXEClient:Arch:00009:UNDI:003016",
                    16: "PXEClient:Arch:00016:UNDI:003016"}
_IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
_HEADER = struct.Struct("!BBBBIHH4s4s4s4s16s64s128s")


def build_request(msg_type=DISCOVER, mac=DEFAULT_MAC, xid=0x12345678,
                  vendor_class=PXE_VENDOR_CLASS[0], arch=None, guid=None, flags=BROADCAST_FLAG,
                  ciaddr="0.0.0.0", giaddr="0.0.0.0", hlen=None, options=(), pad_to=300):
    """A BOOTREQUEST datagram.

    msg_type      option 53; None leaves the option out
    vendor_class  option 60 (str or bytes); None leaves it out
    arch          option 93: an int (one architecture type) or raw bytes; None leaves it out
    guid          option 97 raw bytes; None leaves it out
    hlen          the header's hlen; None: len(mac)
    options       further (code, bytes) pairs, written as given
    pad_to        zero bytes are appended after the end option up to this size
    """
    header = _HEADER.pack(1, 1, len(mac) if hlen is None else hlen, 0, xid, 0, flags,
                          socket.inet_aton(ciaddr), bytes(4), bytes(4), socket.inet_aton(giaddr),
                          bytes(mac[:16]), b"", b"")
    opts = []
    if msg_type is not None:
        opts.append((53, bytes([msg_type])))
    if vendor_class is not None:
        opts.append((60, vendor_class.encode() if isinstance(vendor_class, str) else vendor_class))
    if arch is not None:
        opts.append((93, struct.pack("!H", arch) if isinstance(arch, int) else bytes(arch)))
    if guid is not None:
        opts.append((97, bytes(guid)))
    opts.extend(options)
    body = b"".join(bytes([code, len(value)]) + bytes(value) for code, value in opts)
    msg = header + MAGIC + body + b"\xff"
    return msg + bytes(max(0, pad_to - len(msg)))


class Reply:
    """A decoded BOOTREPLY (see the module docstring for its fields)."""

    def __init__(self, data):
        (self.op, self.htype, self.hlen, self.hops, self.xid, self.secs, self.flags, ciaddr,
         yiaddr, siaddr, giaddr, self.chaddr, sname, file_) = _HEADER.unpack(data[:236])
        self.ciaddr, self.yiaddr = socket.inet_ntoa(ciaddr), socket.inet_ntoa(yiaddr)
        self.siaddr, self.giaddr = socket.inet_ntoa(siaddr), socket.inet_ntoa(giaddr)
        self.sname = sname.split(b"\0", 1)[0].decode("latin-1")
        self.file = file_.split(b"\0", 1)[0].decode("latin-1")
        self.options, self.option_order = {}, []
        self.length, self.raw = len(data), bytes(data)
        self.source = self.destination = None
        self.end = None  # offset of the end option

    @property
    def msg_type(self):
        value = self.options.get(53, b"")
        return value[0] if len(value) == 1 else 0

    @property
    def boot_file(self):
        return self.options.get(67, b"").decode("latin-1")

    @property
    def server_name(self):
        return self.options.get(66, b"").decode("latin-1")

    @property
    def server_id(self):
        value = self.options.get(54, b"")
        return socket.inet_ntoa(value) if len(value) == 4 else ""

    def as_dict(self):
        return {"type": TYPE_NAMES.get(self.msg_type, "unknown (%d)" % self.msg_type),
                "xid": "0x%08x" % self.xid, "flags": "0x%04x" % self.flags,
                "ciaddr": self.ciaddr, "yiaddr": self.yiaddr, "siaddr": self.siaddr,
                "giaddr": self.giaddr, "chaddr": self.chaddr[:min(self.hlen, 16)].hex(":"),
                "sname": self.sname, "file": self.file, "boot_file": self.boot_file,
                "server_name": self.server_name, "server_id": self.server_id,
                "options": {str(c): self.options[c].hex() for c in self.option_order},
                "length": self.length,
                "source": "%s:%d" % self.source if self.source else None,
                "destination": self.destination}

    def __repr__(self):
        return "Reply(%r)" % self.as_dict()


def walk_options(data):
    """Walks the options after the magic cookie: ({code: value, repeated codes
    joined}, [codes as they appear], offset of the end option or None); None
    when an option runs past the end of the datagram."""
    options, order, end = {}, [], None
    i = 240
    while i < len(data):
        code = data[i]
        if code == 0:
            i += 1
            continue
        if code == 255:
            end = i
            break
        if i + 1 >= len(data) or i + 2 + data[i + 1] > len(data):
            return None
        value = data[i + 2:i + 2 + data[i + 1]]
        options[code] = options.get(code, b"") + value
        order.append(code)
        i += 2 + len(value)
    return options, order, end


def parse_reply(data):
    """Decodes a DHCP message; None when it is not one (short, wrong cookie,
    an option running past the end)."""
    if len(data) < 240 or data[236:240] != MAGIC:
        return None
    reply = Reply(data)
    walked = walk_options(data)
    if walked is None:
        return None
    reply.options, reply.option_order, end = walked
    if end is not None:
        reply.end = end
    return reply


class Client:
    """A client socket on UDP port 68 (SO_BROADCAST, bound to `iface` when
    given), or a socket the caller made (`sock`, e.g. inside a namespace)."""

    def __init__(self, iface=None, sock=None, server=("255.255.255.255", 67), timeout=3.0,
                 port=68, bind_ip="0.0.0.0"):
        self.server, self.timeout = server, timeout
        if sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if iface:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
            sock.bind((bind_ip, port))
        sock.setsockopt(socket.IPPROTO_IP, _IP_PKTINFO, 1)
        self.sock = sock

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self.sock.close()

    def send(self, data, dest=None):
        self.sock.sendto(data, dest or self.server)

    def receive(self, xid=None, timeout=None):
        """The next DHCP reply (with `xid`, when given); None on timeout.
        Datagrams that are no DHCP message or carry another xid are skipped."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            data, ancdata, _, source = self.sock.recvmsg(65536, socket.CMSG_SPACE(12))
            reply = parse_reply(data)
            if reply is None or (xid is not None and reply.xid != xid):
                continue
            reply.source = source
            for level, kind, value in ancdata:
                if level == socket.IPPROTO_IP and kind == _IP_PKTINFO and len(value) >= 12:
                    reply.destination = socket.inet_ntoa(value[8:12])
            return reply

    def exchange(self, timeout=None, **kwargs):
        """Sends build_request(**kwargs) and waits for the reply with its xid."""
        kwargs.setdefault("xid", int.from_bytes(os.urandom(4), "big"))
        self.send(build_request(**kwargs))
        return self.receive(xid=kwargs["xid"], timeout=timeout)

    def discover(self, **kwargs):
        return self.exchange(msg_type=DISCOVER, **kwargs)

    def request(self, offer=None, **kwargs):
        """A REQUEST; with an `offer`, for the same transaction."""
        if offer is not None:
            kwargs.setdefault("xid", offer.xid)
        return self.exchange(msg_type=REQUEST, **kwargs)

    def discover_request(self, **kwargs):
        """DISCOVER, then REQUEST with the offer's xid; returns (offer, ack)."""
        offer = self.discover(**kwargs)
        if offer is None:
            return None, None
        kwargs.pop("xid", None)
        return offer, self.request(offer, **kwargs)


def _mac(text):
    raw = bytes.fromhex(text.replace(":", "").replace("-", ""))
    if not 1 <= len(raw) <= 16:
        raise argparse.ArgumentTypeError("invalid MAC address: %s" % text)
    return raw


def main(argv=None):
    p = argparse.ArgumentParser(description="Send PXE DHCPv4 requests and show the replies.")
    p.add_argument("--mode", default="discover-request",
                   choices=["discover", "request", "discover-request", "inform"])
    p.add_argument("--iface", help="interface to send and receive on (SO_BINDTODEVICE)")
    p.add_argument("--mac", type=_mac, default=DEFAULT_MAC, help="client hardware address")
    p.add_argument("--arch", type=int, default=None,
                   help="client architecture (option 93), e.g. 0 BIOS, 7 UEFI x86-64")
    p.add_argument("--vendor-class", default=None,
                   help="option 60; default: the PXE vendor class for --arch; '' leaves it out")
    p.add_argument("--ciaddr", default="0.0.0.0", help="client address (unicast replies)")
    p.add_argument("--no-broadcast", action="store_true", help="clear the broadcast flag")
    p.add_argument("--server", default="255.255.255.255", help="where to send (port 67)")
    p.add_argument("--timeout", type=float, default=3.0, help="seconds to wait for each reply")
    p.add_argument("--json", action="store_true", help="print the replies as JSON lines")
    args = p.parse_args(argv)

    vendor = args.vendor_class
    if vendor is None:
        vendor = PXE_VENDOR_CLASS.get(args.arch if args.arch is not None else 0, "PXEClient")
    kwargs = {"mac": args.mac, "arch": args.arch, "vendor_class": vendor or None,
              "ciaddr": args.ciaddr, "flags": 0 if args.no_broadcast else BROADCAST_FLAG}
    steps = {"discover": [DISCOVER], "request": [REQUEST], "inform": [INFORM],
             "discover-request": [DISCOVER, REQUEST]}[args.mode]
    ok = True
    with Client(iface=args.iface, server=(args.server, 67), timeout=args.timeout) as client:
        xid = int.from_bytes(os.urandom(4), "big")
        for msg_type in steps:
            reply = client.exchange(msg_type=msg_type, xid=xid, **kwargs)
            name = TYPE_NAMES[msg_type]
            if reply is None:
                ok = False
                print("%s: no reply within %gs" % (name, args.timeout))
                continue
            if args.json:
                print(json.dumps({"sent": name, "reply": reply.as_dict()}))
            else:
                d = reply.as_dict()
                print("%s -> %s from %s to %s: siaddr=%s sname=%s boot file=%s (%d bytes)" %
                      (name, d["type"], d["source"], d["destination"], d["siaddr"], d["sname"],
                       d["boot_file"] or "(none)", d["length"]))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
