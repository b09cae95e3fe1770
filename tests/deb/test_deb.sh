#!/usr/bin/env bash
# The Debian package on this machine: built from the given build tree with
# scripts/package, checked by lintian, installed with dpkg -i (files, the
# conffile, the user, the set-up, the units, the installed panel answering),
# upgraded to a newer version whose conffile changed while the operator's
# copy was edited (the edit stays), then removed and purged (configuration
# gone, registry database and images kept).
#
# Leaves the machine as it found it: an existing /etc/velto or /var/velto is
# moved aside for the test and put back, the velto user and the iPXE files
# in the TFTP root are removed only when the test made them.
#   test_deb.sh <repository> <build dir>
# Needs root and dpkg-dev; exits 77 (skipped) without them or when a velto
# package is already installed.
set -euo pipefail
repo=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "$(date +%T) $*"; }
skip() { echo "SKIP: $*"; exit 77; }

[[ $(id -u) -eq 0 ]] || skip "needs root (dpkg -i)"
command -v dpkg-shlibdeps >/dev/null || skip "dpkg-dev is not installed"
if dpkg-query -W -f='${Status}' velto 2>/dev/null | grep -v 'not-installed' >/dev/null; then
  skip "a velto package is installed on this machine already"
fi
start=$(date +%s)

work=$(mktemp -d /tmp/velto-deb-test.XXXXXX)
aside=".before-velto-deb-test.$$"
had_user=0; getent passwd velto >/dev/null && had_user=1
had_group=0; getent group velto >/dev/null && had_group=1
tftp_made=()
[[ -d /srv/tftp ]] || tftp_made+=(/srv/tftp)
for f in /srv/tftp/undionly.kpxe /srv/tftp/ipxe.efi; do [[ -e $f ]] || tftp_made+=("$f"); done
[[ -f /etc/default/tftpd-hpa ]] && cp -p /etc/default/tftpd-hpa "$work/tftpd-hpa"
units_before=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
  /var/lib/systemd/deb-systemd-helper-masked -name 'velto-*' 2>/dev/null | sort || true)
panel_pid=""
cleared=()  # /etc/velto and /var/velto once the test has them to itself

