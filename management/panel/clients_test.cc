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

std::string batchText(LocalTimeText& times, int64_t t) {
  std::string out;
  times.Append(out, t);
  return out;
}

// The batch writer must give formatLocalTime's text for every second,
// including those next to a zone transition, whatever it has seen before.
TEST(ClientsTest, BatchTimeTextMatchesTheLibraryAcrossTransitions) {
  // 2025-03-30 01:00:00 UTC and 2025-10-26 01:00:00 UTC: the European changes.
  const int64_t kSpring = 1743296400, kAutumn = 1761440400;
  struct Zone {
    const char* tz;
    std::vector<int64_t> around;  // transitions to probe
  };
  const Zone zones[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", {kSpring, kAutumn}},
      {"Europe/Berlin", {kSpring, kAutumn, 0, -2208988800}},
      {"Australia/Lord_Howe", {1743867000, 1759593600}},  // half-hour shifts
      {"Asia/Kathmandu", {504901800}},                    // +05:30 to +05:45
      {"right/UTC", {1483228800 + 26}},                   // a leap second
      {"UTC0", {0, 253402300799, 253402300800, -62167219200, -62167219201}},
      // Times the library cannot convert, next to hours the writer has learned.
      {"UTC0", {INT64_MAX - 100000, INT64_MIN + 100000, 0}},
  };
  for (const auto& z : zones) {
    ScopedTZ tz(z.tz);
    LocalTimeText times;  // one writer for the whole sweep, so it reuses what it learned
    for (int64_t centre : z.around) {
      // Seconds right at the change, then a sweep back and forth over two days.
      std::vector<int64_t> ts;
      for (int64_t d = -3; d <= 3; ++d)
        ts.push_back(centre + d);
      for (int64_t d = -86400; d <= 86400; d += 997)
        ts.push_back(centre + d);
      for (int64_t d = 86400; d >= -86400; d -= 1009)
        ts.push_back(centre + d);
      for (int64_t t : ts) {
        ASSERT_EQ(batchText(times, t), formatLocalTime(t)) << z.tz << " t=" << t;
      }
    }
  }
  {
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    LocalTimeText times;
    EXPECT_EQ(batchText(times, kSpring - 1), "2025-03-30 01:59:59");
    EXPECT_EQ(batchText(times, kSpring), "2025-03-30 03:00:00");
    EXPECT_EQ(batchText(times, kAutumn - 1), "2025-10-26 02:59:59");
    EXPECT_EQ(batchText(times, kAutumn), "2025-10-26 02:00:00");
  }
  // Nothing outlives a writer: a new zone shows in the next one.
  for (const char* zone : {"UTC0", "XST-5:30"}) {
    ScopedTZ tz(zone);
    LocalTimeText times;
    EXPECT_EQ(batchText(times, 0), formatLocalTime(0)) << zone;
  }
}

std::string toJSON(const ClientResponse& c) {
  web::JsonWriter w;
  writeClientJSON(w, c);
  return w.Take();
}

// Reads every row of `select` from a fresh registry filled by `inserts`, both
// as records and in place; the two readings must agree on every row.
struct Fixture {
  std::optional<db::Database> db;
  std::vector<velto::Result<ClientRow>> rows;
  std::vector<std::string> inPlaceJSON;  // appendClientJSON of each readable row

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
    LocalTimeText times;
    while (stmt->Step().value_or(false)) {
      rows.push_back(readClientRow(*stmt));
      auto view = readClientRowView(*stmt);
      EXPECT_EQ(view.has_value(), rows.back().has_value());
      if (!view) {
        if (!rows.back()) {
          EXPECT_EQ(view.error().message(), rows.back().error().message());
        }
        continue;
      }
      std::string json;
      appendClientJSON(json, *view, times);
      inPlaceJSON.push_back(json);
      if (rows.back()) {
        EXPECT_EQ(json, toJSON(toClientResponse(*rows.back())));
      }
    }
  }
};

