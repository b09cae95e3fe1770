"""End-to-end test of the discovered machine list (/api/discovered) against
the real panel binary and a real SQLite registry file."""

import os
import sqlite3
import time
import unittest

import panelproc
import registry_db
from panelproc import header


def utc_text(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))


def run_sql(path, script):
    conn = sqlite3.connect(path)
    try:
        conn.executescript(script)
        conn.commit()
    finally:
        conn.close()


def table_names(path):
    conn = sqlite3.connect(path)
    try:
        return sorted(r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'"))
    finally:
        conn.close()


class DiscoveredAPITest(unittest.TestCase):
    def setUp(self):
        self.p = panelproc.Panel(images={"win11.img": 1024}, env={"TZ": "UTC"})
        registry_db.create(self.p.db_path)
        # A registry from before the director's first run: no discovered table.
        run_sql(self.p.db_path, "DROP TABLE IF EXISTS discovered;")
        self.p.start()

    def tearDown(self):
        self.p.stop()
        self.p.cleanup()

    def get(self):
        status, headers, data = self.p.request("GET", "/api/discovered")
        self.assertEqual(header(headers, "Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")
        return status, data

    def test_lists_unregistered_machines_until_they_are_registered(self):
        status, data = self.get()
        self.assertEqual((status, data), (200, b'{"count":0,"discovered":[]}'))
        self.assertNotIn("discovered", table_names(self.p.db_path), "the list never creates the table")

        # The boot director's first run adds what the schema has and the registry lacks.
        registry_db.create(self.p.db_path)
        run_sql(self.p.db_path, """
            INSERT INTO discovered VALUES ('52:54:00:0a:0b:01', '10.0.0.31', 1000, 5000, 4);
            INSERT INTO discovered VALUES ('52:54:00:0a:0b:02', '', 2000, 6000, 1);
            INSERT INTO discovered VALUES ('52:54:00:0a:0b:03', '10.0.0.33', 3000, 4000, 2);
        """)
        status, data = self.get()
        self.assertEqual(status, 200)
        self.assertEqual(registry_db.ordered(data), [("count", 3), ("discovered", [
            [("mac_address", "52:54:00:0a:0b:02"), ("first_seen", utc_text(2000)),
             ("last_seen", utc_text(6000)), ("boot_count", 1)],
            [("mac_address", "52:54:00:0a:0b:01"), ("last_ip", "10.0.0.31"),
             ("first_seen", utc_text(1000)), ("last_seen", utc_text(5000)), ("boot_count", 4)],
            [("mac_address", "52:54:00:0a:0b:03"), ("last_ip", "10.0.0.33"),
             ("first_seen", utc_text(3000)), ("last_seen", utc_text(4000)), ("boot_count", 2)],
        ])])

        # Registered through the API in another spelling: the machine leaves the list.
        status, _ = self.p.json("POST", "/api/clients",
                                {"mac_address": "52-54-00-0A-0B-01", "assigned_image": "win11"})
        self.assertEqual(status, 201)
        status, obj = self.p.json("GET", "/api/discovered")
        self.assertEqual(status, 200)
        self.assertEqual(obj["count"], 2)
        self.assertEqual([m["mac_address"] for m in obj["discovered"]],
                         ["52:54:00:0a:0b:02", "52:54:00:0a:0b:03"])

        status, headers, body = self.p.request("OPTIONS", "/api/discovered")
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(header(headers, "Access-Control-Allow-Methods"),
                         "POST, OPTIONS, GET, PUT, DELETE")

    def test_unreadable_database_is_500(self):
        with open(self.p.db_path, "wb") as f:
            f.write(b"not a database, just some bytes" * 100)
        status, data = self.get()
        self.assertEqual((status, data), (500, b'{"error":"Failed to query discovered machines"}'))


if __name__ == "__main__":
    panelproc.main()
