#!/usr/bin/python3 -S
"""A stand-in for the image store's checker with the same interface, for the
layer tests where the real one is not built:

    store_standin.py check [--allow-block-devices] <images_path> <name>

Exit 0 with "ok\t<path>\t<dev>\t<ino>\t<size>\t<mtime_ns>" for an image the
store would serve: a name of 1 to 128 letters, digits, '.' and '-' starting
with a letter or digit, whose <name>.img is a regular file (or, with the
option, a block device). Exit 1 with "refused\t<reason>" otherwise."""
import os
import re
import stat
import sys


def main(argv):
    if len(argv) < 3 or argv[0] != "check":
        print("usage: store_standin.py check [--allow-block-devices] <images_path> <name>", file=sys.stderr)
        return 2
    args = argv[1:]
    devices = False
    if args[0] == "--allow-block-devices":
        devices, args = True, args[1:]
    if len(args) != 2:
        return 2
    images, name = args
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9.-]{0,127}", name):
        print("refused\tthe name breaks the image-name rule")
        return 1
    path = os.path.join(os.path.realpath(images), name + ".img")
    try:
        st = os.stat(path)
    except OSError:
        print("refused\tno such image")
        return 1
    if not (stat.S_ISREG(st.st_mode) or (devices and stat.S_ISBLK(st.st_mode))):
        print("refused\tnot a regular file")
        return 1
    print(f"ok\t{os.path.realpath(path)}\t{st.st_dev}\t{st.st_ino}\t{st.st_size}\t{st.st_mtime_ns}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
