"""Builds the disk image of a small Linux client whose root file system lives
on its iSCSI disk, for the firmware boot tests (Python 3 stdlib plus apt-get,
dpkg-deb, ldd, mkfs.ext4 and grub-pc-bin's grub-mkimage).

What the client does, from iPXE's `sanboot` to power-off:

    MBR        GRUB's boot.img (partition 1 marked active)
    sectors 1- GRUB's core.img (i386-pc), whose built-in configuration loads
               /boot/vmlinuz and /boot/initrd.img from partition 1 through the
               BIOS disk (iPXE's INT 13h over iSCSI)
    partition 1 (ext4, from 1 MiB)
               /boot/vmlinuz     Debian's kernel (linux-image-amd64)
               /boot/initrd.img  busybox-static, open-iscsi's iscsistart with
                                 its shared libraries, the kernel's modules
                                 for the iBFT, iSCSI over TCP, the e1000 NIC,
                                 SCSI disks and ext4, and /init
               /boot-count       the counter, "0" in a new image
               /data/            the files the boots write, and their sums

/init logs in to the target named in the iBFT, under the initiator name
iPXE put there (`iscsistart -N`, `iscsistart -b`): the image holds no
initiator or target name. It mounts partition 1 of that disk, prints
"VELTO-LINUX BOOT-COUNT=<n>" with the counter it read, checks the files that
earlier boots wrote against their MD5 sums in /data/sums ("FILES-CHECKED=<k>"),
writes eight files of random data at once and their sums, writes n+1 to the
counter, unmounts, mounts the disk again with the kernel's caches dropped and
prints "VELTO-LINUX FILES-SAVED=<k+8>" and "VELTO-LINUX COUNT-SAVED=<n+1>"
when everything reads back as written, then syncs and powers off. Any step
that fails prints "VELTO-LINUX FAILED <step>" and powers off.

Nothing is mounted on the building machine: the ext4 file system is made in
a file with `mkfs.ext4 -d` and copied into place, the boot code written into
the image file.

The packages are fetched with `apt-get download` and unpacked with
`dpkg-deb -x` (nothing is installed). The .debs and the image are cached
under ${XDG_CACHE_HOME:-$HOME/.cache}/velto/linux-image/, the image keyed by
the packages' versions and checksums and by this file's own text, so a
second build neither downloads nor builds.
"""

import fcntl
import glob
import gzip
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
DISK_BYTES = 64 << 20
PART_START = 2048  # sectors: the partition starts at 1 MiB
GRUB_DIR = "/usr/lib/grub/i386-pc"
MARKER = "VELTO-LINUX"

# The kernel's own metapackage names the kernel of the day.
KERNEL_META = "linux-image-amd64"
PACKAGES = ["busybox-static", "open-iscsi", "libopeniscsiusr"]

# Modules the client loads, with what they depend on: the NIC of the test
# machine (QEMU's e1000 under SeaBIOS), iSCSI over TCP, the iBFT reader, SCSI
# disks and ext4. A soft dependency is taken when a module of that name, or
# its generic implementation (crc32c -> crc32c_generic), exists.
MODULES = ["e1000", "iscsi_ibft", "iscsi_tcp", "sd_mod", "ext4", "crc32c_generic"]

# printk.devkmsg=on: /init's lines go through the kernel's log, unthrottled.
KERNEL_ARGS = "console=ttyS0,115200 panic=-1 rdinit=/init printk.devkmsg=on"

GRUB_MODULES = ["biosdisk", "part_msdos", "ext2", "linux", "echo", "serial", "terminal"]

