// The image check against a store of the test's own: what a served image
// carries, and every refusal in the words and kinds the socket gives.
#include "services/velto-layers/image_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "services/velto-layers/storage_fakes.h"
#include "services/velto-layers/text.h"

namespace layers {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(ImageCheck, AServedImageCarriesItsFileAndIdentity) {
  TempDir store;
  WriteFile(store / "win10.img", std::string(8192, 'w'));
  auto v = CheckImage(store.path(), "win10");
  ASSERT_TRUE(v) << v.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((store / "win10.img").c_str(), &st), 0);
  EXPECT_EQ(v->name, "win10");
  EXPECT_EQ(v->path, store / "win10.img");
  EXPECT_EQ(v->dev, st.st_dev);
  EXPECT_EQ(v->ino, st.st_ino);
  EXPECT_EQ(v->size, 8192);
  EXPECT_EQ(v->mtimeNs, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec);

  // A link inside the store serves the file it leads to, under its own name.
  ASSERT_EQ(::symlink("win10.img", (store / "alias.img").c_str()), 0);
  auto alias = CheckImage(store.path(), "alias");
  ASSERT_TRUE(alias) << alias.error().message();
  EXPECT_EQ(alias->name, "alias");
  EXPECT_EQ(alias->ino, st.st_ino);
}

TEST(ImageCheck, RefusalsKeepTheSocketsKindsAndTexts) {
  TempDir store;
  WriteFile(store / "odd.img", std::string(1000, 'o'));
  WriteFile(store / "empty.img", "");
  ::mkdir((store / "dir.img").c_str(), 0755);
  auto missingReason = registry::CheckImage(store.path(), "gone", {}).error().reason;
  auto dirReason = registry::CheckImage(store.path(), "dir", {}).error().reason;
  struct Case {
    std::string name;
    int code;
    std::string message;
  } cases[] = {
      {"", kRefusedBadRequest, "the request names no image"},
      {std::string("a\0b", 3), kRefusedBadRequest, "the request names no image"},
      {"bad\xff", kImageUnusable, "image 'bad?' cannot be served: the name is not valid text"},
      {"gone", kImageUnusable, "image 'gone' cannot be served: " + missingReason},
      {"dir", kImageUnusable, "image 'dir' cannot be served: " + dirReason},
      // The store's name rule refuses it; the message shows it printable.
      {"new\nline", kImageUnusable, ""},
      {"odd", kImageUnusable,
       "image 'odd' cannot be served: its size, 1000 bytes, is not a multiple of 512 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(veltolayers::Printable(c.name));
    auto v = CheckImage(store.path(), c.name);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().message(), c.message);
    } else {
      EXPECT_EQ(v.error().message().rfind("image 'new?line' cannot be served: ", 0), 0u)
          << v.error().message();
    }
    EXPECT_EQ(v.error().message().find('\n'), std::string::npos);
  }
  // An empty image is a multiple of 512 bytes: the store's rule decides it.
  auto empty = CheckImage(store.path(), "empty");
  EXPECT_EQ(static_cast<bool>(empty),
            static_cast<bool>(registry::CheckImage(store.path(), "empty", {})));
  // As the serving side's checker: the same judgement.
  auto checker = StoreChecker(store.path());
  EXPECT_EQ(checker("odd").error().message(), CheckImage(store.path(), "odd").error().message());
}

}  // namespace
}  // namespace layers
