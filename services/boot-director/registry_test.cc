// The registry side against real SQLite files: lookup in every spelling,
// boot records, the discovered table, and a locked or missing registry.
#include "services/boot-director/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/db/sqlite.h"
#include "common/lib/log.h"
#include "common/registry/database.h"
#include "services/boot-director/director.h"
#include "services/boot-director/recorder.h"

namespace director {
namespace {

namespace fs = std::filesystem;

// A bound on waits that only a fault exhausts: far longer than any step of
// these tests takes, however loaded the machine.
constexpr int kLongWaitMillis = 60000;

// Waits until `pred` holds; false only when kLongWaitMillis passed first.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMillis);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/boot-director-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/velto.db";
    // The clients table alone, as a registry is before the director first runs.
    ASSERT_TRUE(exec(registry::SchemaStatement("clients")));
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
  // A second handle that holds the registry's write lock until ROLLBACK.
  velto::Result<db::Database> holdWriteLock() {
    auto holder = db::Database::Open(path_);
    if (!holder) return holder;
    for (std::string_view sql : {"BEGIN IMMEDIATE", "UPDATE clients SET notes = 'held'"}) {
      if (auto done = holder->Exec(sql); !done) return velto::Fail(done.error());
    }
    return holder;
  }
  std::string clientState(const std::string& mac) {
    return query("SELECT last_boot_at, last_ip, status FROM clients WHERE mac_address = ?", 3,
                 {mac});
  }

