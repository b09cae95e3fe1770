#include "management/panel/pending_forgets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/registry/database.h"

namespace panel {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velto-forgets-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A layer service that answers every request {"ok":true} and keeps the
// request lines.
class FakeLayers {
 public:
  explicit FakeLayers(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1 && ch != '\n')
          line += ch;
        {
          std::lock_guard lock(mu_);
          taken_.push_back(line);
        }
        (void)::write(c, "{\"ok\":true}\n", 12);
        ::close(c);
      }
    });
  }
  ~FakeLayers() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> taken_;  // guarded by mu_
  std::thread thread_;
};

std::vector<std::string> pending(const std::string& dbPath) {
  auto db = db::Database::Open(dbPath);
  auto stmt = db->Prepare("SELECT mac FROM layer_forgets WHERE deleted_at > 0 ORDER BY mac");
  EXPECT_TRUE(stmt.has_value()) << stmt.error().message();
  std::vector<std::string> out;
  while (stmt && stmt->Step().value_or(false))
    out.push_back(stmt->Text(0).value_or(""));
  return out;
}

// One statement (Exec runs the first of several only).
void exec(const std::string& dbPath, std::string_view sql) {
  auto db = db::Database::Open(dbPath);
  ASSERT_TRUE(db->Exec(sql).has_value()) << sql;
}

// A registry from before the queue had its table gets it at the first missed
// deletion; no registry at all stays that way.
TEST(PendingForgetsTest, AddMakesTheTableButNeverARegistry) {
  TempDir dir;
  const layers::Client nobody(dir.file("layers.sock"));
  const std::string old = dir.file("old.db");
  exec(old, registry::SchemaStatement("clients"));
  {
    PendingForgets queue(nobody, std::chrono::milliseconds(100), old);
    queue.Add("aa:bb:cc:dd:ee:01");
    queue.Add("aa:bb:cc:dd:ee:01");
  }
  EXPECT_EQ(pending(old), std::vector<std::string>{"aa:bb:cc:dd:ee:01"});

  const std::string missing = dir.file("missing.db");
  {
    PendingForgets queue(nobody, std::chrono::milliseconds(100), missing);
    queue.Add("aa:bb:cc:dd:ee:01");
  }
  EXPECT_FALSE(fs::exists(missing));
}

// The pass at start tells the service of a client deleted for good and drops
// one registered again (in another spelling) without asking; a registry
// without the table asks nothing and is left without it.
TEST(PendingForgetsTest, TheFirstPassTellsWhatAnEarlierRunLeft) {
  TempDir dir;
  FakeLayers service(dir.file("layers.sock"));
  const layers::Client client(service.path());
  const std::string reg = dir.file("velto.db");
  exec(reg, registry::SchemaStatement("clients"));
  {
    PendingForgets queue(client, std::chrono::seconds(30), reg);
    queue.Start();
  }  // joined: the first pass has ended
  EXPECT_TRUE(service.taken().empty());
  auto db = db::Database::Open(reg);
  EXPECT_EQ(db->HasTable("layer_forgets").value_or(true), false);

  exec(reg, registry::SchemaStatement("layer_forgets"));
  exec(reg, "INSERT INTO layer_forgets VALUES ('aa:bb:cc:dd:ee:01', 1), ('aa:bb:cc:dd:ee:02', 2)");
  exec(reg, "INSERT INTO clients (mac_address) VALUES ('AA-BB-CC-DD-EE-02')");
  {
    PendingForgets queue(client, std::chrono::seconds(30), reg);
    queue.Start();
  }
  EXPECT_EQ(service.taken(),
            std::vector<std::string>{R"({"op":"forget","mac":"aa:bb:cc:dd:ee:01"})"});
  EXPECT_TRUE(pending(reg).empty());
}

}  // namespace
}  // namespace panel
