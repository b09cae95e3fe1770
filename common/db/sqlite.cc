#include "common/db/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <new>

namespace db {

namespace {

// A handle belongs to one request and is used by that request's thread
// alone, so SQLite's per-connection mutex would only add a lock and an
// unlock to every call (three per column read).
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
// locking_mode is NORMAL by default and nothing here changes it; setting it
// again would only cost a statement per request (the tests check the mode).
constexpr const char* kOpenPragmas = "PRAGMA synchronous = NORMAL";

// SQLite's memory statistics take a process-wide mutex on every allocation
// of every connection; nothing here reads them. The switch must be made
// before the library initializes itself, that is before the first open.
void configureLibraryOnce() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

velto::Error errorOf(sqlite3* db) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  if (msg == nullptr) return velto::Error::WithCode("out of memory", SQLITE_NOMEM);
  return velto::Error::WithCode(msg, sqlite3_extended_errcode(db));
}

}  // namespace

void Database::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}
void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

velto::Result<Database> Database::Open(std::string path, OpenOptions options) noexcept {
  try {
    return Database(std::move(path), options);
  } catch (const std::bad_alloc&) {
    return velto::Fail("out of memory");
  }
}

velto::Error Database::lastError() const {
  return errorOf(handle_.get());
}

velto::Status Database::ensureOpen() {
  if (handle_) return {};
  configureLibraryOnce();
  sqlite3* raw = nullptr;
  int flags = kOpenFlags | (options_.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path_.c_str(), &raw, flags, nullptr);
  // Even a failed open may hand back a handle that carries the message and must be closed.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) return velto::Fail(errorOf(db.get()));
  // Before the pragma: it reads the schema, and so meets other connections' locks.
  sqlite3_busy_timeout(db.get(), options_.busyMillis);
  if (sqlite3_exec(db.get(), kOpenPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return velto::Fail(errorOf(db.get()));
  }
  handle_ = std::move(db);
  return {};
}

velto::Status Database::Ping() {
  return ensureOpen();
}

velto::Result<Statement> Database::Prepare(std::string_view sql, std::span<const Value> args) {
  if (auto st = ensureOpen(); !st) return velto::Fail(st.error());
  sqlite3_stmt* raw = nullptr;
  int rc =
      sqlite3_prepare_v2(handle_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(handle_.get(), raw);
  if (rc != SQLITE_OK) return velto::Fail(lastError());
  if (raw == nullptr) return velto::Fail("empty statement");
  int index = 1;
  for (const Value& v : args) {
    if (const auto* text = std::get_if<std::string>(&v)) {
      // A non-null pointer keeps the empty text a text rather than NULL.
      rc = sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_int64(raw, index, std::get<int64_t>(v));
    }
    if (rc != SQLITE_OK) return velto::Fail(lastError());
    ++index;
  }
  return stmt;
}

velto::Status Database::Exec(std::string_view sql, std::span<const Value> args) {
  auto stmt = Prepare(sql, args);
  if (!stmt) return velto::Fail(stmt.error());
  while (true) {
    auto row = stmt->Step();
    if (!row) return velto::Fail(row.error());
    if (!*row) return {};
  }
}

velto::Result<bool> Database::HasTable(std::string_view name) {
  if (auto st = ensureOpen(); !st) return velto::Fail(st.error());
  std::string table(name);
  // Without a column name SQLite only looks the table up: SQLITE_OK when the
  // schema has it, SQLITE_ERROR when it has none (a view is no table either).
  int rc = sqlite3_table_column_metadata(handle_.get(), "main", table.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  if (rc == SQLITE_ERROR) return false;
  return velto::Fail(lastError());
}

int64_t Database::Changes() const {
  return handle_ ? static_cast<int64_t>(sqlite3_changes64(handle_.get())) : 0;
}

velto::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return velto::Fail(errorOf(db_));
}

bool Statement::IsNull(int col) const {
  return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

std::optional<std::string> Statement::Text(int col) const {
  auto view = TextView(col);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> Statement::TextView(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  // NULL gives no pointer; so does a failed conversion, which reads as "".
  if (text == nullptr) {
    if (IsNull(col)) return std::nullopt;
    return std::string_view();
  }
  int size = sqlite3_column_bytes(stmt_.get(), col);
  return std::string_view(text, static_cast<size_t>(size));
}

velto::Result<std::optional<int64_t>> Statement::Int(int col) const {
  switch (sqlite3_column_type(stmt_.get(), col)) {
    case SQLITE_NULL:
      return std::optional<int64_t>();
    case SQLITE_INTEGER:
      return std::optional<int64_t>(sqlite3_column_int64(stmt_.get(), col));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_.get(), col);
      // Only a whole number that fits: 2^63 itself is out of range.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return std::optional<int64_t>(static_cast<int64_t>(d));
      }
      return velto::Fail("converting real value to integer: invalid syntax");
    }
    default: {
      std::string_view text = TextView(col).value_or("");
      if (auto v = ParseDecimalInt64(text)) return std::optional<int64_t>(*v);
      return velto::Fail("converting \"" + std::string(text) + "\" to integer: invalid syntax");
    }
  }
}

bool IsBusy(const velto::Error& e) {
  int primary = e.code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes "-" but not "+"; a second sign ("+-1") must still fail.
  if (digits.empty() || (text.front() == '+' && digits.front() == '-')) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace db