INIT = r"""#!/bin/busybox sh
# The client's whole user space: log in to the boot target named in the iBFT,
# count this boot on the root file system there, power off.
/bin/busybox mkdir -p /proc /sys /dev /mnt /run /tmp /etc/iscsi /var/lock /var/lib/iscsi
/bin/busybox --install -s /bin
export PATH=/sbin:/bin LD_LIBRARY_PATH=/lib/x86_64-linux-gnu
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# Through the kernel's log, so that no kernel message breaks into a line.
say() { echo "@MARKER@ $*" > /dev/kmsg; }
fail() {
    say "FAILED $*"
    sync
    poweroff -f
}

say "INIT uptime=$(cut -d' ' -f1 /proc/uptime)"
while read -r m; do
    insmod "/modules/$m.ko" || fail "insmod $m"
done < /modules/order
[ -r /sys/firmware/ibft/initiator/initiator-name ] || fail "no iBFT"
say "IBFT-INITIATOR=$(cat /sys/firmware/ibft/initiator/initiator-name)"
iscsistart -N || fail "iscsistart -N (network from the iBFT)"
iscsistart -b || fail "iscsistart -b (login from the iBFT)"
for s in /sys/class/iscsi_session/session*; do
    say "SESSION initiator=$(cat "$s/initiatorname") target=$(cat "$s/targetname")"
done

i=0
until [ -b /dev/sda1 ]; do
    i=$((i + 1))
    [ "$i" -le 600 ] || fail "no /dev/sda1 after 60 s"
    sleep 0.1
done
mount -t ext4 /dev/sda1 /mnt || fail "mount /dev/sda1"
n=$(cat /mnt/boot-count) || fail "read /mnt/boot-count"
case "$n" in
    '' | *[!0-9]*) fail "/mnt/boot-count holds '$n'" ;;
esac
say "BOOT-COUNT=$n uptime=$(cut -d' ' -f1 /proc/uptime)"
next=$((n + 1))

# The files earlier boots wrote must read back as they were; this boot adds
# its own, written at once by several writers so that the disk sees many
# requests in flight.
mkdir -p /mnt/data || fail "mkdir /mnt/data"
touch /mnt/data/sums || fail "touch /mnt/data/sums"
(cd /mnt/data && { [ ! -s sums ] || md5sum -c -s sums; }) || fail "files of earlier boots read back changed"
say "FILES-CHECKED=$(wc -l < /mnt/data/sums)"
pids=
for i in 1 2 3 4 5 6 7 8; do
    dd if=/dev/urandom of="/mnt/data/$next-$i" bs=4k count=128 conv=fsync 2> /dev/null &
    pids="$pids $!"
done
for p in $pids; do
    wait "$p" || fail "write /mnt/data"
done
(cd /mnt/data && md5sum "$next"-* >> sums) || fail "md5sum /mnt/data"
echo "$next" > /mnt/boot-count.new || fail "write /mnt/boot-count.new"
sync /mnt/boot-count.new || fail "sync /mnt/boot-count.new"
mv /mnt/boot-count.new /mnt/boot-count || fail "rename to /mnt/boot-count"
sync
umount /mnt || fail "umount"

# Read it back from the disk, not from this kernel's caches.
blockdev --flushbufs /dev/sda1
echo 3 > /proc/sys/vm/drop_caches
mount -t ext4 -o ro /dev/sda1 /mnt || fail "mount /dev/sda1 again"
back=$(cat /mnt/boot-count)
(cd /mnt/data && md5sum -c -s sums) || fail "files read back changed"
files=$(wc -l < /mnt/data/sums)
umount /mnt
[ "$back" = "$next" ] || fail "read back '$back', wrote '$next'"
say "FILES-SAVED=$files"
say "COUNT-SAVED=$back"
sync
say "POWEROFF"
poweroff -f
""".replace("@MARKER@", MARKER)


class BuildError(Exception):
    pass


def _run(argv, cwd=None, env=None, timeout=600):
    p = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    if p.returncode != 0:
        raise BuildError("%s failed (%d): %s" % (" ".join(argv), p.returncode,
                                                  p.stderr.decode(errors="replace").strip()[-2000:]))
    return p.stdout.decode(errors="replace")


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "velto", "linux-image")


# ---- packages ----


def kernel_package():
    """The kernel package linux-image-amd64 depends on, from apt's local lists."""
    out = _run(["apt-cache", "depends", KERNEL_META])
    m = re.search(r"Depends: (linux-image-\S+-amd64)\b", out)
    if not m:
        raise BuildError("apt-cache knows no kernel for %s (run apt-get update)" % KERNEL_META)
    return m.group(1)


