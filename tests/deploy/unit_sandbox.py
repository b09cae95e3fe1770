#!/usr/bin/env python3
"""Runs a command under the sandbox a systemd service unit describes, on a
machine where systemd does not run: the tests start Velto's programs this way
to show that each unit's hardening leaves its program working.

    unit_sandbox.py [--user NAME] [--group NAME] [--rw DIR]... UNIT -- COMMAND [ARG]...

Must be started as root. The settings are read from the unit's [Service]
section, so a change to the unit changes what the test runs under:

  User=, Group=              --reuid/--regid with setpriv (--user/--group
                             replace them, e.g. nobody on a test machine)
  CapabilityBoundingSet=     the bounding set; root keeps exactly these
  NoNewPrivileges=           no_new_privs
  UMask=                     the file mode creation mask
  ProtectSystem=strict       every mount read-only, except ReadWritePaths=,
                             /dev and /proc; --rw DIR (repeatable) replaces
                             the unit's ReadWritePaths=, as an operator's
                             drop-in does when the data lives elsewhere
  ProtectKernelTunables=     (covered: /sys and /proc/sys are read-only too)
  ProtectHome=               /home, /root and /run/user empty and unreadable
  PrivateTmp=                fresh /tmp and /var/tmp
  PrivateDevices=            a /dev with null, zero, full, random, urandom,
                             tty and an empty /dev/shm only
  PrivateNetwork=            a network namespace of its own (loopback down)
  ProtectProc=, ProcSubset=  a new /proc mounted with hidepid= and subset=
  SystemCallFilter=, SystemCallErrorNumber=, SystemCallArchitectures=native,
  RestrictAddressFamilies=, MemoryDenyWriteExecute=, RestrictNamespaces=,
  LockPersonality=, RestrictRealtime=, RestrictSUIDSGID=
                             seccomp filters built the way systemd builds
                             them (through libseccomp, which Debian's
                             systemd itself depends on), with the system
                             call groups systemd-analyze lists

Not reproduced (no systemd, or nothing a start-up could trip over):
PrivateUsers=, PrivateMounts=, ProtectClock=, ProtectHostname=,
ProtectKernelModules=, ProtectKernelLogs=, ProtectControlGroups=,
DevicePolicy=, RemoveIPC=.

Everything is set up in a private mount namespace (none when the unit has no
file-system setting, as systemd does) and then replaced by the command
through exec, so the process id the caller holds is the program's.
"""
import ctypes
import ctypes.util
import errno
import json
import os
import re
import subprocess
import sys

# --- the unit ---------------------------------------------------------------


def read_service(path):
    """Key -> list of values of the [Service] section, in file order. An empty
    assignment resets the list, as systemd does."""
    settings = {}
    section = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]" or "=" not in line:
                continue
            key, value = (part.strip() for part in line.split("=", 1))
            if value == "":
                settings[key] = [""]
            else:
                settings.setdefault(key, []).append(value)
    return settings


def last(settings, key, default=None):
    values = settings.get(key)
    return values[-1] if values else default


def yes(settings, key):
    return (last(settings, key, "no") or "no").lower() in ("yes", "true", "on", "1")


# --- stage 1: file system (root, private mount namespace) -------------------


def mount(*args):
    subprocess.run(["mount", "-n", *args], check=True)


def unescape(path):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), path)


def mount_points():
    points = []
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            points.append((unescape(fields[4]), fields[5].split(",")))
    return points


def under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def inaccessible(path):
    if os.path.isdir(path):
        mount("-t", "tmpfs", "-o", "ro,nosuid,nodev,noexec,mode=000", "tmpfs", path)


