"""Shared pieces of the DHCP benchmark and the flood test (Python 3 stdlib only).

NetnsPair makes a server namespace and a client namespace joined by a veth
pair and always removes both again; nothing of it touches the host's own
network. Names carry the process id so parallel runs do not collide.
"""

import os
import re
import signal
import statistics
import subprocess
import time


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)


class NetnsPair:
    def __init__(self, tag="vb", subnet="10.213.0"):
        pid = os.getpid()
        self.server_ns = "%ss%d" % (tag, pid)
        self.client_ns = "%sc%d" % (tag, pid)
        self.server_if = ("%ss%d" % (tag, pid))[:15]
        self.client_if = ("%sc%d" % (tag, pid))[:15]
        self.subnet = subnet + ".0"
        self.server_ip = subnet + ".1"
        self.client_ip = subnet + ".2"

    def __enter__(self):
        try:
            sh("ip", "netns", "add", self.server_ns)
            sh("ip", "netns", "add", self.client_ns)
            sh("ip", "link", "add", self.server_if, "netns", self.server_ns, "type", "veth",
               "peer", "name", self.client_if, "netns", self.client_ns)
            for ns, ifname, ip in ((self.server_ns, self.server_if, self.server_ip),
                                   (self.client_ns, self.client_if, self.client_ip)):
                sh("ip", "-n", ns, "link", "set", "lo", "up")
                sh("ip", "-n", ns, "addr", "add", ip + "/24", "dev", ifname)
                sh("ip", "-n", ns, "link", "set", ifname, "up")
                # Limited broadcast leaves through the veth.
                sh("ip", "-n", ns, "route", "add", "255.255.255.255/32", "dev", ifname)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        sh("ip", "netns", "del", self.server_ns, check=False)
        sh("ip", "netns", "del", self.client_ns, check=False)
        return False

    def popen(self, ns, argv, **kw):
        return subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **kw)

    def run(self, ns, argv, timeout=None):
        return subprocess.run(["ip", "netns", "exec", ns] + list(argv), check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)


def child_pid(proc):
    """The pid of the program `ip netns exec` started (it execs, so the same pid)."""
    return proc.pid


def proc_status(pid):
    """Fields of /proc/<pid>/status as a dict of text values."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def cpu_seconds(pid):
    """User plus system CPU time of the whole process (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def kib(text):
    return int(text.split()[0])


def wait_for_file_text(path, pattern, timeout=10, proc=None):
    deadline = time.time() + timeout
    rx = re.compile(pattern)
    while time.time() < deadline:
        try:
            with open(path, errors="replace") as f:
                if rx.search(f.read()):
                    return True
        except FileNotFoundError:
            pass
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def wait_udp_bound(ns, port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = sh("ip", "netns", "exec", ns, "ss", "-Hlun", "sport", "= :%d" % port).stdout
        if out.strip():
            return True
        time.sleep(0.05)
    return False


def stop(proc, sig=signal.SIGTERM, timeout=10):
    """Ends a process this script started, by its pid; returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def parse_kv(line):
    out = {}
    for part in line.split():
        k, _, v = part.partition("=")
        try:
            out[k] = float(v)
        except ValueError:
            out[k] = v
    return out


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def write_bw_config(directory, server_ip, mode="proxy"):
    path = os.path.join(directory, "velto.toml")
    with open(path, "w") as f:
        f.write('[server]\nlisten_address = "%s"\ntftp_port = 69\n\n'
                '[network]\ndhcp_mode = "%s"\ntftp_root = "/srv/tftp"\n' % (server_ip, mode))
    return path