  std::string dir_;
  std::string path_;
};

// Log lines written while it lives (a pipe; the tests write far less than it holds).
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    velto::SetLogFd(fds_[1]);
  }
  ~LogCapture() {
    if (fds_[0] >= 0) Take();
  }
  std::string Take() {
    velto::SetLogFd(-1);
    ::close(fds_[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    ::close(fds_[0]);
    fds_[0] = -1;
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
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

// Boots that arrive while a transaction is open go into the next one. The
// first transaction is held open (it waits on a write lock another
// connection holds) until every boot has queued, so the outcome depends on
// no timing: the first boot (which found the writer idle) is committed with
// the first transaction, all the others with the second.
TEST_F(RegistryTest, GroupRecorderWritesConcurrentBootsInFewTransactions) {
  constexpr int kClients = 64;
  for (int i = 0; i < kClients; ++i)
    addClient(fmt::format("aa:bb:cc:dd:ee:{:02x}", i), "img");
  ASSERT_TRUE(PrepareRegistry(path_));
  auto holder = holdWriteLock();
  ASSERT_TRUE(holder);
  // Long enough that the writer's first attempt outlasts the held lock.
  BootRecorder recorder(path_, CommitMode::kGroup, /*busyMillis=*/kLongWaitMillis);
  std::vector<std::thread> threads;
  std::atomic<int> lost{0};
  std::vector<int> writtenState(kClients, 0);  // each thread its own element
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      std::string mac = fmt::format("aa:bb:cc:dd:ee:{:02x}", i);
      auto got = recorder.Record(BootRecord{BootOutcome::kBooted, mac, "192.0.2.1", 1000 + i},
                                 std::chrono::milliseconds(kLongWaitMillis));
      if (!got) {
        ++lost;
        return;
      }
      if (*got != BootRecorder::State::kWritten) return;
      // "Written" means committed: the row shows it before anything is flushed.
      writtenState[i] = clientState(mac) == std::to_string(1000 + i) + "|192.0.2.1|active" ? 1 : 2;
    });
  }
  // Every boot has queued (none can be written while the lock is held).
  EXPECT_TRUE(eventually([&] { return recorder.Queued() == kClients; }))
      << recorder.Queued() << " queued";
  EXPECT_EQ(recorder.Batches(), 0u);
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(std::count(writtenState.begin(), writtenState.end(), 2), 0)
      << "a record reported written was not in the registry";
  // Only the boot that found the writer idle waits for its commit; the
  // others met a busy writer, were served at once, and their records follow.
  EXPECT_EQ(std::count(writtenState.begin(), writtenState.end(), 1), 1);
  EXPECT_TRUE(recorder.Flush(std::chrono::milliseconds(kLongWaitMillis)));
  EXPECT_EQ(
      query("SELECT count(*) FROM clients WHERE status = 'active' AND last_boot_at >= 1000", 1),
      std::to_string(kClients));
  EXPECT_EQ(recorder.Recorded(), static_cast<uint64_t>(kClients));
  // The first transaction (the boots queued before the writer began it, at
  // least the first), then one for the rest; one if the writer began only
  // once all had queued.
  EXPECT_LE(recorder.Batches(), 2u);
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

  auto holder = holdWriteLock();
  ASSERT_TRUE(holder);

  BootRecorder recorder(path_, CommitMode::kGroup, /*busyMillis=*/1500);
  ScriptParams p{"10.0.0.1", 3260, 10, "io.velto"};
  Director director(DirectorContext{path_, dir_, p, std::chrono::milliseconds(200)}, recorder);
  web::Request req;
  req.method = "GET";
  req.rawPath = req.path = "/boot/aa-bb-cc-dd-ee-01.ipxe";
  req.clientIP = "192.0.2.44";
  web::Response resp;
  // Served while the lock is still held: the request did not wait for the
  // record (the log below says its own wait ran out).
  director.ServeClient(req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find("sanboot iscsi:10.0.0.1::3260:1:iqn.2025-01.io.velto:img"),
            std::string::npos)
      << resp.body;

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
  auto holder = holdWriteLock();
  ASSERT_TRUE(holder);
  BootRecorder recorder(path_, CommitMode::kGroup, /*busyMillis=*/3000);
  auto record = [](const char* mac) {
    return BootRecord{BootOutcome::kBooted, mac, "192.0.2.50", 1700000000};
  };
  // The first waits (the writer is idle) and gives up after its bound; the
  // writer is now stuck on the held lock. The second goes out at once. Both
  // say that their records are still to be written. A wait that runs out is
  // logged, so the log tells which of them waited.
  LogCapture log;
  auto first = recorder.Record(record("aa:bb:cc:dd:ee:01"), std::chrono::milliseconds(100));
  EXPECT_EQ(first.value_or(BootRecorder::State::kWritten), BootRecorder::State::kPending);
  auto second = recorder.Record(record("aa:bb:cc:dd:ee:02"), std::chrono::milliseconds(2000));
  EXPECT_EQ(second.value_or(BootRecorder::State::kWritten), BootRecorder::State::kPending);
  std::string logged = log.Take();
  EXPECT_NE(logged.find("Boot of aa:bb:cc:dd:ee:01 from 192.0.2.50 not yet recorded after 100 ms"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("aa:bb:cc:dd:ee:02"), std::string::npos) << logged;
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
  // The lookup gives up after its own 1 s, not after SQLite's default 5 s.
  auto start = std::chrono::steady_clock::now();
  director.ServeClient(req, resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body,
            RetryScript(p, "aa:bb:cc:dd:ee:01", "the client registry could not be read"));
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:01"), "NULL|NULL|inactive");
}

// One machine registered in two spellings: the row it boots as is the
// active one, and a spelling an earlier boot left active is so no longer.
TEST_F(RegistryTest, OneMachineIsActiveOnOneRowOnly) {
  addClient("AA-BB-CC-DD-EE-FF", "img");
  addClient("aa-bb-cc-dd-ee-ff", "img");
  addClient("aa:bb:cc:dd:ee:01", "img");  // another machine, left alone
  ASSERT_TRUE(exec("UPDATE clients SET status = 'active'"));
  std::vector<velto::Status> outcomes;
  const BootRecord boot{BootOutcome::kBooted, "aa-bb-cc-dd-ee-ff", "192.0.2.1", 100};
  WriteRecords(path_, std::span(&boot, 1), &outcomes);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error().message();
  EXPECT_EQ(clientState("aa-bb-cc-dd-ee-ff"), "100|192.0.2.1|active");
  EXPECT_EQ(clientState("AA-BB-CC-DD-EE-FF"), "NULL|NULL|inactive");
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:01"), "NULL|NULL|active");

  // The lookup's choice is the row a boot is recorded on, in either direction.
  Lookup got = LookupClient(path_, "aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF");
  ASSERT_TRUE(got && got->has_value());
  const BootRecord again{BootOutcome::kImageMissing, (*got)->storedMAC, "192.0.2.2", 200};
  WriteRecords(path_, std::span(&again, 1), &outcomes);
  EXPECT_EQ(clientState("AA-BB-CC-DD-EE-FF"), "200|192.0.2.2|error");
  EXPECT_EQ(clientState("aa-bb-cc-dd-ee-ff"), "100|192.0.2.1|inactive");
}

// Records that meet a lock longer than one attempt waits are neither lost nor
// kept twice for one machine: once the lock ends they are written, a
// machine's newest boot last, a discovered machine's boots all counted.
TEST_F(RegistryTest, RecordsThatMeetALockAreWrittenOnceItEnds) {
  addClient("aa:bb:cc:dd:ee:01", "img");
  addClient("aa:bb:cc:dd:ee:02", "img");
  ASSERT_TRUE(PrepareRegistry(path_));
  LogCapture log;
  auto holder = holdWriteLock();
  ASSERT_TRUE(holder);
  BootRecorder recorder(path_, CommitMode::kGroup, /*busyMillis=*/100);
  const std::vector<BootRecord> boots = {
      {BootOutcome::kBooted, "aa:bb:cc:dd:ee:01", "192.0.2.1", 10},
      {BootOutcome::kUnknown, "aa:bb:cc:dd:ee:09", "192.0.2.9", 11},
      {BootOutcome::kBooted, "aa:bb:cc:dd:ee:01", "192.0.2.2", 12},
      {BootOutcome::kUnknown, "aa:bb:cc:dd:ee:09", "192.0.2.8", 13},
      {BootOutcome::kBooted, "aa:bb:cc:dd:ee:02", "192.0.2.3", 14},
      {BootOutcome::kUnknown, "aa:bb:cc:dd:ee:09", "192.0.2.7", 15},
  };
  for (const auto& b : boots) {
    auto got = recorder.Record(b, std::chrono::milliseconds(50));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, BootRecorder::State::kPending);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // The writer keeps trying while the lock lasts, and loses nothing meanwhile.
  EXPECT_TRUE(eventually([&] { return recorder.Batches() > 2; })) << recorder.Batches();
  EXPECT_EQ(recorder.Failed(), 0u);
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:01"), "NULL|NULL|inactive");

  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  EXPECT_TRUE(recorder.Flush(std::chrono::seconds(30)));
  EXPECT_EQ(recorder.Recorded(), boots.size());
  EXPECT_EQ(recorder.Failed(), 0u);
  EXPECT_EQ(recorder.Queued(), 0u);
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:01"), "12|192.0.2.2|active");
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:02"), "14|192.0.2.3|active");
  EXPECT_EQ(query("SELECT * FROM discovered", 5), "aa:bb:cc:dd:ee:09|192.0.2.7|11|15|3");
  std::string logged = log.Take();
  EXPECT_NE(logged.find("Registry locked (database is locked): "), std::string::npos) << logged;
  EXPECT_NE(logged.find("Registry written again after "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Could not record"), std::string::npos) << logged;
}

// However long the lock, the queue keeps at most one waiting record per
// machine and a bounded number of machines: a new machine beyond the bound is refused,
// a newer boot of one already waiting is not.
TEST_F(RegistryTest, WaitingRecordsAreBounded) {
  addClient("aa:bb:cc:dd:ee:01", "img");
  ASSERT_TRUE(PrepareRegistry(path_));
  LogCapture log;
  auto holder = holdWriteLock();
  ASSERT_TRUE(holder);
  const size_t limit = 40;
  BootRecorder recorder(path_, CommitMode::kGroup, /*busyMillis=*/50,
                        {.clients = 2, .discovered = limit});
  auto unknown = [](size_t i, int64_t at) {
    return BootRecord{
        BootOutcome::kUnknown,
        fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff),
        "192.0.2.1", at};
  };
  for (size_t i = 0; i < limit; ++i) {
    ASSERT_TRUE(recorder.Record(unknown(i, 1), std::chrono::milliseconds(0))) << i;
  }
  auto beyond = recorder.Record(unknown(limit, 1), std::chrono::milliseconds(0));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "too many boot records waiting");
  EXPECT_TRUE(recorder.Record(unknown(7, 2), std::chrono::milliseconds(0)));
  EXPECT_TRUE(recorder.Record(BootRecord{BootOutcome::kBooted, "aa:bb:cc:dd:ee:01", "192.0.2.5", 3},
                              std::chrono::milliseconds(0)));
  // One waiting record per machine; a machine whose older record the writer
  // is trying at that moment may have its newer one waiting beside it.
  EXPECT_LE(recorder.Queued(), limit + 2);

  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  EXPECT_TRUE(recorder.Flush(std::chrono::seconds(60)));
  EXPECT_EQ(recorder.Failed(), 1u);
  EXPECT_EQ(recorder.Recorded(), limit + 2);
  EXPECT_EQ(query("SELECT count(*), sum(boot_count) FROM discovered", 2),
            std::to_string(limit) + "|" + std::to_string(limit + 1));
  EXPECT_EQ(query("SELECT boot_count, first_seen_at, last_seen_at FROM discovered WHERE "
                  "mac_address = '02:00:00:00:00:07'",
                  3),
            "2|1|2");
  EXPECT_EQ(clientState("aa:bb:cc:dd:ee:01"), "3|192.0.2.5|active");
  EXPECT_NE(log.Take().find("records of its kind already wait for the registry"),
            std::string::npos);
}

// A stop on a locked registry ends after one more attempt instead of
// waiting for the lock; what could not be written is logged.
TEST_F(RegistryTest, StoppingOnALockedRegistryDoesNotWaitForTheLock) {
  addClient("aa:bb:cc:dd:ee:01", "img");
  LogCapture log;
  auto holder = holdWriteLock();
  ASSERT_TRUE(holder);
  {
    BootRecorder recorder(path_, CommitMode::kGroup, /*busyMillis=*/100);
    for (const char* mac : {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03"}) {
      EXPECT_TRUE(recorder.Record(BootRecord{BootOutcome::kUnknown, mac, "192.0.2.1", 1},
                                  std::chrono::milliseconds(0)));
    }
    EXPECT_FALSE(recorder.Flush(std::chrono::milliseconds(300)));
  }
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  std::string logged = log.Take();
  EXPECT_NE(logged.find("Could not record 3 boots"), std::string::npos) << logged;
  EXPECT_NE(logged.find("database is locked"), std::string::npos) << logged;
}

}  // namespace
}  // namespace director
