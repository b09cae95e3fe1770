// The registry side against real SQLite files: lookup in every spelling,
// boot records, the discovered table, and a locked or missing registry.
#include "services/boot-director/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/db/sqlite.h"
#include "common/lib/log.h"
#include "services/boot-director/director.h"
#include "services/boot-director/recorder.h"

namespace director {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClients =
    "CREATE TABLE clients (mac_address TEXT NOT NULL PRIMARY KEY, hostname TEXT, "
    "assigned_image TEXT, location TEXT, notes TEXT, last_boot_at INTEGER, last_ip TEXT, "
    "status TEXT, created_at INTEGER, updated_at INTEGER)";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/boot-director-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/velto.db";
    ASSERT_TRUE(exec(kClients));
  }
  void TearDown() override { fs::remove_all(dir_); }

  velto::Status exec(std::string_view sql, std::vector<db::Value> args = {}) {
    auto d = db::Database::Open(path_);
    return d->Exec(sql, args);
  }
  void addClient(const std::string& mac, std::optional<std::string> image, int64_t updated = 1) {
    if (image) {
      ASSERT_TRUE(
          exec("INSERT INTO clients (mac_address, assigned_image, status, created_at, "
               "updated_at) VALUES (?, ?, 'inactive', 1, ?)",
               {mac, *image, updated}));
    } else {
      ASSERT_TRUE(
          exec("INSERT INTO clients (mac_address, status, created_at, updated_at) "
               "VALUES (?, 'inactive', 1, ?)",
               {mac, updated}));
    }
  }
  // The first row's first `columns` columns as texts ("NULL" for NULL), joined by '|'.
  std::string query(std::string_view sql, int columns, std::vector<db::Value> args = {}) {
    auto d = db::Database::Open(path_);
    auto stmt = d->Prepare(sql, args);
    if (!stmt) return "error: " + stmt.error().message();
    auto row = stmt->Step();
    if (!row) return "error: " + row.error().message();
    if (!*row) return "none";
    std::string out;
    for (int i = 0; i < columns; ++i) {
      if (i > 0) out += "|";
      out += stmt->Text(i).value_or("NULL");
    }
    return out;
  }
  std::string clientState(const std::string& mac) {
    return query("SELECT last_boot_at, last_ip, status FROM clients WHERE mac_address = ?", 3,
                 {mac});
  }

  std::string dir_;
  std::string path_;
};

TEST_F(RegistryTest, FindsTheRowWhateverSpellingWasRegistered) {
  for (std::string stored : {"AA-BB-CC-DD-EE-01", "aa:bb:cc:dd:ee:02", "Aa:bB-cc:DD-ee:03"}) {
    addClient(stored, "img");
  }
  ASSERT_TRUE(PrepareRegistry(path_));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aa:bb:cc:dd:ee:01", "AA-BB-CC-DD-EE-01"},
      {"aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:02"},
      {"aa:bb:cc:dd:ee:03", "Aa:bB-cc:DD-ee:03"},
  };
  for (const auto& [canonical, stored] : cases) {
    SCOPED_TRACE(canonical);
    Lookup got = LookupClient(path_, canonical, "AA-BB-CC-DD-EE-0" + canonical.substr(16));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->storedMAC, stored);
    EXPECT_EQ((*got)->image, "img");
  }
  Lookup none = LookupClient(path_, "aa:bb:cc:dd:ee:04", "aa-bb-cc-dd-ee-04");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The lookup uses the canonical index the start-up made.
  EXPECT_EQ(query("EXPLAIN QUERY PLAN SELECT 1 FROM clients WHERE "
                  "lower(replace(mac_address, '-', ':')) = 'x'",
                  4)
                    .find("clients_mac_canonical") != std::string::npos,
            true);
}

TEST_F(RegistryTest, AmongSeveralSpellingsTheSentOneWinsThenCanonicalThenNewest) {
  addClient("AA-BB-CC-DD-EE-FF", "newest", 30);
  addClient("aa-bb-cc-dd-ee-ff", "sent", 10);
  addClient("AA:BB:CC:DD:EE:FF", "older", 20);
  auto image = [&](std::string_view sent) {
    Lookup got = LookupClient(path_, "aa:bb:cc:dd:ee:ff", sent);
    return got && got->has_value() ? (*got)->image.value_or("NULL") : std::string("?");
  };
  EXPECT_EQ(image("aa-bb-cc-dd-ee-ff"), "sent");
  EXPECT_EQ(image("AA:BB:CC:DD:EE:FF"), "older");
  EXPECT_EQ(image("Aa-bb-cc-dd-ee-ff"), "newest");
  addClient("aa:bb:cc:dd:ee:ff", "canonical", 0);
  EXPECT_EQ(image("Aa-bb-cc-dd-ee-ff"), "canonical");
}