TEST(ClientsTest, RowConversionAndOmission) {
  ScopedTZ tz("UTC0");
  Fixture f({
      // As a creation writes it.
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:01', '', 'win11', '', '', NULL, '', "
      "'inactive', 300, 300)",
      // Everything set, numbers as decimal text.
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:02', 'pc<2>', 'img', 'lab & hall', 'n', '60', "
      "'10.0.0.2', 'active', 200, '240')",
      // Texts that need escaping: invalid UTF-8, a line separator, a control character.
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:04', CAST(X'C3A9E280A8FF0A22' AS TEXT), 'i', "
      "'\\', CAST(X'EDA080' AS TEXT), NULL, '', 'active', 250, 250)",
      // NULLs everywhere they are allowed, empty image kept.
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:03', NULL, '', NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL)",
      // The one unreadable row: no MAC.
      "INSERT INTO clients VALUES (NULL, 'h', 'i', '', '', NULL, '', 'inactive', 400, 400)",
      // Times that are no whole seconds: read as well as they can be, the row kept.
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:05', NULL, 'i', '', '', NULL, '', 'x', 100, "
      "'soon')",
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:06', NULL, 'i', '', '', 'x', '', 'x', 90, 1)",
      "INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:07', NULL, 'i', '', '', NULL, '', 'x', 80.9, "
      "'1970-01-02 00:00:00')",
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
      R"({"mac_address":"aa:bb:cc:dd:ee:04","hostname":")"
      "\xc3\xa9"
      R"(\u2028\ufffd\n\"",)"
      R"("assigned_image":"i","location":"\\","notes":"\ufffd\ufffd\ufffd","status":"active",)"
      R"("created_at":"1970-01-01 00:04:10","updated_at":"1970-01-01 00:04:10"})",
      R"({"mac_address":"aa:bb:cc:dd:ee:02","hostname":"pc\u003c2\u003e","assigned_image":"img",)"
      R"("location":"lab \u0026 hall","notes":"n","last_boot_time":"1970-01-01 00:01:00",)"
      R"("last_ip":"10.0.0.2","status":"active","created_at":"1970-01-01 00:03:20",)"
      R"("updated_at":"1970-01-01 00:04:00"})",
      R"({"mac_address":"aa:bb:cc:dd:ee:05","assigned_image":"i","status":"x",)"
      R"("created_at":"1970-01-01 00:01:40"})",
      R"({"mac_address":"aa:bb:cc:dd:ee:06","assigned_image":"i","status":"x",)"
      R"("created_at":"1970-01-01 00:01:30","updated_at":"1970-01-01 00:00:01"})",
      R"({"mac_address":"aa:bb:cc:dd:ee:07","assigned_image":"i","status":"x",)"
      R"("created_at":"1970-01-01 00:01:20","updated_at":"1970-01-02 00:00:00"})",
      R"({"mac_address":"aa:bb:cc:dd:ee:03","assigned_image":"","status":""})",
  };
  EXPECT_EQ(readable, want);
  EXPECT_EQ(f.inPlaceJSON, want);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0], "mac_address is NULL");
}

TEST(ClientsTest, StoredTimesThatAreNoWholeSeconds) {
  const int64_t kMay1 = 1714521600;  // 2024-05-01 00:00:00 UTC
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"1714521600.75", kMay1},
      {"-0.5", -1},  // toward the past, not toward zero
      {"1.7145216e9", kMay1},
      {"2024-05-01 10:20:30", kMay1 + 37230},  // datetime('now'), CURRENT_TIMESTAMP
      {"2024-05-01T10:20:30.999Z", kMay1 + 37230},
      {"2024-05-01 10:20", kMay1 + 37200},
      {"2024-05-01", kMay1},
      {"2024-05-01T12:20:30+02:00", kMay1 + 37230},
      {"2024-04-30 23:00:00-01:00", kMay1},
      {"2024-02-29 00:00:00", 1709164800},
      {"0000-03-01", -62162035200},
      // No time in these.
      {"yesterday", {}},
      {"", {}},
      {"inf", {}},
      {"nan", {}},
      {"1e19", {}},  // beyond 64 bits
      {"9223372036854775808", {}},
      {" 100", {}},
      {"100s", {}},
      {"2023-02-29", {}},
      {"2024-13-01", {}},
      {"2024-05-01 24:00:00", {}},
      {"2024-05-01 10:20:60", {}},
      {"2024-05-01 10", {}},
      {"2024-05-01 10:20:30.", {}},
      {"2024-05-01 10:20:30 UTC", {}},
      {"2024-5-1", {}},
      {"24-05-01", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStoredTime(c.text), c.want) << c.text;
  }
}

TEST(ClientsTest, ImageExistsAndAssignableImages) {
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

  // On top of existence, registration refuses only names that no part of
  // the boot server would ever serve; a missing image keeps its own answer.
  const std::string longName(250, 'w');
  for (const std::string& file : {std::string("foo_bar"), std::string("Win 11"), longName})
    std::ofstream(root / "store" / (file + ".img")).put('x');
  const std::string chars =
      "cannot be served: the image name holds characters other than letters, digits, dot and "
      "dash";
  const std::vector<std::pair<std::string, std::optional<std::string>>> assigned = {
      {"win11", std::nullopt},
      {"old", std::nullopt},  // what the entry is, the boot director reports
      {"missing", "Image missing does not exist"},
      {"no_file", "Image no_file does not exist"},
      {"../outside/secret", "Image ../outside/secret does not exist"},
      {"foo_bar", "Image foo_bar " + chars},
      {"Win 11", "Image Win 11 " + chars},
      {"", "Image  cannot be served: the image name is empty"},
      {longName,
       "Image " + longName + " cannot be served: the image name is longer than 128 bytes"},
  };
  for (const auto& [name, want] : assigned) {
    EXPECT_EQ(assignedImageError(store, name), want) << name;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace panel