def stage_fs(settings, extra_rw):
    rw = []
    # --rw replaces the unit's list, as a drop-in with "ReadWritePaths=" and
    # then "ReadWritePaths=DIR" does where the data lives elsewhere.
    for value in extra_rw or settings.get("ReadWritePaths", []):
        for p in value.split():
            optional = p.startswith("-")
            p = p.lstrip("-")
            if os.path.exists(p):
                rw.append(p)
            elif not optional:
                sys.exit(f"unit_sandbox: ReadWritePaths={p} does not exist (systemd would refuse to start)")

    if last(settings, "ProtectSystem") == "strict":
        keep_writable = ["/dev", "/proc"]
        for point, opts in mount_points():
            if "ro" in opts or any(under(point, k) for k in keep_writable):
                continue
            subprocess.run(["mount", "-n", "-o", "remount,bind,ro", point], check=False,
                           stderr=subprocess.DEVNULL)
        for p in rw:
            mount("--bind", p, p)
            mount("-o", "remount,bind,rw", p)
    elif rw:
        sys.exit("unit_sandbox: only ProtectSystem=strict is reproduced")

    if yes(settings, "PrivateTmp"):
        for p in ("/tmp", "/var/tmp"):
            mount("-t", "tmpfs", "-o", "nosuid,nodev,mode=1777", "tmpfs", p)
    if (last(settings, "ProtectHome") or "no") != "no":
        for p in ("/home", "/root", "/run/user"):
            inaccessible(p)
    if yes(settings, "PrivateDevices"):
        # Built in the private /tmp (the rest is read-only by now), then moved.
        if not yes(settings, "PrivateTmp"):
            sys.exit("unit_sandbox: PrivateDevices= is reproduced only together with PrivateTmp=")
        dev = "/tmp/.unit-sandbox-dev"
        os.mkdir(dev)
        mount("-t", "tmpfs", "-o", "nosuid,noexec,mode=755", "tmpfs", dev)
        for name in ("null", "zero", "full", "random", "urandom", "tty"):
            open(os.path.join(dev, name), "w").close()
            mount("--bind", "/dev/" + name, os.path.join(dev, name))
        os.mkdir(os.path.join(dev, "shm"), 0o1777)
        mount("-t", "tmpfs", "-o", "nosuid,nodev,mode=1777", "tmpfs", os.path.join(dev, "shm"))
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, os.path.join(dev, name))
        mount("--move", dev, "/dev")
        os.rmdir(dev)
    proc_opts = ["nosuid", "nodev", "noexec"]
    hide = last(settings, "ProtectProc")
    if hide and hide != "default":
        proc_opts.append("hidepid=" + hide)
    if last(settings, "ProcSubset") == "pid":
        proc_opts.append("subset=pid")
    if len(proc_opts) > 3:
        mount("-t", "proc", "-o", ",".join(proc_opts), "proc", "/proc")


# --- stage 2: credentials (setpriv) -----------------------------------------


def setpriv_args(settings, user, group):
    args = ["setpriv"]
    user = user or last(settings, "User", "root")
    group = group or last(settings, "Group")
    if user != "root":
        args += ["--reuid", user, "--regid", group or user, "--clear-groups"]
    caps = " ".join(v for v in settings.get("CapabilityBoundingSet", []) if v).split()
    if "CapabilityBoundingSet" in settings:
        if any(c.startswith("~") for c in caps):
            sys.exit("unit_sandbox: only an allow-list CapabilityBoundingSet= is reproduced")
        args.append("--bounding-set=" + ",".join(["-all"] + ["+" + c[4:].lower() for c in caps]))
        args += ["--inh-caps=-all", "--ambient-caps=-all"]
    if yes(settings, "NoNewPrivileges") or settings.get("SystemCallFilter"):
        args.append("--no-new-privs")
    return args


# --- stage 3: seccomp (libseccomp through ctypes) ---------------------------

SCMP_ACT_KILL_PROCESS = 0x80000000
SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_CMP_NE, SCMP_CMP_LT, SCMP_CMP_LE, SCMP_CMP_EQ, SCMP_CMP_GE, SCMP_CMP_GT, SCMP_CMP_MASKED_EQ = range(1, 8)


def SCMP_ACT_ERRNO(e):
    return 0x00050000 | (e & 0xFFFF)


class ArgCmp(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int),
                ("datum_a", ctypes.c_uint64), ("datum_b", ctypes.c_uint64)]


class Seccomp:
    def __init__(self, default_action):
        self.lib = ctypes.CDLL(ctypes.util.find_library("seccomp") or "libseccomp.so.2", use_errno=True)
        self.lib.seccomp_init.restype = ctypes.c_void_p
        self.lib.seccomp_init.argtypes = [ctypes.c_uint32]
        self.lib.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
        self.lib.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int,
                                                    ctypes.c_uint, ctypes.POINTER(ArgCmp)]
        self.lib.seccomp_load.argtypes = [ctypes.c_void_p]
        self.ctx = self.lib.seccomp_init(default_action)
        if not self.ctx:
            sys.exit("unit_sandbox: seccomp_init failed")
        self.lib.seccomp_attr_set.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32]
        self.lib.seccomp_attr_set(self.ctx, 9, 1)  # SCMP_FLTATR_API_SYSRAWRC: the kernel's errno

    def rule(self, action, name, *cmps):
        nr = self.lib.seccomp_syscall_resolve_name(name.encode())
        if nr < 0:
            return  # not a system call of this architecture (as systemd skips it)
        arr = (ArgCmp * max(len(cmps), 1))(*[ArgCmp(*c) for c in cmps])
        rc = self.lib.seccomp_rule_add_array(self.ctx, action, nr, len(cmps), arr)
        if rc < 0 and rc != -errno.EEXIST:
            sys.exit(f"unit_sandbox: seccomp rule for {name}: {os.strerror(-rc)}")

    def load(self):
        rc = self.lib.seccomp_load(self.ctx)
        if rc < 0:
            sys.exit(f"unit_sandbox: seccomp_load: {os.strerror(-rc)} {rc}")


