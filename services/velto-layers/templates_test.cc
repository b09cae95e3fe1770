// The layer templates: made once per image version by qemu-img with the
// layers' cluster options, copied by every new layer, an earlier version's
// removed; and qemu-img's failures in the socket's words (stand-in tools).
#include "services/velto-layers/templates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/storage_fakes.h"

namespace layers {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TestImage;
using testing::WriteFile;

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the templates directory must be root's";
    ASSERT_EQ(::mkdir((root_ / "layers").c_str(), 0700), 0);
    auto fd = OpenDir(root_ / "layers");
    ASSERT_TRUE(fd) << fd.error().message();
    layersFd_ = std::move(*fd);
  }
  Templates make(const std::string& qemuImg) {
    return Templates(spawner_, layersFd_.get(), {root_ / "layers", qemuImg, 65536});
  }
  std::string templates() const { return root_ / "layers/.templates"; }
  // A stand-in qemu-img: a shell script of the test's own.
  std::string tool(const std::string& body) {
    std::string path = root_ / "qemu-img";
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }

  TempDir root_;
  Spawner spawner_;
  Fd layersFd_;
};

TEST_F(TemplatesTest, OnePerImageVersionWithTheLayersClusterOptions) {
  if (!FindProgram("qemu-img")) GTEST_SKIP() << "no qemu-img";
  TempDir images;
  TestImage image(images, "win10", 3 << 20);
  Templates t = make("qemu-img");
  auto made = t.Template(image.version);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path, templates() + "/" + IdentityKey(image.version) + ".qcow2");
  struct stat st {};
  ASSERT_EQ(::lstat(made->path.c_str(), &st), 0);
  EXPECT_EQ(made->size, st.st_size);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The templates directory is root's own, closed to others.
  struct stat dir {};
  ASSERT_EQ(::lstat(templates().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  auto info =
      spawner_.Run({"qemu-img", "info", "--output=json", made->path}, std::chrono::seconds(30));
  ASSERT_TRUE(info && info->status.ok());
  for (const std::string& part : std::vector<std::string>{
           "\"cluster-size\": 65536", "\"extended-l2\": true", "\"lazy-refcounts\": true",
           "\"virtual-size\": 3145728", "\"backing-filename\": \"" + image.path + "\"",
           "\"backing-filename-format\": \"raw\""}) {
    EXPECT_NE(info->out.find(part), std::string::npos) << part << " in " << info->out;
  }
  // Asked again: the same file, not made anew.
  auto again = t.Template(image.version);
  ASSERT_TRUE(again);
  struct stat st2 {};
  ASSERT_EQ(::lstat(again->path.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_ino, st.st_ino);

  // A new version of the image: its own template, the earlier one gone.
  ImageVersion next = image.version;
  next.mtimeNs += 1;
  auto newer = t.Template(next);
  ASSERT_TRUE(newer) << newer.error().message();
  EXPECT_NE(newer->path, made->path);
  EXPECT_NE(::access(made->path.c_str(), F_OK), 0);
  EXPECT_EQ(::access(newer->path.c_str(), F_OK), 0);
  // ... and a template of another image stays.
  TestImage other(images, "linux", 1 << 20);
  ASSERT_TRUE(t.Template(other.version));
  ASSERT_TRUE(t.Template(next));
  EXPECT_EQ(::access(t.Template(other.version)->path.c_str(), F_OK), 0);
}

TEST_F(TemplatesTest, QemuImgsFailuresInTheSocketsWords) {
  TempDir images;
  TestImage image(images, "win10", 1 << 20);
  struct Case {
    std::string qemuImg;  // a script body, or a program that is not there
    int code;
    std::string message;
    std::string logged;
  } cases[] = {
      {"echo 'qemu-img: x: Could not write: No space left on device' >&2; exit 1", kRefusedSpace,
       "the file system of the layers is full", ""},
      {"echo 'qemu-img: odd failure' >&2; exit 1", kRefusedInternal,
       "an empty layer could not be made",
       "qemu-img create over " + image.path + ": qemu-img: odd failure"},
      {"", kRefusedInternal, "qemu-img could not be run: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    Templates t = make(c.qemuImg.empty() ? root_ / "no-such-qemu-img" : tool(c.qemuImg));
    auto made = t.Template(image.version);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), c.code);
    EXPECT_EQ(made.error().message().rfind(c.message, 0), 0u) << made.error().message();
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has(c.logged)) << log.text();
    }
  }
  // Nothing half made is left behind.
  struct stat st {};
  ASSERT_EQ(::lstat(templates().c_str(), &st), 0);
  EXPECT_TRUE(std::filesystem::is_empty(templates()));
}

TEST_F(TemplatesTest, ATemplatesDirectoryOthersMayWriteIsRefused) {
  ASSERT_EQ(::mkdir(templates().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(templates().c_str(), 0777), 0);
  TempDir images;
  TestImage image(images, "win10", 1 << 20);
  Templates t = make(tool("touch \"$13\"; exit 0"));
  auto made = t.Template(image.version);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("not root's own directory"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(templates()));
}

// Suites whose name ends in "Concurrency" run threads against each other.
class TemplatesConcurrency : public TemplatesTest {};

TEST_F(TemplatesConcurrency, RequestsThatFindNoTemplateAllGetOneAndLeaveOnlyIt) {
  if (!FindProgram("qemu-img")) GTEST_SKIP() << "no qemu-img";
  TempDir images;
  TestImage image(images, "win10", 2 << 20);
  Templates t = make("qemu-img");
  constexpr int kThreads = 8;
  std::vector<velto::Result<LayerTemplate>> made(kThreads, velto::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { made[i] = t.Template(image.version); });
  }
  for (auto& th : threads)
    th.join();
  for (const auto& m : made) {
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->path, made[0]->path);
    EXPECT_EQ(m->size, made[0]->size);
  }
  // One file, whole: no temporary one of a request that lost the race.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(templates()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{IdentityKey(image.version) + ".qcow2"});
  auto check = spawner_.Run({"qemu-img", "check", made[0]->path}, std::chrono::seconds(30));
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->status.ok()) << check->out << check->err;
}

}  // namespace
}  // namespace layers
