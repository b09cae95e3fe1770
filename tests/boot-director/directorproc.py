"""Run the real `boot-director` binary for end-to-end tests (Python 3 standard library).

Director(...) is panel's test process (tests/panel/panelproc.py) pointed at
the boot director: a temporary directory with velto.toml ([server]
listen_address and iscsi_port, [storage] images_path = d.images_dir), a
registry made from deploy/schema.sql at d.db_path (unless make_db=False),
listening on 127.0.0.1 at a free port. Everything of panelproc.Panel works
(start/stop, request, stderr_lines, wait_for_stderr, ...).

A boot's script can go out before its record is written; d.wait_records(n)
waits until the director has written n boots, and only then do the rows
show them.
"""

import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "panel"))

import panelproc  # noqa: E402
import registry_db  # noqa: E402
from panelproc import strip_prefix  # noqa: E402,F401

DISCOVERED = ("mac_address", "last_ip", "first_seen_at", "last_seen_at", "boot_count")


class Director(panelproc.Panel):
    def __init__(self, env=None, images=None, listen_address="10.0.0.1", iscsi_port=0,
                 make_db=True, config_text=None, **kw):
        base_env = {"VELTO_DIRECTOR_ADDR": "127.0.0.1", "VELTO_DIRECTOR_RETRY_SECONDS": "5",
                    "VELTO_IQN_AUTHORITY": None, "VELTO_DIRECTOR_COMMIT": None}
        base_env.update(env or {})
        super().__init__(env=base_env, images=images, config_text="", **kw)
        if config_text is None:
            config_text = ('[server]\nlisten_address = "%s"\niscsi_port = %d\n'
                           '[storage]\nimages_path = "%s"\n' %
                           (listen_address, iscsi_port, self.images_dir))
        with open(self.config_path, "w") as f:
            f.write(config_text)
        if "VELTO_DIRECTOR_PORT" not in base_env:
            self.env["VELTO_DIRECTOR_PORT"] = str(self.port)
            self.port_vars.append("VELTO_DIRECTOR_PORT")
        else:
            self.auto_port = False
        if make_db:
            registry_db.create(self.db_path)

    def add_client(self, mac, image, **row):
        registry_db.insert(self.db_path, mac_address=mac, assigned_image=image,
                           status="inactive", created_at=1, updated_at=1, **row)

    def clients(self):
        return {r["mac_address"]: r for r in registry_db.rows(self.db_path)}

    def discovered(self):
        conn = sqlite3.connect(self.db_path)
        try:
            cur = conn.execute("SELECT %s FROM discovered ORDER BY mac_address" %
                               ", ".join(DISCOVERED))
            return [dict(zip(DISCOVERED, r)) for r in cur.fetchall()]
        finally:
            conn.close()

    def boot_records(self):
        """(boots written, boots lost) so far, as GET /metrics counts them."""
        status, _, body = self.request("GET", "/metrics")
        if status != 200:
            raise AssertionError("GET /metrics answered %d" % status)
        counts = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                counts[name] = float(value)
        return (int(counts["velto_boots_recorded_total"]),
                int(counts["velto_boot_records_failed_total"]))

    def wait_records(self, written, lost=0, timeout=60):
        """Waits until `written` boots have been written and `lost` lost. A
        script may go out before its record is written (the writer was busy),
        and records are written in the order they came; the bound only ends
        a wait that a fault would make endless."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.boot_records()
            if got[0] >= written and got[1] >= lost:
                if got != (written, lost):
                    raise AssertionError("boot records written, lost: %r, want %r" %
                                         (got, (written, lost)))
                return
            if time.monotonic() > deadline:
                raise AssertionError("boot records written, lost: %r after %d s, want %r" %
                                     (got, timeout, (written, lost)))
            time.sleep(0.02)

    def raw(self, request_bytes, timeout=10):
        """Sends bytes as they are and returns (status, body) of the reply."""
        import socket
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(request_bytes)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                head, sep, rest = data.partition(b"\r\n\r\n")
                if sep:
                    length = 0
                    for line in head.split(b"\r\n")[1:]:
                        k, _, v = line.partition(b":")
                        if k.strip().lower() == b"content-length":
                            length = int(v)
                    if len(rest) >= length:
                        return int(head.split(b" ")[1]), rest[:length]
            head, _, rest = data.partition(b"\r\n\r\n")
            return (int(head.split(b" ")[1]) if head else 0), rest


def main():
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        panelproc.BINARY = os.path.abspath(sys.argv.pop(1))
    if not panelproc.BINARY:
        sys.exit("usage: %s <boot-director binary> [unittest args]" % sys.argv[0])
    import unittest
    unittest.main()