def package_files():
    """[(package, .deb file name, sha256)] as apt would download them now;
    asks apt's local lists only, nothing is fetched."""
    wanted = [kernel_package()] + PACKAGES
    out = _run(["apt-get", "download", "--print-uris"] + wanted)
    found = {}
    for line in out.splitlines():
        # 'URI' PACKAGE_VERSION_ARCH.deb SIZE SHA256:HEX, not in the order asked
        fields = line.split()
        if len(fields) >= 4 and fields[3].startswith("SHA256:"):
            found[fields[1].split("_", 1)[0]] = (fields[1], fields[3][len("SHA256:"):])
    if sorted(found) != sorted(wanted):
        raise BuildError("apt-get download --print-uris named %s for %s" % (sorted(found), wanted))
    return [(pkg,) + found[pkg] for pkg in wanted]


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def fetch(files, debs):
    """Makes sure every .deb of `files` is in `debs` with its checksum;
    returns (paths, bytes downloaded now)."""
    os.makedirs(debs, exist_ok=True)
    missing = [(pkg, name, digest) for pkg, name, digest in files
               if not os.path.exists(os.path.join(debs, name))]
    downloaded = 0
    if missing:
        with tempfile.TemporaryDirectory(dir=debs, prefix=".download-") as tmp:
            os.chmod(tmp, 0o755)  # apt's download user may write here when it can reach it
            _run(["apt-get", "download", "-q"] + [pkg for pkg, _, _ in missing], cwd=tmp)
            for pkg, name, digest in missing:
                got = os.path.join(tmp, name)
                if not os.path.exists(got) or file_sha256(got) != digest:
                    raise BuildError("apt-get download gave no %s with checksum %s" % (name, digest))
                downloaded += os.path.getsize(got)
                os.replace(got, os.path.join(debs, name))
    keep = {name for _, name, _ in files}
    for old in glob.glob(os.path.join(debs, "*.deb")):
        if os.path.basename(old) not in keep:
            os.remove(old)
    return [os.path.join(debs, name) for _, name, _ in files], downloaded


# ---- kernel modules ----


def modinfo(path):
    """The key=value pairs of a module's .modinfo section (ELF64, little endian)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise BuildError("%s is not a 64-bit little-endian ELF module" % path)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def section(i):
        at = shoff + i * shentsize
        if at + 64 > len(data):
            raise BuildError("%s: section header %d out of bounds" % (path, i))
        name, _type, _flags, _addr, offset, size = struct.unpack_from("<IIQQQQ", data, at)
        if offset + size > len(data):
            raise BuildError("%s: section %d out of bounds" % (path, i))
        return name, offset, size

    _, str_off, str_size = section(shstrndx)
    info = {}
    for i in range(shnum):
        name, offset, size = section(i)
        end = data.find(b"\0", str_off + name, str_off + str_size)
        if data[str_off + name:end] != b".modinfo":
            continue
        for entry in data[offset:offset + size].split(b"\0"):
            key, sep, value = entry.decode(errors="replace").partition("=")
            if sep:
                info.setdefault(key, []).append(value)
    return info


def module_load_order(module_dir, wanted):
    """`wanted` and everything they depend on, each after its dependencies:
    [(name, path)]."""
    paths = {}
    for root, _, names in os.walk(module_dir):
        for n in names:
            if n.endswith(".ko"):
                paths[n[:-3].replace("-", "_")] = os.path.join(root, n)
    order, state = [], {}

    def visit(name, chain):
        if state.get(name) == "done":
            return
        if state.get(name) == "visiting":
            raise BuildError("modules depend on each other in a circle: %s" % " -> ".join(chain + [name]))
        if name not in paths:
            raise BuildError("no module %s in %s" % (name, module_dir))
        state[name] = "visiting"
        info = modinfo(paths[name])
        deps = [d.replace("-", "_") for v in info.get("depends", []) for d in v.split(",") if d]
        for soft in info.get("softdep", []):
            m = re.search(r"pre:((?:\s+[\w-]+)+)", soft)
            for d in (m.group(1).split() if m else []):
                d = d.replace("-", "_")
                for candidate in (d, d + "_generic"):
                    if candidate in paths:
                        deps.append(candidate)
                        break
        for d in deps:
            visit(d, chain + [name])
        state[name] = "done"
        order.append((name, paths[name]))

    for name in wanted:
        visit(name, [])
    return order


# ---- the initramfs ----


class Cpio:
    """An initramfs archive in the kernel's "newc" cpio format."""

    def __init__(self):
        self.out = io.BytesIO()
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b""):
        name_bytes = name.encode() + b"\0"
        header = "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X" % (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0)
        self.ino += 1
        self.out.write(header.encode() + name_bytes)
        self.out.write(b"\0" * (-(110 + len(name_bytes)) % 4))
        self.out.write(data)
        self.out.write(b"\0" * (-len(data) % 4))

    def directory(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, 0o040755)

    def file(self, name, data, mode=0o644):
        name = name.strip("/")
        if "/" in name:
            self.directory(name.rsplit("/", 1)[0])
        self._entry(name, 0o100000 | mode, data)

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.out.getvalue()


