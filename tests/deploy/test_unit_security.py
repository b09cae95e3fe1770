#!/usr/bin/env python3
"""The exposure systemd-analyze finds in each installed service unit stays at
the level the unit reached: the overall score stays at or below its number
below, and no check that passes today may fail (one check weighs too little
to move the one-decimal score, so a dropped MemoryDenyWriteExecute= would
otherwise go unseen). A unit made stricter lowers its line; a new unit needs
one. Exits 77 (skipped) without systemd-analyze.

    test_unit_security.py <build dir>
"""
import json
import os
import re
import shutil
import subprocess
import sys

# unit: (highest overall exposure, the checks it may fail)
REACHED = {
    "velto-boot-warden.service": (1.7, {
        "RootDirectoryOrRootImage", "UserOrDynamicUser", "RestrictAddressFamilies_AF_INET_INET6",
        "CapabilityBoundingSet_CAP_NET_BIND_SERVICE_BROADCAST_RAW)", "PrivateNetwork",
        "PrivateUsers", "DeviceAllow", "IPAddressDeny"}),
    # panel and the director reach the layer service through its unix socket (AF_UNIX).
    "velto-panel.service": (1.1, {
        "RootDirectoryOrRootImage", "RestrictAddressFamilies_AF_INET_INET6", "ProcSubset",
        "PrivateNetwork", "DeviceAllow", "IPAddressDeny", "RestrictAddressFamilies_AF_UNIX"}),
    "velto-boot-director.service": (1.1, {
        "RootDirectoryOrRootImage", "RestrictAddressFamilies_AF_INET_INET6", "PrivateNetwork",
        "DeviceAllow", "IPAddressDeny", "RestrictAddressFamilies_AF_UNIX"}),
    # PrivateUsers= would hide the owners the image store's trust check reads.
    "velto-targets.service": (0.9, {
        "RootDirectoryOrRootImage", "UserOrDynamicUser", "RestrictAddressFamilies_AF_UNIX",
        "DeviceAllow", "IPAddressDeny", "PrivateUsers"}),
    # The FUSE files it mounts must reach tgtd, so it may have no mount
    # namespace: every check that needs one fails, and mounting needs
    # CAP_SYS_ADMIN and mount(2) (9.6 without any of its settings).
    "velto-layers.service": (3.4, {
        "RootDirectoryOrRootImage", "UserOrDynamicUser", "RestrictAddressFamilies_AF_UNIX",
        "DeviceAllow", "CapabilityBoundingSet_CAP_SYS_ADMIN", "CapabilityBoundingSet_CAP_CHOWN_FSETID_SETFCAP",
        "CapabilityBoundingSet_CAP_DAC_FOWNER_IPC_OWNER", "SystemCallFilter_mount",
        "SystemCallFilter_privileged", "PrivateDevices", "PrivateMounts", "PrivateTmp", "PrivateUsers",
        "ProcSubset", "ProtectControlGroups", "ProtectHome", "ProtectKernelLogs", "ProtectKernelModules",
        "ProtectKernelTunables", "ProtectProc", "ProtectSystem"}),
}


def analyze(unit, *extra):
    return subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", *extra, unit],
                          capture_output=True, text=True, check=True).stdout


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not shutil.which("systemd-analyze"):
        print("SKIP: systemd-analyze is not installed")
        sys.exit(77)
    units_dir = os.path.join(os.path.abspath(sys.argv[1]), "deploy", "systemd")
    units = sorted(u for u in os.listdir(units_dir) if u.endswith(".service"))
    failures = []
    if set(units) != set(REACHED):
        failures.append(f"service units {units}, the table names {sorted(REACHED)}")
    for name in units:
        if name not in REACHED:
            continue
        path = os.path.join(units_dir, name)
        limit, allowed = REACHED[name]
        text = analyze(path)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d)", text)
        if not m:
            failures.append(f"{name}: no exposure level in\n{text}")
            continue
        score = float(m.group(1))
        exposed = {c["json_field"]: c["description"] for c in json.loads(analyze(path, "--json=short"))
                   if c["exposure"]}
        new = sorted(set(exposed) - allowed)
        print(f"{name}: exposure {score} (at most {limit}), failed checks {len(exposed)}")
        if score > limit:
            failures.append(f"{name}: exposure {score}, above the {limit} it reached")
        for check in new:
            failures.append(f"{name}: {check}: {exposed[check]}")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
