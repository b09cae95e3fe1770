#!/usr/bin/env python3
"""Boots real PXE firmware under QEMU against boot-warden (Python 3 stdlib).

Needs root. Everything runs inside private network namespaces that this
script creates and always removes again; nothing touches the machine's own
interfaces:

    lan ns:    br0  <- tap0 (QEMU, the PXE client)
                    <- veth  -> server ns:  boot-warden (0.0.0.0:67),
                                            TFTP server (dnsmasq, no DHCP);
                                            diskless cases: boot director
                                            (:8081), panel (:8080), tgtd
                    <- veth  -> dhcp ns:    dnsmasq handing out addresses
                                            only (no boot options), and
                                            IPv6 router advertisements
    uplink ns (two-link case only)  <- veth -> server ns, default route

The capture (dumpcap, ports 67, 68, 69 and 4011) runs on the tap: a bridge
device does not see the unicast frames it forwards between its ports.

A case passes when the firmware fetched the boot file for its architecture
by TFTP (the TFTP server's log shows the completed transfer, the capture
shows the client's read request) after boot-warden offered that file (its
log line and the capture's OFFER from the boot server). QEMU is stopped as
soon as that is seen. On failure a report shows the DHCP and TFTP packets of
the capture by sender, the firmware's console and the logs' tails.

The diskless cases go on to the end of a network boot: boot-warden (proxy
mode, with the iPXE script URL), the boot director, tgtd with the targets
velto-targets makes of an image store built by images.py, and panel, all in
the server namespace. A case passes when the serial console shows the marker
of the image the client is registered with (not another's) and panel shows
the boot record; the registry case checks the answers to an unregistered
machine and to a client whose image is gone. They print the time from
power-on to the marker.

The write-layer cases run velto-layers too (tgtd then enters only the server
namespace's network, so that it sees the layers' FUSE files). Two clients, A
and B, are registered with one image whose BIOS boot code counts its boots in
a sector of its disk: A, B, A must count 0, 0, 1; A's target must refuse B's
initiator name; with the reset policy A counts 0 twice; the image file's
checksum never changes. The UEFI case boots a client through its layer.

The Linux cases boot a real operating system from a layer: linux_image.py
builds (once, then from its cache) a disk with GRUB, Debian's kernel and an
initramfs that logs in to the client's target again from the iBFT, with the
initiator name iPXE put there, and mounts its ext4 root from that disk. Each
boot checks the files earlier boots wrote, writes eight more at once, counts
the boot in a file, reads everything back after a remount with the caches
dropped, and powers off. keep: A and B powered on together count 0 and 0,
then A counts 1 and finds the files of its first boot; reset: A counts 0
twice. The kernel must have logged in under the client's own initiator name
to the client's own target and reported no disk or file system trouble; the
image file's checksum never changes.

Usage:
    pxe_boot.py /path/to/boot-warden [--director=PATH --panel=PATH --store=PATH]
                [--layers=PATH] [case ...]
        (no case: all of them; the diskless ones only with the director's,
        panel's and velto-store's paths, the write-layer ones only with all four)
    pxe_boot.py --list
Environment: PXE_BOOT_KEEP=1 keeps the work directory for inspection (it is
always kept when a case fails); PXE_BOOT_BUDGET overrides the boot budget,
PXE_BOOT_LINUX_BUDGET the Linux clients' (power-on to power-off).
A case prints its boot time; a run prints its total time.
"""

import calendar
import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

import images
import linux_image

# ---- cases ----

BIOS_FILE = "undionly.kpxe"
UEFI_FILE = "ipxe.efi"

# firmware: "bios" (SeaBIOS + iPXE NIC ROM on e1000) or "uefi" (OVMF's own
# PXE on virtio-net). route: where the boot server's default route points:
# "lan" (the boot LAN), "other-link" (a second link), "none" (no default).
CASES = {
    "bios-proxy": dict(firmware="bios", mode="proxy", route="lan"),
    "uefi-proxy": dict(firmware="uefi", mode="proxy", route="lan"),
    "bios-full": dict(firmware="bios", mode="full", route="lan"),
    "bios-proxy-default-route-other-link": dict(firmware="bios", mode="proxy", route="other-link"),
    "uefi-proxy-no-default-route": dict(firmware="uefi", mode="proxy", route="none"),
    # Diskless boots to the assigned image's marker (boot-warden in proxy
    # mode with the script URL, the boot director, tgtd, panel). "undionly":
    # the ROM is made to boot like a non-iPXE PXE ROM, through undionly.kpxe.
    "bios-diskless": dict(firmware="bios", outcome="boot"),
    "uefi-diskless": dict(firmware="uefi", outcome="boot"),
    "bios-undionly-diskless": dict(firmware="bios", outcome="boot", undionly=True),
    "bios-diskless-registry": dict(firmware="bios", outcome="registry"),
    # Two clients of one image, each through its own write layer: the image's
    # boot code counts its boots on the disk (keep, then reset policy).
    "bios-diskless-layers": dict(firmware="bios", outcome="layers"),
    "uefi-diskless-layers": dict(firmware="uefi", outcome="layers"),
    # A Linux client whose root file system is on its iSCSI disk, through its
    # write layer (linux_image.py): the kernel logs in again with the names
    # iPXE left in the iBFT and counts its boots in a file of that ext4 file
    # system. keep: A and B powered on together, then A; reset: A twice.
    "bios-diskless-layers-linux-keep": dict(firmware="bios", outcome="linux", policy="keep"),
    "bios-diskless-layers-linux-reset": dict(firmware="bios", outcome="linux", policy="reset"),
}
# Outcomes that boot through write layers (velto-layers runs).
LAYER_OUTCOMES = ("layers", "linux")

# Seconds from QEMU's start until the boot file must have been fetched.
# Measured under TCG on two shared cores: BIOS 5-6 s, UEFI 15-27 s (the more
# the machine is loaded, the longer OVMF takes to start).
BOOT_BUDGET = float(os.environ.get("PXE_BOOT_BUDGET", "120"))

LAN_PREFIX = "10.77.0"
SERVER_IP = LAN_PREFIX + ".1"  # boot-warden's listen_address and the TFTP server
DHCP_IP = LAN_PREFIX + ".2"  # the address server; also the LAN's router
DHCP_IP6 = "fd77::2"
UPLINK_SERVER_IP = "10.78.0.1"
UPLINK_ROUTER_IP = "10.78.0.254"

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
IPXE_DIR = "/usr/lib/ipxe"

CAPTURE_GRACE = 1.5  # seconds
CAPTURE_FILTER = "udp port 67 or udp port 68 or udp port 69 or udp port 4011"

# ---- processes ----

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A child that outlives a killed harness would keep a namespace busy.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class CaseFailure(Exception):
    pass


def run(argv, check=True, timeout=30):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    if check and p.returncode != 0:
        raise CaseFailure("%s failed (%d): %s" % (" ".join(argv), p.returncode,
                                                   p.stderr.decode(errors="replace").strip()))
    return p


class Proc:
    """A process started by the harness, with its output in a log file."""

    def __init__(self, name, argv, log_path):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                      stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)

    def alive(self):
        return self.popen.poll() is None

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        """Ends the process by its PID: `sig`, then SIGKILL after `grace` seconds."""
        if self.alive():
            try:
                os.kill(self.popen.pid, sig)
                self.popen.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                os.kill(self.popen.pid, signal.SIGKILL)
                self.popen.wait()
            except ProcessLookupError:
                pass
        self._log.close()

    def text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


def wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def tail(text, n):
    lines = text.rstrip("\n").splitlines()
    return lines[-n:]


# ---- namespaces ----

NS_PREFIX = "vpxe"


def remove_stale_namespaces():
    """Removes namespaces left by an earlier harness that was killed outright."""
    p = run(["ip", "netns", "list"], check=False)
    for line in p.stdout.decode().splitlines():
        m = re.match(r"^%s(\d+)[a-z]+\b" % NS_PREFIX, line)
        if m and not os.path.exists("/proc/%s" % m.group(1)):
            run(["ip", "netns", "del", line.split()[0]], check=False)


