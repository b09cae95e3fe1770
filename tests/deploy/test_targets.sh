#!/usr/bin/env bash
# velto-targets on a temporary image store: first the tgt configuration it
# writes (one target per image, the image at LUN 1, the API's IQN exactly),
# then applied to a tgtd of the test's own (its own control port, inside a
# private network namespace): images added, replaced and removed follow, and a
# target with a logged-in initiator is left alone until the session ends.
# The store belongs to an unprivileged user, as the service user owns it.
#   test_targets.sh <repository> <velto-store program>
set -euo pipefail
repo=$(cd "$1" && pwd)
export VELTO_STORE=$2
vt=$repo/scripts/velto-targets
login=$repo/tests/deploy/iscsi_login.py
work=$(mktemp -d /tmp/velto-targets-test.XXXXXX)
ns=velto-tgt-$$
port=""
tgtd_pid=""
login_pid=""

cleanup() {
  exec 7>&- 2>/dev/null || true
  if [[ -n $login_pid ]]; then kill "$login_pid" 2>/dev/null || true; wait "$login_pid" 2>/dev/null || true; fi
  if [[ -n $tgtd_pid ]]; then
    # tgtd ignores SIGTERM while it has targets: delete them, then the system.
    local tid
    for tid in $(tgtadm -C "$port" --lld iscsi --mode target --op show 2>/dev/null | awk '/^Target [0-9]+:/{sub(/:$/, "", $2); print $2}'); do
      tgtadm -C "$port" --lld iscsi --mode target --op delete --force --tid "$tid" 2>/dev/null || true
    done
    tgtadm -C "$port" --op delete --mode system 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$tgtd_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$tgtd_pid" 2>/dev/null && sleep 0.2
    kill -9 "$tgtd_pid" 2>/dev/null || true
    wait "$tgtd_pid" 2>/dev/null || true
  fi
  [[ -n $port ]] && rm -f "/var/run/tgtd/socket.$port" "/var/run/tgtd/socket.$port.lock"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export VELTO_IQN_AUTHORITY=test.velto
prefix=iqn.2025-01.test.velto:
store=$work/images
mkdir -p "$store"
chmod 755 "$work"
printf '[Storage]\nimages_path = "%s/"\n' "$store" >"$work/velto.toml"
conf=$work/tgt/velto.conf
run() { "$vt" --config "$work/velto.toml" --output "$conf" "$@"; }

# --- the configuration -----------------------------------------------------
truncate -s 8M "$store/alpha.img" "$store/Beta.img" "$store/bad name.img"
mkdir "$store/folder.img"
ln -s "$work/nowhere" "$store/dangling.img"
touch "$store/notes.txt"
# What root is never to export for the store's owner: a file that user could
# not read, a device, a FIFO; a link to a file it could read is fine, and
# tgtd gets where it leads. A name with a new line is logged escaped.
truncate -s 1M "$work/outside.img"
ln -s ../outside.img "$store/linked.img"
ln -s /etc/shadow "$store/shadow.img"
mknod "$work/lv0" b 7 250
chown nobody "$work/lv0"
chmod 600 "$work/lv0"
ln -s "$work/lv0" "$store/lv.img"
mkfifo "$store/pipe.img"
touch "$store/evil"$'\n'"name.img"
chown nobody "$store"
run --no-apply >"$work/out" 2>"$work/err" || { cat "$work/err"; fail "--no-apply run"; }
# Upper case is kept: the name must equal the API's IQN, and tgt accepts it.
[[ $(grep '^<target ' "$conf") == "<target ${prefix}Beta>"$'\n'"<target ${prefix}alpha>"$'\n'"<target ${prefix}linked>" ]] ||
  fail "targets written: $(grep '^<target ' "$conf")"
[[ $(grep -c '^ *backing-store ' "$conf") == 3 ]] || fail "one backing store per target expected"
grep -qx "    backing-store $store/alpha.img" "$conf" || fail "alpha's backing store"
grep -qx "    backing-store $work/outside.img" "$conf" || fail "the link's backing store"
while read -r skipped; do
  grep -qF "warning: skipped $skipped" "$work/err" || fail "no warning for $skipped in: $(cat "$work/err")"
done <<'WARNINGS'
bad name.img: the image name holds characters other than letters, digits, dot and dash
folder.img: it is a directory, not an image file
dangling.img: it is a link to a file that does not exist
shadow.img: it links to a file the owner of the image store could not read
lv.img: it links to a block device, which is served only with allow_block_devices set
pipe.img: it is a FIFO, not an image file
evil\nname.img: the image name holds characters
WARNINGS
[[ $(grep -c warning "$work/err") == 7 ]] || fail "unexpected warnings: $(cat "$work/err")"
if grep -q '^name.img' "$work/err"; then fail "a raw new line from a file name reached the log"; fi
# Block devices only when the operator opts in, and still only one the owner could read.
printf '[storage]\nimages_path = "%s"\nallow_block_devices = true\n' "$store" >"$work/blk.toml"
"$vt" --config "$work/blk.toml" --output "$work/blk/velto.conf" --no-apply >/dev/null 2>"$work/err" ||
  fail "allow_block_devices run: $(cat "$work/err")"
grep -qx "    backing-store $work/lv0" "$work/blk/velto.conf" || fail "the opted-in block device"
rm "$store/linked.img" "$store/shadow.img" "$store/lv.img" "$store/pipe.img" "$store/evil"$'\n'"name.img"
run --no-apply >/dev/null 2>&1 || fail "--no-apply run after the odd entries left"

# Usage, failures and help; a failed run leaves the written file as it was.
sum=$(md5sum "$conf")
printf '[storage]\nimages_path = "%s/gone"\n' "$work" >"$work/gone.toml"
printf '[storage]\nimages_path = "relative/images"\n' >"$work/relative.toml"
while read -r want args; do
  status=0
  # shellcheck disable=SC2086  # the table's words are the arguments
  run $args >/dev/null 2>"$work/err" || status=$?
  [[ $status == "$want" ]] || fail "velto-targets $args: exit $status, want $want ($(cat "$work/err"))"
  [[ $status == 0 || -s $work/err ]] || fail "velto-targets $args: no message"
done <<EOF
2 --frobnicate
2 --control-port
2 --control-port 12x
2 --no-apply extra
1 --no-apply --config $work/gone.toml
1 --no-apply --config $work/relative.toml
1 --no-apply --config $work/missing.toml
EOF
[[ $(md5sum "$conf") == "$sum" ]] || fail "a failed run changed $conf"
"$vt" --help >"$work/help" || fail "--help exit status"
grep -q '^usage: velto-targets' "$work/help" || fail "--help prints no usage"

# --- applied to a tgtd of our own -------------------------------------------
# The control socket is a path every namespace shares: pick a free number.
for _ in $(seq 100); do
  port=$((20001 + RANDOM % 12000))  # tgtd takes at most 32767
  [[ -e /var/run/tgtd/socket.$port || -e /var/run/tgtd/socket.$port.lock ]] || break
done
status=0
run --control-port "$port" >/dev/null 2>"$work/err" || status=$?
[[ $status == 1 ]] && grep -q "cannot reach tgtd" "$work/err" || fail "no tgtd: exit $status, $(cat "$work/err")"

ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" tgtd --foreground -C "$port" >"$work/tgtd.log" 2>&1 &
tgtd_pid=$!
for _ in $(seq 100); do
  tgtadm -C "$port" --op show --mode sys >/dev/null 2>&1 && break
  kill -0 "$tgtd_pid" 2>/dev/null || { cat "$work/tgtd.log"; tgtd_pid=""; fail "tgtd exited"; }
  sleep 0.1
done

show() { tgtadm -C "$port" --lld iscsi --mode target --op show; }
# "<name> <LUN 1 backing store> <LUN 1 size>" of every target, sorted.
luns() {
  show | awk '/^Target [0-9]+:/ { name = $3 } /^ +LUN: / { lun = $2 }
              lun == 1 && /^ +Size: / { size = $2 $3 }
              lun == 1 && /Backing store path:/ { print name, $4, size }' | sort
}
tids() { show | awk '/^Target [0-9]+:/ { print $2, $3 }' | sort; }
expect_luns() {
  local want
  want=$(printf '%s\n' "$@" | sort)
  [[ $(luns) == "$want" ]] || fail "$1...: targets are"$'\n'"$(luns)"$'\n'"want"$'\n'"$want"
}
apply() { run --control-port "$port" >"$work/out" 2>"$work/err" || { cat "$work/out" "$work/err"; fail "apply"; }; }

apply
expect_luns "${prefix}Beta $store/Beta.img 8MB," "${prefix}alpha $store/alpha.img 8MB,"
show | grep -A1 'ACL information' | grep ALL >/dev/null || fail "targets not open to initiators"
before=$(tids)
apply
[[ $(tids) == "$before" ]] || fail "an unchanged store re-made targets"

truncate -s 8M "$store/gamma.img"
apply
expect_luns "${prefix}Beta $store/Beta.img 8MB," "${prefix}alpha $store/alpha.img 8MB," \
            "${prefix}gamma $store/gamma.img 8MB,"
grep -q "^added *${prefix}gamma$" "$work/out" || fail "added target not reported"

# An initiator logs in to gamma and stays; alpha and gamma vanish from the
# store, Beta is replaced by a larger file.
mkfifo "$work/hold"
ip netns exec "$ns" python3 "$login" 127.0.0.1 3260 "${prefix}gamma" iqn.2025-01.test.velto:probe \
  <"$work/hold" >"$work/login" 2>&1 &
login_pid=$!
exec 7>"$work/hold"
for _ in $(seq 100); do grep -q logged-in "$work/login" && break; sleep 0.1; done
grep -q logged-in "$work/login" || fail "iSCSI login: $(cat "$work/login")"
rm "$store/alpha.img" "$store/gamma.img"
truncate -s 16M "$store/new" && mv "$store/new" "$store/Beta.img"
apply
expect_luns "${prefix}Beta $store/Beta.img 17MB," "${prefix}gamma $store/gamma.img 8MB,"
grep -q "^kept *${prefix}gamma " "$work/out" || fail "kept target not reported"

# gamma comes back as another file while the session lasts: still kept, and
# made anew once the initiator has gone.
truncate -s 4M "$store/gamma.img"
apply
expect_luns "${prefix}Beta $store/Beta.img 17MB," "${prefix}gamma $store/gamma.img 8MB,"
exec 7>&-
wait "$login_pid" || true
login_pid=""
for _ in $(seq 50); do show | grep 'Connection:' >/dev/null || break; sleep 0.1; done
apply
expect_luns "${prefix}Beta $store/Beta.img 17MB," "${prefix}gamma $store/gamma.img 4MB,"
rm "$store/gamma.img"
apply
expect_luns "${prefix}Beta $store/Beta.img 17MB,"

# A target outside Velto's names is never touched; one of ours without its
# image at LUN 1 is made anew.
tgtadm -C "$port" --lld iscsi --mode target --op new --tid 99 -T iqn.2025-01.org.other:disk
tgtadm -C "$port" --lld iscsi --mode target --op new --tid 98 -T "${prefix}delta"
truncate -s 8M "$store/delta.img"
apply
tids | grep 'iqn.2025-01.org.other:disk' >/dev/null || fail "another target was removed"
expect_luns "${prefix}Beta $store/Beta.img 17MB," "${prefix}delta $store/delta.img 8MB,"

# A per-client target of velto-layers is not velto-targets' to remove, even
# with no image of that name in the store.
client=${prefix}Beta.client.52-54-00-12-34-56
tgtadm -C "$port" --lld iscsi --mode target --op new --tid 97 -T "$client"
apply
tids | grep -q " $client$" || fail "a per-client target was removed"

# With layers_path set, the shared targets go (one with a session stays until
# it ends), the written configuration holds none, and the per-client and
# foreign targets stay.
printf '[Storage]\nimages_path = "%s/"\nLayers_Path = "%s/layers"\n' "$store" "$work" >"$work/velto.toml"
mkfifo "$work/hold2"
ip netns exec "$ns" python3 "$login" 127.0.0.1 3260 "${prefix}delta" iqn.2025-01.test.velto:probe \
  <"$work/hold2" >"$work/login" 2>&1 &
login_pid=$!
exec 7>"$work/hold2"
for _ in $(seq 100); do grep -q logged-in "$work/login" && break; sleep 0.1; done
grep -q logged-in "$work/login" || fail "iSCSI login: $(cat "$work/login")"
apply
names() { tids | awk '{print $2}' | sort; }
[[ $(names) == "$(printf '%s\n' "${prefix}delta" "$client" iqn.2025-01.org.other:disk | sort)" ]] ||
  fail "with layers: targets are $(tids)"
grep -q "^kept *${prefix}delta " "$work/out" || fail "kept shared target not reported"
! grep -q '^<target ' "$conf" || fail "with layers, the configuration still names targets"
exec 7>&-
wait "$login_pid" || true
login_pid=""
for _ in $(seq 50); do show | grep -q 'Connection:' || break; sleep 0.1; done
apply
[[ $(names) == "$(printf '%s\n' "$client" iqn.2025-01.org.other:disk | sort)" ]] ||
  fail "with layers, after the session: targets are $(tids)"
echo "targets test passed"