def shared_libraries(binary, lib_dirs):
    """[(path in the initramfs, file on this machine)] for the libraries and
    the loader `binary` needs, as ldd resolves them (unpacked packages' own
    directories first)."""
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(lib_dirs))
    found = []
    for line in _run(["ldd", binary], env=env).splitlines():
        line = line.strip()
        if "not found" in line:
            raise BuildError("%s needs a library that is not here: %s" % (binary, line))
        m = re.match(r"(\S+) => (/\S+) \(", line)
        if m:
            found.append(("lib/x86_64-linux-gnu/" + m.group(1), os.path.realpath(m.group(2))))
            continue
        m = re.match(r"(/\S*ld-linux\S*) \(", line)
        if m:
            found.append((m.group(1).lstrip("/"), os.path.realpath(m.group(1))))
    if not any("ld-linux" in name for name, _ in found):
        raise BuildError("ldd named no loader for %s" % binary)
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


def build_initramfs(unpacked, kernel_version):
    cpio = Cpio()
    for d in ("dev", "proc", "sys", "mnt", "run", "tmp", "bin", "sbin", "etc", "modules"):
        cpio.directory(d)
    cpio.file("init", INIT.encode(), 0o755)
    cpio.file("bin/busybox", read(os.path.join(unpacked, "bin", "busybox")), 0o755)
    iscsistart = os.path.join(unpacked, "sbin", "iscsistart")
    cpio.file("sbin/iscsistart", read(iscsistart), 0o755)
    lib_dirs = [os.path.join(unpacked, d, "x86_64-linux-gnu") for d in ("lib", "usr/lib")]
    for name, source in shared_libraries(iscsistart, lib_dirs):
        cpio.file(name, read(source), 0o755)
    order = module_load_order(os.path.join(unpacked, "lib", "modules", kernel_version), MODULES)
    for name, path in order:
        cpio.file("modules/%s.ko" % name, read(path))
    cpio.file("modules/order", "".join(name + "\n" for name, _ in order).encode())
    return gzip.compress(cpio.finish(), 9, mtime=0), [name for name, _ in order]


# ---- the disk ----


def grub_core(workdir):
    """GRUB's core.img for i386-pc, loading the kernel from partition 1."""
    cfg = os.path.join(workdir, "embedded.cfg")
    with open(cfg, "w") as f:
        f.write("serial --unit=0 --speed=115200\n"
                "terminal_output serial console\n"
                "echo %s GRUB\n"
                "set root=(hd0,msdos1)\n"
                "linux /boot/vmlinuz %s\n"
                "initrd /boot/initrd.img\n"
                "boot\n" % (MARKER, KERNEL_ARGS))
    out = os.path.join(workdir, "core.img")
    _run(["grub-mkimage", "-O", "i386-pc", "-d", GRUB_DIR, "-o", out, "-c", cfg,
          "-p", "(hd0,msdos1)/boot/grub"] + GRUB_MODULES)
    core = read(out)
    if len(core) > (PART_START - 1) * SECTOR:
        raise BuildError("core.img (%d bytes) does not fit before the partition" % len(core))
    # diskboot.img's block list: the rest of core.img follows at sector 2,
    # which holds as long as core.img starts at sector 1 (boot.img's default).
    start, length = struct.unpack_from("<QH", core, SECTOR - 12)
    if start != 2 or length != (len(core) + SECTOR - 1) // SECTOR - 1:
        raise BuildError("core.img's block list reads %d sectors from %d" % (length, start))
    return core