class Lab:
    """The namespaces, links and processes of one case; close() removes them all."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.prefix = "%s%d" % (NS_PREFIX, os.getpid())
        self.namespaces = []
        self.procs = []

    def ns(self, role):
        name = self.prefix + role
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        return name

    def veth(self, ns_a, if_a, ns_b, if_b):
        run(["ip", "-n", ns_a, "link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", ns_b])
        run(["ip", "-n", ns_a, "link", "set", if_a, "up"])
        run(["ip", "-n", ns_b, "link", "set", if_b, "up"])

    def start(self, name, ns, argv):
        proc = Proc(name, ["ip", "netns", "exec", ns] + argv, os.path.join(self.workdir, name + ".out"))
        self.procs.append(proc)
        return proc

    def start_net_only(self, name, ns, argv):
        """Like start(), but the process enters only the namespace's network
        and keeps the machine's mount namespace, so that it sees mounts made
        later by other processes (the write layers' FUSE files)."""
        proc = Proc(name, ["nsenter", "--net=/run/netns/" + ns] + argv,
                    os.path.join(self.workdir, name + ".out"))
        self.procs.append(proc)
        return proc

    def start_host(self, name, argv):
        """A process in the machine's own namespaces (it binds nothing)."""
        proc = Proc(name, argv, os.path.join(self.workdir, name + ".out"))
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            # dumpcap writes its last packets on SIGINT
            proc.stop(signal.SIGINT if proc.name == "capture" else signal.SIGTERM)
        for name in reversed(self.namespaces):
            run(["ip", "netns", "del", name], check=False)
        self.namespaces = []


# ---- the capture ----

CAPTURE_FIELDS = ["frame.time_relative", "eth.src", "ip.src", "ip.dst", "udp.dstport",
                  "dhcp.option.dhcp", "dhcp.hw.mac_addr", "dhcp.ip.your", "dhcp.ip.server",
                  "dhcp.option.bootfile_name", "dhcp.option.vendor_class_id",
                  "tftp.opcode", "tftp.source_file"]
DHCP_TYPES = {"1": "DISCOVER", "2": "OFFER", "3": "REQUEST", "4": "DECLINE", "5": "ACK",
              "6": "NAK", "7": "RELEASE", "8": "INFORM"}


def decode_capture(pcap):
    """Returns the capture's DHCP and TFTP packets as dicts (field name -> text)."""
    if not os.path.exists(pcap):
        return []
    argv = ["tshark", "-n", "-r", pcap, "-Y", "dhcp or tftp", "-T", "fields",
            "-E", "separator=\t", "-E", "occurrence=f"]
    for field in CAPTURE_FIELDS:
        argv += ["-e", field]
    p = run(argv, check=False, timeout=60)
    packets = []
    for line in p.stdout.decode(errors="replace").splitlines():
        values = line.split("\t")
        values += [""] * (len(CAPTURE_FIELDS) - len(values))
        packets.append(dict(zip(CAPTURE_FIELDS, values)))
    return packets


def describe(pkt):
    if pkt["tftp.opcode"]:
        what = "TFTP opcode %s %s" % (pkt["tftp.opcode"], pkt["tftp.source_file"])
    else:
        what = DHCP_TYPES.get(pkt["dhcp.option.dhcp"], "BOOTP(%s)" % pkt["dhcp.option.dhcp"])
        extra = []
        if pkt["dhcp.ip.your"] not in ("", "0.0.0.0"):
            extra.append("yiaddr=" + pkt["dhcp.ip.your"])
        if pkt["dhcp.option.bootfile_name"]:
            extra.append("file=" + pkt["dhcp.option.bootfile_name"])
        if pkt["dhcp.option.vendor_class_id"]:
            extra.append("class=" + pkt["dhcp.option.vendor_class_id"][:32])
        what = " ".join([what] + extra)
    return "%8.3fs %-15s -> %-15s :%-5s %s" % (float(pkt["frame.time_relative"] or 0), pkt["ip.src"],
                                               pkt["ip.dst"], pkt["udp.dstport"], what)


def summarize_capture(packets, limit=40):
    """Lines for the report: packet counts by sender, then the first packets in order."""
    by_sender = {}
    for pkt in packets:
        sender = "%s (%s)" % (pkt["ip.src"], pkt["eth.src"])
        key = ("TFTP RRQ " + pkt["tftp.source_file"]) if pkt["tftp.opcode"] == "1" else (
            "TFTP opcode " + pkt["tftp.opcode"] if pkt["tftp.opcode"] else
            DHCP_TYPES.get(pkt["dhcp.option.dhcp"], "BOOTP"))
        counts = by_sender.setdefault(sender, {})
        counts[key] = counts.get(key, 0) + 1
    lines = ["packets by sender:"]
    if not by_sender:
        lines.append("  (none captured)")
    for sender, counts in by_sender.items():
        lines.append("  %s: %s" % (sender, ", ".join("%s x%d" % kv for kv in counts.items())))
    lines.append("first %d packets:" % min(limit, len(packets)))
    lines += ["  " + describe(p) for p in packets[:limit]]
    return lines


# ---- one case ----


def mac_for(index):
    pid = os.getpid()
    return "52:54:00:%02x:%02x:%02x" % ((pid >> 8) & 0xFF, pid & 0xFF, index & 0xFF)


def dnsmasq_base(workdir, name):
    return ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--no-resolv",
            "--no-hosts", "--bind-interfaces", "--user=root", "--group=root",
            "--pid-file=" + os.path.join(workdir, name + ".pid"),
            "--log-facility=" + os.path.join(workdir, name + ".log")]


def qemu_argv(firmware, mac, workdir, tag="", tap="tap0"):
    """QEMU's command line; `tag` tells the files of several machines of one
    case apart (console, monitor, firmware log); machines powered on together
    each need a `tap` of their own (add_tap)."""
    argv = ["qemu-system-x86_64", "-accel", "tcg", "-smp", "1", "-nodefaults", "-no-user-config",
            "-display", "none", "-serial", "file:" + os.path.join(workdir, "console%s.txt" % tag),
            "-boot", "n", "-no-reboot",
            "-netdev", "tap,id=net0,ifname=%s,script=no,downscript=no" % tap]
    if firmware == "bios":
        # SeaBIOS runs the iPXE option ROM that QEMU ships for the e1000.
        # Both write to the VGA text screen, which screen_text() reads back
        # through the monitor; SeaBIOS's own messages go to the debug port.
        argv += ["-machine", "pc", "-m", "128", "-device", "VGA",
                 "-monitor", "unix:%s,server=on,wait=off" % os.path.join(workdir, "monitor%s.sock" % tag),
                 "-device", "e1000,netdev=net0,mac=" + mac,
                 "-chardev", "file,id=fwlog,path=" + os.path.join(workdir, "firmware%s.txt" % tag),
                 "-device", "isa-debugcon,iobase=0x402,chardev=fwlog"]
    else:
        # OVMF without Secure Boot, with its own PXE driver: no option ROM.
        vars_copy = os.path.join(workdir, "OVMF_VARS%s.fd" % tag)
        shutil.copyfile(OVMF_VARS, vars_copy)
        argv += ["-machine", "q35", "-m", "256",
                 "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
                 "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
                 "-device", "virtio-net-pci,netdev=net0,romfile=,mac=" + mac]
    return argv


