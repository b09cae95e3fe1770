#include "management/panel/images.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// formatBytes promises printf's "%.1f" rounding; compare with it over every
// byte count up to 64 KiB (each tie included) and some larger ones.
TEST(ImagesTest, FormatBytesRoundsAsPrintfDoes) {
  std::vector<int64_t> values;
  for (int64_t b = 1024; b < 65536; ++b)
    values.push_back(b);
  for (int64_t b = int64_t{1} << 20; b < INT64_MAX / 3; b = b * 3 + 12345)
    values.push_back(b);
  const char* units = "KMGTPE";
  for (int64_t b : values) {
    double div = 1024;
    int exp = 0;
    for (int64_t n = b / 1024; n >= 1024; n /= 1024) {
      div *= 1024;
      ++exp;
    }
    char want[64];
    std::snprintf(want, sizeof want, "%.1f %cB", static_cast<double>(b) / div, units[exp]);
    ASSERT_EQ(formatBytes(b), want) << b;
  }
}

// The list writes each record straight into the reply; it must be the record's own JSON.
TEST(ImagesTest, AppendedRecordEqualsTheRecordJSON) {
  struct Case {
    std::string name, kindName;
    int64_t size, mtime;
  };
  const Case cases[] = {
      {"win11", "win11.img", 0, 0},
      {"a.snap.diff", "a.snap.diff.img", 1536, 1741356309},
      {"", ".img", INT64_MAX, -1},
      {"<b>&\"q\"", "<b>&\"q\".img", 1048575, 253402300799},
      {std::string("bad\xff\xc3utf8"), "x.snapshot.img", 1 << 30, 86399},
  };
  LocalTimeText times;
  for (const auto& c : cases) {
    web::JsonWriter w;
    writeImageJSON(w, makeImageResponse(c.name, c.kindName, c.size, c.mtime));
    std::string out;
    appendImageJSON(out, c.name, c.kindName, c.size, c.mtime, times);
    EXPECT_EQ(out, w.str()) << c.name;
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
