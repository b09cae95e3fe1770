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

for f in bin/panel sbin/boot-warden sbin/velto-init \
         share/velto/schema.sql share/velto/velto.toml.example share/velto/panel.env.example \
         share/velto/static/index.html share/velto/static/app.js share/velto/static/favicon.ico \
         lib/systemd/system/velto-boot-warden.service lib/systemd/system/velto-panel.service \
         share/doc/velto/README.md; do
  [[ -e $prefix/$f ]] || fail "not installed: $f"
done
[[ -x $prefix/sbin/velto-init ]] || fail "velto-init is not executable"
grep -q '^ExecStart=/.*/sbin/boot-warden -config /etc/velto/velto.toml' "$prefix/lib/systemd/system/velto-boot-warden.service" ||
  fail "boot-warden unit ExecStart"
grep -q '^EnvironmentFile=/etc/velto/panel.env$' "$prefix/lib/systemd/system/velto-panel.service" || fail "panel unit EnvironmentFile"
if grep -rq '@[A-Z_]*@' "$prefix/lib/systemd/system" "$prefix/share/velto/panel.env.example"; then
  fail "unsubstituted placeholder in an installed file"
fi

root=$work/root
init() { "$prefix/sbin/velto-init" --root "$root" --share "$prefix/share/velto" "$@"; }
init --listen-address 192.0.2.10 >"$work/init1.log"
grep -q '^listen_address = "192.0.2.10"$' "$root/etc/velto/velto.toml" || fail "listen_address not filled in"
[[ -d $root/var/velto/images ]] || fail "image store not created"
[[ $(sqlite3 "$root/var/velto/velto.db" "SELECT COUNT(*) FROM clients") == 0 ]] || fail "new registry not empty"

# Existing data survives a second run.
now=$(date +%s)
sqlite3 "$root/var/velto/velto.db" "INSERT INTO clients (mac_address, assigned_image, status, created_at, updated_at)
  VALUES ('52:54:00:00:00:01', 'win11', 'active', $now, $now)"
echo "# edited by the operator" >>"$root/etc/velto/velto.toml"
echo "VELTO_WEB_PORT=1" >>"$root/etc/velto/panel.env"
sum_before=$(md5sum "$root/etc/velto/velto.toml" "$root/etc/velto/panel.env")
init --listen-address 198.51.100.1 >"$work/init2.log"
[[ $(md5sum "$root/etc/velto/velto.toml" "$root/etc/velto/panel.env") == "$sum_before" ]] || fail "configuration overwritten"
[[ $(sqlite3 "$root/var/velto/velto.db" "SELECT COUNT(*) FROM clients") == 1 ]] || fail "registry rows lost"
grep -q "^kept .*velto.db" "$work/init2.log" || fail "second run did not keep the database"

# A database file without the table gets the table; its other content stays.
sqlite3 "$root/other.db" "CREATE TABLE boots (n INTEGER); INSERT INTO boots VALUES (7)"
init --db /other.db >"$work/init3.log"
grep -q "clients table added" "$work/init3.log" || fail "no table added to the existing database"
[[ $(sqlite3 "$root/other.db" "SELECT n FROM boots") == 7 ]] || fail "existing database content lost"
sqlite3 "$root/other.db" "SELECT COUNT(*) FROM clients" >/dev/null || fail "clients table not added"

# The installed panel serves the prepared registry and the installed dashboard.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