def monitor_command(workdir, command, tag=""):
    """Sends one command to a running guest's QEMU monitor; False when unreachable."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as mon:
            mon.settimeout(3)
            mon.connect(os.path.join(workdir, "monitor%s.sock" % tag))
            mon.sendall(command.encode() + b"\n")
            # The monitor runs a command once it has read its line; wait for
            # the prompt that follows the command's echo.
            seen = b""
            while seen.count(b"(qemu)") < 2:
                chunk = mon.recv(4096)
                if not chunk:
                    break
                seen += chunk
        return True
    except OSError:
        return False


def screen_text(workdir, tag=""):
    """The VGA text screen of a running BIOS guest, as lines (empty when unreadable)."""
    dump = os.path.join(workdir, "screen%s.bin" % tag)
    try:
        if os.path.exists(dump):
            os.remove(dump)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as mon:
            mon.settimeout(3)
            mon.connect(os.path.join(workdir, "monitor%s.sock" % tag))
            mon.sendall(b'pmemsave 0xb8000 4000 "%s"\n' % dump.encode())
            wait_until(lambda: os.path.exists(dump) and os.path.getsize(dump) >= 4000, 3)
        with open(dump, "rb") as f:
            cells = f.read(4000)[::2]
    except OSError:
        return []
    text = bytes(c if 32 <= c < 127 else 32 for c in cells).decode("ascii")
    return [text[i:i + 80].rstrip() for i in range(0, len(text), 80)]


def firmware_gave_up(firmware, workdir):
    """The firmware's message when it has given up network boot, else None."""
    if firmware == "bios":
        if "No bootable device" in read_text(os.path.join(workdir, "firmware.txt")):
            return "No bootable device (SeaBIOS)"
        return None
    m = re.search(r"PXE-E\d+:[^\r\n]*", read_text(os.path.join(workdir, "console.txt")))
    return m.group(0) if m else None


def build_lan(lab, route):
    """The boot LAN: a bridge with the client's tap and the server and
    address-server namespaces. Returns the namespaces (lan, server, dhcp)."""
    lan = lab.ns("l")
    server = lab.ns("s")
    dhcp = lab.ns("d")
    run(["ip", "-n", lan, "link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay", "0"])
    run(["ip", "-n", lan, "link", "set", "br0", "up"])
    for ns, port in ((server, "to-server"), (dhcp, "to-dhcp")):
        lab.veth(ns, "eth0", lan, port)
        run(["ip", "-n", lan, "link", "set", port, "master", "br0"])
    add_tap(lan, "tap0")
    run(["ip", "-n", server, "addr", "add", SERVER_IP + "/24", "dev", "eth0"])
    run(["ip", "-n", dhcp, "addr", "add", DHCP_IP + "/24", "dev", "eth0"])
    run(["ip", "-n", dhcp, "addr", "add", DHCP_IP6 + "/64", "dev", "eth0", "nodad"])
    if route == "lan":
        run(["ip", "-n", server, "route", "add", "default", "via", DHCP_IP])
    elif route == "other-link":
        uplink = lab.ns("u")
        lab.veth(server, "eth1", uplink, "eth0")
        run(["ip", "-n", server, "addr", "add", UPLINK_SERVER_IP + "/24", "dev", "eth1"])
        run(["ip", "-n", uplink, "addr", "add", UPLINK_ROUTER_IP + "/24", "dev", "eth0"])
        run(["ip", "-n", server, "route", "add", "default", "via", UPLINK_ROUTER_IP])
    return lan, server, dhcp


def add_tap(lan, name):
    """Another port of the boot LAN's bridge for a QEMU client."""
    run(["ip", "-n", lan, "tuntap", "add", "dev", name, "mode", "tap"])
    run(["ip", "-n", lan, "link", "set", name, "master", "br0", "up"])


def make_tftp_root(workdir):
    """A TFTP root holding Debian's iPXE boot files."""
    tftp_root = os.path.join(workdir, "tftp")
    os.mkdir(tftp_root)
    for f in (BIOS_FILE, UEFI_FILE):
        shutil.copyfile(os.path.join(IPXE_DIR, f), os.path.join(tftp_root, f))
    return tftp_root


def start_address_and_tftp_servers(lab, procs, dhcp, server, tftp_root, workdir):
    procs["dhcp"] = lab.start("dhcp", dhcp, dnsmasq_base(workdir, "dhcp-server") + [
        "--interface=eth0", "--dhcp-range=%s.100,%s.150,255.255.255.0,1h" % (LAN_PREFIX, LAN_PREFIX),
        "--dhcp-leasefile=" + os.path.join(workdir, "leases"), "--log-dhcp",
        # No ICMP probe of a new address before offering it: saves 3 s a boot.
        "--no-ping",
        # Router advertisements for stateless IPv6: iPXE waits for IPv6
        # autoconfiguration to finish or time out before it boots.
        "--enable-ra", "--dhcp-range=::,constructor:eth0,ra-only"])
    procs["tftp"] = lab.start("tftp", server, dnsmasq_base(workdir, "tftp-server") + [
        "--listen-address=" + SERVER_IP, "--enable-tftp", "--tftp-root=" + tftp_root])


def servers_ready(workdir):
    return {
        "dhcp": lambda: "DHCP, IP range" in read_text(os.path.join(workdir, "dhcp-server.log")),
        "tftp": lambda: "TFTP root is" in read_text(os.path.join(workdir, "tftp-server.log")),
    }


def wait_ready(procs, checks, timeout=15):
    for what, check in checks.items():
        if not wait_until(lambda: check() or not procs[what].alive(), timeout) or not check():
            raise CaseFailure("%s did not start" % what)


def run_case(name, binary, index, workdir):
    """Runs one case; returns its boot time in seconds or raises CaseFailure."""
    case = CASES[name]
    expected = BIOS_FILE if case["firmware"] == "bios" else UEFI_FILE
    other = UEFI_FILE if expected == BIOS_FILE else BIOS_FILE
    mac = mac_for(index)
    lab = Lab(workdir)
    pcap = os.path.join(workdir, "capture.pcap")
    procs = {}
    try:
        lan, server, dhcp = build_lan(lab, case["route"])
        tftp_root = make_tftp_root(workdir)
        config = os.path.join(workdir, "velto.toml")
        with open(config, "w") as f:
            f.write('[server]\nlisten_address = "%s"\ntftp_port = 69\n' % SERVER_IP)
            f.write('[network]\ndhcp_mode = "%s"\ntftp_root = "%s"\n' % (case["mode"], tftp_root))

        procs["capture"] = lab.start("capture", lan, ["dumpcap", "-q", "-i", "tap0", "-f", CAPTURE_FILTER,
                                                       "-w", pcap])
        start_address_and_tftp_servers(lab, procs, dhcp, server, tftp_root, workdir)
        procs["boot-warden"] = lab.start("boot-warden", server, [binary, "-config", config,
                                                                  "-stats-interval", "0"])
        wait_ready(procs, {
            "capture": lambda: os.path.exists(pcap) and os.path.getsize(pcap) > 0,
            "boot-warden": lambda: "DHCP server started successfully" in procs["boot-warden"].text(),
        })
        wait_ready(procs, servers_ready(workdir))

        t0 = time.monotonic()
        procs["qemu"] = lab.start("qemu", lan, qemu_argv(case["firmware"], mac, workdir))
        tftp_log = os.path.join(workdir, "tftp-server.log")
        sent = re.compile(r"sent (\S+) to (\S+)")
        expected_path = os.path.join(tftp_root, expected)
        bw_line = "Sent PXE response to %s: boot file = %s" % (mac, expected)

        def fetched():
            files = [m.group(1) for m in sent.finditer(read_text(tftp_log))]
            if any(f != expected_path for f in files):
                raise CaseFailure("the client fetched %s instead of %s" % (files, expected))
            if expected_path in files:
                return True
            for what in ("qemu", "boot-warden"):
                if not procs[what].alive():
                    raise CaseFailure("%s ended with status %s" % (what, procs[what].popen.returncode))
            gave_up = firmware_gave_up(case["firmware"], workdir)
            if gave_up:
                raise CaseFailure("the firmware gave up: " + gave_up)
            return False

        if not wait_until(fetched, BOOT_BUDGET, interval=0.25):
            raise CaseFailure("no TFTP fetch of %s within %.0f s" % (expected, BOOT_BUDGET))
        boot_seconds = time.monotonic() - t0
        # The capture ends first: once QEMU is gone its tap loses the carrier.
        # The capture library hands packets over in blocks after a short
        # timeout; packets of an unfinished block would be lost.
        time.sleep(CAPTURE_GRACE)
        procs["capture"].stop(signal.SIGINT)
        procs["qemu"].stop()

        if not procs["boot-warden"].alive():
            raise CaseFailure("boot-warden ended with status %s" % procs["boot-warden"].popen.returncode)
        if bw_line not in procs["boot-warden"].text():
            raise CaseFailure('boot-warden did not log "%s"' % bw_line)
        packets = decode_capture(pcap)
        rrq = next((p for p in packets if p["tftp.opcode"] == "1" and p["tftp.source_file"] == expected
                    and p["dhcp.option.dhcp"] == ""), None)
        offer = next((p for p in packets if p["ip.src"] == SERVER_IP and p["dhcp.option.dhcp"] == "2"
                      and p["dhcp.option.bootfile_name"] == expected and p["dhcp.ip.your"] == "0.0.0.0"), None)
        if rrq is None:
            raise CaseFailure("the capture holds no TFTP read request for %s" % expected)
        if offer is None or float(offer["frame.time_relative"]) > float(rrq["frame.time_relative"]):
            raise CaseFailure("the capture holds no OFFER of %s from %s before the fetch" % (expected, SERVER_IP))
        if other in read_text(tftp_log):
            raise CaseFailure("the client also asked for %s" % other)
        # A clean shutdown after real traffic (a sanitizer build reports here).
        procs["boot-warden"].stop(signal.SIGTERM, grace=15)
        status = procs["boot-warden"].popen.returncode
        if status != 0 or "Shutdown complete" not in procs["boot-warden"].text():
            raise CaseFailure("boot-warden ended with status %s on SIGTERM" % status)
        return "boot file fetched %.1f s after power-on" % boot_seconds
    except CaseFailure as failure:
        time.sleep(CAPTURE_GRACE)
        screen = screen_text(workdir) if case["firmware"] == "bios" and "qemu" in procs else []
        for proc_name in ("capture", "qemu"):
            if proc_name in procs:
                procs[proc_name].stop(signal.SIGINT if proc_name == "capture" else signal.SIGTERM)
        print(failure_report(name, str(failure), workdir, procs, screen), flush=True)
        raise
    finally:
        # A second interrupt must not cut the clean-up short.
        old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            lab.close()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)


