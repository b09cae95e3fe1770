#!/usr/bin/env bash
# Installs the build into a temporary prefix, prepares a staging root with the
# installed velto-init (twice: the second run must keep every existing file and
# row), then starts the installed panel on the prepared files and asks it for
# the registry and the dashboard.
#   test_install.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/velto-install-test.XXXXXX)
panel_pid=""
cleanup() {
  if [[ -n $panel_pid ]]; then kill "$panel_pid" 2>/dev/null || true; wait "$panel_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

units=$prefix/lib/systemd/system
for f in bin/panel sbin/boot-warden sbin/boot-director sbin/velto-init sbin/velto-targets sbin/velto-layers sbin/velto-store \
         share/velto/schema.sql share/velto/velto.toml.example share/velto/panel.env.example \
         share/velto/boot-director.env.example \
         share/velto/static/index.html share/velto/static/app.js share/velto/static/favicon.ico \
         lib/systemd/system/velto-boot-warden.service lib/systemd/system/velto-panel.service \
         lib/systemd/system/velto-boot-director.service lib/systemd/system/velto-targets.service \
         lib/systemd/system/velto-targets.path lib/systemd/system/velto-targets.timer \
         lib/systemd/system/velto-layers.service \
         share/doc/velto/README.md; do
  [[ -e $prefix/$f ]] || fail "not installed: $f"
done
[[ -x $prefix/sbin/velto-init && -x $prefix/sbin/velto-targets && -x $prefix/sbin/velto-layers ]] ||
  fail "velto-init, velto-targets or velto-layers is not executable"
grep -q '^ExecStart=/.*/sbin/boot-warden -config /etc/velto/velto.toml' "$units/velto-boot-warden.service" ||
  fail "boot-warden unit ExecStart"
grep -q '^EnvironmentFile=/etc/velto/panel.env$' "$units/velto-panel.service" || fail "panel unit EnvironmentFile"
grep -qx "ExecStart=/.*/sbin/boot-director" "$units/velto-boot-director.service" || fail "boot director unit ExecStart"
grep -qx "ExecStart=/.*/sbin/velto-targets" "$units/velto-targets.service" || fail "velto-targets unit ExecStart"
grep -qx "ExecStart=$prefix/sbin/velto-layers" "$units/velto-layers.service" || fail "velto-layers unit ExecStart"
grep -qx 'Unit=velto-targets.service' "$units/velto-targets.path" || fail "path unit does not start velto-targets"
if grep -rq '@[A-Z_]*@' "$units" "$prefix/share/velto/"*.example; then
  fail "unsubstituted placeholder in an installed file"
fi
if command -v systemd-analyze >/dev/null; then
  # (the units name programs under this prefix; point them at one that exists)
  mkdir -p "$work/units"
  for u in "$units"/*; do sed "s|^ExecStart=[^ ]*|ExecStart=/bin/true|" "$u" >"$work/units/${u##*/}"; done
  systemd-analyze verify "$work/units"/* >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd units"; }
fi

root=$work/root
# Debian's iPXE files come from a stand-in directory, so the test needs no ipxe package.
mkdir -p "$work/ipxe"
echo "bios loader" >"$work/ipxe/undionly.kpxe"
echo "uefi loader" >"$work/ipxe/ipxe.efi"
init() { "$prefix/sbin/velto-init" --root "$root" --share "$prefix/share/velto" --ipxe-dir "$work/ipxe" "$@"; }
mkdir -p "$root/etc/default"
printf 'TFTP_USERNAME="tftp"\nTFTP_DIRECTORY="/srv/tftp"\nTFTP_ADDRESS="192.0.2.10:69"\nTFTP_OPTIONS="--secure"\n' \
  >"$root/etc/default/tftpd-hpa"
init --listen-address 192.0.2.10 --tftp-root /srv/velto-tftp >"$work/init1.log"
grep -q '^listen_address = "192.0.2.10"$' "$root/etc/velto/velto.toml" || fail "listen_address not filled in"
python3 - "$root/etc/velto/velto.toml" <<'PY' || fail "ipxe_script_url not set in the new configuration"
import sys, tomllib
net = tomllib.load(open(sys.argv[1], "rb"))["network"]
sys.exit(net.get("ipxe_script_url") != "http://192.0.2.10:8081/boot.ipxe")
PY
grep -qx 'VELTO_DB_PATH=/var/velto/velto.db' "$root/etc/velto/boot-director.env" || fail "boot director environment"
[[ -d $root/var/velto/images ]] || fail "image store not created"
# New configurations boot every client through a write layer of its own.
python3 - "$root/etc/velto/velto.toml" <<'PY' || fail "layers_path not set in the new configuration"
import sys, tomllib
storage = tomllib.load(open(sys.argv[1], "rb"))["storage"]
sys.exit((storage.get("layers_path"), storage.get("layer_policy")) != ("/var/velto/layers", "keep"))
PY
[[ $(stat -c %a "$root/var/velto/layers") == 700 ]] || fail "layers' directory not created private"
[[ $(sqlite3 "$root/var/velto/velto.db" "SELECT COUNT(*) FROM clients") == 0 ]] || fail "new registry not empty"
[[ $(sqlite3 "$root/var/velto/velto.db" "SELECT COUNT(*) FROM discovered") == 0 ]] || fail "no discovered table"
cmp -s "$work/ipxe/undionly.kpxe" "$root/srv/velto-tftp/undionly.kpxe" &&
  cmp -s "$work/ipxe/ipxe.efi" "$root/srv/velto-tftp/ipxe.efi" || fail "iPXE files not in the TFTP root"
# Debian's default directory is replaced by the TFTP root, the rest stays.
[[ $(cat "$root/etc/default/tftpd-hpa") == $'TFTP_USERNAME="tftp"\nTFTP_DIRECTORY="/srv/velto-tftp"\nTFTP_ADDRESS="192.0.2.10:69"\nTFTP_OPTIONS="--secure"' ]] ||
  fail "tftpd-hpa settings: $(cat "$root/etc/default/tftpd-hpa")"

# Existing data survives a second run.
now=$(date +%s)
sqlite3 "$root/var/velto/velto.db" "INSERT INTO clients (mac_address, assigned_image, status, created_at, updated_at)
  VALUES ('52:54:00:00:00:01', 'win11', 'active', $now, $now)"
sqlite3 "$root/var/velto/velto.db" "INSERT INTO discovered (mac_address, boot_count) VALUES ('52:54:00:00:00:09', 3)"
sed -i '/^ipxe_script_url/d' "$root/etc/velto/velto.toml"
echo "# edited by the operator" >>"$root/etc/velto/velto.toml"
echo "VELTO_WEB_PORT=1" >>"$root/etc/velto/panel.env"
echo "VELTO_DIRECTOR_PORT=1" >>"$root/etc/velto/boot-director.env"
echo "an operator's own build" >"$root/srv/velto-tftp/ipxe.efi"
echo 'TFTP_DIRECTORY="/srv/elsewhere"' >>"$root/etc/default/tftpd-hpa"
kept_files=("$root/etc/velto/velto.toml" "$root/etc/velto/panel.env" "$root/etc/velto/boot-director.env"
            "$root/srv/velto-tftp/ipxe.efi" "$root/etc/default/tftpd-hpa")
sum_before=$(md5sum "${kept_files[@]}")
init --listen-address 198.51.100.1 --tftp-root /srv/velto-tftp >"$work/init2.log"
[[ $(md5sum "${kept_files[@]}") == "$sum_before" ]] || fail "an existing file was overwritten"
[[ $(sqlite3 "$root/var/velto/velto.db" "SELECT COUNT(*) FROM clients") == 1 ]] || fail "registry rows lost"
[[ $(sqlite3 "$root/var/velto/velto.db" "SELECT boot_count FROM discovered") == 3 ]] || fail "discovered rows lost"
grep -q "^kept .*velto.db" "$work/init2.log" || fail "second run did not keep the database"
grep -q "^hint .*ipxe_script_url" "$work/init2.log" || fail "no hint for the configuration without ipxe_script_url"
grep -q "^kept .*ipxe.efi (differs" "$work/init2.log" || fail "a different iPXE file not reported"
grep -q "^kept .*tftpd-hpa (TFTP_DIRECTORY=/srv/elsewhere" "$work/init2.log" || fail "changed tftpd-hpa settings not reported"
# Asked for, tftpd-hpa's settings are written and the operator's file is kept aside.
init --tftp-root /srv/velto-tftp --tftpd-hpa >"$work/init2b.log"
grep -qx 'TFTP_DIRECTORY="/srv/velto-tftp"' "$root/etc/default/tftpd-hpa" || fail "--tftpd-hpa did not write the settings"
grep -qx 'TFTP_DIRECTORY="/srv/elsewhere"' "$root/etc/default/tftpd-hpa.before-velto" || fail "previous tftpd-hpa file not kept"
# --no-tftpd-hpa (what the Debian package's set-up uses) leaves even Debian's default file alone.
printf 'TFTP_DIRECTORY="/srv/tftp"\n' >"$root/etc/default/tftpd-hpa"
init --tftp-root /srv/velto-tftp --no-tftpd-hpa >"$work/init2c.log"
[[ $(cat "$root/etc/default/tftpd-hpa") == 'TFTP_DIRECTORY="/srv/tftp"' ]] || fail "--no-tftpd-hpa changed tftpd-hpa's settings"
grep -q "^note .*tftpd-hpa left as it is" "$work/init2c.log" || fail "--no-tftpd-hpa gave no hint"

# An existing database gets what it lacks; its content stays. One with the
# registry of an older install (clients only, with a row) gains `discovered`;
# one with other tables only gains the registry.
sqlite3 "$root/older.db" "CREATE TABLE clients (mac_address TEXT NOT NULL PRIMARY KEY, hostname TEXT,
    assigned_image TEXT, location TEXT, notes TEXT, last_boot_at INTEGER, last_ip TEXT, status TEXT,
    created_at INTEGER, updated_at INTEGER);
  INSERT INTO clients (mac_address, assigned_image) VALUES ('AA-BB-CC-DD-EE-01', 'win11')"
init --db /older.db >"$work/init3.log"
grep -q "^updated .*older.db (.*discovered table added" "$work/init3.log" || fail "no discovered table added: $(cat "$work/init3.log")"
[[ $(sqlite3 "$root/older.db" "SELECT mac_address, assigned_image FROM clients") == "AA-BB-CC-DD-EE-01|win11" ]] ||
  fail "older registry rows lost"
[[ $(sqlite3 "$root/older.db" "SELECT COUNT(*) FROM discovered") == 0 ]] || fail "discovered table not added"
sqlite3 "$root/older.db" "SELECT name FROM sqlite_master WHERE type = 'index'" | grep -x clients_mac_canonical >/dev/null ||
  fail "MAC lookup index not added"
sqlite3 "$root/other.db" "CREATE TABLE boots (n INTEGER); INSERT INTO boots VALUES (7)"
init --db /other.db >"$work/init4.log"
grep -q "clients table added" "$work/init4.log" || fail "no table added to the existing database"
[[ $(sqlite3 "$root/other.db" "SELECT n FROM boots") == 7 ]] || fail "existing database content lost"
sqlite3 "$root/other.db" "SELECT COUNT(*) FROM clients" >/dev/null || fail "clients table not added"

# The installed panel serves the prepared registry and the installed dashboard.
port=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from panelproc import free_port; print(free_port())' \
  "$(dirname "$0")/../panel")
VELTO_CONFIG=$root/etc/velto/velto.toml VELTO_DB_PATH=$root/var/velto/velto.db \
  VELTO_STATIC_PATH=$prefix/share/velto/static VELTO_WEB_PORT=$port \
  "$prefix/bin/panel" >"$work/panel.out" 2>"$work/panel.err" &
panel_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  kill -0 "$panel_pid" 2>/dev/null || { cat "$work/panel.err"; fail "panel exited"; }
  sleep 0.1
done
# (read whole answers first: grep -q closing the pipe early would fail curl)
clients=$(curl -sf "http://127.0.0.1:$port/api/clients") || fail "GET /api/clients"
[[ $clients == *'"count":1'* ]] || fail "registry not served: $clients"
index=$(curl -sf "http://127.0.0.1:$port/") || fail "GET /"
[[ $index == *'<title>Velto</title>'* ]] || fail "dashboard not served"
curl -sf -o /dev/null "http://127.0.0.1:$port/favicon.ico" || fail "icon not served"
echo "install test passed"
