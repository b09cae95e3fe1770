#!/usr/bin/env python3
"""Logs in to an iSCSI target (no authentication) and holds the session open
until stdin closes, so a test can see what a target with a connected
initiator is spared. Prints "logged-in" once the target accepts.
  iscsi_login.py <host> <port> <target name> <initiator name>"""
import socket
import struct
import sys


def login_request(initiator, target):
    data = (f"InitiatorName={initiator}\0TargetName={target}\0SessionType=Normal\0"
            "HeaderDigest=None\0DataDigest=None\0").encode()
    # Login, immediate; transit from operational negotiation (1) to full feature (3).
    bhs = struct.pack(">BBBBI6sHIHHII", 0x43, 0x80 | (1 << 2) | 3, 0, 0, len(data),
                      bytes([0x00, 0x02, 0x3d, 0, 0, 1]), 0, 1, 0, 0, 0, 0)
    bhs += bytes(48 - len(bhs))
    return bhs + data + bytes(-len(data) % 4)


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            sys.exit("iscsi_login: the target closed the connection")
        buf += part
    return buf


def main():
    host, port, target, initiator = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    sock = socket.create_connection((host, port), timeout=10)
    sock.sendall(login_request(initiator, target))
    bhs = read_exact(sock, 48)
    length = int.from_bytes(bhs[5:8], "big")
    read_exact(sock, length + (-length % 4))
    status_class, detail = bhs[36], bhs[37]
    if bhs[0] & 0x3F != 0x23 or status_class != 0 or bhs[1] & 0x03 != 3:
        sys.exit(f"iscsi_login: login refused (opcode {bhs[0]:#x}, status {status_class}/{detail})")
    print("logged-in", flush=True)
    sys.stdin.read()
    sock.close()


if __name__ == "__main__":
    main()