def master_boot_record(part_sectors):
    boot = read(os.path.join(GRUB_DIR, "boot.img"))
    kernel_sector, = struct.unpack_from("<Q", boot, 0x5C)
    if len(boot) != SECTOR or kernel_sector != 1:
        raise BuildError("GRUB's boot.img does not load core.img from sector 1")
    mbr = bytearray(SECTOR)
    mbr[:440] = boot[:440]
    # One active Linux partition, LBA addressing; CHS "beyond CHS".
    mbr[446:462] = struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", 0x83, b"\xfe\xff\xff",
                               PART_START, part_sectors)
    mbr[510:512] = b"\x55\xaa"
    return bytes(mbr)


def build_disk(path, unpacked, workdir):
    """Writes the client's disk image to `path`; returns the modules it loads."""
    versions = os.listdir(os.path.join(unpacked, "lib", "modules"))
    if len(versions) != 1:
        raise BuildError("expected one kernel, found %s" % versions)
    version = versions[0]
    initrd, modules = build_initramfs(unpacked, version)
    root = os.path.join(workdir, "root")
    os.makedirs(os.path.join(root, "boot"))
    shutil.copyfile(os.path.join(unpacked, "boot", "vmlinuz-" + version), os.path.join(root, "boot", "vmlinuz"))
    with open(os.path.join(root, "boot", "initrd.img"), "wb") as f:
        f.write(initrd)
    with open(os.path.join(root, "boot-count"), "w") as f:
        f.write("0\n")
    part_sectors = DISK_BYTES // SECTOR - PART_START
    fs = os.path.join(workdir, "root.ext4")
    _run(["mkfs.ext4", "-q", "-F", "-L", "velto-linux", "-d", root, fs, "%dk" % (part_sectors * SECTOR // 1024)],
         env=dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000"))
    core = grub_core(workdir)
    with open(path, "wb") as disk:
        disk.truncate(DISK_BYTES)
        disk.write(master_boot_record(part_sectors))
        disk.write(core)
        disk.seek(PART_START * SECTOR)
        with open(fs, "rb") as f:
            shutil.copyfileobj(f, disk, 1 << 20)
    return modules


def cached_image(cache=None, log=None):
    """The path of the cached client image, built (and its packages fetched)
    first when the cache has none for today's packages and this builder.
    Returns (path, facts) where facts says what was downloaded and built."""
    cache = cache or cache_root()
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        files = package_files()
        key = hashlib.sha256()
        key.update(read(os.path.abspath(__file__)))
        for pkg, name, digest in files:
            key.update(("%s %s %s\n" % (pkg, name, digest)).encode())
        image = os.path.join(cache, "linux-%s.img" % key.hexdigest()[:16])
        facts = {"image": image, "packages": [name for _, name, _ in files],
                 "downloaded_bytes": 0, "built": False}
        debs = os.path.join(cache, "debs")
        facts["debs_bytes"] = sum(os.path.getsize(os.path.join(debs, n)) for _, n, _ in files
                                  if os.path.exists(os.path.join(debs, n)))
        if os.path.exists(image):
            return image, facts
        paths, facts["downloaded_bytes"] = fetch(files, debs)
        facts["debs_bytes"] = sum(os.path.getsize(p) for p in paths)
        with tempfile.TemporaryDirectory(dir=cache, prefix=".build-") as work:
            unpacked = os.path.join(work, "unpacked")
            for deb in paths:
                _run(["dpkg-deb", "-x", deb, unpacked])
            tmp_image = os.path.join(work, "disk.img")
            facts["modules"] = build_disk(tmp_image, unpacked, work)
            os.chmod(tmp_image, 0o444)
            os.replace(tmp_image, image)
        for old in glob.glob(os.path.join(cache, "linux-*.img")):
            if old != image:
                os.remove(old)
        facts["built"] = True
        if log:
            log("built %s" % image)
        return image, facts


if __name__ == "__main__":
    if len(sys.argv) > 2 or (len(sys.argv) == 2 and sys.argv[1].startswith("-")):
        sys.exit("usage: linux_image.py [COPY.img]\n"
                 "Prints the cached image's path (building it first if need be); "
                 "with COPY.img also copies it there.")
    try:
        path, facts = cached_image()
    except BuildError as e:
        sys.exit("linux_image.py: %s" % e)
    if len(sys.argv) == 2:
        shutil.copyfile(path, sys.argv[1])
    print(path)
    print("built now: %s; downloaded %d bytes; packages (%d bytes): %s"
          % (facts["built"], facts["downloaded_bytes"], facts["debs_bytes"], " ".join(facts["packages"])))
