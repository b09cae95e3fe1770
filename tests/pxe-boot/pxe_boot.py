#!/usr/bin/env python3
"""Boots real PXE firmware under QEMU against boot-warden (Python 3 stdlib).

Needs root. Everything runs inside private network namespaces that this
script creates and always removes again; nothing touches the machine's own
interfaces:

    lan ns:    br0  <- tap0 (QEMU, the PXE client)
                    <- veth  -> server ns:  boot-warden (0.0.0.0:67),
                                            TFTP server (dnsmasq, no DHCP)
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

Usage:
    pxe_boot.py /path/to/boot-warden [case ...]     (no case: all of them)
    pxe_boot.py --list
Environment: PXE_BOOT_KEEP=1 keeps the work directory for inspection (it is
always kept when a case fails); PXE_BOOT_BUDGET overrides the boot budget.
A case prints its boot time; a run prints its total time.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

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
}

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


def qemu_argv(firmware, mac, workdir):
    argv = ["qemu-system-x86_64", "-accel", "tcg", "-smp", "1", "-nodefaults", "-no-user-config",
            "-display", "none", "-serial", "file:" + os.path.join(workdir, "console.txt"),
            "-boot", "n", "-no-reboot",
            "-netdev", "tap,id=net0,ifname=tap0,script=no,downscript=no"]
    if firmware == "bios":
        # SeaBIOS runs the iPXE option ROM that QEMU ships for the e1000.
        # Both write to the VGA text screen, which screen_text() reads back
        # through the monitor; SeaBIOS's own messages go to the debug port.
        argv += ["-machine", "pc", "-m", "128", "-device", "VGA",
                 "-monitor", "unix:%s,server=on,wait=off" % os.path.join(workdir, "monitor.sock"),
                 "-device", "e1000,netdev=net0,mac=" + mac,
                 "-chardev", "file,id=fwlog,path=" + os.path.join(workdir, "firmware.txt"),
                 "-device", "isa-debugcon,iobase=0x402,chardev=fwlog"]
    else:
        # OVMF without Secure Boot, with its own PXE driver: no option ROM.
        vars_copy = os.path.join(workdir, "OVMF_VARS.fd")
        shutil.copyfile(OVMF_VARS, vars_copy)
        argv += ["-machine", "q35", "-m", "256",
                 "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
                 "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
                 "-device", "virtio-net-pci,netdev=net0,romfile=,mac=" + mac]
    return argv


def screen_text(workdir):
    """The VGA text screen of a running BIOS guest, as lines (empty when unreadable)."""
    dump = os.path.join(workdir, "screen.bin")
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as mon:
            mon.settimeout(3)
            mon.connect(os.path.join(workdir, "monitor.sock"))
            mon.sendall(b'pmemsave 0xb8000 4000 "%s"\n' % dump.encode())
            wait_until(lambda: os.path.exists(dump) and os.path.getsize(dump) >= 4000, 3)
    except OSError:
        return []
    with open(dump, "rb") as f:
        cells = f.read(4000)[::2]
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
        lan = lab.ns("l")
        server = lab.ns("s")
        dhcp = lab.ns("d")
        run(["ip", "-n", lan, "link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay", "0"])
        run(["ip", "-n", lan, "link", "set", "br0", "up"])
        for ns, port in ((server, "to-server"), (dhcp, "to-dhcp")):
            lab.veth(ns, "eth0", lan, port)
            run(["ip", "-n", lan, "link", "set", port, "master", "br0"])
        run(["ip", "-n", lan, "tuntap", "add", "dev", "tap0", "mode", "tap"])
        run(["ip", "-n", lan, "link", "set", "tap0", "master", "br0", "up"])
        run(["ip", "-n", server, "addr", "add", SERVER_IP + "/24", "dev", "eth0"])
        run(["ip", "-n", dhcp, "addr", "add", DHCP_IP + "/24", "dev", "eth0"])
        run(["ip", "-n", dhcp, "addr", "add", DHCP_IP6 + "/64", "dev", "eth0", "nodad"])
        if case["route"] == "lan":
            run(["ip", "-n", server, "route", "add", "default", "via", DHCP_IP])
        elif case["route"] == "other-link":
            uplink = lab.ns("u")
            lab.veth(server, "eth1", uplink, "eth0")
            run(["ip", "-n", server, "addr", "add", UPLINK_SERVER_IP + "/24", "dev", "eth1"])
            run(["ip", "-n", uplink, "addr", "add", UPLINK_ROUTER_IP + "/24", "dev", "eth0"])
            run(["ip", "-n", server, "route", "add", "default", "via", UPLINK_ROUTER_IP])

        tftp_root = os.path.join(workdir, "tftp")
        os.mkdir(tftp_root)
        for f in (BIOS_FILE, UEFI_FILE):
            shutil.copyfile(os.path.join(IPXE_DIR, f), os.path.join(tftp_root, f))
        config = os.path.join(workdir, "velto.toml")
        with open(config, "w") as f:
            f.write('[server]\nlisten_address = "%s"\ntftp_port = 69\n' % SERVER_IP)
            f.write('[network]\ndhcp_mode = "%s"\ntftp_root = "%s"\n' % (case["mode"], tftp_root))

        procs["capture"] = lab.start("capture", lan, ["dumpcap", "-q", "-i", "tap0", "-f", CAPTURE_FILTER,
                                                       "-w", pcap])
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
        procs["boot-warden"] = lab.start("boot-warden", server, [binary, "-config", config,
                                                                  "-stats-interval", "0"])
        ready = {
            "capture": lambda: os.path.exists(pcap) and os.path.getsize(pcap) > 0,
            "dhcp": lambda: "DHCP, IP range" in read_text(os.path.join(workdir, "dhcp-server.log")),
            "tftp": lambda: "TFTP root is" in read_text(os.path.join(workdir, "tftp-server.log")),
            "boot-warden": lambda: "DHCP server started successfully" in procs["boot-warden"].text(),
        }
        for what, check in ready.items():
            if not wait_until(lambda: check() or not procs[what].alive(), 15) or not check():
                raise CaseFailure("%s did not start" % what)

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
        return boot_seconds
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
    if not args or not os.access(args[0], os.X_OK):
        sys.exit("usage: %s /path/to/boot-warden [case ...] | --list" % sys.argv[0])
    binary = os.path.abspath(args[0])
    names = args[1:] or list(CASES)
    unknown = [n for n in names if n not in CASES]
    if unknown:
        sys.exit("unknown case(s): %s (see --list)" % ", ".join(unknown))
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
            seconds = run_case(name, binary, index, workdir)
            print("PASS %s: boot file fetched %.1f s after power-on" % (name, seconds), flush=True)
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
