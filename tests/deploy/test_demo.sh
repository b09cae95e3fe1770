#!/usr/bin/env bash
# Smoke test of the demo (./scripts/run) on an existing build: it must register
# the two clients, get an OFFER and an ACK for both simulated PXE clients, print
# the statistics report, stop by itself and leave no namespace behind.
#   test_demo.sh <repository> <build dir> <sandbox dir>
set -euo pipefail
repo=$1 build=$2 sandbox=$3
log=$(mktemp /tmp/velto-demo-test.XXXXXX)
trap 'rm -f "$log"' EXIT
status=0
VELTO_BUILD_DIR=$build VELTO_SANDBOX=$sandbox VELTO_DEMO_SECONDS=1 VELTO_DEMO_PORT=18080 \
  timeout 120 "$repo/scripts/run" >"$log" 2>&1 || status=$?
cat "$log"
fail() { echo "FAIL: $*" >&2; exit 1; }
((status == 0)) || fail "scripts/run exited with $status"
[[ $(grep -c 'Client created successfully' "$log") == 2 ]] || fail "clients not registered"
grep -q 'DISCOVER -> OFFER .*boot file=undionly.kpxe' "$log" || fail "no OFFER for the BIOS client"
grep -q 'REQUEST -> ACK .*boot file=ipxe.efi' "$log" || fail "no ACK for the UEFI client"
grep -q '=== DHCP Server Statistics ===' "$log" || fail "no statistics report"
grep -q 'Total Requests: 4' "$log" || fail "unexpected request count"
grep -q 'Shutdown complete' "$log" || fail "boot-warden did not shut down in order"
if ip netns list | grep -q "velto-demo-"; then
  ip netns list | grep "velto-demo-" | while read -r ns _; do
    pid=${ns#velto-demo-}; pid=${pid%-*}
    kill -0 "$pid" 2>/dev/null || fail "namespace $ns left behind"
  done
fi
echo "demo smoke test passed"
