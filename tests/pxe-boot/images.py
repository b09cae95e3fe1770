"""Builds small bootable disk images for the firmware boot tests (Python 3
stdlib plus Debian's grub-efi-amd64-bin, dosfstools and mtools).

Each image prints its own marker line on the first serial port, whichever
firmware boots it:

    BIOS: the master boot record holds a boot sector that sets up COM1
          (115200 8N1), writes the marker there by port I/O, writes it again
          through the video BIOS, and halts.
    UEFI: partition 1 (type EF, FAT) holds EFI/BOOT/BOOTX64.EFI, a standalone
          GRUB whose built-in configuration echoes the marker on the serial
          console and then waits.

One disk carries both: the MBR's boot code and one partition entry (a SAN
boot of a disk without a partition table fails in iPXE under BIOS). A disk
for BIOS only (`uefi=False`, `--bios-only`) leaves the partition empty and
needs none of the GRUB and FAT tools.
Nothing is mounted; the FAT file system is built in a file and copied into
place.
"""

import os
import struct
import subprocess
import tempfile

SECTOR = 512
DISK_BYTES = 16 << 20
PART_START = 2048  # sectors: the partition starts at 1 MiB
COM1 = 0x3F8


class _Asm16:
    """Just enough of a 16-bit x86 assembler for the boot sector: bytes,
    labels and short jumps, resolved when the code is finished."""

    def __init__(self, origin):
        self.origin = origin
        self.code = bytearray()
        self.labels = {}
        self.fixups = []  # (offset of the rel8 byte, label)
        self.abs16 = []  # (offset of the imm16, label)
        self.near = []  # (offset of the rel16, label)

    def emit(self, *data):
        self.code += bytes(data)

    def label(self, name):
        self.labels[name] = len(self.code)

    def jump(self, opcode, name):  # jmp/jcc rel8
        self.emit(opcode, 0)
        self.fixups.append((len(self.code) - 1, name))

    def mov_si(self, name):  # mov si, <address of label>
        self.emit(0xBE, 0, 0)
        self.abs16.append((len(self.code) - 2, name))

    def out(self, port, value):  # mov dx, port; mov al, value; out dx, al
        self.emit(0xBA, port & 0xFF, port >> 8, 0xB0, value, 0xEE)

    def addr(self, name):  # the 16-bit address of a label, as an operand
        self.emit(0, 0)
        self.abs16.append((len(self.code) - 2, name))

    def call(self, name):  # call rel16
        self.emit(0xE8, 0, 0)
        self.near.append((len(self.code) - 2, name))

    def finish(self):
        for at, name in self.fixups:
            rel = self.labels[name] - (at + 1)
            if not -128 <= rel <= 127:
                raise ValueError("short jump out of range: " + name)
            self.code[at] = rel & 0xFF
        for at, name in self.abs16:
            struct.pack_into("<H", self.code, at, self.origin + self.labels[name])
        for at, name in self.near:
            struct.pack_into("<h", self.code, at, self.labels[name] - (at + 2))
        return bytes(self.code)


