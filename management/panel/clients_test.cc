#include "management/panel/clients.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "management/panel/timetext.h"

namespace panel {
namespace {

namespace fs = std::filesystem;

// Runs a test body under a fixed time zone and restores the previous one.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ClientsTest, IsValidMAC) {
  struct Case {
    std::string mac;
    bool valid;
  };
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", true},
      {"AA-BB-CC-DD-EE-FF", true},
      {"aa:bb-cc:dd-ee:ff", true},  // separators may be mixed
      {"0A:1b:2C:3d:4E:5f", true},
      {"aa:bb:cc:dd:ee:f", false},    // 16 bytes
      {"aa:bb:cc:dd:ee:ff ", false},  // 18 bytes
      {" aa:bb:cc:dd:ee:f", false},   // not trimmed
      {"aabb.ccdd.eeff", false},
      {"aabbccddeeff", false},
      {"aa:bb:cc:dd:ee:fg", false},
      {"aa_bb_cc_dd_ee_ff", false},
      {"aa:bb:cc:dd:ee::f", false},
      {"aa:bb:cc:dd:e\xc3\xa9:f", false},  // 17 bytes holding a two-byte character
      {std::string("aa:bb:cc:dd:ee:f\0", 17), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidMAC(c.mac), c.valid) << c.mac;
  }
}

TEST(ClientsTest, TimeText) {
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(formatLocalTime(0), "1970-01-01 00:00:00");
    EXPECT_EQ(formatLocalTime(1741356309), "2025-03-07 14:05:09");
    EXPECT_EQ(formatLocalTime(-62135596800), "0001-01-01 00:00:00");
  }
  {
    ScopedTZ tz("XST-5:30");  // five and a half hours east of UTC
    EXPECT_EQ(formatLocalTime(0), "1970-01-01 05:30:00");
  }
}

// Reads every row of `select` from a fresh registry filled by `inserts`.
struct Fixture {
  std::optional<db::Database> db;
  std::vector<velto::Result<ClientRow>> rows;

  explicit Fixture(const std::vector<std::string>& inserts) {
    db.emplace(db::Database::Open(":memory:").value());
    // No column types: every value stays as stored, as an outside writer may leave it.
    EXPECT_TRUE(db->Exec("CREATE TABLE clients (mac_address, hostname, assigned_image, location, "
                         "notes, last_boot_at, last_ip, status, created_at, updated_at)")
                    .has_value());
    for (const auto& sql : inserts)
      EXPECT_TRUE(db->Exec(sql).has_value()) << sql;
    auto stmt = db->Prepare(kListClientsSQL);
    EXPECT_TRUE(stmt.has_value());
    while (stmt->Step().value_or(false))
      rows.push_back(readClientRow(*stmt));
  }
};

std::string toJSON(const ClientResponse& c) {
  web::JsonWriter w;
  writeClientJSON(w, c);
  return w.Take();
}

TEST(ClientsTest, RowConversionAndOmission) {
  ScopedTZ tz("UTC0");
  Fixture f({
      // As a creation writes it.
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:01', '', 'win11', '', '', NULL, '', "
      "'inactive', 300, 300)",
      // Everything set, numbers as decimal text.
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:02', 'pc<2>', 'img', 'lab & hall', 'n', '60', "
      "'10.0.0.2', 'active', 200, '240')",
      // NULLs everywhere they are allowed, empty image kept.
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:03', NULL, '', NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL)",
      // Unreadable rows.
      "INSERT INTO clients VALUES (NULL, 'h', 'i', '', '', NULL, '', 'inactive', 400, 400)",
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:05', 'h', 'i', '', '', NULL, '', 'x', 100, "
      "'soon')",
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:06', 'h', 'i', '', '', 'x', '', 'x', 100, 1)",
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:07', 'h', 'i', '', '', NULL, '', 'x', 1.5, 1)",
  });
  std::vector<std::string> readable, unreadable;
  for (const auto& r : f.rows) {
    if (r) {
      readable.push_back(toJSON(toClientResponse(*r)));
    } else {
      unreadable.push_back(r.error().message());
    }
  }
  // Newest first by created_at; NULL last.
  const std::vector<std::string> want = {
      R"({"mac_address":"aa:bb:cc:dd:ee:01","assigned_image":"win11","status":"inactive",)"
      R"("created_at":"1970-01-01 00:05:00","updated_at":"1970-01-01 00:05:00"})",
      R"({"mac_address":"aa:bb:cc:dd:ee:02","hostname":"pc\u003c2\u003e","assigned_image":"img",)"
      R"("location":"lab \u0026 hall","notes":"n","last_boot_time":"1970-01-01 00:01:00",)"
      R"("last_ip":"10.0.0.2","status":"active","created_at":"1970-01-01 00:03:20",)"
      R"("updated_at":"1970-01-01 00:04:00"})",
      R"({"mac_address":"aa:bb:cc:dd:ee:03","assigned_image":"","status":""})",
  };
  EXPECT_EQ(readable, want);
  EXPECT_EQ(unreadable.size(), 4u);
}

TEST(ClientsTest, ImageExists) {
  std::string tmpl = (fs::temp_directory_path() / "velto-img-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  fs::create_directories(root / "store" / "old.img");
  fs::create_directories(root / "outside");
  std::ofstream(root / "store" / "win11.img").put('x');
  std::ofstream(root / "store" / ".img").put('x');
  std::ofstream(root / "outside" / "secret.img").put('x');
  const std::string store = (root / "store").string();

  struct Case {
    std::string name;
    bool exists;
  };
  const Case cases[] = {
      {"win11", true},
      {"old", true},  // a directory of that name passes the file test
      {"", true},     // the file ".img"
      {"win11.img", false},
      {"missing", false},
      {"../outside/secret", false},  // never leaves the store
      {"sub/win11", false},
      {std::string("win11\0x", 7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imageExists(store, c.name), c.exists) << c.name;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace panel