def syscall_groups():
    """@group -> set of names, from systemd-analyze's own table."""
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], check=True,
                         capture_output=True, text=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), set())
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.add(line.strip())
        elif not line.strip():
            current = None
    return groups


def expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    result = set()
    for n in names:
        if n.startswith("@"):
            if n in seen:
                continue
            seen.add(n)
            if n not in groups:
                sys.exit(f"unit_sandbox: unknown system call group {n}")
            result |= expand(groups[n], groups, seen)
        else:
            result.add(n.split(":")[0])
    return result


# System calls systemd always permits in allow-list mode.
ALWAYS = {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn",
          "clock_gettime", "gettimeofday", "time", "nanosleep", "clock_nanosleep"}

CLONE_NEWNS = 0x00020000
NAMESPACE_FLAGS = (0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000
                   | 0x20000000 | 0x40000000 | 0x00000080)
AF_MAX = 46
ADDRESS_FAMILIES = {"AF_UNIX": 1, "AF_LOCAL": 1, "AF_INET": 2, "AF_INET6": 10,
                    "AF_NETLINK": 16, "AF_PACKET": 17}


def stage_seccomp(settings):
    errno_name = last(settings, "SystemCallErrorNumber")
    deny = SCMP_ACT_ERRNO(getattr(errno, errno_name)) if errno_name else SCMP_ACT_KILL_PROCESS
    eperm = SCMP_ACT_ERRNO(errno.EPERM)
    filters = settings.get("SystemCallFilter", [])
    groups = syscall_groups() if filters else {}

    # Argument checks, in a filter of their own that allows everything else
    # (the kernel applies the strictest answer of all filters). Loaded first:
    # the allow-list below may leave no way to load another filter.
    f = Seccomp(SCMP_ACT_ALLOW)
    families = " ".join(v for v in settings.get("RestrictAddressFamilies", []) if v).split()
    if families:
        if families[0].startswith("~"):
            sys.exit("unit_sandbox: only an allow-list RestrictAddressFamilies= is reproduced")
        keep = {ADDRESS_FAMILIES[a] for a in families}
        for af in range(AF_MAX + 1):
            if af not in keep:
                f.rule(SCMP_ACT_ERRNO(errno.EAFNOSUPPORT), "socket", (0, SCMP_CMP_EQ, af, 0))
        f.rule(SCMP_ACT_ERRNO(errno.EAFNOSUPPORT), "socket", (0, SCMP_CMP_GT, AF_MAX, 0))
    if yes(settings, "MemoryDenyWriteExecute"):
        prot_wx = 0x2 | 0x4
        f.rule(eperm, "mmap", (2, SCMP_CMP_MASKED_EQ, prot_wx, prot_wx))
        f.rule(eperm, "mprotect", (2, SCMP_CMP_MASKED_EQ, 0x4, 0x4))
        f.rule(eperm, "pkey_mprotect", (2, SCMP_CMP_MASKED_EQ, 0x4, 0x4))
        f.rule(eperm, "shmat", (2, SCMP_CMP_MASKED_EQ, 0o100000, 0o100000))
    if yes(settings, "RestrictNamespaces"):
        f.rule(eperm, "setns")
        f.rule(SCMP_ACT_ERRNO(errno.ENOSYS), "clone3")  # so that callers fall back to clone
        for bit in [b for b in range(32) if NAMESPACE_FLAGS & (1 << b)]:
            f.rule(eperm, "unshare", (0, SCMP_CMP_MASKED_EQ, 1 << bit, 1 << bit))
            f.rule(eperm, "clone", (0, SCMP_CMP_MASKED_EQ, 1 << bit, 1 << bit))
    if yes(settings, "RestrictRealtime"):
        for policy in (1, 2, 6):  # SCHED_FIFO, SCHED_RR, SCHED_DEADLINE
            f.rule(eperm, "sched_setscheduler", (1, SCMP_CMP_EQ, policy, 0))
    if yes(settings, "RestrictSUIDSGID"):
        sid = 0o6000
        f.rule(eperm, "chmod", (1, SCMP_CMP_MASKED_EQ, sid, sid))
        f.rule(eperm, "fchmod", (1, SCMP_CMP_MASKED_EQ, sid, sid))
        f.rule(eperm, "fchmodat", (2, SCMP_CMP_MASKED_EQ, sid, sid))
    f.load()

    if filters:
        allowed = None
        for value in filters:
            invert = value.startswith("~")
            names = expand(value.lstrip("~").split(), groups)
            if allowed is None:
                if invert:
                    sys.exit("unit_sandbox: only an allow-list SystemCallFilter= is reproduced")
                allowed = set(ALWAYS)
            allowed = allowed - names if invert else allowed | names
        if yes(settings, "PrivateDevices"):  # as systemd: no raw I/O with private devices
            allowed -= expand(["@raw-io"], groups)
        # The default action also covers other architectures' calls
        # (SystemCallArchitectures=native: libseccomp's context is native only).
        f = Seccomp(deny)
        lock_personality = yes(settings, "LockPersonality")
        for name in sorted(allowed):
            if name == "personality" and lock_personality:
                # Only the query and the default Linux personality.
                f.rule(SCMP_ACT_ALLOW, name, (0, SCMP_CMP_EQ, 0, 0))
                f.rule(SCMP_ACT_ALLOW, name, (0, SCMP_CMP_EQ, 0xFFFFFFFF, 0))
            else:
                f.rule(SCMP_ACT_ALLOW, name)
        f.load()
    elif yes(settings, "LockPersonality"):
        sys.exit("unit_sandbox: LockPersonality= is reproduced only with a SystemCallFilter=")


