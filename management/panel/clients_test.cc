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
      // Unreadable rows: no MAC, and times that are no whole seconds (each
      // time column and each kind of value: TimeColumnsHoldWholeSecondsOrNothing).
      "INSERT INTO clients VALUES (NULL, 'h', 'i', '', '', NULL, '', 'inactive', 400, 400)",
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
      R"({"mac_address":"aa:bb:cc:dd:ee:03","assigned_image":"","status":""})",
  };
  EXPECT_EQ(readable, want);
  EXPECT_EQ(f.inPlaceJSON, want);
  const std::vector<std::string> wantUnreadable = {
      "mac_address is NULL",
      R"(updated_at: converting "soon" to integer: invalid syntax)",
      R"(last_boot_at: converting "x" to integer: invalid syntax)",
      "created_at: converting real value to integer: invalid syntax",
  };
  EXPECT_EQ(unreadable, wantUnreadable);
}

// A time column holds NULL (no time: the key is left out), an integer or the
// decimal text of one. Anything else makes the whole row unreadable, in every
// one of the three columns alike, and both readers agree (the Fixture checks
// the in-place reader against the copying one).
TEST(ClientsTest, TimeColumnsHoldWholeSecondsOrNothing) {
  ScopedTZ tz("UTC0");
  struct Column {
    const char* name;
    std::optional<std::string> ClientResponse::*text;
  };
  const Column columns[] = {{"last_boot_at", &ClientResponse::LastBootTime},
                            {"created_at", &ClientResponse::CreatedAt},
                            {"updated_at", &ClientResponse::UpdatedAt}};
  const char* const unreadable[] = {
      "'abc'",
      "3.5",                    // a real with a fraction
      "'3.5'",                  // the same as text
      "'2026-12-18 10:00:00'",  // SQLite's own date text (datetime('now'), CURRENT_TIMESTAMP)
      "'1700000000.0'",
      "''",
      "' 42'",
  };
  struct Readable {
    const char* value;
    std::optional<std::string> text;  // nullopt: the key is left out
  };
  const Readable readable[] = {
      {"1700000000", "2023-11-14 22:13:20"},
      {"'1700000000'", "2023-11-14 22:13:20"},
      {"'-60'", "1969-12-31 23:59:00"},
      {"NULL", std::nullopt},
  };
  // A row with good times in all three columns, then one of them changed.
  auto registry = [](const Column& column, const char* value) {
    return Fixture(
        {"INSERT INTO clients VALUES ('aa:bb:cc:dd:ee:01', NULL, 'i', NULL, NULL, 60, "
         "NULL, 'active', 120, 180)",
         std::string("UPDATE clients SET ") + column.name + " = " + value});
  };
  for (const Column& column : columns) {
    for (const char* value : unreadable) {
      SCOPED_TRACE(std::string(column.name) + " = " + value);
      Fixture f = registry(column, value);
      ASSERT_EQ(f.rows.size(), 1u);
      ASSERT_FALSE(f.rows[0].has_value());
      EXPECT_TRUE(f.rows[0].error().message().starts_with(std::string(column.name) + ": "))
          << f.rows[0].error().message();
      EXPECT_TRUE(f.inPlaceJSON.empty());
    }
    for (const Readable& r : readable) {
      SCOPED_TRACE(std::string(column.name) + " = " + r.value);
      Fixture f = registry(column, r.value);
      ASSERT_EQ(f.rows.size(), 1u);
      ASSERT_TRUE(f.rows[0].has_value()) << f.rows[0].error().message();
      EXPECT_EQ(toClientResponse(*f.rows[0]).*column.text, r.text);
      EXPECT_EQ(f.inPlaceJSON.size(), 1u);
    }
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