def boot_sector_code(marker):
    """Real-mode code loaded at 0000:7C00 that prints `marker` and halts."""
    a = _Asm16(0x7C00)
    a.emit(0xFA)  # cli
    a.emit(0x31, 0xC0)  # xor ax, ax
    a.emit(0x8E, 0xD8)  # mov ds, ax
    a.emit(0x8E, 0xD0)  # mov ss, ax
    a.emit(0xBC, 0x00, 0x7C)  # mov sp, 0x7c00
    a.emit(0xFB, 0xFC)  # sti; cld
    a.out(COM1 + 1, 0x00)  # no interrupts
    a.out(COM1 + 3, 0x80)  # divisor latch
    a.out(COM1 + 0, 0x01)  # 115200 baud
    a.out(COM1 + 1, 0x00)
    a.out(COM1 + 3, 0x03)  # 8N1
    a.out(COM1 + 2, 0xC7)  # FIFO on, cleared
    a.out(COM1 + 4, 0x03)  # DTR, RTS
    a.mov_si("text")
    a.label("serial")
    a.emit(0xAC)  # lodsb
    a.emit(0x84, 0xC0)  # test al, al
    a.jump(0x74, "video")  # jz
    a.emit(0x88, 0xC4)  # mov ah, al
    a.emit(0xBA, (COM1 + 5) & 0xFF, (COM1 + 5) >> 8)  # mov dx, line status
    a.label("wait")
    a.emit(0xEC)  # in al, dx
    a.emit(0xA8, 0x20)  # test al, 0x20 (transmit holding register empty)
    a.jump(0x74, "wait")  # jz
    a.emit(0x88, 0xE0)  # mov al, ah
    a.emit(0xBA, COM1 & 0xFF, COM1 >> 8)  # mov dx, data
    a.emit(0xEE)  # out dx, al
    a.jump(0xEB, "serial")  # jmp
    a.label("video")
    a.mov_si("text")
    a.label("teletype")
    a.emit(0xAC)  # lodsb
    a.emit(0x84, 0xC0)  # test al, al
    a.jump(0x74, "halt")  # jz
    a.emit(0xB4, 0x0E)  # mov ah, 0x0e (teletype output)
    a.emit(0xBB, 0x07, 0x00)  # mov bx, 0x0007
    a.emit(0xCD, 0x10)  # int 0x10
    a.jump(0xEB, "teletype")  # jmp
    a.label("halt")
    a.emit(0xFA, 0xF4)  # cli; hlt
    a.jump(0xEB, "halt")
    a.label("text")
    a.code += marker.encode("ascii") + b"\r\n\0"
    return a.finish()


COUNTER_LBA = 1  # between the MBR and the partition
COUNTER_BUFFER = 0x0600  # the sector is read here
COUNTER_EXPECTED = 0x0500  # the count written, kept for the check