# ---- diskless boots ----
#
# The whole chain: the firmware gets an address from dnsmasq and the boot
# file or (iPXE) the script URL from boot-warden in proxy mode; iPXE fetches
# the generic script and then its own from the boot director, logs in to
# tgtd and boots the image the client is registered with, whose boot code
# prints its marker on the serial console. panel reads the boot record back.

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMA = os.path.join(REPO, "deploy", "schema.sql")
VELTO_TARGETS = os.path.join(REPO, "scripts", "velto-targets")
DIRECTOR_PORT = 8081
PANEL_PORT = 8080
SCRIPT_URL = "http://%s:%d/boot.ipxe" % (SERVER_IP, DIRECTOR_PORT)
RETRY_SECONDS = 3  # the director's delay before a script asks again

# The image store the test builds: name -> the marker its boot code prints.
# Clients are registered with the second image, so a boot that falls back to
# the first target (or the first LUN) shows the wrong marker.
IMAGES = {"alpha": "VELTO-IMAGE-ALPHA", "bravo": "VELTO-IMAGE-BRAVO"}
ASSIGNED = "bravo"
# The write-layer cases' image: its BIOS boot code counts boots on its disk.
COUNTER_IMAGE = "counter"
COUNTER_MARKER = "VELTO-IMAGE-COUNTER"
IQN_PREFIX = "iqn.2025-01.io.velto:"
# The Linux client's image (linux_image.py) and what its console says.
LINUX_IMAGE = "linux"
LINUX_MARKER = linux_image.MARKER
# Seconds from power-on until a Linux client has counted its boot and powered
# off. Measured under TCG on two shared cores: 17-37 s alone, 33-55 s with a
# second client powered on together (load averages up to 10).
LINUX_BUDGET = float(os.environ.get("PXE_BOOT_LINUX_BUDGET", "150"))
# A kernel's words for a disk or file system in trouble: none may show.
DISK_TROUBLE = re.compile(r"EXT4-fs error|EXT4-fs warning|EXT4-fs \(\w+\): recovery|JBD2:.*(error|invalid|corrupt)|"
                          r"I/O error|detected conn error|session recovery timed out|Medium Error")

# The escape sequences of firmware consoles (SeaBIOS writes one before every
# character, OVMF sets modes and colours).
ESCAPE = re.compile(r"\x1b(\[[0-9;?=]*[ -/]*[@-~]|[@-Z\\^_])")


def http(ns, method, path, port, body=None):
    """One HTTP request to a server in namespace `ns`; returns (status, body text)."""
    argv = ["ip", "netns", "exec", ns, "curl", "-sS", "-m", "5", "-X", method,
            "-o", "-", "-w", "\n%{http_code}"]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    p = run(argv + ["http://%s:%d%s" % (SERVER_IP, port, path)], check=False)
    text, _, code = p.stdout.decode(errors="replace").rpartition("\n")
    return (int(code) if code.isdigit() else 0), text


def leased_address(workdir, mac):
    """The IPv4 address the address server leased to `mac`, or None."""
    for line in read_text(os.path.join(workdir, "leases")).splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1].lower() == mac:
            return fields[2]
    return None


class Tgt:
    """tgtd in the server namespace with its own control port: its control
    socket is shared by all namespaces, a system tgtd must not answer."""

    def __init__(self, lab, ns, control_port, net_only=False):
        self.ns = ns
        self.control_port = str(control_port)
        start = lab.start_net_only if net_only else lab.start
        self.proc = start("tgtd", ns, ["tgtd", "-f", "-C", self.control_port])

    def adm(self, *args):
        return run(["ip", "netns", "exec", self.ns, "tgtadm", "-C", self.control_port] + list(args),
                   check=False)

    def show(self):
        p = self.adm("--lld", "iscsi", "--mode", "target", "--op", "show")
        return p.stdout.decode(errors="replace") if p.returncode == 0 else None

    def shutdown(self):
        """tgtd ignores SIGTERM while it has targets: delete them, then the system."""
        if self.proc.alive():
            for tid in re.findall(r"^Target (\d+):", self.show() or "", re.M):
                self.adm("--lld", "iscsi", "--mode", "target", "--op", "delete", "--force", "--tid", tid)
            self.adm("--mode", "system", "--op", "delete")
            try:
                self.proc.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self.proc.stop(signal.SIGKILL)
        # tgtd leaves its control socket and its lock behind.
        for f in (f"/var/run/tgtd/socket.{self.control_port}",
                  f"/var/run/tgtd/socket.{self.control_port}.lock"):
            try:
                os.unlink(f)
            except FileNotFoundError:
                pass


class Machine:
    """One QEMU client of a diskless case; `tag` names its files."""

    def __init__(self, lab, lan, firmware, mac, workdir, tag, tap="tap0"):
        self.firmware = firmware
        self.mac = mac
        self.workdir = workdir
        self.tag = tag
        self.screen = []  # every VGA line seen so far (BIOS)
        self.wall_start = time.time()
        self.start = time.monotonic()
        self.proc = lab.start("qemu" + tag, lan, qemu_argv(firmware, mac, workdir, tag, tap))

    def console(self):
        text = read_text(os.path.join(self.workdir, "console%s.txt" % self.tag))
        return ESCAPE.sub("", text).replace("\r", "")

    def look(self):
        """Serial console and (BIOS) every screen line seen so far, as one text."""
        if self.firmware == "bios":
            for line in screen_text(self.workdir, self.tag):
                if line.strip() and line not in self.screen:
                    self.screen.append(line)
        return self.console() + "\n" + "\n".join(self.screen)

    def send_line(self, text):
        """Types `text` and Enter on the guest's keyboard."""
        names = {" ": "spc", "-": "minus", ".": "dot", "/": "slash", "&": "shift-7", "$": "shift-4",
                 "{": "shift-bracket_left", "}": "shift-bracket_right", ":": "shift-semicolon"}
        for ch in text:
            key = names.get(ch) or ("shift-" + ch.lower() if ch.isupper() else ch)
            monitor_command(self.workdir, "sendkey %s 20" % key, self.tag)
        monitor_command(self.workdir, "sendkey ret 20", self.tag)

    def stop(self):
        self.proc.stop()


