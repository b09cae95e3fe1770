#include "common/db/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace db {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velto-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DatabaseTest, FileIsOpenedByTheFirstStatementNotByOpen) {
  TempDir dir;
  const auto file = dir.path() / "reg.db";
  auto db = Database::Open(file.string());
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE(fs::exists(file));

  // No table yet: the statement fails with the engine's text, the file now exists.
  auto stmt = db->Prepare("SELECT * FROM clients");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(stmt.error().message(), "no such table: clients");
  EXPECT_TRUE(fs::exists(file));
}

TEST(DatabaseTest, MissingDirectoryFailsEveryStatement) {
  TempDir dir;
  auto db = Database::Open((dir.path() / "absent" / "reg.db").string());
  ASSERT_TRUE(db.has_value());
  auto first = db->Exec("SELECT 1");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "unable to open database file");
  EXPECT_FALSE(db->Ping().has_value());
  EXPECT_EQ(db->Changes(), 0);
}

TEST(DatabaseTest, ConnectionSettings) {
  TempDir dir;
  auto db = Database::Open((dir.path() / "reg.db").string());
  ASSERT_TRUE(db.has_value());
  auto pragma = [&](const char* sql) -> int64_t {
    auto stmt = db->Prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->Step().value_or(false));
    return stmt->Int(0)->value_or(-1);
  };
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(pragma("PRAGMA synchronous"), 1);  // NORMAL
  auto mode = db->Prepare("PRAGMA locking_mode");
  ASSERT_TRUE(mode.has_value() && mode->Step().value_or(false));
  EXPECT_EQ(mode->Text(0), "normal");
}

TEST(DatabaseTest, WithoutCreateAMissingFileStaysMissing) {
  TempDir dir;
  const auto file = dir.path() / "reg.db";
  auto db = Database::Open(file.string(), {.create = false});
  ASSERT_TRUE(db.has_value());
  auto first = db->Exec("SELECT 1");
  ASSERT_FALSE(first.has_value());
  EXPECT_FALSE(IsBusy(first.error()));
  EXPECT_FALSE(fs::exists(file));
}

