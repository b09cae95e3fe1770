#include "services/velto-layers/layer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "services/velto-layers/process.h"
#include "services/velto-layers/test_util.h"

namespace layers {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

void PutBE(std::string& s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

// A qcow2 header written by hand, padded to `size` bytes.
std::string Header(uint32_t version, uint32_t clusterBits, uint32_t crypt, uint64_t incompatible,
                   size_t size) {
  std::string h(std::max<size_t>(size, 4), '\0');
  h.replace(0, 4, "QFI\xfb");
  if (size >= 112) {
    PutBE(h, 4, version, 4);
    PutBE(h, 20, clusterBits, 4);
    PutBE(h, 32, crypt, 4);
    PutBE(h, 72, incompatible, 8);
  }
  return h.substr(0, size);
}

// qemu-img, when the machine has it: the files the service really meets.
std::optional<std::string> QemuImg() {
  auto path = FindProgram("qemu-img");
  if (!path) return std::nullopt;
  return *path;
}

void QemuImgCreate(Spawner& spawner, const std::string& qemuImg, std::vector<std::string> args) {
  std::vector<std::string> argv{qemuImg, "create", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = spawner.Run(argv, 60s);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.ok()) << r->err;
}

TEST(LayerProblemTest, FilesByHand) {
  TempDir dir;
  auto dfd = OpenDir(dir.path());
  ASSERT_TRUE(dfd) << dfd.error().message();
  WriteFile(dir / "good", Header(3, 16, 0, 0, 1 << 16));
  const struct {
    const char* what;
    std::string data;  // "" with make: made otherwise
    std::function<void(const std::string&)> make;
    std::optional<std::string> problem;
  } cases[] = {
      {"a version 3 layer", Header(3, 16, 0, 0, 1 << 16), nullptr, std::nullopt},
      {"a version 2 layer", Header(2, 9, 0, 0, 512), nullptr, std::nullopt},
      {"dirty, with extended L2 entries", Header(3, 16, 0, 0b10001, 1 << 16), nullptr,
       std::nullopt},
      {"empty", "", [](const std::string& p) { WriteFile(p, ""); }, "it holds only 0 bytes"},
      {"a few bytes", std::string("QFI\xfb\0\0\0\3", 8), nullptr, "it holds only 8 bytes"},
      {"cut off in the header", Header(3, 16, 0, 0, 112).substr(0, 71), nullptr,
       "it holds only 71 bytes"},
      {"not qcow2", std::string(4096, 'x'), nullptr, "it is not a qcow2 file"},
      {"version 4", Header(4, 16, 0, 0, 1 << 16), nullptr, "it is a qcow2 file of version 4"},
      {"clusters too small", Header(3, 8, 0, 0, 1 << 16), nullptr, "its cluster size is not valid"},
      {"clusters too large", Header(3, 22, 0, 0, 1 << 16), nullptr,
       "its cluster size is not valid"},
      {"less than a cluster", Header(3, 16, 0, 0, 4096), nullptr,
       "it holds only 4096 bytes, less than a cluster"},
      {"encrypted", Header(3, 16, 2, 0, 1 << 16), nullptr, "it is encrypted"},
      {"an external data file", Header(3, 16, 0, 1 << 2, 1 << 16), nullptr,
       "it names an external data file"},
      {"an unknown feature", Header(3, 16, 0, 1 << 5, 1 << 16), nullptr,
       "it needs features this service does not know"},
      {"a version 2 file ignores the feature field", Header(2, 16, 0, 1 << 2, 1 << 16), nullptr,
       std::nullopt},
      {"a link to a good layer", "",
       [&](const std::string& p) { ASSERT_EQ(::symlink((dir / "good").c_str(), p.c_str()), 0); },
       "it is not a regular file (a link)"},
      {"a FIFO", "", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file"},
      {"a directory", "", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "it is not a regular file"},
      {"missing", "", [](const std::string&) {}, "it cannot be read (No such file or directory)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "case" + std::to_string(n++);
    if (c.make) {
      c.make(dir / name);
    } else {
      WriteFile(dir / name, c.data);
    }
    EXPECT_EQ(LayerProblem(dfd->get(), name), c.problem);
  }
}

TEST(LayerProblemTest, FilesMadeByQemuImg) {
  auto qemuImg = QemuImg();
  if (!qemuImg) GTEST_SKIP() << "qemu-img is not installed";
  TempDir dir;
  Spawner spawner;
  // As the service makes its templates: over an image, sub-clusters, lazy counts.
  QemuImgCreate(spawner, *qemuImg,
                {"-f", "qcow2", "-u", "-b", "/srv/images/base.img", "-F", "raw", "-o",
                 "cluster_size=65536,extended_l2=on,lazy_refcounts=on", dir / "layer.qcow2", "8M"});
  QemuImgCreate(spawner, *qemuImg,
                {"-f", "qcow2", "-u", "-b", "/srv/images/other-2.0.img", "-F", "raw",
                 dir / "other.qcow2", "8M"});
  QemuImgCreate(
      spawner, *qemuImg,
      {"-f", "qcow2", "-u", "-b", "../layer.qcow2", "-F", "qcow2", dir / "chain.qcow2", "8M"});
  QemuImgCreate(spawner, *qemuImg, {"-f", "qcow2", "-o", "compat=0.10", dir / "old.qcow2", "1M"});
  QemuImgCreate(
      spawner, *qemuImg,
      {"-f", "qcow2", "-o", "data_file=" + (dir / "data.raw"), dir / "external.qcow2", "1M"});
  QemuImgCreate(spawner, *qemuImg,
                {"--object", "secret,id=sec0,data=velto", "-f", "qcow2", "-o",
                 "encrypt.format=aes,encrypt.key-secret=sec0", dir / "encrypted.qcow2", "1M"});
  QemuImgCreate(spawner, *qemuImg, {"-f", "raw", dir / "raw.img", "1M"});
  auto dfd = OpenDir(dir.path());
  ASSERT_TRUE(dfd) << dfd.error().message();
  const struct {
    const char* file;
    std::optional<std::string> problem, backing;
  } cases[] = {
      {"layer.qcow2", std::nullopt, "base"},
      {"other.qcow2", std::nullopt, "other-2.0"},
      // Any base name that passes the image-name rule is taken as given.
      {"chain.qcow2", std::nullopt, "layer.qcow2"},
      {"old.qcow2", std::nullopt, std::nullopt},
      {"external.qcow2", "it names an external data file", std::nullopt},
      {"encrypted.qcow2", "it is encrypted", std::nullopt},
      {"raw.img", "it is not a qcow2 file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(LayerProblem(dfd->get(), c.file), c.problem);
    EXPECT_EQ(BackingImage(dfd->get(), c.file), c.backing);
  }
}

TEST(BackingImageTest, OnlyImageNamesOfRegularQcow2Files) {
  TempDir dir;
  auto dfd = OpenDir(dir.path());
  ASSERT_TRUE(dfd);
  auto withBacking = [](const std::string& backing, uint64_t offset = 512) {
    std::string h = Header(3, 16, 0, 0, 1 << 16);
    PutBE(h, 8, offset, 8);
    PutBE(h, 16, backing.size(), 4);
    if (offset < h.size()) h.replace(offset, backing.size(), backing);
    return h;
  };
  const struct {
    const char* what;
    std::string data;
    std::optional<std::string> image;
  } cases[] = {
      {"an image path", withBacking("/srv/images/win11.img"), "win11"},
      {"a name without .img", withBacking("ubuntu-24.04"), "ubuntu-24.04"},
      {"a name with a blank", withBacking("/srv/images/my image.img"), std::nullopt},
      {"a hidden name", withBacking("/srv/images/.base.img"), std::nullopt},
      {"a name of 128 bytes", withBacking(std::string("/x/a").append(127, 'b').append(".img")),
       std::string("a").append(127, 'b')},
      {"a name of 129 bytes", withBacking(std::string("a").append(128, 'b')), std::nullopt},
      {"not UTF-8", withBacking("/srv/images/caf\xe9.img"), std::nullopt},
      {"no backing file", withBacking(""), std::nullopt},
      {"a backing name past the file's end", withBacking("base", 1 << 20), std::nullopt},
      {"not qcow2", std::string(4096, 'x'), std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "case" + std::to_string(n++);
    WriteFile(dir / name, c.data);
    EXPECT_EQ(BackingImage(dfd->get(), name), c.image);
  }
  ASSERT_EQ(::symlink((dir / "case0").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(BackingImage(dfd->get(), "link"), std::nullopt);
}

TEST(AsideNameTest, NamesAndWhatTheySay) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(AsideStamp(1799050500), "20270104T081500");
  EXPECT_EQ(AsideName("20270104T081500", 0, "base"), "aside-20270104T081500-base.qcow2");
  EXPECT_EQ(AsideName("20270104T081500", 2, "base"), "aside-20270104T081500-2-base.qcow2");
  const struct {
    const char* name;
    std::optional<std::string> image;
  } cases[] = {
      {"aside-20270104T081500-base.qcow2", "base"},
      {"aside-20270104T081500-2-base.qcow2", "base"},
      {"aside-20270104T081500-2-ubuntu-24.04.qcow2", "ubuntu-24.04"},
      // A number after the stamp is read as the count, as it always was.
      {"aside-20270104T081500-3-x.qcow2", "x"},
      {"aside-20270104T081500-12.qcow2", "12"},
      {"aside-20270104T081500-unknown.qcow2", "unknown"},
      {"aside-20270104T081500-a.qcow2.qcow2", "a.qcow2"},
      {"aside-20270104T081500-.qcow2", std::nullopt},
      {"aside-20270104T081500-2-.qcow2", "2-"},
      {"aside-20270104T081500-1-2-x.qcow2", "2-x"},
      {"aside-20270104T081500-1-.qcow2.qcow2", ".qcow2"},
      {"aside-2027014T081500-base.qcow2", std::nullopt},
      {"aside-20270104-081500-base.qcow2", std::nullopt},
      {"aside-20270104T081500base.qcow2", std::nullopt},
      {"aside-20270104T081500-base.qcow", std::nullopt},
      {"aside-20270104T081500-base.qcow2\n", std::nullopt},
      {"layer.qcow2", std::nullopt},
      {"client.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = MatchAside(c.name);
    EXPECT_EQ(parts ? std::optional(parts->image) : std::nullopt, c.image);
    if (parts) {
      EXPECT_EQ(parts->stamp, "20270104T081500");
    }
  }
}

TEST(FileChangeTest, RenamesNeverReplaceAndNeverFollow) {
  TempDir dir;
  auto dfd = OpenDir(dir.path());
  ASSERT_TRUE(dfd);
  WriteFile(dir / "layer.qcow2", "layer");
  WriteFile(dir / "taken", "someone's");
  auto taken = RenameNoReplace(dfd->get(), "layer.qcow2", dfd->get(), "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().sysErrno(), EEXIST);
  EXPECT_EQ(ReadFile(dir / "layer.qcow2"), "layer");
  EXPECT_EQ(ReadFile(dir / "taken"), "someone's");

  ASSERT_TRUE(RenameNoReplace(dfd->get(), "layer.qcow2", dfd->get(), "aside.qcow2"));
  EXPECT_EQ(ReadFile(dir / "aside.qcow2"), "layer");
  auto gone = RenameNoReplace(dfd->get(), "layer.qcow2", dfd->get(), "again");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().sysErrno(), ENOENT);

  // A link put in the layer's place moves as a link; what it names stays.
  ASSERT_EQ(::symlink((dir / "taken").c_str(), (dir / "planted").c_str()), 0);
  ASSERT_TRUE(RenameNoReplace(dfd->get(), "planted", dfd->get(), "moved"));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "moved").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "taken"), "someone's");
}

TEST(FileChangeTest, DurableWritesReplaceWholeAndFollowNoLink) {
  TempDir dir;
  auto dfd = OpenDir(dir.path());
  ASSERT_TRUE(dfd);
  WriteFile(dir / "outside", "root's file");
  // Links planted under the temporary and the final name.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "client.json.tmp").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "client.json").c_str()), 0);
  std::string big(300000, 's');
  ASSERT_TRUE(WriteDurably(dfd->get(), "client.json", big));
  EXPECT_EQ(ReadFile(dir / "client.json"), big);
  EXPECT_EQ(ReadFile(dir / "outside"), "root's file");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "client.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(::access((dir / "client.json.tmp").c_str(), F_OK), 0);
  ASSERT_TRUE(WriteDurably(dfd->get(), "client.json", "{}"));
  EXPECT_EQ(ReadFile(dir / "client.json"), "{}");

  // A directory in the temporary name's place: nothing changes.
  ASSERT_EQ(::unlink((dir / "outside").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "state.tmp").c_str(), 0700), 0);
  EXPECT_FALSE(WriteDurably(dfd->get(), "state", "x"));
  EXPECT_NE(::access((dir / "state").c_str(), F_OK), 0);
}

TEST(SetAsideTest, LayersAreKeptUnderFreeNamesAndListedNewestFirst) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  TempDir dir;
  auto dfd = OpenDir(dir.path());
  ASSERT_TRUE(dfd);
  // One name taken already (by a file, and the next by a link): neither is replaced.
  WriteFile(dir / "aside-20270104T081500-base.qcow2", "older");
  ASSERT_EQ(
      ::symlink((dir / "outside").c_str(), (dir / "aside-20270104T081500-1-base.qcow2").c_str()),
      0);
  std::vector<std::string> names;
  for (const char* content : {"first", "second"}) {
    WriteFile(dir / "layer.qcow2", content);
    auto name = SetLayerAside(dfd->get(), "base", 1799050500);
    ASSERT_TRUE(name) << name.error().message();
    ASSERT_TRUE(*name);
    names.push_back(**name);
    EXPECT_EQ(ReadFile(dir / **name), content);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"aside-20270104T081500-2-base.qcow2",
                                             "aside-20270104T081500-3-base.qcow2"}));
  EXPECT_EQ(ReadFile(dir / "aside-20270104T081500-base.qcow2"), "older");
  EXPECT_NE(::access((dir / "outside").c_str(), F_OK), 0);
  // No layer file: nothing set aside, no error.
  auto none = SetLayerAside(dfd->get(), "base", 1799050500);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // What a client whose state was lost lists again: set-aside files only,
  // newest first, links listed as themselves.
  WriteFile(dir / "client.json.unreadable-20270104T081500", "");
  WriteFile(dir / "aside-20270101T000000-ubuntu.qcow2", "");
  struct timespec times[2] = {{1799000000, 0}, {1799000000, 0}};
  ASSERT_EQ(::utimensat(dfd->get(), "aside-20270101T000000-ubuntu.qcow2", times, 0), 0);
  for (const auto& name : names)
    ASSERT_EQ(::utimensat(dfd->get(), name.c_str(), times, 0), 0);
  struct timespec newer[2] = {{1799050500, 0}, {1799050500, 0}};
  ASSERT_EQ(::utimensat(dfd->get(), "aside-20270104T081500-base.qcow2", newer, 0), 0);
  ASSERT_EQ(
      ::utimensat(dfd->get(), "aside-20270104T081500-1-base.qcow2", newer, AT_SYMLINK_NOFOLLOW), 0);
  auto listed = ListAsideFiles(dfd->get());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> files;
  for (const auto& a : *listed) {
    files.push_back(a.file + " " + a.image + " " + std::to_string(a.at));
  }
  EXPECT_EQ(files, (std::vector<std::string>{
                       "aside-20270104T081500-base.qcow2 base 1799050500",
                       "aside-20270104T081500-1-base.qcow2 base 1799050500",
                       "aside-20270104T081500-3-base.qcow2 base 1799000000",
                       "aside-20270104T081500-2-base.qcow2 base 1799000000",
                       "aside-20270101T000000-ubuntu.qcow2 ubuntu 1799000000",
                   }));
}

TEST(FileChangeTest, CopiesGoIntoANewFileNeverThroughALink) {
  TempDir dir;
  auto dfd = OpenDir(dir.path());
  ASSERT_TRUE(dfd);
  std::string template_(3 << 20, '\0');
  for (size_t i = 0; i < template_.size(); i += 4096)
    template_[i] = static_cast<char>(i / 4096);
  WriteFile(dir / "template.qcow2", template_);
  WriteFile(dir / "outside", "root's file");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "layer.qcow2.new").c_str()), 0);
  Fd source(::open((dir / "template.qcow2").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source);
  ASSERT_EQ(::lseek(source.get(), 12345, SEEK_SET),
            12345);  // read from the start whatever its offset
  ASSERT_TRUE(CopyIntoNewFile(source.get(), dfd->get(), "layer.qcow2.new"));
  EXPECT_EQ(ReadFile(dir / "layer.qcow2.new"), template_);
  EXPECT_EQ(ReadFile(dir / "outside"), "root's file");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "layer.qcow2.new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A source that cannot be read leaves nothing behind.
  Fd dirAsSource(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(CopyIntoNewFile(dirAsSource.get(), dfd->get(), "broken"));
  EXPECT_NE(::access((dir / "broken").c_str(), F_OK), 0);
}

TEST(TrustTest, DirectoriesOthersCanChangeAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (directories of root's and of others)";
  TempDir dir;
  // Where the test's temporary directories lie must itself be root's alone
  // (or sticky, as /tmp is) for the cases to mean anything.
  if (auto base = UntrustedDir(dir.path())) GTEST_SKIP() << "the temporary directory: " << *base;
  auto make = [&](const std::string& name, mode_t mode, uid_t uid = 0) {
    std::string p = dir / name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), uid, 0), 0);
    return p;
  };
  std::string good = make("good", 0755);
  std::string group = make("group", 0775);
  std::string all = make("all", 0777);
  std::string sticky = make("sticky", 01777);
  std::string below = sticky + "/below";
  ASSERT_EQ(::mkdir(below.c_str(), 0755), 0);
  std::string open = make("open", 0777);
  std::string inOpen = open + "/in";
  ASSERT_EQ(::mkdir(inOpen.c_str(), 0755), 0);
  std::string users = make("users", 0755, 1000);
  ASSERT_EQ(::symlink(group.c_str(), (dir / "link").c_str()), 0);
  WriteFile(dir / "file", "");
  const struct {
    std::string path;
    std::optional<std::string> why;
  } cases[] = {
      {good, std::nullopt},
      {good + "/../good/.", std::nullopt},
      {group, group + " can be written by its group (mode 0775)"},
      {all, all + " can be written by every user (mode 0777)"},
      // Sticky lets others add names above, but not in the directory itself.
      {sticky, sticky + " can be written by every user (mode 1777)"},
      {below, std::nullopt},
      {inOpen, open + " can be written by every user (mode 0777)"},
      {users, users + " belongs to user 1000, not root"},
      // A link is judged by what it names.
      {dir / "link", dir / "link" + std::string(" can be written by its group (mode 0775)")},
      {dir / "file", dir / "file" + std::string(" is not a directory")},
      {dir / "absent", dir / "absent" + std::string(": No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(UntrustedDir(c.path), c.why);
  }

  auto ok = OpenLayers(good);
  EXPECT_TRUE(ok) << ok.error().message();
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {group, "it can be written by its group (mode 0775)"},
      {all, "it can be written by every user (mode 0777)"},
      {users, "it belongs to user 1000, not root"},
      {dir / "link", "it is a link or not a directory (name the directory itself)"},
      {dir / "file", "it is a link or not a directory (name the directory itself)"},
      {dir / "absent", "No such file or directory"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto r = OpenLayers(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace layers
