#include "management/panel/discovered.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/registry/database.h"
#include "management/panel/globals.h"
#include "management/panel/timetext.h"

namespace panel {
namespace {

namespace fs = std::filesystem;

// The registry's own tables, from its schema file.
const std::string_view kClientsTable = registry::SchemaStatement("clients");
const std::string_view kDiscoveredTable = registry::SchemaStatement("discovered");
const std::string_view kCanonicalIndex = registry::SchemaStatement("clients_mac_canonical");
// Without column types, so that a row can hold what an outside writer may leave.
constexpr std::string_view kLooseDiscoveredTable =
    "CREATE TABLE discovered (mac_address, last_ip, first_seen_at, last_seen_at, boot_count)";

// A registry file in its own temporary directory; panel's dbPath points at it
// while the fixture lives.
class RegistryFile {
 public:
  explicit RegistryFile(const std::vector<std::string_view>& statements) {
    std::string tmpl = (fs::temp_directory_path() / "velto-discovered-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "velto.db").string();
    auto db = db::Database::Open(path_);
    for (auto sql : statements) {
      EXPECT_TRUE(db->Exec(sql).has_value()) << sql;
    }
    saved_ = dbPath;
    dbPath = path_;
  }
  ~RegistryFile() {
    dbPath = saved_;
    fs::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  fs::path dir_;
  std::string path_;
  std::string saved_;
};

web::Response list() {
  web::Request req;
  req.method = "GET";
  req.rawPath = req.path = "/api/discovered";
  web::Response res;
  listDiscovered(req, res);
  return res;
}

std::string toJSON(const DiscoveredResponse& d) {
  web::JsonWriter w;
  writeDiscoveredJSON(w, d);
  return w.Take();
}

TEST(DiscoveredTest, RowConversionAndOmission) {
  RegistryFile reg({
      kClientsTable,
      kLooseDiscoveredTable,
      // As the director writes it.
      "INSERT INTO discovered VALUES ('52:54:00:00:00:01', '10.0.0.7', 100, 400, 3)",
      // Numbers as decimal text (where the order does not depend on them: an
      // untyped column sorts texts after all numbers); an address that needs escaping.
      "INSERT INTO discovered VALUES ('52:54:00:00:00:02', '<10.0.0.8>', '50', 300, '12')",
      // Empty address, no times, no count.
      "INSERT INTO discovered VALUES ('52:54:00:00:00:03', '', NULL, NULL, NULL)",
      "INSERT INTO discovered VALUES ('52:54:00:00:00:04', NULL, 7, 200, 0)",
      // Unreadable rows.
      "INSERT INTO discovered VALUES (NULL, '10.0.0.9', 1, 1, 1)",
      "INSERT INTO discovered VALUES ('52:54:00:00:00:05', '', 'soon', 1, 1)",
      "INSERT INTO discovered VALUES ('52:54:00:00:00:06', '', 1, 2.5, 1)",
      "INSERT INTO discovered VALUES ('52:54:00:00:00:07', '', 1, 1, 'many')",
  });
  auto db = db::Database::Open(reg.path());
  auto stmt = db->Prepare(kListDiscoveredSQL);
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
  std::vector<std::string> readable, unreadable;
  while (stmt->Step().value_or(false)) {
    auto row = readDiscoveredRow(*stmt);
    if (row) {
      readable.push_back(toJSON(toDiscoveredResponse(*row)));
    } else {
      unreadable.push_back(row.error().message());
    }
  }
  const std::vector<std::string> want = {
      R"({"mac_address":"52:54:00:00:00:01","last_ip":"10.0.0.7","first_seen":")" +
          formatLocalTime(100) + R"(","last_seen":")" + formatLocalTime(400) +
          R"(","boot_count":3})",
      R"({"mac_address":"52:54:00:00:00:02","last_ip":"\u003c10.0.0.8\u003e","first_seen":")" +
          formatLocalTime(50) + R"(","last_seen":")" + formatLocalTime(300) +
          R"(","boot_count":12})",
      R"({"mac_address":"52:54:00:00:00:04","first_seen":")" + formatLocalTime(7) +
          R"(","last_seen":")" + formatLocalTime(200) + R"(","boot_count":0})",
      R"({"mac_address":"52:54:00:00:00:03","boot_count":0})",  // NULL last_seen_at sorts last
  };
  EXPECT_EQ(readable, want);
  EXPECT_EQ(unreadable.size(), 4u);

  // The handler lists exactly the readable rows, in the same order.
  web::Response res = list();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), web::kJSONContentType);
  std::string body = R"({"count":4,"discovered":[)";
  for (size_t i = 0; i < want.size(); ++i)
    body += (i ? "," : "") + want[i];
  EXPECT_EQ(res.body, body + "]}");
}