def take_over_rom(machine, procs, budget):
    """Stops the NIC ROM's own iPXE at its Ctrl-B prompt and lets it boot
    with a user class other than "iPXE", as a PXE ROM of another make does
    (no ROM of another make is at hand: every NIC ROM QEMU ships is iPXE).
    boot-warden then offers undionly.kpxe, whose iPXE asks again as iPXE."""
    def prompt():
        check_alive(machine, procs)
        return "Ctrl-B" in machine.look()

    if not wait_until(prompt, budget, interval=0.1):
        raise CaseFailure("the NIC ROM showed no Ctrl-B prompt")

    def shell():
        monitor_command(machine.workdir, "sendkey ctrl-b 20", machine.tag)
        return "iPXE>" in machine.look()

    if not wait_until(shell, 15, interval=0.3):
        raise CaseFailure("the NIC ROM did not open its shell")
    # The user class is cleared before the boot file runs: the ROM hands its
    # settings on with the cached DHCP packets, and undionly.kpxe would send
    # the borrowed class too instead of its own "iPXE". The boot file and its
    # server are boot-warden's (the address server names itself as next server).
    machine.send_line("set user-class PXEClient && dhcp && clear user-class && "
                      "chain tftp://${proxydhcp/next-server}/${filename}")


def check_alive(machine, procs):
    if not machine.proc.alive():
        raise CaseFailure("QEMU ended with status %s" % machine.proc.popen.returncode)
    for name, proc in procs.items():
        if not name.startswith("qemu") and name != "capture" and not proc.alive():
            raise CaseFailure("%s ended with status %s" % (name, proc.popen.returncode))


def wait_for_marker(machine, procs, marker, budget):
    """Seconds from power-on until `marker` shows on the serial console; fails
    as soon as the marker of another image shows."""
    others = [m for m in IMAGES.values() if m != marker]

    def seen():
        text = machine.console()
        for other in others:
            if other in text:
                raise CaseFailure("the console shows %s, the marker of an image not assigned" % other)
        if marker in text:
            return time.monotonic() - machine.start
        check_alive(machine, procs)
        if firmware_gave_up(machine.firmware, machine.workdir) and not machine.tag:
            raise CaseFailure("the firmware gave up: " + firmware_gave_up(machine.firmware, machine.workdir))
        return None

    seconds = wait_until(seen, BOOT_BUDGET, interval=0.1)
    if seconds is None:
        raise CaseFailure("no %s on the serial console within %.0f s" % (marker, BOOT_BUDGET))
    return seconds


def client_row(server, mac):
    status, text = http(server, "GET", "/api/clients/" + mac, PANEL_PORT)
    if status != 200:
        raise CaseFailure("panel GET /api/clients/%s: %d %s" % (mac, status, text.strip()))
    return json.loads(text)


def check_boot_record(server, workdir, machine, status):
    """panel shows `status`, the client's leased address and a boot time
    inside the machine's run (panel writes times in UTC here)."""
    row = client_row(server, machine.mac)
    address = leased_address(workdir, machine.mac)
    if row.get("status") != status:
        raise CaseFailure("client %s has status %r, not %r: %s" % (machine.mac, row.get("status"), status, row))
    if address is None or row.get("last_ip") != address:
        raise CaseFailure("client %s has last_ip %r; the address server leased it %s"
                          % (machine.mac, row.get("last_ip"), address))
    boot_time = row.get("last_boot_time")
    try:
        when = calendar.timegm(time.strptime(boot_time, "%Y-%m-%d %H:%M:%S"))
    except (TypeError, ValueError):
        raise CaseFailure("client %s has last_boot_time %r" % (machine.mac, boot_time))
    if not int(machine.wall_start) <= when <= time.time() + 1:
        raise CaseFailure("client %s: last_boot_time %s is outside the boot (started %s UTC)"
                          % (machine.mac, boot_time, time.strftime("%H:%M:%S", time.gmtime(machine.wall_start))))
    return row


def register(server, mac, image):
    status, text = http(server, "POST", "/api/clients", PANEL_PORT,
                        {"mac_address": mac, "hostname": "pxe-" + mac[-5:].replace(":", ""),
                         "assigned_image": image})
    if status not in (200, 201):
        raise CaseFailure("panel POST /api/clients for %s: %d %s" % (mac, status, text.strip()))


def discovered_macs(server, db_path):
    """MACs panel lists as discovered (the table itself while the route is missing)."""
    status, text = http(server, "GET", "/api/discovered", PANEL_PORT)
    if status == 200:
        return set(re.findall(r"[0-9a-f]{2}(?::[0-9a-f]{2}){5}", text.lower()))
    with sqlite3.connect(db_path) as db:
        return {r[0] for r in db.execute("SELECT mac_address FROM discovered")}


def start_boot_services(lab, procs, server, tools, workdir, index, layers=False, more_images=None):
    """Image store, registry, tgtd with the store's targets, boot-warden with
    the script URL, the boot director and panel, all in the server namespace.
    With `layers`, the store also holds the counting image, and velto-layers
    (in the machine's own namespaces: its FUSE files must reach tgtd, which
    enters only the server's network) gives every client its own target.
    `more_images` (name -> file) are copied into the store as well."""
    store = os.path.join(workdir, "images")
    os.mkdir(store)
    for name, marker in IMAGES.items():
        images.build_image(os.path.join(store, name + ".img"), marker)
    if layers:
        images.build_image(os.path.join(store, COUNTER_IMAGE + ".img"), COUNTER_MARKER, counter=True)
    for name, source in (more_images or {}).items():
        copy = os.path.join(store, name + ".img")
        shutil.copyfile(source, copy)
        os.chmod(copy, 0o644)
    tftp_root = make_tftp_root(workdir)
    config = os.path.join(workdir, "velto.toml")
    layers_socket = os.path.join(workdir, "layers.sock")
    with open(config, "w") as f:
        f.write('[server]\nlisten_address = "%s"\ntftp_port = 69\niscsi_port = 3260\n' % SERVER_IP)
        f.write('[storage]\nimages_path = "%s"\n' % store)
        if layers:
            f.write('layers_path = "%s"\n' % os.path.join(workdir, "layers"))
        f.write('[network]\ndhcp_mode = "proxy"\ntftp_root = "%s"\nipxe_script_url = "%s"\n'
                % (tftp_root, SCRIPT_URL))
    db_path = os.path.join(workdir, "velto.db")
    with open(SCHEMA) as f, sqlite3.connect(db_path) as db:
        db.executescript(f.read())

    # tgtd takes control ports up to 32767.
    tgt = Tgt(lab, server, 4000 + (os.getpid() * 16 + index) % 28000, net_only=layers)
    procs["tgtd"] = tgt.proc
    if not wait_until(lambda: tgt.show() is not None or not tgt.proc.alive(), 15) or not tgt.proc.alive():
        raise CaseFailure("tgtd did not start")
    run(["ip", "netns", "exec", server, "env", "VELTO_STORE=" + tools["store"], VELTO_TARGETS,
         "--config", config, "--control-port", tgt.control_port,
         "--output", os.path.join(workdir, "tgt-velto.conf")], timeout=60)
    show = tgt.show() or ""
    for name in IMAGES:
        # With write layers no image has a shared target any more.
        if (IQN_PREFIX + name + "\n" in show) == layers:
            raise CaseFailure("velto-targets %s a shared target for %s:\n%s"
                              % ("made" if layers else "made no", name, show))
    if layers:
        procs["layers"] = lab.start_host("layers", [
            tools["layers"], "--config", config, "--socket", layers_socket, "--socket-group", "",
            "--run-dir", os.path.join(workdir, "layers-run"), "--control-port", tgt.control_port,
            "--store-tool", tools["store"]])
        wait_ready(procs, {"layers": lambda: os.path.exists(layers_socket)})

    procs["boot-warden"] = lab.start("boot-warden", server, [tools["boot-warden"], "-config", config,
                                                              "-stats-interval", "0"])
    common = ["env", "VELTO_CONFIG=" + config, "VELTO_DB_PATH=" + db_path, "TZ=UTC",
              "VELTO_LAYERS_SOCKET=" + layers_socket]
    procs["director"] = lab.start("director", server, common + [
        "VELTO_DIRECTOR_ADDR=" + SERVER_IP, "VELTO_DIRECTOR_PORT=%d" % DIRECTOR_PORT,
        "VELTO_DIRECTOR_RETRY_SECONDS=%d" % RETRY_SECONDS, tools["director"]])
    procs["panel"] = lab.start("panel", server, common + ["VELTO_WEB_PORT=%d" % PANEL_PORT, tools["panel"]])
    wait_ready(procs, {
        "boot-warden": lambda: "DHCP server started successfully" in procs["boot-warden"].text(),
        "director": lambda: http(server, "GET", "/health", DIRECTOR_PORT)[0] == 200,
        "panel": lambda: http(server, "GET", "/health", PANEL_PORT)[0] == 200,
    })
    if "iPXE script URL: " + SCRIPT_URL not in procs["boot-warden"].text():
        raise CaseFailure("boot-warden does not show the script URL at start-up")
    return tgt, store, db_path, tftp_root


