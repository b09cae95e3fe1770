#include "common/registry/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace registry {
namespace {

namespace fs = std::filesystem;

struct stat statOf(uid_t uid, gid_t gid, mode_t mode) {
  struct stat st {};
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_mode = mode;
  return st;
}

TEST(MayAccessTest, OwnerThenGroupThenOther) {
  const Identity velto{1000, {1000, 6}};
  struct Case {
    const char* what;
    struct stat st;
    Access access;
    bool acl;
    bool may;
  };
  const Case cases[] = {
      {"own file", statOf(1000, 0, S_IFREG | 0400), Access::kRead, false, true},
      // The owner class alone decides for the owner, even when others may read.
      {"own file, owner bits closed", statOf(1000, 1000, S_IFREG | 0044), Access::kRead, false,
       false},
      {"group member", statOf(0, 6, S_IFREG | 0040), Access::kRead, false, true},
      {"group member, group bits closed", statOf(0, 6, S_IFREG | 0604), Access::kRead, false,
       false},
      {"other", statOf(0, 42, S_IFREG | 0004), Access::kRead, false, true},
      {"root's secret", statOf(0, 42, S_IFREG | 0640), Access::kRead, false, false},
      {"search", statOf(0, 0, S_IFDIR | 0711), Access::kSearch, false, true},
      {"no search", statOf(0, 0, S_IFDIR | 0744), Access::kSearch, false, false},
      // A list's named entries may refuse what the group or other bits show.
      {"list, other bits", statOf(0, 42, S_IFREG | 0644), Access::kRead, true, false},
      {"list, group bits", statOf(0, 6, S_IFREG | 0640), Access::kRead, true, false},
      {"list, owner", statOf(1000, 6, S_IFREG | 0600), Access::kRead, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayAccess(velto, c.st, c.access, c.acl), c.may) << c.what;
  }
  EXPECT_TRUE(MayAccess(Identity{0, {}}, statOf(42, 42, S_IFREG), Access::kRead, true));
}

TEST(EscapeFieldTest, ControlBytesAndBackslashes) {
  EXPECT_EQ(EscapeField("plain name.img"), "plain name.img");
  EXPECT_EQ(EscapeField("a\tb\nc\\d\x1b[31m\x7f"), "a\\tb\\nc\\\\d\\x1b[31m\\x7f");
  EXPECT_EQ(EscapeField("caf\xc3\xa9"), "caf\xc3\xa9");
}

// A store owned by an unprivileged user, as the service user owns it, with
// entries that user could and could not read. Needs root to hand files to
// other users; skipped otherwise.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    owner_ = nobody->pw_uid;
    ownerGroup_ = nobody->pw_gid;
    std::string tmpl = (fs::temp_directory_path() / "velto-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    store_ = root_ + "/images";
    fs::create_directory(store_);
    ASSERT_EQ(::chown(store_.c_str(), owner_, ownerGroup_), 0);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A file of `size` bytes owned by uid:gid with `mode`.
  std::string file(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0,
                   size_t size = 3) {
    std::ofstream(path) << std::string(size, 'x');
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  void link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, store_ + "/" + name);
  }
  // "ok <path>", "missing: <reason>" or "refused: <reason>".
  static std::string verdict(const ImageCheck& c) {
    if (c) return "ok " + c->path;
    return (c.error().missing ? "missing: " : "refused: ") + c.error().reason;
  }
  std::string check(const std::string& name, StoreOptions options = {}) {
    return verdict(CheckImage(store_, name, options));
  }

  uid_t owner_ = 0;
  gid_t ownerGroup_ = 0;
  std::string root_;
  std::string store_;
};