// A machine disappears from the list once it is registered, whatever spelling
// the registration used; near misses stay.
TEST(DiscoveredTest, RegisteredMachinesAreLeftOutInAnySpelling) {
  RegistryFile reg({
      kClientsTable,
      kDiscoveredTable,
      kCanonicalIndex,
      "INSERT INTO clients (mac_address, status) VALUES "
      "('52:54:00:00:00:01', 'inactive'), "  // as discovered
      "('52:54:00:AB:CD:02', 'inactive'), "  // upper case
      "('52-54-00-ab-cd-03', 'active'), "    // dashes
      "('52-54-00-Ab:cD-04', 'error'), "     // mixed case and separators
      "('52:54:00:00:00:50', 'inactive'), "  // one digit off from ...:05
      "('52_54_00_00_00_06', 'inactive')",   // not a spelling the registry accepts
      "INSERT INTO discovered VALUES "
      "('52:54:00:00:00:01', '10.0.0.1', 1, 10, 1), "
      "('52:54:00:ab:cd:02', '10.0.0.2', 1, 20, 1), "
      "('52:54:00:ab:cd:03', '10.0.0.3', 1, 30, 1), "
      "('52:54:00:ab:cd:04', '10.0.0.4', 1, 40, 1), "
      "('52:54:00:00:00:05', '10.0.0.5', 1, 50, 1), "
      "('52:54:00:00:00:06', '10.0.0.6', 1, 60, 1), "
      "('52:54:00:00:00:07', '10.0.0.7', 1, 45, 1)",
  });
  web::Response res = list();
  ASSERT_EQ(res.status, 200);
  auto entry = [](std::string_view mac, std::string_view ip, int64_t last) {
    return R"({"mac_address":")" + std::string(mac) + R"(","last_ip":")" + std::string(ip) +
           R"(","first_seen":")" + formatLocalTime(1) + R"(","last_seen":")" +
           formatLocalTime(last) + R"(","boot_count":1})";
  };
  EXPECT_EQ(res.body, R"({"count":3,"discovered":[)" + entry("52:54:00:00:00:06", "10.0.0.6", 60) +
                          "," + entry("52:54:00:00:00:05", "10.0.0.5", 50) + "," +
                          entry("52:54:00:00:00:07", "10.0.0.7", 45) + "]}");

  // Each discovered row is looked up through the index, not by a scan of all clients.
  auto db = db::Database::Open(reg.path());
  auto plan = db->Prepare("EXPLAIN QUERY PLAN " + std::string(kListDiscoveredSQL));
  ASSERT_TRUE(plan.has_value());
  std::string steps;
  while (plan->Step().value_or(false))
    steps += plan->Text(3).value_or("") + "\n";
  EXPECT_NE(steps.find("USING INDEX clients_mac_canonical"), std::string::npos) << steps;

  // Deleting the registration brings the machine back.
  ASSERT_TRUE(db->Exec("DELETE FROM clients WHERE mac_address = '52-54-00-ab-cd-03'").has_value());
  EXPECT_NE(list().body.find("52:54:00:ab:cd:03"), std::string::npos);
}

TEST(DiscoveredTest, MissingTableIsAnEmptyListOtherFailuresAre500) {
  {
    // A registry made before the director first ran.
    RegistryFile reg({kClientsTable});
    web::Response res = list();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"count":0,"discovered":[]})");
  }
  {
    // The clients table is part of every registry: without it the query fails.
    RegistryFile reg({kDiscoveredTable});
    web::Response res = list();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"Failed to query discovered machines"})");
  }
  {
    RegistryFile reg(std::vector<std::string_view>{});
    dbPath = reg.path() + ".d/missing-directory/velto.db";
    web::Response res = list();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"error":"Failed to query discovered machines"})");
  }
}

}  // namespace
}  // namespace panel