def stop_servers_cleanly(procs):
    """SIGTERM to boot-warden, the director and panel after real traffic: each
    must end by itself (status 0 or the signal), without a sanitizer report."""
    for name in ("boot-warden", "director", "panel", "layers"):
        if name not in procs:
            continue
        procs[name].stop(signal.SIGTERM, grace=15)
        status = procs[name].popen.returncode
        if status not in (0, -signal.SIGTERM) or "Sanitizer" in procs[name].text():
            raise CaseFailure("%s ended with status %s on SIGTERM" % (name, status))


def run_diskless_case(name, tools, index, workdir):
    """Runs one diskless case; returns its summary or raises CaseFailure."""
    case = CASES[name]
    lab = Lab(workdir)
    pcap = os.path.join(workdir, "capture.pcap")
    procs = {}
    tgt = None
    machines = []
    more_images = {}
    built = ""
    case_start = time.monotonic()
    try:
        if case["outcome"] == "linux":
            # Built once and cached (the first time it downloads the packages).
            t0 = time.monotonic()
            try:
                more_images[LINUX_IMAGE], facts = linux_image.cached_image()
            except linux_image.BuildError as e:
                raise CaseFailure("the Linux client's image: %s" % e)
            built = "; image %s %.1f s (%.0f MiB, packages %.0f MiB, downloaded %.0f MiB)" % (
                "built" if facts["built"] else "from the cache", time.monotonic() - t0,
                os.path.getsize(more_images[LINUX_IMAGE]) / 2**20, facts["debs_bytes"] / 2**20,
                facts["downloaded_bytes"] / 2**20)
        lan, server, dhcp = build_lan(lab, "lan")
        procs["capture"] = lab.start("capture", lan, ["dumpcap", "-q", "-i", "tap0", "-f", CAPTURE_FILTER,
                                                       "-w", pcap])
        tgt, store, db_path, tftp_root = start_boot_services(lab, procs, server, tools, workdir, index,
                                                             layers=case["outcome"] in LAYER_OUTCOMES,
                                                             more_images=more_images)
        start_address_and_tftp_servers(lab, procs, dhcp, server, tftp_root, workdir)
        wait_ready(procs, servers_ready(workdir))
        wait_ready(procs, {"capture": lambda: os.path.exists(pcap) and os.path.getsize(pcap) > 0})

        if case["outcome"] == "registry":
            summary = registry_outcomes(lab, procs, lan, server, store, db_path, workdir, index, machines)
            stop_servers_cleanly(procs)
            return summary
        if case["outcome"] == "layers":
            summary = layer_boots(lab, procs, lan, server, store, workdir, index, machines, case["firmware"])
            stop_servers_cleanly(procs)
            return summary
        if case["outcome"] == "linux":
            summary = linux_boots(lab, procs, lan, server, store, workdir, index, machines, case["policy"])
            stop_servers_cleanly(procs)
            return summary + built + "; case %.0f s" % (time.monotonic() - case_start)

        mac = mac_for(index)
        register(server, mac, ASSIGNED)
        machine = Machine(lab, lan, case["firmware"], mac, workdir, "")
        machines.append(machine)
        if case.get("undionly"):
            take_over_rom(machine, procs, BOOT_BUDGET)
        seconds = wait_for_marker(machine, procs, IMAGES[ASSIGNED], BOOT_BUDGET)
        check_boot_record(server, workdir, machine, "active")
        # Which first stage the firmware took: the ROM's own iPXE is given
        # the script URL at once; other firmware fetch iPXE by TFTP first.
        # (OVMF asks for the size in a first, aborted transfer.)
        fetched = sorted(set(re.findall(r"sent \S+/(\S+) to", read_text(os.path.join(workdir, "tftp-server.log")))))
        first_stage = {"bios": [], "uefi": [UEFI_FILE]}[case["firmware"]]
        if case.get("undionly"):
            first_stage = [BIOS_FILE]
        if fetched != first_stage:
            raise CaseFailure("TFTP transfers %s, expected %s" % (fetched, first_stage))
        for boot_file in first_stage[:1] if case["firmware"] == "bios" else []:
            offered = "Sent PXE response to %s: boot file = %s" % (mac, boot_file)
            if offered not in procs["boot-warden"].text():
                raise CaseFailure('boot-warden did not log "%s"' % offered)
        handed = "Sent PXE response to %s: boot file = %s" % (mac, SCRIPT_URL)
        if handed not in procs["boot-warden"].text():
            raise CaseFailure('boot-warden did not log "%s"' % handed)
        machine.stop()
        stop_servers_cleanly(procs)
        return "%s on the console %.1f s after power-on" % (IMAGES[ASSIGNED], seconds)
    except CaseFailure as failure:
        time.sleep(CAPTURE_GRACE)
        for machine in machines:
            machine.look()
        screen = machines[0].screen if machines else []
        for proc_name in list(procs):
            if proc_name == "capture" or proc_name.startswith("qemu"):
                procs[proc_name].stop(signal.SIGINT if proc_name == "capture" else signal.SIGTERM)
        report = failure_report(name, str(failure), workdir, procs, screen)
        for machine in machines[1:]:
            report += "\n--- second machine %s (console, screen)\n" % machine.mac
            report += "\n".join(l for l in (machine.console().splitlines() + machine.screen)[-30:] if l.strip())
        for what in ("director", "panel", "tgtd", "layers"):
            if what in procs:
                report += "\n--- %s (last 20 lines)\n" % what + "\n".join(tail(procs[what].text(), 20))
        print(report, flush=True)
        raise
    finally:
        for machine in machines:
            procs_qemu = machine.proc
            procs_qemu.stop()
        old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            if tgt is not None:
                tgt.shutdown()
            lab.close()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)


def registry_outcomes(lab, procs, lan, server, store, db_path, workdir, index, machines):
    """A machine nobody registered is told so and listed as discovered; a
    client whose image file is gone is told which and marked "error"."""
    stranger = Machine(lab, lan, "bios", mac_for(index), workdir, "")
    machines.append(stranger)
    said = re.compile(r"%s is not registered" % re.escape(stranger.mac))

    def told():
        check_alive(stranger, procs)
        return said.search(stranger.look()) is not None

    if not wait_until(told, BOOT_BUDGET, interval=0.5):
        raise CaseFailure("the unregistered machine %s was not told it is not registered" % stranger.mac)
    if stranger.mac not in discovered_macs(server, db_path):
        raise CaseFailure("%s is not listed as discovered" % stranger.mac)
    status, text = http(server, "GET", "/api/clients/" + stranger.mac, PANEL_PORT)
    if status != 404:
        raise CaseFailure("the unregistered machine has a client row: %d %s" % (status, text))
    stranger.stop()

    orphan = mac_for(index + 0x80)
    register(server, orphan, "alpha")
    os.remove(os.path.join(store, "alpha.img"))
    machine = Machine(lab, lan, "bios", orphan, workdir, "-2")
    machines.append(machine)
    missing = re.compile(r"image alpha assigned to %s is missing" % re.escape(orphan))

    def recorded():
        check_alive(machine, procs)
        return missing.search(machine.look()) and client_row(server, orphan).get("status") == "error"

    if not wait_until(recorded, BOOT_BUDGET, interval=0.5):
        raise CaseFailure("client %s of the removed image was not told so or not marked error: %s"
                          % (orphan, client_row(server, orphan)))
    check_boot_record(server, workdir, machine, "error")
    for marker in IMAGES.values():
        if marker in stranger.console() + machine.console():
            raise CaseFailure("an image booted (%s) though no client may boot one" % marker)
    if orphan in discovered_macs(server, db_path):
        raise CaseFailure("the registered client %s is listed as discovered" % orphan)
    machine.stop()
    return "not-registered script, discovered entry and error status seen"


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def client_disk(server, mac):
    status, text = http(server, "GET", "/api/clients/%s/disk" % mac, PANEL_PORT)
    if status != 200:
        raise CaseFailure("panel GET /api/clients/%s/disk: %d %s" % (mac, status, text.strip()))
    return json.loads(text)


