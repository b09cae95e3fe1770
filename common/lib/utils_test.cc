#include "common/lib/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velto {
namespace {

TEST(FileExists, DistinguishesReadableStatusFromErrors) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velto-utils-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  EXPECT_TRUE(FileExists(dir.string()).value_or(false));
  EXPECT_TRUE(FileExists((dir / "file").string()).value_or(false));

  auto missing = FileExists((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "stat " + (dir / "missing").string() + ": no such file or directory");
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  auto below = FileExists((dir / "file" / "x").string());
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().sysErrno(), ENOTDIR);

  EXPECT_FALSE(FileExists((dir / "dangling").string()));
  fs::remove_all(dir);
}

TEST(Error, WrapKeepsTheCause) {
  Error inner = Error::FromErrno("open /x", ENOENT);
  Error outer = Error::Wrap("failed to load velto config", inner);
  EXPECT_EQ(outer.message(), "failed to load velto config: open /x: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open /x: no such file or directory");
  EXPECT_EQ(outer.root().message(), inner.message());
  EXPECT_EQ(outer.sysErrno(), ENOENT);
}

}  // namespace
}  // namespace velto
