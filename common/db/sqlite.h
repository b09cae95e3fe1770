// A thin RAII layer over SQLite's C API: a database handle, prepared
// statements and the rows they yield. It knows nothing of HTTP or JSON.
//
// A Database only records its path when it is made; the file is opened (and
// created when missing) by the first statement, so a file that cannot be
// opened shows as that statement's failure. A Database is used by one thread
// at a time (its connection has no mutex of its own); it waits for locks held
// by others (5 s unless told otherwise) and runs with synchronous=NORMAL and
// locking_mode=NORMAL. Errors carry SQLite's own message text and its result
// code (velto::Error::code; IsBusy tells a lock from a lasting failure).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/lib/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// A value bound to a positional "?" parameter.
using Value = std::variant<std::string, int64_t>;

class Statement;

struct OpenOptions {
  // How long any statement, the connection's own set-up included, waits for
  // a lock held by another connection.
  int busyMillis = 5000;
  // false: the file must exist already; the first statement fails otherwise.
  bool create = true;
};

class Database {
 public:
  // Makes a handle for the file at `path` without touching the file. Fails
  // only when no handle object can be made at all (out of memory).
  static velto::Result<Database> Open(std::string path, OpenOptions options = {}) noexcept;

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database() = default;

  // Opens the connection if it is not open yet. Succeeds when a connection to
  // the file can be established (creating an empty file when none exists).
  velto::Status Ping();

  // Compiles `sql` (opening the connection first if needed) and binds `args`
  // to its parameters in order.
  velto::Result<Statement> Prepare(std::string_view sql, std::span<const Value> args = {});

  // Runs a statement that returns no rows to completion (autocommit).
  velto::Status Exec(std::string_view sql, std::span<const Value> args = {});

  // Whether the database has the table `name` (opening the connection
  // first if needed). SQLite's result code tells a missing table from a
  // schema that cannot be read: the latter (a lock held past the busy wait,
  // a file that is no database) is an error, never a "no".
  velto::Result<bool> HasTable(std::string_view name);

  // Rows changed by the most recent INSERT, UPDATE or DELETE of this
  // connection; 0 when the connection was never opened.
  int64_t Changes() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };

  Database(std::string path, OpenOptions options) : path_(std::move(path)), options_(options) {}
  velto::Status ensureOpen();
  velto::Error lastError() const;

  std::string path_;
  OpenOptions options_;
  std::unique_ptr<sqlite3, Closer> handle_;
};

// A compiled statement with its bound parameters. It must not outlive the
// Database that prepared it.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  // Advances to the next row: true when a row is available, false when the
  // result has ended, an error when the step failed.
  velto::Result<bool> Step();

  // Columns of the current row, counted from 0.
  bool IsNull(int col) const;
  // The column as text; a non-text value is read as its text form. NULL gives nullopt.
  std::optional<std::string> Text(int col) const;
  // The same text without a copy: it points into the current row and stays
  // valid until the next Step or until this column is read another way.
  std::optional<std::string_view> TextView(int col) const;
  // The column as a 64-bit integer; NULL gives nullopt. Integer values,
  // integral reals and decimal integer texts are accepted; anything else fails.
  velto::Result<std::optional<int64_t>> Int(int col) const;

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };

  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;  // owned by the Database
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// True when `e` (or its cause) is SQLite's "database is locked" or "database
// table is locked": another connection held a lock past the busy wait, and
// the same statement may succeed later.
bool IsBusy(const velto::Error& e);

// Parses a whole decimal integer text with an optional sign ("42", "-7",
// "+3"); nullopt for anything else, including out-of-range values.
std::optional<int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace db