def boot_count(lab, procs, lan, workdir, machines, mac, tag):
    """Boots `mac` (BIOS) from the counting image; returns the count its boot
    code read from its disk, once it has written and read back the next one."""
    machine = Machine(lab, lan, "bios", mac, workdir, tag)
    machines.append(machine)
    found = re.compile(r"%s BOOT-COUNT=(\d+)\n.*%s (COUNT-SAVED=(\d+)|COUNT-FAILED)"
                       % (COUNTER_MARKER, COUNTER_MARKER), re.S)

    def counted():
        check_alive(machine, procs)
        return found.search(machine.console())

    m = wait_until(counted, BOOT_BUDGET, interval=0.2)
    if m is None:
        raise CaseFailure("client %s (%s) showed no boot count within %.0f s" % (mac, tag, BOOT_BUDGET))
    count = int(m.group(1))
    if m.group(3) is None or int(m.group(3)) != count + 1:
        raise CaseFailure("client %s (%s) could not save its boot count: %s" % (mac, tag, m.group(0)))
    machine.stop()
    return count, machine


def iscsi_login(server, target, initiator):
    """Opens LUN 1 of `target` under `initiator` from the server's network:
    (exit status, output) of qemu-img info."""
    opts = ("driver=iscsi,transport=tcp,portal=%s:3260,target=%s,lun=1,initiator-name=%s"
            % (SERVER_IP, target, initiator))
    p = run(["nsenter", "--net=/run/netns/" + server, "qemu-img", "info", "--image-opts", opts],
            check=False, timeout=60)
    return p.returncode, (p.stdout + p.stderr).decode(errors="replace")


def layer_boots(lab, procs, lan, server, store, workdir, index, machines, firmware):
    """Two clients, A and B, of one image, each through its own layer. BIOS:
    A, B, A count 0, 0, 1 (keep); A's target refuses B's initiator name;
    with the reset policy A counts 0 twice; the image file never changes.
    UEFI: a client boots the image through its layer."""
    image = os.path.join(store, COUNTER_IMAGE + ".img")
    before = file_digest(image)
    a, b = mac_for(index), mac_for(index + 0x40)
    for mac in (a, b):
        register(server, mac, COUNTER_IMAGE)
    if firmware == "uefi":
        machine = Machine(lab, lan, "uefi", a, workdir, "")
        machines.append(machine)
        seconds = wait_for_marker(machine, procs, COUNTER_MARKER, BOOT_BUDGET)
        disk = client_disk(server, a)
        if disk.get("image") != COUNTER_IMAGE or not disk.get("created_at"):
            raise CaseFailure("client %s booted without its layer: %s" % (a, disk))
        check_boot_record(server, workdir, machine, "active")
        machine.stop()
        if file_digest(image) != before:
            raise CaseFailure("the image file changed")
        return "%s through the client's layer %.1f s after power-on" % (COUNTER_MARKER, seconds)

    counts = []
    for mac, tag in ((a, "-a1"), (b, "-b1"), (a, "-a2")):
        count, machine = boot_count(lab, procs, lan, workdir, machines, mac, tag)
        counts.append(count)
    if counts != [0, 0, 1]:
        raise CaseFailure("boot counts A, B, A were %s, not [0, 0, 1]" % counts)
    check_boot_record(server, workdir, machine, "active")

    target = client_disk(server, a).get("target")
    if target != IQN_PREFIX + "%s.client.%s" % (COUNTER_IMAGE, a.replace(":", "-")):
        raise CaseFailure("client %s's target is %r" % (a, target))
    status, out = iscsi_login(server, target, IQN_PREFIX + "client." + b.replace(":", "-"))
    if status == 0:
        raise CaseFailure("A's target admitted B's initiator name:\n" + out)
    status, out = iscsi_login(server, target, IQN_PREFIX + "client." + a.replace(":", "-"))
    if status != 0:
        raise CaseFailure("A's target refused A's own initiator name:\n" + out)

    status, text = http(server, "PUT", "/api/clients/%s/disk" % a, PANEL_PORT, {"policy": "reset"})
    if status != 200:
        raise CaseFailure("PUT /api/clients/%s/disk: %d %s" % (a, status, text))
    resets = [boot_count(lab, procs, lan, workdir, machines, a, tag)[0] for tag in ("-a3", "-a4")]
    if resets != [0, 0]:
        raise CaseFailure("with the reset policy A counted %s, not [0, 0]" % resets)
    if file_digest(image) != before:
        raise CaseFailure("the image file changed")
    return "counts A, B, A = 0, 0, 1; reset: 0, 0; B refused at A's target; image unchanged"


def linux_clients(lab, procs, lan, server, workdir, machines, clients):
    """Powers the Linux clients `clients` ([(mac, tag, tap)]) on together and
    waits until each has counted its boot, found the files of its earlier
    boots intact, read the count and its own new files back from its disk and
    powered off by itself. Checks that the kernel logged in from the iBFT
    under the client's own initiator name to the client's own target, and
    that it saw no disk or file system trouble. Returns one dict per client:
    count, seconds from power-on to the count line and to the power-off."""
    started = []
    for mac, tag, tap in clients:
        machine = Machine(lab, lan, "bios", mac, workdir, tag, tap)
        machines.append(machine)
        started.append(machine)
    count_line = re.compile(r"%s BOOT-COUNT=(\d+)" % LINUX_MARKER, re.M)
    failed_line = re.compile(r"%s FAILED.*" % LINUX_MARKER, re.M)
    results = {}

    def tail_of(text):
        return "\n".join(l for l in text.splitlines()[-40:] if l.strip())

    def progress():
        for name, proc in procs.items():
            if not name.startswith("qemu") and name != "capture" and not proc.alive():
                raise CaseFailure("%s ended with status %s" % (name, proc.popen.returncode))
        for machine in started:
            result = results.setdefault(machine.tag, {})
            if "off" in result:
                continue
            # Whether QEMU has ended is asked before the console is read, so
            # that the console read afterwards is the whole of it.
            ended = not machine.proc.alive()
            text = machine.console()
            m = failed_line.search(text)
            if m:
                raise CaseFailure("client %s (%s): %s\n%s" % (machine.mac, machine.tag, m.group(0), tail_of(text)))
            m = count_line.search(text)
            if m and "count" not in result:
                result["count"] = int(m.group(1))
                result["seconds"] = time.monotonic() - machine.start
            if ended:
                status = machine.proc.popen.returncode
                if "%s POWEROFF" % LINUX_MARKER not in text or status != 0:
                    raise CaseFailure("QEMU of client %s (%s) ended with status %s before the client "
                                      "powered off:\n%s" % (machine.mac, machine.tag, status, tail_of(text)))
                result["off"] = time.monotonic() - machine.start
        return all("off" in results[m.tag] for m in started)

    if not wait_until(progress, LINUX_BUDGET, interval=0.2):
        late = [m for m in started if "off" not in results.get(m.tag, {})]
        raise CaseFailure("client(s) %s did not count a boot and power off within %.0f s:\n%s"
                          % (", ".join("%s (%s)" % (m.mac, m.tag) for m in late), LINUX_BUDGET,
                             "\n".join(tail_of(m.console()) for m in late)))

    out = []
    for machine in started:
        result, text = results[machine.tag], machine.console()
        who = "client %s (%s)" % (machine.mac, machine.tag)
        if "count" not in result:
            raise CaseFailure("%s powered off without a count line:\n%s" % (who, tail_of(text)))
        saved = re.search(r"%s COUNT-SAVED=(\d+)" % LINUX_MARKER, text, re.M)
        if not saved or int(saved.group(1)) != result["count"] + 1:
            raise CaseFailure("%s read %d but did not save %d:\n%s"
                              % (who, result["count"], result["count"] + 1, tail_of(text)))
        files = [re.findall(r"%s FILES-%s=(\d+)" % (LINUX_MARKER, when), text) for when in ("CHECKED", "SAVED")]
        expected = [[str(8 * result["count"])], [str(8 * (result["count"] + 1))]]
        if files != expected:
            raise CaseFailure("%s checked and saved %s files, not %s (eight a boot)" % (who, files, expected))
        trouble = [l for l in text.splitlines() if DISK_TROUBLE.search(l)]
        if trouble:
            raise CaseFailure("%s's kernel reports disk trouble:\n%s" % (who, "\n".join(trouble[:20])))
        initiator = IQN_PREFIX + "client." + machine.mac.replace(":", "-")
        target = IQN_PREFIX + "%s.client.%s" % (LINUX_IMAGE, machine.mac.replace(":", "-"))
        ibft = re.findall(r"%s IBFT-INITIATOR=(\S*)" % LINUX_MARKER, text, re.M)
        sessions = re.findall(r"%s SESSION initiator=(\S*) target=(\S*)" % LINUX_MARKER, text, re.M)
        if ibft != [initiator]:
            raise CaseFailure("%s found initiator names %s in its iBFT, not %s" % (who, ibft, initiator))
        if sessions != [(initiator, target)]:
            raise CaseFailure("%s's kernel has the sessions %s, not one from %s to %s"
                              % (who, sessions, initiator, target))
        out.append(result)
    return out