def counter_boot_sector_code(marker):
    """Real-mode code that counts its own boots on the disk it booted from.

    Through INT 13h (extended read and write, drive number from DL) it reads
    sector COUNTER_LBA, prints "<marker> BOOT-COUNT=<n>" (the sector's first
    16-bit word, 0 on a fresh disk) on COM1 and the screen, writes n+1 back,
    reads the sector again and prints "<marker> COUNT-SAVED=<n+1>" when it
    holds n+1, else "<marker> COUNT-FAILED". Then it halts.
    """
    a = _Asm16(0x7C00)
    a.emit(0xFA)  # cli
    a.emit(0x31, 0xC0)  # xor ax, ax
    a.emit(0x8E, 0xD8)  # mov ds, ax
    a.emit(0x8E, 0xC0)  # mov es, ax
    a.emit(0x8E, 0xD0)  # mov ss, ax
    a.emit(0xBC, 0x00, 0x7C)  # mov sp, 0x7c00
    a.emit(0xFB, 0xFC)  # sti; cld
    a.emit(0x88, 0x16)  # mov [drive], dl
    a.addr("drive")
    a.out(COM1 + 1, 0x00)  # no interrupts
    a.out(COM1 + 3, 0x80)  # divisor latch
    a.out(COM1 + 0, 0x01)  # 115200 baud
    a.out(COM1 + 1, 0x00)
    a.out(COM1 + 3, 0x03)  # 8N1
    a.out(COM1 + 2, 0xC7)  # FIFO on, cleared
    a.out(COM1 + 4, 0x03)  # DTR, RTS
    a.emit(0xB4, 0x42)  # mov ah, 0x42 (extended read)
    a.call("disk")
    a.mov_si("count_text")
    a.call("puts")
    a.emit(0xA1, COUNTER_BUFFER & 0xFF, COUNTER_BUFFER >> 8)  # mov ax, [buffer]
    a.call("putdec")
    a.mov_si("newline")
    a.call("puts")
    a.emit(0xA1, COUNTER_BUFFER & 0xFF, COUNTER_BUFFER >> 8)  # mov ax, [buffer]
    a.emit(0x40)  # inc ax
    a.emit(0xA3, COUNTER_BUFFER & 0xFF, COUNTER_BUFFER >> 8)  # mov [buffer], ax
    a.emit(0xA3, COUNTER_EXPECTED & 0xFF, COUNTER_EXPECTED >> 8)  # mov [expected], ax
    a.emit(0xB8, 0x00, 0x43)  # mov ax, 0x4300 (extended write, no verify)
    a.call("disk")
    a.emit(0xC7, 0x06, COUNTER_BUFFER & 0xFF, COUNTER_BUFFER >> 8, 0x00, 0x00)  # mov word [buffer], 0
    a.emit(0xB4, 0x42)  # mov ah, 0x42
    a.call("disk")
    a.emit(0xA1, COUNTER_BUFFER & 0xFF, COUNTER_BUFFER >> 8)  # mov ax, [buffer]
    a.emit(0x3B, 0x06, COUNTER_EXPECTED & 0xFF, COUNTER_EXPECTED >> 8)  # cmp ax, [expected]
    a.jump(0x75, "failed")  # jne
    a.mov_si("saved_text")
    a.call("puts")
    a.emit(0xA1, COUNTER_BUFFER & 0xFF, COUNTER_BUFFER >> 8)  # mov ax, [buffer]
    a.call("putdec")
    a.mov_si("newline")
    a.call("puts")
    a.label("halt")
    a.emit(0xFA, 0xF4)  # cli; hlt
    a.jump(0xEB, "halt")
    a.label("failed")
    a.mov_si("failed_text")
    a.call("puts")
    a.jump(0xEB, "halt")
    # disk: INT 13h function AH (AL as given) on the boot drive with the
    # packet below; a failure (carry) is reported and halts.
    a.label("disk")
    a.mov_si("packet")
    a.emit(0x8A, 0x16)  # mov dl, [drive]
    a.addr("drive")
    a.emit(0xCD, 0x13)  # int 0x13
    a.jump(0x72, "failed")  # jc
    a.emit(0xC3)  # ret
    # putdec: AX in decimal.
    a.label("putdec")
    a.emit(0xBB, 0x0A, 0x00)  # mov bx, 10
    a.emit(0x31, 0xC9)  # xor cx, cx
    a.label("digits")
    a.emit(0x31, 0xD2)  # xor dx, dx
    a.emit(0xF7, 0xF3)  # div bx
    a.emit(0x52)  # push dx
    a.emit(0x41)  # inc cx
    a.emit(0x85, 0xC0)  # test ax, ax
    a.jump(0x75, "digits")  # jnz
    a.label("print_digit")
    a.emit(0x58)  # pop ax
    a.emit(0x04, 0x30)  # add al, '0'
    a.call("putc")
    a.jump(0xE2, "print_digit")  # loop
    a.emit(0xC3)  # ret
    # puts: the NUL-terminated text at SI.
    a.label("puts")
    a.emit(0xAC)  # lodsb
    a.emit(0x84, 0xC0)  # test al, al
    a.jump(0x74, "puts_done")  # jz
    a.call("putc")
    a.jump(0xEB, "puts")
    a.label("puts_done")
    a.emit(0xC3)  # ret
    # putc: AL to COM1 and to the screen.
    a.label("putc")
    a.emit(0x50, 0x53, 0x52)  # push ax; push bx; push dx
    a.emit(0x88, 0xC4)  # mov ah, al
    a.emit(0xBA, (COM1 + 5) & 0xFF, (COM1 + 5) >> 8)  # mov dx, line status
    a.label("putc_wait")
    a.emit(0xEC)  # in al, dx
    a.emit(0xA8, 0x20)  # test al, 0x20
    a.jump(0x74, "putc_wait")  # jz
    a.emit(0x88, 0xE0)  # mov al, ah
    a.emit(0xBA, COM1 & 0xFF, COM1 >> 8)  # mov dx, data
    a.emit(0xEE)  # out dx, al
    a.emit(0xB4, 0x0E)  # mov ah, 0x0e (teletype output)
    a.emit(0xBB, 0x07, 0x00)  # mov bx, 0x0007
    a.emit(0xCD, 0x10)  # int 0x10
    a.emit(0x5A, 0x5B, 0x58)  # pop dx; pop bx; pop ax
    a.emit(0xC3)  # ret
    a.label("packet")  # disk address packet: 16 bytes, 1 sector, buffer, LBA
    a.code += struct.pack("<BBHHHQ", 16, 0, 1, COUNTER_BUFFER, 0, COUNTER_LBA)
    a.label("drive")
    a.emit(0x80)
    a.label("count_text")
    a.code += marker.encode("ascii") + b" BOOT-COUNT=\0"
    a.label("saved_text")
    a.code += marker.encode("ascii") + b" COUNT-SAVED=\0"
    a.label("failed_text")
    a.code += marker.encode("ascii") + b" COUNT-FAILED\r\n\0"
    a.label("newline")
    a.code += b"\r\n\0"
    return a.finish()


