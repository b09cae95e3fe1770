#include "management/panel/images.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace panel {
namespace {

TEST(ImagesTest, FormatBytes) {
  struct Case {
    int64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {INT64_MIN, "-9223372036854775808 B"},
      {-1, "-1 B"},
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25 exactly: the tie goes to the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},  // 1.75 exactly: to the even digit upwards
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1.0 PB"},
      {int64_t{1} << 60, "1.0 EB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatBytes(c.bytes), c.want) << c.bytes;
  }
}

TEST(ImagesTest, ImageKind) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"win11.img", "base"},
      {"win11.diff.img", "differential"},
      {"win11.snapshot.img", "snapshot"},
      {"a.snap.diff.img", "differential"},
      {"win11.DIFF.img", "base"},
      {"diff.img", "base"},  // needs the dot
      {"", "base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imageKind(c.name), c.want) << c.name;
  }
}

TEST(ImagesTest, JoinPath) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"/srv/images", "a.img", "/srv/images/a.img"},
      {"/srv/images/", "a.img", "/srv/images/a.img"},
      {"/srv//images", "a.img", "/srv/images/a.img"},
      {"./images", "a.img", "images/a.img"},
      {"images", "a.img", "images/a.img"},
      {"/", "a.img", "/a.img"},
      {"", "a.img", "a.img"},
      {"/srv/images", ".img", "/srv/images/.img"},
      {"/srv/images", "...img", "/srv/images/...img"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(ImagesTest, ImageRecord) {
  EXPECT_TRUE(hasImageSuffix(".img"));
  EXPECT_TRUE(hasImageSuffix("a.img"));
  EXPECT_FALSE(hasImageSuffix("img"));
  EXPECT_FALSE(hasImageSuffix("disk.IMG"));
  EXPECT_FALSE(hasImageSuffix("disk.img.bak"));

  // The authority is fixed for the process; the name follows unchanged.
  ImageResponse r = makeImageResponse("Win 11", "Win 11.snap.img", 1536, 0);
  EXPECT_EQ(r.Name, "Win 11");
  EXPECT_EQ(r.Type, "snapshot");
  EXPECT_EQ(r.SizeHuman, "1.5 KB");
  EXPECT_EQ(r.Created, r.Modified);
  EXPECT_EQ(r.Status, "available");
  EXPECT_EQ(r.IQN, "iqn.2025-01." + iqnAuthority() + ":Win 11");
}

}  // namespace
}  // namespace panel