TEST_F(RegistryTest, MissingFileIsAnErrorAndIsNotCreated) {
  fs::remove(path_);
  EXPECT_FALSE(LookupClient(path_, "aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff"));
  EXPECT_FALSE(PrepareRegistry(path_));
  std::vector<velto::Status> outcomes;
  const BootRecord r{BootOutcome::kUnknown, "aa:bb:cc:dd:ee:ff", "192.0.2.1", 5};
  WriteRecords(path_, std::span(&r, 1), &outcomes);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0]);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RegistryTest, PrepareKeepsExistingDiscoveredRows) {
  ASSERT_TRUE(PrepareRegistry(path_));
  ASSERT_TRUE(exec("INSERT INTO discovered VALUES ('aa:bb:cc:dd:ee:ff', '192.0.2.1', 1, 2, 3)"));
  ASSERT_TRUE(PrepareRegistry(path_));
  EXPECT_EQ(query("SELECT * FROM discovered", 5), "aa:bb:cc:dd:ee:ff|192.0.2.1|1|2|3");
}

TEST_F(RegistryTest, RecordsBootsMissingImagesAndDiscoveredMachines) {
  addClient("AA-BB-CC-DD-EE-01", "img");
  addClient("aa:bb:cc:dd:ee:02", "gone");
  ASSERT_TRUE(PrepareRegistry(path_));
  const std::vector<BootRecord> first = {
      {BootOutcome::kBooted, "AA-BB-CC-DD-EE-01", "192.0.2.1", 100},
      {BootOutcome::kImageMissing, "aa:bb:cc:dd:ee:02", "192.0.2.2", 101},
      {BootOutcome::kUnknown, "aa:bb:cc:dd:ee:03", "192.0.2.3", 102},
  };
  std::vector<velto::Status> outcomes;
  WriteRecords(path_, first, &outcomes);
  for (const auto& o : outcomes)
    EXPECT_TRUE(o) << o.error().message();
  EXPECT_EQ(clientState("AA-BB-CC-DD-EE-01"), "100|192.0.2.1|active");
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:02"), "101|192.0.2.2|error");
  EXPECT_EQ(query("SELECT * FROM discovered", 5), "aa:bb:cc:dd:ee:03|192.0.2.3|102|102|1");

  // A second boot of the unknown machine keeps its first sighting.
  const BootRecord again{BootOutcome::kUnknown, "aa:bb:cc:dd:ee:03", "192.0.2.9", 200};
  WriteRecords(path_, std::span(&again, 1), &outcomes);
  EXPECT_TRUE(outcomes[0]);
  EXPECT_EQ(query("SELECT * FROM discovered", 5), "aa:bb:cc:dd:ee:03|192.0.2.9|102|200|2");
  // Registration columns are never touched.
  EXPECT_EQ(query("SELECT assigned_image, created_at, updated_at FROM clients WHERE mac_address = "
                  "'AA-BB-CC-DD-EE-01'",
                  3),
            "img|1|1");
}

TEST_F(RegistryTest, OneFailingRecordLeavesTheRestOfItsTransaction) {
  addClient("aa:bb:cc:dd:ee:01", "img");
  // A view of that name makes the discovered upsert fail.
  ASSERT_TRUE(exec("CREATE VIEW discovered AS SELECT 1 AS mac_address"));
  const std::vector<BootRecord> batch = {
      {BootOutcome::kUnknown, "aa:bb:cc:dd:ee:03", "192.0.2.3", 102},
      {BootOutcome::kBooted, "aa:bb:cc:dd:ee:01", "192.0.2.1", 100},
  };
  std::vector<velto::Status> outcomes;
  WriteRecords(path_, batch, &outcomes);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0]);
  EXPECT_TRUE(outcomes[1]);
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:01"), "100|192.0.2.1|active");
}

TEST_F(RegistryTest, GroupRecorderWritesConcurrentBootsInFewTransactions) {
  constexpr int kClients = 64;
  for (int i = 0; i < kClients; ++i)
    addClient(fmt::format("aa:bb:cc:dd:ee:{:02x}", i), "img");
  ASSERT_TRUE(PrepareRegistry(path_));
  BootRecorder recorder(path_, CommitMode::kGroup);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      BootRecord r{BootOutcome::kBooted, fmt::format("aa:bb:cc:dd:ee:{:02x}", i), "192.0.2.1",
                   1000 + i};
      if (recorder.Record(std::move(r), std::chrono::seconds(10))) ++ok;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), kClients);
  // Boots that met a busy writer were served at once; their records follow.
  recorder.Flush();
  EXPECT_EQ(
      query("SELECT count(*) FROM clients WHERE status = 'active' AND last_boot_at >= 1000", 1),
      std::to_string(kClients));
  EXPECT_LT(recorder.Batches(), static_cast<uint64_t>(kClients));
}