// The connection's own set-up reads the schema: it must already wait no
// longer than the caller asked, or a short wait becomes SQLite's 5 s default.
TEST(DatabaseTest, ALockIsWaitedForOnlyAsLongAsAskedFromTheFirstStatement) {
  TempDir dir;
  const std::string file = (dir.path() / "reg.db").string();
  auto holder = Database::Open(file);
  ASSERT_TRUE(holder->Exec("CREATE TABLE t (a)").has_value());
  ASSERT_TRUE(holder->Exec("BEGIN EXCLUSIVE").has_value());
  ASSERT_TRUE(holder->Exec("INSERT INTO t VALUES (1)").has_value());

  auto db = Database::Open(file, {.busyMillis = 100});
  auto start = std::chrono::steady_clock::now();
  auto read = db->Exec("SELECT * FROM t");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(IsBusy(read.error())) << read.error().message();
  EXPECT_LT(took, std::chrono::seconds(3));

  ASSERT_TRUE(holder->Exec("COMMIT").has_value());
  EXPECT_TRUE(db->Exec("SELECT * FROM t").has_value());
  auto missing = db->Exec("SELECT * FROM nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(IsBusy(missing.error()));
}

// A missing table is a "no"; a schema that cannot be read (another
// connection's lock, a file that is no database) is an error, which the
// text-blind caller must not take for a missing table.
TEST(DatabaseTest, HasTableTellsAMissingTableFromAnUnreadableSchema) {
  TempDir dir;
  const std::string file = (dir.path() / "reg.db").string();
  auto holder = Database::Open(file);
  ASSERT_TRUE(holder->Exec("CREATE TABLE t (a)").has_value());
  ASSERT_TRUE(holder->Exec("CREATE VIEW v AS SELECT a FROM t").has_value());
  auto db = Database::Open(file, {.busyMillis = 100});
  const std::pair<const char*, bool> cases[] = {
      {"t", true}, {"T", true}, {"v", false}, {"nothing", false}, {"", false}};
  for (const auto& [name, want] : cases) {
    auto has = db->HasTable(name);
    ASSERT_TRUE(has.has_value()) << name << ": " << has.error().message();
    EXPECT_EQ(*has, want) << name;
  }

  ASSERT_TRUE(holder->Exec("BEGIN EXCLUSIVE").has_value());
  ASSERT_TRUE(holder->Exec("INSERT INTO t VALUES (1)").has_value());
  auto locked = Database::Open(file, {.busyMillis = 100})->HasTable("t");
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(IsBusy(locked.error())) << locked.error().message();
  ASSERT_TRUE(holder->Exec("COMMIT").has_value());

  const std::string junk = (dir.path() / "junk.db").string();
  {
    std::FILE* f = std::fopen(junk.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a database, but long enough to have a header of one............", f);
    std::fclose(f);
  }
  auto notADatabase = Database::Open(junk)->HasTable("t");
  ASSERT_FALSE(notADatabase.has_value());
  EXPECT_NE(notADatabase.error().code(), 0);
  EXPECT_FALSE(IsBusy(notADatabase.error()));
}

TEST(DatabaseTest, BindsTextsAndIntegersAndCountsChanges) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a TEXT, b INTEGER)").has_value());
  const Value row1[] = {std::string(), int64_t{-9223372036854775807 - 1}};
  const Value row2[] = {std::string("x'); DROP TABLE t; --"), int64_t{7}};
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?, ?)", row1).has_value());
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?, ?)", row2).has_value());
  EXPECT_EQ(db->Changes(), 1);

  auto stmt = db->Prepare("SELECT a, typeof(a), b FROM t ORDER BY b");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->Step().value_or(false));
  EXPECT_EQ(stmt->Text(0), "");  // the empty text stays a text, never NULL
  EXPECT_EQ(stmt->Text(1), "text");
  EXPECT_EQ(stmt->Int(2).value(), INT64_MIN);
  ASSERT_TRUE(stmt->Step().value_or(false));
  EXPECT_EQ(stmt->Text(0), "x'); DROP TABLE t; --");
  EXPECT_EQ(stmt->Step().value_or(true), false);

  ASSERT_TRUE(db->Exec("DELETE FROM t").has_value());
  EXPECT_EQ(db->Changes(), 2);
}

TEST(DatabaseTest, ColumnConversions) {
  auto db = Database::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  // Untyped columns keep every value as it was stored.
  auto stmt = db->Prepare(
      "SELECT NULL, 42, '42', '+42', ' 42', '4x', 3.0, 2.5, X'3132', '99999999999999999999'");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->Step().value_or(false));
  EXPECT_EQ(stmt->Text(0), std::nullopt);
  EXPECT_EQ(stmt->Int(0).value(), std::nullopt);
  EXPECT_EQ(stmt->Text(1), "42");  // a number read as text is its text form
  EXPECT_EQ(stmt->Int(1).value(), 42);
  EXPECT_EQ(stmt->Int(2).value(), 42);
  EXPECT_EQ(stmt->Int(3).value(), 42);
  EXPECT_FALSE(stmt->Int(4).has_value());
  EXPECT_FALSE(stmt->Int(5).has_value());
  EXPECT_EQ(stmt->Int(6).value(), 3);
  EXPECT_FALSE(stmt->Int(7).has_value());
  EXPECT_EQ(stmt->Int(8).value(), 12);
  EXPECT_FALSE(stmt->Int(9).has_value());
}

TEST(DatabaseTest, ParseDecimalInt64) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},   {"-7", -7},   {"+3", 3},   {"9223372036854775807", INT64_MAX},
      {"", {}},   {"+", {}},    {"-", {}},   {"+-1", {}},
      {"1 ", {}}, {"0x10", {}}, {"1e3", {}}, {"9223372036854775808", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDecimalInt64(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace db
