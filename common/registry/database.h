// The client registry's database: its schema (deploy/schema.sql, built into
// the programs), the SQL expression that folds the spellings of a MAC, and
// an opening that never creates the file.
#pragma once

#include <string>
#include <string_view>

#include "common/db/sqlite.h"
#include "common/lib/error.h"

namespace registry {

// The SQL form of CanonicalMAC (naming.h) over the column mac_address:
// lower case, ':' separators. The index clients_mac_canonical of the schema
// is built on exactly this text, and SQLite uses the index only for a query
// that writes the same expression, so every query that matches a MAC in any
// spelling is built from this constant.
inline constexpr std::string_view kCanonicalMACSQL = "lower(replace(mac_address, '-', ':'))";

// The whole schema, as deploy/schema.sql holds it. Every statement in it is
// "IF NOT EXISTS": applying it to a registry in use only adds what is missing.
std::string_view Schema();

// The statement of Schema() that creates the table or index `name`
// ("CREATE TABLE IF NOT EXISTS discovered (...)"), without its ';' and the
// comments before it; empty when the schema has none of that name.
std::string_view SchemaStatement(std::string_view name);

// Runs every statement of Schema() on `d`.
velto::Status ApplySchema(db::Database& d);

// A handle on the registry at `path` when that file exists: SQLite would
// otherwise create an empty database wherever the path points. A missing
// file fails here with the stat error ("database: stat <path>: no such file
// or directory"); one removed later fails the first statement. Every
// statement, the connection's set-up included, waits at most `busyMillis`
// for locks held by others.
velto::Result<db::Database> OpenExisting(const std::string& path, int busyMillis);

}  // namespace registry
