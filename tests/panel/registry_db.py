"""Client registry fixtures for the panel's end-to-end tests: a real SQLite
file made from deploy/schema.sql, filled and inspected with Python's sqlite3."""

import os
import sqlite3

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy",
                      "schema.sql")
COLUMNS = ("mac_address", "hostname", "assigned_image", "location", "notes", "last_boot_at",
           "last_ip", "status", "created_at", "updated_at")


def create(path):
    """Creates the database file at `path` with the clients table."""
    with open(SCHEMA) as f:
        schema = f.read()
    conn = sqlite3.connect(path)
    try:
        conn.executescript(schema)
        conn.commit()
    finally:
        conn.close()


def insert(path, **row):
    """Inserts one row; missing columns are NULL."""
    conn = sqlite3.connect(path)
    try:
        keys = list(row)
        conn.execute("INSERT INTO clients (%s) VALUES (%s)" %
                     (", ".join(keys), ", ".join("?" * len(keys))), [row[k] for k in keys])
        conn.commit()
    finally:
        conn.close()


def rows(path):
    """Every row as a dict keyed by column, ordered by MAC text."""
    conn = sqlite3.connect(path)
    try:
        cur = conn.execute("SELECT %s FROM clients ORDER BY mac_address" % ", ".join(COLUMNS))
        return [dict(zip(COLUMNS, r)) for r in cur.fetchall()]
    finally:
        conn.close()


def ordered(data):
    """Decodes a JSON body keeping member order: objects become lists of (key, value)."""
    import json
    return json.loads(data, object_pairs_hook=list)