TEST_F(StoreTest, OnlyRegularFilesTheOwnerCouldReadAreServed) {
  file(store_ + "/own.img", 0600, owner_, ownerGroup_);
  file(store_ + "/public.img", 0644);
  file(store_ + "/group.img", 0640, 0, ownerGroup_);
  file(store_ + "/private.img", 0600);  // root's, e.g. a hard link to a secret
  file(store_ + "/foo_bar.img", 0644);
  fs::create_directory(store_ + "/dir.img");
  ASSERT_EQ(::mkfifo((store_ + "/fifo.img").c_str(), 0644), 0);
  file(store_ + "/.img", 0644);
  file(store_ + "/notes.txt", 0644);

  // Links: out of the store to a file the owner could read, to root's
  // secret, through a directory only root may enter, and the odd ones.
  const std::string outside = file(root_ + "/outside.img", 0644);
  file(root_ + "/secret", 0600);
  fs::create_directory(root_ + "/locked");
  ::chmod((root_ + "/locked").c_str(), 0700);
  file(root_ + "/locked/disk.img", 0644);
  link("../outside.img", "parent.img");
  link(outside, "abs.img");
  link("own.img", "alias.img");
  link(root_ + "/secret", "shadow.img");
  link(root_ + "/locked/disk.img", "hidden.img");
  link(root_ + "/nowhere", "dangling.img");
  link("loop.img", "loop.img");
  link("/dev/null", "null.img");
  link(root_, "tree.img");

  const std::map<std::string, std::string> want = {
      {"", "refused: the image name is empty"},
      {"abs", "ok " + outside},
      {"alias", "ok " + fs::canonical(store_ + "/own.img").string()},
      {"dangling", "missing: it is a link to a file that does not exist"},
      {"dir", "refused: it is a directory, not an image file"},
      {"fifo", "refused: it is a FIFO, not an image file"},
      {"foo_bar",
       "refused: the image name holds characters other than letters, digits, dot and dash"},
      {"group", "ok " + store_ + "/group.img"},
      {"hidden", "refused: it links to a file the owner of the image store could not read"},
      {"loop", "refused: it is a link that leads round in a loop"},
      {"null", "refused: it links to a character device, not an image file"},
      {"own", "ok " + store_ + "/own.img"},
      {"parent", "ok " + outside},
      {"private", "refused: the owner of the image store could not read it"},
      {"public", "ok " + store_ + "/public.img"},
      {"shadow", "refused: it links to a file the owner of the image store could not read"},
      {"tree", "refused: it links to a directory, not an image file"},
  };
  auto listed = ListStore(store_, {});
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, std::string> got;
  std::vector<std::string> order;
  for (const auto& e : *listed) {
    got[e.name] = verdict(e.check);
    order.push_back(e.name);
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                             [](const auto& a, const auto& b) { return a + ".img" < b + ".img"; }));
  // One image at a time, the same answers.
  for (const auto& [name, verdict] : want) {
    EXPECT_EQ(check(name), verdict) << name;
  }
  EXPECT_EQ(check("missing"), "missing: the image file does not exist");

  auto own = CheckImage(store_, "own", {});
  ASSERT_TRUE(own);
  struct stat st {};
  ASSERT_EQ(::stat((store_ + "/own.img").c_str(), &st), 0);
  EXPECT_EQ(own->dev, st.st_dev);
  EXPECT_EQ(own->ino, st.st_ino);
  EXPECT_EQ(own->size, 3);
  EXPECT_EQ(own->mtimeNs, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);
  EXPECT_FALSE(own->blockDevice);
}

TEST_F(StoreTest, BlockDevicesOnlyWhenAllowedAndReadableByTheOwner) {
  const std::string readable = root_ + "/lv-open";
  const std::string closed = root_ + "/lv-closed";
  // Device nodes whose devices need not exist: their status is all that is read.
  ASSERT_EQ(::mknod(readable.c_str(), S_IFBLK | 0640, makedev(7, 250)), 0);
  ASSERT_EQ(::chown(readable.c_str(), owner_, 0), 0);
  ASSERT_EQ(::mknod(closed.c_str(), S_IFBLK | 0660, makedev(7, 251)), 0);
  link(readable, "lv.img");
  link(closed, "disk.img");

  EXPECT_EQ(check("lv"),
            "refused: it links to a block device, which is served only with allow_block_devices "
            "set");
  StoreOptions allow{.allowBlockDevices = true};
  EXPECT_EQ(check("lv", allow), "ok " + readable);
  EXPECT_TRUE(CheckImage(store_, "lv", allow)->blockDevice);
  EXPECT_EQ(check("disk", allow),
            "refused: it links to a file the owner of the image store could not read");
}

TEST_F(StoreTest, AnAccessControlListCountsOnlyThroughItsOwner) {
  const std::string path = file(store_ + "/listed.img", 0644);
  // user::rw- user:<owner>:--- group::r-- mask::r-- other::r--
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  } __attribute__((packed));
  struct {
    uint32_t version = 2;
    Entry e[5];
  } __attribute__((packed))
  acl{2, {{0x01, 6, ~0u}, {0x02, 0, owner_}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 4, ~0u}}};
  if (::setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0) {
    GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
  }
  EXPECT_EQ(check("listed"), "refused: the owner of the image store could not read it");
  ASSERT_EQ(::chown(path.c_str(), owner_, 0), 0);
  EXPECT_EQ(check("listed"), "ok " + path);
}

TEST_F(StoreTest, AStoreOwnedByRootAdmitsEveryFileAndAnUnreadableStoreFailsTheList) {
  ASSERT_EQ(::chown(store_.c_str(), 0, 0), 0);
  file(root_ + "/secret", 0600);
  link(root_ + "/secret", "shadow.img");
  EXPECT_EQ(check("shadow"), "ok " + root_ + "/secret");
  EXPECT_FALSE(ListStore(root_ + "/absent", {}));
}

}  // namespace
}  // namespace registry