restore() {
  set +e
  if [[ -n $panel_pid ]]; then kill "$panel_pid" 2>/dev/null; wait "$panel_pid" 2>/dev/null; fi
  if dpkg-query -W -f='${Status}' velto 2>/dev/null | grep -v 'not-installed' >/dev/null; then
    dpkg_run --purge velto >"$work/cleanup.log" 2>&1 || cat "$work/cleanup.log" >&2
  fi
  # (the test's own copies go; an existing one comes back)
  for dir in "${cleared[@]}"; do
    rm -rf "$dir"
    [[ -e $dir$aside ]] && mv "$dir$aside" "$dir"
  done
  ((had_user)) || ! getent passwd velto >/dev/null || userdel velto
  ((had_group)) || ! getent group velto >/dev/null || groupdel velto
  # (files before the directory that holds them)
  for ((i = ${#tftp_made[@]} - 1; i >= 0; i--)); do
    f=${tftp_made[i]}
    if [[ -d $f ]]; then rmdir "$f" 2>/dev/null; else rm -f "$f"; fi
  done
  [[ -f $work/tftpd-hpa ]] && ! cmp -s "$work/tftpd-hpa" /etc/default/tftpd-hpa &&
    cp -p "$work/tftpd-hpa" /etc/default/tftpd-hpa
  rm -rf "$work"
}
trap restore EXIT

# dpkg with its lock: another apt or dpkg on the machine holds it for a while.
dpkg_run() {
  local deadline=$((SECONDS + 180)) rc
  while :; do
    rc=0
    DEBIAN_FRONTEND=noninteractive timeout 240 dpkg --force-confold "$@" </dev/null >"$work/dpkg.out" 2>&1 || rc=$?
    cat "$work/dpkg.out"
    ((rc != 0)) && grep -q 'dpkg frontend lock\|lock-frontend\|status database area is locked' "$work/dpkg.out" &&
      ((SECONDS < deadline)) || return $rc
    sleep 2
  done
}
installed_version() { dpkg-query -W -f='${Status} ${Version}' velto 2>/dev/null || true; }

for dir in /etc/velto /var/velto; do
  if [[ -e $dir ]]; then mv "$dir" "$dir$aside"; fi
  cleared+=("$dir")
done

# 1. Two packages from the same build tree; the newer one ships a changed
#    configuration (as a new release whose example gained a setting would).
step build
"$repo/scripts/package" --build-dir "$build" --no-build "$work/out" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; fail "scripts/package"; }
deb1=$(tail -n 1 "$work/package.log")
v1=$(dpkg-deb -f "$deb1" Version)
v2=$v1+1
"$repo/scripts/package" --build-dir "$build" --no-build --version "$v2" "$work/out" >"$work/package2.log" 2>&1 ||
  { cat "$work/package2.log"; fail "scripts/package --version $v2"; }
deb2=$(tail -n 1 "$work/package2.log")
dpkg --compare-versions "$v2" gt "$v1" || fail "$v2 is not newer than $v1"
dpkg-deb -R "$deb2" "$work/v2"
printf '\n# A setting of the newer release.\n' >>"$work/v2/etc/velto/velto.toml"
dpkg-deb --root-owner-group -Zxz --build "$work/v2" "$deb2" >/dev/null

control=$(dpkg-deb -f "$deb1")
for dep in 'libsqlite3-0 (>=' 'libc6 (>=' 'libstdc++6 (>=' adduser ' sqlite3,' tgt ipxe qemu-utils qemu-system-common; do
  grep -q "^Depends:.*$dep" <<<"$control" || fail "Depends lacks $dep: $(grep ^Depends <<<"$control")"
done
# Every program is native code or a shell script: the package needs no Python.
! grep -q "^Depends:.*python3" <<<"$control" || fail "Depends names python3: $(grep ^Depends <<<"$control")"
grep -q '^Recommends: tftpd-hpa' <<<"$control" || fail "tftpd-hpa is not recommended"
[[ $(dpkg-deb -I "$deb1" conffiles) == /etc/velto/velto.toml ]] || fail "conffiles: $(dpkg-deb -I "$deb1" conffiles)"

if command -v lintian >/dev/null; then
  step lintian
  lintian --fail-on none "$deb1" >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  ! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
fi

# 2. Installation.
step install
dpkg_run -i "$deb1" | tee "$work/install.log" || fail "dpkg -i $deb1"
[[ $(installed_version) == "install ok installed $v1" ]] || fail "not installed: $(installed_version)"
for f in /usr/sbin/boot-warden /usr/bin/panel /usr/sbin/boot-director /usr/sbin/velto-init \
         /usr/sbin/velto-targets /usr/sbin/velto-layers /usr/sbin/velto-store /usr/share/velto/schema.sql /usr/share/velto/velto.toml.example \
         /usr/share/velto/panel.env.example /usr/share/velto/boot-director.env.example \
         /usr/share/velto/static/index.html /usr/share/doc/velto/README.md \
         /usr/share/doc/velto/copyright /etc/velto/velto.toml; do
  [[ -f $f ]] || fail "not installed: $f"
done
units=()
for u in velto-boot-warden.service velto-panel.service velto-boot-director.service \
         velto-targets.service velto-targets.path velto-targets.timer velto-layers.service; do
  [[ -f /lib/systemd/system/$u ]] || fail "unit not installed: /lib/systemd/system/$u"
  units+=("/lib/systemd/system/$u")
done
! ldd /usr/sbin/boot-warden /usr/bin/panel /usr/sbin/boot-director /usr/sbin/velto-store | grep 'not found' >/dev/null ||
  fail "a shared library is missing: $(ldd /usr/bin/panel | grep 'not found')"
grep -qx 'ExecStart=/usr/bin/panel' /lib/systemd/system/velto-panel.service || fail "panel unit ExecStart"
grep -qx 'VELTO_STATIC_PATH=/usr/share/velto/static' /etc/velto/panel.env || fail "panel.env: static path"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "${units[@]}" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
fi
# Enabled on installation: all but the PXE responder, which waits for its address.
for u in multi-user.target.wants/velto-panel.service multi-user.target.wants/velto-boot-director.service \
         multi-user.target.wants/velto-targets.service paths.target.wants/velto-targets.path \
         timers.target.wants/velto-targets.timer multi-user.target.wants/velto-layers.service; do
  [[ -L /etc/systemd/system/$u ]] || fail "not enabled: $u"
done
[[ ! -e /etc/systemd/system/multi-user.target.wants/velto-boot-warden.service ]] || fail "boot-warden enabled on installation"

IFS=: read -r _ _ uid _ _ home shell < <(getent passwd velto) || fail "no user velto"
getent group velto >/dev/null || fail "no group velto"
((uid < 1000)) || fail "velto is not a system user (uid $uid)"
[[ $home == /var/velto && $shell == /usr/sbin/nologin ]] || fail "velto's home $home, shell $shell"
[[ $(stat -c %U /var/velto) == velto && $(stat -c %U /var/velto/velto.db) == velto ]] || fail "/var/velto is not velto's"
[[ -d /var/velto/images ]] || fail "no image store"
[[ -d /var/velto/layers && $(stat -c %U:%a /var/velto/layers) == root:700 ]] || fail "no private layers' directory"
grep -q '^layers_path = "/var/velto/layers"' /etc/velto/velto.toml || fail "the configuration has no layers_path"
[[ $(sqlite3 /var/velto/velto.db "SELECT COUNT(*) FROM clients") == 0 ]] || fail "registry"
[[ -f /etc/velto/boot-director.env ]] || fail "no boot-director.env"
grep -q '^ipxe_script_url = "http://' /etc/velto/velto.toml || fail "the configuration lacks the boot director's URL"

# The installed panel, as the service runs it (its user and environment
# file), on loopback, registers a client with an image of the store.
echo image >/var/velto/images/test.img
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(set -a; . /etc/velto/panel.env; set +a
 exec setpriv --reuid velto --regid velto --init-groups env VELTO_WEB_ADDR=127.0.0.1 VELTO_WEB_PORT="$port" /usr/bin/panel) \
  >"$work/panel.log" 2>&1 &
panel_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.1; done
curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"mac_address":"52:54:00:de:b0:01","assigned_image":"test"}' "http://127.0.0.1:$port/api/clients" >/dev/null ||
  { cat "$work/panel.log"; fail "the installed panel cannot register a client"; }
curl -sf "http://127.0.0.1:$port/" | grep -i '<html' >/dev/null || fail "the installed panel does not serve the dashboard"
kill "$panel_pid"; wait "$panel_pid" 2>/dev/null || true; panel_pid=""
[[ $(sqlite3 /var/velto/velto.db "SELECT mac_address FROM clients") == 52:54:00:de:b0:01 ]] || fail "client not stored"

# 3. The operator edits the configuration; the upgrade keeps the edit, the
#    registry and the image, and puts the newer configuration beside the
#    edited one.
step upgrade
sed -i 's/^listen_address = .*/listen_address = "192.0.2.77" # edited/' /etc/velto/velto.toml
dpkg_run -i "$deb2" >"$work/upgrade.log" || { cat "$work/upgrade.log"; fail "dpkg -i $deb2"; }
[[ $(installed_version) == "install ok installed $v2" ]] || fail "not upgraded: $(installed_version)"
grep -qx 'listen_address = "192.0.2.77" # edited' /etc/velto/velto.toml || fail "the upgrade lost the operator's edit"
grep -q '^# A setting of the newer release.$' /etc/velto/velto.toml.dpkg-dist ||
  fail "the newer configuration is not in velto.toml.dpkg-dist"
[[ $(sqlite3 /var/velto/velto.db "SELECT COUNT(*) FROM clients") == 1 && -f /var/velto/images/test.img ]] ||
  fail "the upgrade lost the registry or the image"
[[ -L /etc/systemd/system/multi-user.target.wants/velto-panel.service ]] || fail "panel not enabled after the upgrade"

# 4. Removal keeps the configuration; purge removes it. Neither touches the
#    registry nor the images.
step remove
dpkg_run -r velto >"$work/remove.log" || { cat "$work/remove.log"; fail "dpkg -r"; }
[[ $(installed_version) == "deinstall ok config-files $v2" ]] || fail "after removal: $(installed_version)"
[[ ! -e /usr/bin/panel && ! -e /lib/systemd/system/velto-panel.service ]] || fail "files left after removal"
[[ -f /etc/velto/velto.toml ]] || fail "removal took the configuration"
dpkg_run --purge velto >"$work/purge.log" || { cat "$work/purge.log"; fail "dpkg --purge"; }
[[ -z $(installed_version) || $(installed_version) == "unknown ok not-installed"* ]] || fail "after purge: $(installed_version)"
[[ ! -e /etc/velto ]] || fail "purge left /etc/velto: $(ls -A /etc/velto)"
left=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
  /var/lib/systemd/deb-systemd-helper-masked -name 'velto-*' 2>/dev/null | sort || true)
[[ $left == "$units_before" ]] || fail "units still enabled or masked after purge: $left"
[[ $(sqlite3 /var/velto/velto.db "SELECT mac_address FROM clients") == 52:54:00:de:b0:01 ]] ||
  fail "purge touched the registry"
[[ $(cat /var/velto/images/test.img) == image ]] || fail "purge touched the images"
getent passwd velto >/dev/null || fail "purge removed the user that owns /var/velto"

echo "PASS: install, upgrade ($v1 -> $v2), remove and purge in $(($(date +%s) - start)) s"
