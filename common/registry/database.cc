#include "common/registry/database.h"

#include <sqlite3.h>

#include <vector>

#include "common/lib/utils.h"

namespace registry {

// Defined in the file the build makes from deploy/schema.sql.
extern const std::string_view kSchemaSQL;

namespace {

struct Named {
  std::string_view name;
  std::string_view statement;
};

std::string_view trimLeft(std::string_view s) {
  while (true) {
    size_t n = s.find_first_not_of(" \t\r\n");
    if (n == std::string_view::npos) return {};
    s.remove_prefix(n);
    if (!s.starts_with("--")) return s;
    size_t eol = s.find('\n');
    if (eol == std::string_view::npos) return {};
    s.remove_prefix(eol + 1);
  }
}

// The name a "CREATE TABLE|INDEX IF NOT EXISTS <name>" statement makes.
std::string_view createdName(std::string_view stmt) {
  for (std::string_view head : {"CREATE TABLE IF NOT EXISTS ", "CREATE INDEX IF NOT EXISTS "}) {
    if (!stmt.starts_with(head)) continue;
    std::string_view rest = stmt.substr(head.size());
    return rest.substr(0, rest.find_first_of(" \t\r\n("));
  }
  return {};
}

// The schema's statements, split where SQLite itself sees one end (a ';'
// inside a quoted text or a comment does not end a statement).
const std::vector<Named>& statements() {
  static const std::vector<Named> all = [] {
    std::vector<Named> out;
    std::string_view sql = kSchemaSQL;
    size_t start = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
      if (sql[i] != ';') continue;
      std::string piece(sql.substr(start, i + 1 - start));
      if (sqlite3_complete(piece.c_str()) == 0) continue;
      std::string_view stmt = trimLeft(sql.substr(start, i - start));
      out.push_back(Named{createdName(stmt), stmt});
      start = i + 1;
    }
    return out;
  }();
  return all;
}

}  // namespace

std::string_view Schema() {
  return kSchemaSQL;
}

std::string_view SchemaStatement(std::string_view name) {
  for (const Named& n : statements()) {
    if (!name.empty() && n.name == name) return n.statement;
  }
  return {};
}

velto::Status ApplySchema(db::Database& d) {
  for (const Named& n : statements()) {
    if (auto done = d.Exec(n.statement); !done) return done;
  }
  return {};
}

velto::Result<db::Database> OpenExisting(const std::string& path, int busyMillis) {
  if (auto exists = velto::FileExists(path); !exists) {
    return velto::Fail(velto::Error::Wrap("database", exists.error()));
  }
  return db::Database::Open(path, {.busyMillis = busyMillis, .create = false});
}

}  // namespace registry