// A recorder that cannot commit (the registry is locked by another writer)
// neither blocks the request past its wait nor loses the record: Flush
// writes it once the lock is gone.
TEST_F(RegistryTest, LockedRegistryStillServesTheScriptAndFlushWritesLater) {
  addClient("aa:bb:cc:dd:ee:01", "img");
  ASSERT_TRUE(PrepareRegistry(path_));
  std::ofstream(dir_ + "/img.img").put('x');
  int logPipe[2];
  ASSERT_EQ(::pipe(logPipe), 0);
  velto::SetLogFd(logPipe[1]);

  auto holder = db::Database::Open(path_);
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(holder->Exec("UPDATE clients SET notes = 'held'"));

  BootRecorder recorder(path_, CommitMode::kGroup, /*busyMillis=*/1500);
  ScriptParams p{"10.0.0.1", 3260, 10, "io.velto"};
  Director director(DirectorContext{path_, dir_, p, std::chrono::milliseconds(200)}, recorder);
  web::Request req;
  req.method = "GET";
  req.rawPath = req.path = "/boot/aa-bb-cc-dd-ee-01.ipxe";
  req.clientIP = "192.0.2.44";
  web::Response resp;
  auto start = std::chrono::steady_clock::now();
  director.ServeClient(req, resp);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find("sanboot iscsi:10.0.0.1::3260:1:iqn.2025-01.io.velto:img"),
            std::string::npos)
      << resp.body;
  EXPECT_LT(took, std::chrono::milliseconds(1200));

  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  recorder.Flush();
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:01").substr(10), "|192.0.2.44|active");

  velto::SetLogFd(-1);
  ::close(logPipe[1]);
  char buf[4096];
  ssize_t n = ::read(logPipe[0], buf, sizeof buf);
  ::close(logPipe[0]);
  std::string logged(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_NE(logged.find("Boot of aa:bb:cc:dd:ee:01 from 192.0.2.44 not yet recorded after 200 ms"),
            std::string::npos)
      << logged;
}

TEST_F(RegistryTest, ABusyWriterDoesNotHoldTheNextClientBack) {
  addClient("aa:bb:cc:dd:ee:01", "img");
  addClient("aa:bb:cc:dd:ee:02", "img");
  auto holder = db::Database::Open(path_);
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(holder->Exec("UPDATE clients SET notes = 'held'"));
  BootRecorder recorder(path_, CommitMode::kGroup, /*busyMillis=*/3000);
  auto record = [](const char* mac) {
    return BootRecord{BootOutcome::kBooted, mac, "192.0.2.50", 1700000000};
  };
  // The first waits (the writer is idle) and gives up after its bound; the
  // writer is now stuck on the held lock. The second goes out at once.
  EXPECT_FALSE(recorder.Record(record("aa:bb:cc:dd:ee:01"), std::chrono::milliseconds(100)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(recorder.Record(record("aa:bb:cc:dd:ee:02"), std::chrono::milliseconds(2000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  recorder.Flush();
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:01").substr(10), "|192.0.2.50|active");
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:02").substr(10), "|192.0.2.50|active");
}

TEST_F(RegistryTest, ExclusivelyLockedRegistryGivesTheRetryScript) {
  addClient("aa:bb:cc:dd:ee:01", "img");
  auto holder = db::Database::Open(path_);
  ASSERT_TRUE(holder->Exec("BEGIN EXCLUSIVE"));
  BootRecorder recorder(path_, CommitMode::kGroup, 100);
  ScriptParams p{"10.0.0.1", 3260, 10, "io.velto"};
  Director director(DirectorContext{path_, dir_, p, std::chrono::milliseconds(100)}, recorder);
  web::Request req;
  req.rawPath = req.path = "/boot/aa-bb-cc-dd-ee-01.ipxe";
  req.clientIP = "192.0.2.44";
  web::Response resp;
  director.ServeClient(req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body,
            RetryScript(p, "aa:bb:cc:dd:ee:01", "the client registry could not be read"));
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:01"), "NULL|NULL|inactive");
}

}  // namespace
}  // namespace director