def linux_boots(lab, procs, lan, server, store, workdir, index, machines, policy):
    """Two clients, A and B, of the Linux image, each through its own layer;
    the client's kernel counts its boots in a file on its disk. keep: A and B
    powered on together count 0 and 0, then A counts 1. reset: A counts 0
    twice. The image file never changes."""
    image = os.path.join(store, LINUX_IMAGE + ".img")
    before = file_digest(image)
    a, b = mac_for(index), mac_for(index + 0x40)
    for mac in (a, b):
        register(server, mac, LINUX_IMAGE)
    boots = []
    if policy == "keep":
        add_tap(lan, "tap1")
        first = linux_clients(lab, procs, lan, server, workdir, machines, [(a, "-a1", "tap0"), (b, "-b1", "tap1")])
        boots = [("A", first[0]), ("B", first[1])]
        boots.append(("A", linux_clients(lab, procs, lan, server, workdir, machines, [(a, "-a2", "tap0")])[0]))
        expected = [0, 0, 1]
    else:
        status, text = http(server, "PUT", "/api/clients/%s/disk" % a, PANEL_PORT, {"policy": "reset"})
        if status != 200:
            raise CaseFailure("PUT /api/clients/%s/disk: %d %s" % (a, status, text))
        for tag in ("-a1", "-a2"):
            boots.append(("A", linux_clients(lab, procs, lan, server, workdir, machines, [(a, tag, "tap0")])[0]))
        expected = [0, 0]
    counts = [r["count"] for _, r in boots]
    if counts != expected:
        raise CaseFailure("%s: boot counts %s were %s, not %s"
                          % (policy, ", ".join(w for w, _ in boots), counts, expected))
    disk = client_disk(server, a)
    if disk.get("policy") != policy or disk.get("image") != LINUX_IMAGE:
        raise CaseFailure("client %s's disk is not a %s layer of %s: %s" % (a, policy, LINUX_IMAGE, disk))
    check_boot_record(server, workdir, machines[-1], "active")
    if file_digest(image) != before:
        raise CaseFailure("the image file changed")
    return "%s: counts %s = %s%s; count line %s s after power-on (off at %s s); image unchanged" % (
        policy, ", ".join(w for w, _ in boots), ", ".join(map(str, counts)),
        " (A and B powered on together)" if policy == "keep" else "",
        ", ".join("%.1f" % r["seconds"] for _, r in boots), ", ".join("%.1f" % r["off"] for _, r in boots))


def failure_report(name, reason, workdir, procs, screen):
    out = ["", "=== %s FAILED: %s" % (name, reason)]
    out += ["--- capture (%s)" % os.path.join(workdir, "capture.pcap")]
    out += summarize_capture(decode_capture(os.path.join(workdir, "capture.pcap")))
    tftp = [l for l in read_text(os.path.join(workdir, "tftp-server.log")).splitlines() if "tftp" in l]
    out += ["--- TFTP server"] + (tftp[-15:] or ["(no TFTP requests)"])
    console = read_text(os.path.join(workdir, "console.txt"))
    console = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", console).replace("\r", "\n")
    console_lines = [l for l in screen + console.splitlines() if l.strip()]
    out += ["--- firmware console (last 40 lines)"] + (console_lines[-40:] or ["(empty)"])
    if "qemu" in procs and procs["qemu"].text().strip():
        out += ["--- QEMU"] + tail(procs["qemu"].text(), 5)
    if "boot-warden" in procs:
        out += ["--- boot-warden log (last 25 lines)"] + tail(procs["boot-warden"].text(), 25)
    dhcp = [l for l in read_text(os.path.join(workdir, "dhcp-server.log")).splitlines()
            if re.search(r"DHCP(DISCOVER|OFFER|REQUEST|ACK|NAK)", l)]
    out += ["--- address server (last 10 lines)"] + (dhcp[-10:] or ["(no DHCP traffic)"])
    return "\n".join(out)


# ---- entry ----


def _on_signal(signum, _frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join(CASES))
        return 0
    tools = {}
    diskless_tools = ("director", "panel", "store")
    for option, tool in (("--director=", "director"), ("--panel=", "panel"), ("--layers=", "layers"),
                         ("--store=", "store")):
        for arg in [a for a in args if a.startswith(option)]:
            tools[tool] = os.path.abspath(arg[len(option):])
            args.remove(arg)
    if not args or not os.access(args[0], os.X_OK):
        sys.exit("usage: %s /path/to/boot-warden [--director=PATH --panel=PATH --store=PATH] "
                 "[--layers=PATH] [case ...] | --list" % sys.argv[0])
    binary = os.path.abspath(args[0])
    tools["boot-warden"] = binary
    names = args[1:] or [n for n in CASES if "outcome" not in CASES[n] or
                         (all(t in tools for t in diskless_tools) and
                          (CASES[n]["outcome"] not in LAYER_OUTCOMES or "layers" in tools))]
    unknown = [n for n in names if n not in CASES]
    if unknown:
        sys.exit("unknown case(s): %s (see --list)" % ", ".join(unknown))
    if any("outcome" in CASES[n] for n in names) and not all(os.access(tools.get(t, ""), os.X_OK)
                                                            for t in diskless_tools):
        sys.exit("the diskless cases need --director=PATH, --panel=PATH and --store=PATH "
                 "(executables)")
    if any(CASES[n].get("outcome") in LAYER_OUTCOMES for n in names) and not os.access(
            tools.get("layers", ""), os.X_OK):
        sys.exit("the layer cases also need --layers=PATH (velto-layers)")
    if os.geteuid() != 0:
        sys.exit("needs root: the cases run in private network namespaces")
    signal.signal(signal.SIGINT, _on_signal)
    signal.signal(signal.SIGTERM, _on_signal)
    remove_stale_namespaces()

    keep_all = os.environ.get("PXE_BOOT_KEEP") == "1"
    failed = []
    started = time.monotonic()
    for index, name in enumerate(names):
        workdir = tempfile.mkdtemp(prefix="pxe-boot-%s-" % name)
        keep = keep_all
        try:
            if "outcome" in CASES[name]:
                summary = run_diskless_case(name, tools, index, workdir)
            else:
                summary = run_case(name, binary, index, workdir)
            print("PASS %s: %s" % (name, summary), flush=True)
        except CaseFailure:
            failed.append(name)
            keep = True
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            return 130
        finally:
            if keep:
                print("  work directory kept: %s" % workdir, flush=True)
            else:
                shutil.rmtree(workdir, ignore_errors=True)
    print("%d case(s), %d failed, %.1f s in total" % (len(names), len(failed), time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
