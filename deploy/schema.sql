-- The client registry of the Velto panel. Install once, e.g.
--   sqlite3 /var/velto/velto.db < schema.sql
-- The panel never creates or alters this table. It stores registrations
-- (status 'inactive'); the boot recorder writes last_boot_at, last_ip and
-- the status values 'active' and 'error'. Times are whole Unix seconds.
CREATE TABLE IF NOT EXISTS clients (
    mac_address    TEXT NOT NULL PRIMARY KEY,
    hostname       TEXT,
    assigned_image TEXT,
    location       TEXT,
    notes          TEXT,
    last_boot_at   INTEGER,
    last_ip        TEXT,
    status         TEXT,
    created_at     INTEGER,
    updated_at     INTEGER
);

-- The client list is read newest first.
CREATE INDEX IF NOT EXISTS clients_created_at ON clients (created_at);