def master_boot_record(marker, part_sectors, counter=False):
    code = counter_boot_sector_code(marker) if counter else boot_sector_code(marker)
    if len(code) > 440:
        raise ValueError("boot code too long for the MBR")
    mbr = bytearray(SECTOR)
    mbr[:len(code)] = code
    # One partition entry: type EF (EFI system partition), LBA addressing;
    # the CHS fields say "beyond CHS" as partitioning tools write them.
    entry = struct.pack("<B3sB3sII", 0x00, b"\xfe\xff\xff", 0xEF, b"\xfe\xff\xff", PART_START, part_sectors)
    mbr[446:446 + 16] = entry
    mbr[510:512] = b"\x55\xaa"
    return bytes(mbr)


GRUB_MODULES = "normal echo serial terminal sleep halt"


def grub_efi(marker, workdir):
    """A standalone GRUB for x86-64 UEFI whose configuration prints `marker`."""
    cfg = os.path.join(workdir, "grub.cfg")
    with open(cfg, "w") as f:
        f.write("serial --unit=0 --speed=115200\n"
                "terminal_output serial console\n"
                "echo %s\n"
                "sleep 3600\n"
                "halt\n" % marker)
    out = os.path.join(workdir, "BOOTX64.EFI")
    subprocess.run(["grub-mkstandalone", "-O", "x86_64-efi", "-o", out,
                    "--modules=" + GRUB_MODULES, "--install-modules=" + GRUB_MODULES,
                    "--locales=", "--fonts=", "--themes=",
                    "boot/grub/grub.cfg=" + cfg],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return out


def build_image(path, marker, uefi=True, counter=False):
    """Writes a bootable disk image for BIOS and (unless `uefi` is false) UEFI
    to `path`; with `counter`, its BIOS boot code counts its boots on the disk
    (counter_boot_sector_code)."""
    part_sectors = DISK_BYTES // SECTOR - PART_START
    with tempfile.TemporaryDirectory(prefix="velto-image-") as work:
        fat = os.path.join(work, "esp.fat")
        if uefi:
            efi = grub_efi(marker, work)
            subprocess.run(["mkfs.vfat", "-C", "-n", "VELTO", fat, str(part_sectors * SECTOR // 1024)],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
            for argv in (["mmd", "-i", fat, "::/EFI", "::/EFI/BOOT"],
                         ["mcopy", "-i", fat, efi, "::/EFI/BOOT/BOOTX64.EFI"]):
                subprocess.run(argv, check=True, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with open(path, "wb") as disk:
            disk.truncate(DISK_BYTES)
            disk.write(master_boot_record(marker, part_sectors, counter))
            if not uefi:
                return
            disk.seek(PART_START * SECTOR)
            with open(fat, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    disk.write(chunk)


if __name__ == "__main__":
    import sys
    args = sys.argv[1:]
    flags = {a for a in args if a.startswith("--")}
    args = [a for a in args if not a.startswith("--")]
    if len(args) != 2 or flags - {"--bios-only", "--counter"}:
        sys.exit("usage: images.py [--bios-only] [--counter] OUT.img MARKER")
    build_image(args[0], args[1], uefi="--bios-only" not in flags, counter="--counter" in flags)
