// publish through the real tools: tgtd inside a network namespace of the
// test's own, a real qemu-storage-daemon, and qemu-io as the client. The
// client's writes reach the new image, which belongs to the store's owner;
// and a link put in place of the hidden file never makes root write,
// chmod or chown what it points at. Skipped without root, the tools or FUSE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "common/registry/naming.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/publish.h"
#include "services/velto-layers/real_stack.h"
#include "services/velto-layers/serving_fakes.h"
#include "services/velto-layers/storage_fakes.h"

namespace layers {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::TestImage;

constexpr const char* kMac = "52:54:00:5e:77:02";
constexpr int64_t kImageSize = testing::kRealImageSize;
constexpr int kChunk = 64 << 10;

class RealPublishConcurrency : public testing::RealStack {
 protected:
  RealPublishConcurrency() : RealStack("publish") {}

  void SetUp() override {
    RealStack::SetUp();
    if (!Ready()) return;
    ASSERT_EQ(::chmod((work_ / "images").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((work_ / "images/base.img").c_str(), 0644), 0);
    // The store belongs to another user.
    ASSERT_EQ(::chown((work_ / "images").c_str(), 4242, 4343), 0);
    ServingOptions options;
    options.layersPath = work_ / "layers";
    auto check = [this](const std::string&) -> velto::Result<ImageVersion> { return image_; };
    serving_ = std::make_unique<Serving>(options, *clients_, *pool_, bases_, *tgt_, check,
                                         testing::QemuImgTemplates(spawner_, work_ / "templates"));
    PublishOptions po;
    po.imagesPath = work_ / "images";
    po.poll = std::chrono::milliseconds(20);
    publisher_ = std::make_unique<Publisher>(po, *clients_, *serving_, *pool_, bases_, check);
  }

  void TearDown() override {
    publisher_.reset();
    RealStack::TearDown();
  }

  std::string recorded(Client& c, std::string_view key) {
    ClientHold hold(c);
    const auto* v = c.state.record.publish ? c.state.record.publish->if_contains(key) : nullptr;
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }

  std::unique_ptr<Serving> serving_;
  std::unique_ptr<Publisher> publisher_;
};

TEST_F(RealPublishConcurrency, TheClientsWritesBecomeTheStoreOwnersImageAndNoLinkIsFollowed) {
  auto c = clients_->Get(kMac);
  std::string target;
  {
    ClientHold hold(*c);
    std::optional<TgtTarget> none;
    ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 1000, none));
    auto served = serving_->Serve(*c, image_);
    ASSERT_TRUE(served) << served.error().message();
    target = *served;
  }
  // Writes in flight together, over a disk whose other blocks are the image's.
  std::string expected(kImageSize, '\x5a');
  std::vector<std::string> writes;
  for (int i = 0; i < 6; ++i) {
    int64_t at = static_cast<int64_t>(i) * 5 * kChunk;
    writes.push_back(fmt::format("aio_write -P 0x{:02x} {} {}", 0x20 + i, at, kChunk));
    std::fill_n(expected.begin() + at, kChunk, static_cast<char>(0x20 + i));
  }
  writes.push_back("aio_flush");
  auto wrote = lab_.Io(kMac, target, writes);
  ASSERT_TRUE(wrote) << wrote.error().message();

  auto a = publisher_->OpPublish(kMac, "base", "tuned");
  ASSERT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(a))
      << std::get<veltolayers::ErrorAnswer>(a).error;
  publisher_->WaitIdle();
  EXPECT_EQ(recorded(*c, "state"), "done") << recorded(*c, "error");
  std::string made = work_ / "images/tuned.img";
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(ReadFile(made) == expected) << "the new image is not the image with the writes";
  EXPECT_TRUE(ReadFile(image_.path) == std::string(kImageSize, '\x5a')) << "the image changed";
  std::string hidden = work_ / "images/.tuned.img.publishing-52-54-00-5e-77-02";
  EXPECT_NE(::lstat(hidden.c_str(), &st), 0);

  // The store's owner puts a link to a root-only file in place of the next
  // hidden file, before the copy can end (the end waits for the client).
  std::string canary = work_ / "canary";
  testing::WriteFile(canary, "root-only");
  ASSERT_EQ(::chmod(canary.c_str(), 0600), 0);
  hidden = work_ / "images/.p.img.publishing-52-54-00-5e-77-02";
  {
    ClientHold hold(*c);
    a = publisher_->OpPublish(kMac, "base", "p");
    ASSERT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(a))
        << std::get<veltolayers::ErrorAnswer>(a).error;
    ASSERT_EQ(::unlink(hidden.c_str()), 0);
    ASSERT_EQ(::symlink(canary.c_str(), hidden.c_str()), 0);
  }
  publisher_->WaitIdle();
  EXPECT_EQ(recorded(*c, "state"), "failed");
  EXPECT_NE(recorded(*c, "error").find("replaced"), std::string::npos) << recorded(*c, "error");
  ASSERT_EQ(::lstat(canary.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(canary), "root-only");
  EXPECT_NE(::lstat((work_ / "images/p.img").c_str(), &st), 0);
  // The client and its layer are as they were.
  auto read = lab_.Io(kMac, target,
                      {fmt::format("read -P 0x20 0 {}", kChunk),
                       fmt::format("read -P 0x5a {} {}", kChunk, 4 * kChunk)});
  EXPECT_TRUE(read) << read.error().message();
}

}  // namespace
}  // namespace layers
