-- The client registry of Velto, e.g.
--   sqlite3 /var/velto/velto.db < schema.sql
-- Every statement is "IF NOT EXISTS": applying the file again to a database
-- in use only adds what is missing and never changes a row (velto-init does
-- so on every run).
-- The panel never creates or alters these tables, layer_forgets aside. It
-- stores registrations (status 'inactive'); the boot director writes
-- last_boot_at, last_ip and the status values 'active' and 'error'. Times
-- are whole Unix seconds.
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

-- The boot director finds a client by its MAC whatever spelling it was
-- registered with (case, ':' or '-').
CREATE INDEX IF NOT EXISTS clients_mac_canonical ON clients (lower(replace(mac_address, '-', ':')));

-- Machines that asked the boot director for their script without being
-- registered; panel lists those not registered since.
CREATE TABLE IF NOT EXISTS discovered (
    mac_address   TEXT NOT NULL PRIMARY KEY,   -- lower case, ':' separators
    last_ip       TEXT,
    first_seen_at INTEGER,
    last_seen_at  INTEGER,
    boot_count    INTEGER NOT NULL DEFAULT 0
);

-- Deleted clients the layer service has not forgotten yet (it was not
-- running, or failed, when they were deleted): panel tells it again until it
-- does, and makes the table at the first of them when a registry lacks it.
CREATE TABLE IF NOT EXISTS layer_forgets (
    mac        TEXT PRIMARY KEY,   -- lower case, ':' separators
    deleted_at INTEGER
);
