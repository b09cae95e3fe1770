#!/usr/bin/env bash
# Smoke test of the demo (./scripts/run) on an existing build. Each run must
# register the four clients; get an OFFER and an ACK for both simulated PXE
# clients, with boot-warden's lines of each exchange printed before the
# client's summary of it; have boot-director record a boot (panel shows the
# client active) and a machine nobody registered (listed as discovered); print
# boot-warden's statistics report; stop by itself; and leave nothing behind:
# no namespace, no process carrying its sandbox (QEMU, tgtd, dnsmasq, the
# programs, the layers' storage daemon), no tgtd control socket, no mount.
#
# With QEMU, its iPXE NIC ROM, tgt and dnsmasq at hand, the first run must boot
# two virtual machines from one image, each through its own write layer: the
# image's boot counter shows 0 on both, then 1 when the first boots again, and
# the image file is unchanged; the row shows the address dnsmasq leased; a second run then takes the path of a machine
# without them (VELTO_DEMO_VM=0), where an HTTP client fetches the scripts.
#   test_demo.sh <repository> <build dir> <sandbox dir>
set -euo pipefail
repo=$1 build=$2 sandbox=$3
log=$(mktemp /tmp/velto-demo-test.XXXXXX)
trap 'rm -f "$log"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

vm_at_hand() {
  local c dir
  for c in qemu-system-x86_64 qemu-storage-daemon qemu-img tgtd tgtadm tgt-admin dnsmasq; do
    command -v "$c" >/dev/null || return 1
  done
  [[ -c /dev/net/tun && -c /dev/fuse ]] || return 1
  while read -r dir; do
    [[ -r $dir/efi-e1000.rom ]] && return 0
  done < <(qemu-system-x86_64 -L help 2>/dev/null)
  return 1
}

left_behind() {  # processes whose environment names the demo's sandbox
  python3 - "$1" <<'PY'
import os, sys
want = b"VELTO_SANDBOX=" + os.fsencode(sys.argv[1])
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open("/proc/%s/environ" % pid, "rb") as f:
            if want not in f.read().split(b"\0"):
                continue
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            print(pid, f.read().replace(b"\0", b" ").decode(errors="replace"))
    except OSError:
        pass
PY
}

# The client's summary of an exchange follows boot-warden's lines of it: both
# "Sent PXE response" lines for the MAC lie between the client's announcement
# and its "DISCOVER -> OFFER" line.
exchange_in_order() {  # exchange_in_order MAC
  awk -v mac="$1" '
    index($0, "pxe-client | DISCOVER + REQUEST from " mac ",") { open = 1; next }
    open && index($0, "boot-warden |") && index($0, "Sent PXE response to " mac ":") { sent++ }
    open && index($0, "pxe-client | DISCOVER -> OFFER") { exit !(sent == 2) }
    END { if (!open) exit 1 }' "$log"
}

run_demo() {  # run_demo VM: one run of the demo, checked; VM is 1 for the virtual machine
  local vm=$1 status=0 tag port
  VELTO_BUILD_DIR=$build VELTO_SANDBOX=$sandbox VELTO_DEMO_SECONDS=1 VELTO_DEMO_PORT=18080 \
    VELTO_DEMO_VM=$vm timeout 120 "$repo/scripts/run" >"$log" 2>&1 || status=$?
  cat "$log"
  ((status == 0)) || fail "scripts/run exited with $status"
  [[ $(grep -c 'Client created successfully' "$log") == 4 ]] || fail "clients not registered"
  grep -q 'pxe-client | DISCOVER -> OFFER .*boot file=undionly.kpxe' "$log" || fail "no OFFER for the BIOS client"
  grep -q 'pxe-client | REQUEST -> ACK .*boot file=ipxe.efi' "$log" || fail "no ACK for the UEFI client"
  for mac in 52:54:00:12:34:56 52:54:00:ab:cd:ef; do
    exchange_in_order "$mac" || fail "the client's summary for $mac is not after boot-warden's lines"
  done
  sed -n '/GET \/api\/clients\/52:54:00:de:40:01/,/}/p' "$log" | grep '"status": "active"' >/dev/null ||
    fail "the client row is not active"
  sed -n '/GET \/api\/discovered/,$p' "$log" | grep '"mac_address": "52:54:00:de:40:99"' >/dev/null ||
    fail "the unregistered machine is not listed as discovered"
  grep -q '=== DHCP Server Statistics ===' "$log" || fail "no statistics report"
  grep -q 'boot-warden | .*Shutdown complete' "$log" || fail "boot-warden did not shut down in order"
  if ((vm)); then
    # Both machines count their first boot on their own layer; the first
    # one's second boot finds its own write.
    [[ $(grep -o 'lab-vm-0[12] serial | VELTO-IMAGE-BRAVO BOOT-COUNT=[0-9]*' "$log" | tr '\n' ,) == \
       "lab-vm-01 serial | VELTO-IMAGE-BRAVO BOOT-COUNT=0,lab-vm-02 serial | VELTO-IMAGE-BRAVO BOOT-COUNT=0,lab-vm-01 serial | VELTO-IMAGE-BRAVO BOOT-COUNT=1," ]] ||
      fail "the boot counters are not 0, 0, then 1"
    grep -q 'demo-bravo.img is unchanged' "$log" || fail "the image was written"
    grep -q 'VELTO-IMAGE-ALPHA' "$sandbox/logs/lab-vm-01-serial.txt" && fail "the other image booted"
    grep -q 'Sent PXE response to 52:54:00:de:40:01: boot file = http://' "$log" ||
      fail "boot-warden did not hand the script URL to the machine"
    sed -n '/GET \/api\/clients\/52:54:00:de:40:01/,/}/p' "$log" |
      grep -Eq '"last_ip": "10\.213\.[0-9]+\.1([0-4][0-9]|50)"' || fail "last_ip is not the machine's lease"
  else
    grep -q 'no virtual machine' "$log" || fail "the scripted fallback is not labelled"
    grep -q 'http-client |   sanboot iscsi:' "$log" || fail "no script for the registered client"
    grep -q 'Total Requests: 4' "$log" || fail "unexpected request count"
  fi

  tag=$(sed -n 's/.*network namespace velto-demo-\([0-9]*\)-s.*/\1/p' "$log" | sed -n 1p)
  [[ -n $tag ]] || fail "no namespace named in the output"
  if ip netns list | grep "^velto-demo-$tag-" >/dev/null; then fail "namespaces left behind"; fi
  local procs
  procs=$(left_behind "$(cd "$sandbox" && pwd)")
  [[ -z $procs ]] || fail "processes left behind: $procs"
  if grep -F " $(cd "$sandbox" && pwd)/" /proc/mounts >/dev/null; then fail "mounts left behind"; fi
  port=$(sed -n 's/.*tgtd (control port \([0-9]*\)).*/\1/p' "$log")
  if [[ -n $port && -e /run/tgtd/socket.$port ]]; then fail "tgtd's control socket left behind"; fi
  if ((vm)) && [[ -z $port ]]; then fail "no tgtd started"; fi
  return 0
}

if vm_at_hand; then
  run_demo 1
fi
run_demo 0
echo "demo smoke test passed"