# --- main -------------------------------------------------------------------

SETTINGS_VAR = "UNIT_SANDBOX_SETTINGS"



def main():
    argv = sys.argv[1:]
    stage = "start"
    if argv and argv[0] in ("--fs", "--seccomp"):
        stage = argv.pop(0)[2:]
    user = group = None
    extra_rw = []
    while argv and argv[0].startswith("--") and argv[0] != "--":
        opt = argv.pop(0)
        if opt == "--user":
            user = argv.pop(0)
        elif opt == "--group":
            group = argv.pop(0)
        elif opt == "--rw":
            extra_rw.append(os.path.abspath(argv.pop(0)))
        else:
            sys.exit(f"unit_sandbox: unknown option {opt}")
    if len(argv) < 3 or argv[1] != "--":
        sys.exit(__doc__.split("\n\n")[1])
    unit, command = argv[0], argv[2:]
    # Read once, before any mount can hide the file (a unit under /tmp):
    # the later stages take the settings from the environment, which the
    # command does not inherit.
    if stage == "start":
        settings = read_service(unit)
        os.environ[SETTINGS_VAR] = json.dumps(settings)
    else:
        settings = json.loads(os.environ[SETTINGS_VAR])
    passthrough = (["--user", user] if user else []) + (["--group", group] if group else []) + \
        [a for p in extra_rw for a in ("--rw", p)] + [unit, "--", *command]
    me = os.path.abspath(__file__)
    # The system's interpreter and systemd's search path: a service sees no
    # interpreter or tool from a home directory.
    python = "/usr/bin/python3"

    if stage == "start":
        if os.geteuid() != 0:
            sys.exit("unit_sandbox: needs root")
        # A unit without any file-system setting gets no mount namespace
        # from systemd either, and its mounts are the host's.
        fs_settings = ("ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices", "ProtectProc",
                       "ProcSubset", "ReadWritePaths", "PrivateMounts")
        wrap = ["unshare"]
        if any(last(settings, k, "no") not in ("no", "false", "off", "0", "default", "all")
               for k in fs_settings):
            wrap += ["--mount", "--propagation", "private"]
        if yes(settings, "PrivateNetwork"):
            wrap.append("--net")
        os.execvp(wrap[0], wrap + [python, me, "--fs", *passthrough])
    elif stage == "fs":
        os.environ["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        stage_fs(settings, extra_rw)
        umask = last(settings, "UMask")
        if umask:
            os.umask(int(umask, 8))
        priv = setpriv_args(settings, user, group)
        os.execvp(priv[0], priv + [python, me, "--seccomp", *passthrough])
    else:
        del os.environ[SETTINGS_VAR]
        stage_seccomp(settings)
        os.execvp(command[0], command)


if __name__ == "__main__":
    main()
