#include "common/registry/database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace registry {
namespace {

namespace fs = std::filesystem;

TEST(SchemaTest, NamesEveryTableAndIndexOfTheSchemaFile) {
  for (const char* name :
       {"clients", "discovered", "clients_created_at", "clients_mac_canonical", "layer_forgets"}) {
    std::string_view stmt = SchemaStatement(name);
    EXPECT_TRUE(stmt.starts_with("CREATE ")) << name << ": " << stmt;
    EXPECT_NE(stmt.find(std::string(" IF NOT EXISTS ") + name), std::string_view::npos) << stmt;
    EXPECT_EQ(stmt.find(';'), std::string_view::npos) << stmt;
  }
  EXPECT_TRUE(SchemaStatement("clients_mac").empty());
  EXPECT_TRUE(SchemaStatement("").empty());

  // Applied twice (as velto-init does on every run) it changes nothing.
  auto d = db::Database::Open(":memory:");
  ASSERT_TRUE(ApplySchema(*d));
  ASSERT_TRUE(d->Exec("INSERT INTO clients (mac_address) VALUES ('aa:bb:cc:dd:ee:ff')"));
  ASSERT_TRUE(ApplySchema(*d));
  auto count = d->Prepare("SELECT count(*) FROM clients");
  ASSERT_TRUE(count && count->Step().value_or(false));
  EXPECT_EQ(count->Int(0).value(), 1);
}

// SQLite uses an index on an expression only for a query that writes the
// same expression: the schema's index and the queries must agree.
TEST(SchemaTest, CanonicalMACQueriesUseTheSchemasIndex) {
  EXPECT_NE(
      SchemaStatement("clients_mac_canonical").find("(" + std::string(kCanonicalMACSQL) + ")"),
      std::string_view::npos)
      << SchemaStatement("clients_mac_canonical");
  auto d = db::Database::Open(":memory:");
  ASSERT_TRUE(ApplySchema(*d));
  auto plan = d->Prepare("EXPLAIN QUERY PLAN SELECT mac_address FROM clients WHERE " +
                         std::string(kCanonicalMACSQL) + " = ?");
  ASSERT_TRUE(plan);
  std::string steps;
  while (plan->Step().value_or(false))
    steps += plan->Text(3).value_or("") + "\n";
  EXPECT_NE(steps.find("USING INDEX clients_mac_canonical"), std::string::npos) << steps;
}

TEST(OpenExistingTest, NeverCreatesTheFileAndWaitsOnlyAsLongAsAsked) {
  std::string tmpl = (fs::temp_directory_path() / "velto-registry-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  const std::string path = (dir / "velto.db").string();

  auto none = OpenExisting(path, 1000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "database: stat " + path + ": no such file or directory");
  EXPECT_FALSE(fs::exists(path));

  auto holder = db::Database::Open(path);
  ASSERT_TRUE(ApplySchema(*holder));
  ASSERT_TRUE(holder->Exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(holder->Exec("INSERT INTO clients (mac_address) VALUES ('x')"));
  auto d = OpenExisting(path, 100);
  ASSERT_TRUE(d);
  auto start = std::chrono::steady_clock::now();
  auto read = d->Exec("SELECT * FROM clients");
  ASSERT_FALSE(read);
  EXPECT_TRUE(db::IsBusy(read.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  EXPECT_TRUE(d->Exec("SELECT * FROM clients"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace registry
