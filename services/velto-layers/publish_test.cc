// publish against stand-in storage daemons (which copy nothing: their jobs
// are moved by the test) and a stand-in tgtd: the new image takes its name
// with the image's mode and the store's owner, the refusals, failures that
// leave nothing behind, a name swapped in the store, and the leftovers of
// a killed run.
#include "services/velto-layers/publish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/serving_fakes.h"
#include "services/velto-layers/storage_fakes.h"

namespace layers {
namespace {

namespace json = boost::json;
using testing::FakeDaemon;
using testing::FakeTgtd;
using testing::LogCapture;
using testing::TempDir;
using testing::TestImage;
using veltolayers::Answer;
using veltolayers::DiskAnswer;
using veltolayers::ErrorAnswer;

constexpr const char* kMac = "52:54:00:c0:ff:0a";
constexpr const char* kHidden = ".win10-tuned.img.publishing-52-54-00-c0-ff-0a";

TEST(PublishNames, HiddenFileNames) {
  EXPECT_EQ(PublishingName("win10", kMac), ".win10.img.publishing-52-54-00-c0-ff-0a");
  struct Case {
    std::string name;
    bool hidden;
  };
  for (const Case& k : std::vector<Case>{
           {".win10.img.publishing-52-54-00-c0-ff-0a", true},
           {".a\nb.img.publishing-52-54-00-c0-ff-0a", true},  // any bytes in between
           {"...img.publishing-52-54-00-c0-ff-0a", true},     // the name "."
           {"..img.publishing-52-54-00-c0-ff-0a", false},     // no name
           {".img.publishing-52-54-00-c0-ff-0a", false},
           {"win10.img.publishing-52-54-00-c0-ff-0a", false},
           {".win10.img.publishing-52-54-00-C0-FF-0A", false},
           {".win10.img.publishing-52:54:00:c0:ff:0a", false},
           {".win10.img.publishing-52-54-00-c0-ff-0a\n", false},
           {".win10.img.publishing-52-54-00-c0-ff-0", false},
           {".win10.img.publishing-52-54-00-c0-ff-0aa", false},
           {".win10.img.publishing-", false},
       }) {
    EXPECT_EQ(IsPublishingName(k.name), k.hidden) << k.name;
  }
}

TEST(PublishNames, AnInterruptedPublishIsFailedOnce) {
  ClientRecord r;
  r.publish = json::object{{"name", "x"},
                           {"state", "running"},
                           {"progress", 40},
                           {"started_at", 10},
                           {"finished_at", nullptr},
                           {"tmp", "/srv/images/.x.img.publishing-52-54-00-c0-ff-0a"}};
  ASSERT_TRUE(EndInterruptedPublish(r, 99));
  EXPECT_EQ(json::serialize(*r.publish),
            R"({"name":"x","state":"failed","progress":40,"started_at":10,"finished_at":99,)"
            R"("error":"the layer service stopped during the publish"})");
  EXPECT_FALSE(EndInterruptedPublish(r, 100));
  ClientRecord none;
  EXPECT_FALSE(EndInterruptedPublish(none, 100));
}

class PublishConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "client directories must be root's";
    if (!FindProgram("qemu-img")) GTEST_SKIP() << "no qemu-img";
    for (const char* d : {"layers", "exports", "templates", "images"}) {
      ASSERT_EQ(::mkdir((root_ / d).c_str(), 0700), 0);
    }
    ASSERT_EQ(::chmod(images().c_str(), 0755), 0);
    testing::WriteFile(images() + "/win10.img", std::string(1 << 20, 'i'));
    ASSERT_EQ(::chmod((images() + "/win10.img").c_str(), 0640), 0);
    image_ = TestImage::Version("win10", images() + "/win10.img");
    // The store belongs to another user, as it does in the field.
    ASSERT_EQ(::chown(images().c_str(), 4242, 4343), 0);
    auto fd = OpenDir(root_ / "layers");
    ASSERT_TRUE(fd) << fd.error().message();
    layersFd_ = std::move(*fd);
    clients_ = std::make_unique<Clients>(layersFd_.get(), "io.velto", tgt_);
    auto epochs = std::make_shared<Epochs>();
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (int i = 0; i < 2; ++i) {
      auto d = std::make_unique<FakeDaemon>(i, epochs, root_ / "exports");
      d->reply = [this](std::string_view command, const json::object& args) {
        return reply(command, args);
      };
      fakes_.push_back(d.get());
      daemons.push_back(std::move(d));
    }
    pool_ = std::make_unique<StoragePool>(std::move(daemons), 2);
    ServingOptions options;
    options.layersPath = root_ / "layers";
    auto check = [this](const std::string& name) -> velto::Result<ImageVersion> {
      if (name == image_.name) return image_;
      if (name == "linux") {
        ImageVersion other = image_;
        other.name = "linux";
        return other;
      }
      return velto::Fail(velto::Error::WithCode(
          fmt::format("image '{}' cannot be served: it does not exist", name), kImageUnusable));
    };
    serving_ = std::make_unique<Serving>(options, *clients_, *pool_, bases_, tgt_, check,
                                         testing::QemuImgTemplates(spawner_, root_ / "templates"));
    PublishOptions po;
    po.imagesPath = images();
    po.poll = std::chrono::milliseconds(5);
    publisher_ = std::make_unique<Publisher>(po, *clients_, *serving_, *pool_, bases_, check);
  }

  std::string images() const { return root_ / "images"; }

  velto::Result<json::value> reply(std::string_view command, const json::object& args) {
    std::lock_guard<std::mutex> hold(mu_);
    if (command == refuse_) {
      refuse_.clear();
      if (dieOnRefusal_) fakes_[0]->Die();
      return velto::Fail(fmt::format("{} refused", command));
    }
    if (command == "query-block-exports") return json::array();
    if (command == "block-export-add") return testing::ShowExport(args, VirtualSize(image_));
    if (command == "blockdev-backup") {
      std::string id(args.at("job-id").as_string());
      jobs_[id] = json::object{
          {"id", id}, {"status", "running"}, {"total-progress", 200}, {"current-progress", 0}};
      backups_.push_back(args);
    }
    if (command == "query-jobs") {
      if (broken_) return velto::Fail("the control socket closed");
      json::array out;
      for (const auto& [id, j] : jobs_)
        out.push_back(j);
      return out;
    }
    if (command == "job-dismiss") jobs_.erase(std::string(args.at("id").as_string()));
    return json::object();
  }

  // Moves the one running job.
  void moveJob(int64_t current, std::optional<std::string> error = std::nullopt,
               bool concluded = false) {
    std::lock_guard<std::mutex> hold(mu_);
    ASSERT_EQ(jobs_.size(), 1u);
    json::object& j = jobs_.begin()->second;
    j["current-progress"] = current;
    if (concluded) j["status"] = "concluded";
    if (error) j["error"] = *error;
  }

  // A client with a new layer over the image, served.
  std::shared_ptr<Client> served() {
    auto c = clients_->Get(kMac);
    ClientHold hold(*c);
    std::optional<TgtTarget> none;
    EXPECT_TRUE(serving_->ReplaceLayer(*c, image_, 1000, none));
    EXPECT_TRUE(serving_->Serve(*c, image_));
    return c;
  }

  static json::object publishOf(const Answer& a) {
    const auto* disk = std::get_if<DiskAnswer>(&a);
    if (disk == nullptr || !disk->disk.publish) return {};
    return json::object{{"name", disk->disk.publish->name},
                        {"state", disk->disk.publish->state},
                        {"progress", disk->disk.publish->progress}};
  }

  static ErrorAnswer errorOf(const Answer& a) {
    const auto* e = std::get_if<ErrorAnswer>(&a);
    return e != nullptr ? *e : ErrorAnswer{"none", ""};
  }

  std::string recorded(Client& c, std::string_view key) {
    ClientHold hold(c);
    if (!c.state.record.publish) return "";
    const auto* v = c.state.record.publish->if_contains(key);
    return v == nullptr ? "" : v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
  }

  struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  TempDir root_;
  ImageVersion image_;
  Fd layersFd_;
  Spawner spawner_;
  FakeTgtd tgtd_;
  TgtAdmin tgt_{tgtd_.Runner(), ""};
  std::unique_ptr<Clients> clients_;
  std::vector<FakeDaemon*> fakes_;
  std::unique_ptr<StoragePool> pool_;
  BaseNodes bases_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<Publisher> publisher_;
  std::mutex mu_;
  std::map<std::string, json::object> jobs_;  // guarded by mu_
  std::vector<json::object> backups_;         // guarded by mu_
  bool broken_ = false;                       // guarded by mu_
  std::string refuse_;                        // guarded by mu_: refused once
  bool dieOnRefusal_ = false;                 // guarded by mu_
};

TEST_F(PublishConcurrency, TheLayerBecomesAnImageOfTheStoreOwnersWithTheImagesMode) {
  LogCapture log;
  auto c = served();
  std::string node;
  {
    ClientHold hold(*c);
    node = serving_->served(*c).node;
  }
  Answer a = publisher_->OpPublish(kMac, "win10", "win10-tuned");
  ASSERT_EQ(publishOf(a),
            (json::object{{"name", "win10-tuned"}, {"state", "running"}, {"progress", 0}}))
      << errorOf(a).error;
  EXPECT_TRUE(log.has("publish of 52:54:00:c0:ff:0a's disk as image win10-tuned started"));

  // The daemon copies the layer's node into the hidden file, root's and
  // private, through this process's descriptor of it.
  struct stat hidden = lstatOf(images() + "/" + kHidden);
  EXPECT_TRUE(S_ISREG(hidden.st_mode));
  EXPECT_EQ(hidden.st_mode & 07777, 0600u);
  EXPECT_EQ(hidden.st_uid, 0u);
  EXPECT_EQ(hidden.st_size, VirtualSize(image_));
  auto adds = fakes_[0]->Sent("blockdev-add");
  ASSERT_FALSE(adds.empty());
  std::string filename(adds.back().at("file").at("filename").as_string());
  ASSERT_TRUE(filename.starts_with(fmt::format("/proc/{}/fd/", ::getpid()))) << filename;
  struct stat through {};
  ASSERT_EQ(::stat(filename.c_str(), &through), 0);
  EXPECT_EQ(through.st_ino, hidden.st_ino);
  {
    std::lock_guard<std::mutex> hold(mu_);
    ASSERT_EQ(backups_.size(), 1u);
    EXPECT_EQ(backups_[0].at("device").as_string(), node);
    EXPECT_EQ(backups_[0].at("target"), adds.back().at("node-name"));
    EXPECT_EQ(backups_[0].at("sync").as_string(), "full");
  }
  {
    ClientHold hold(*c);
    // The layer's node is read: it is not swapped or closed under the copy.
    EXPECT_EQ(serving_->served(*c).publishNode, node);
    EXPECT_TRUE(publisher_->Running(*c));
  }

  // While it runs: a second one is refused, and so is its name for another.
  EXPECT_EQ(errorOf(publisher_->OpPublish(kMac, "win10", "other")),
            (ErrorAnswer{"busy", "a publish of this client's disk is running"}));
  EXPECT_EQ(errorOf(publisher_->OpPublish("52:54:00:c0:ff:0b", "win10", "win10-tuned")),
            (ErrorAnswer{"exists", "an image named 'win10-tuned' is being published"}));

  // Its progress reaches the record the answers show (at most 99 until the end).
  moveJob(100);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (recorded(*c, "progress") != "50") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the progress never came";
    std::this_thread::yield();
  }
  moveJob(200, std::nullopt, true);
  publisher_->WaitIdle();

  std::string final = images() + "/win10-tuned.img";
  struct stat made = lstatOf(final);
  EXPECT_EQ(made.st_ino, hidden.st_ino);
  EXPECT_EQ(made.st_uid, 4242u);
  EXPECT_EQ(made.st_gid, 4343u);
  EXPECT_EQ(made.st_mode & 07777, 0640u | 0400u);
  EXPECT_FALSE(exists(images() + "/" + kHidden));
  EXPECT_EQ(recorded(*c, "state"), "done");
  EXPECT_EQ(recorded(*c, "progress"), "100");
  EXPECT_TRUE(log.has("published 52:54:00:c0:ff:0a's disk as image win10-tuned"));
  EXPECT_TRUE(fakes_[0]->Sent("job-dismiss").size() == 1u);
  auto dels = fakes_[0]->Sent("blockdev-del");
  ASSERT_FALSE(dels.empty());
  EXPECT_EQ(dels.back().at("node-name"), adds.back().at("node-name"));
  // Saved: the record read back from the client's directory says so.
  LoadedState loaded = LoadState(layersFd_.get(), "52-54-00-c0-ff-0a", kMac);
  ASSERT_TRUE(loaded.record.publish);
  EXPECT_EQ(loaded.record.publish->at("state").as_string(), "done");
  {
    ClientHold hold(*c);
    EXPECT_FALSE(publisher_->Running(*c));
    EXPECT_FALSE(serving_->served(*c).publishNode);
  }
  // The name is taken now.
  EXPECT_EQ(errorOf(publisher_->OpPublish(kMac, "win10", "win10-tuned")),
            (ErrorAnswer{"exists", "an image named 'win10-tuned' exists already"}));
}

TEST_F(PublishConcurrency, RefusalsLeaveNothingInTheStore) {
  struct Case {
    std::string image, name;
    ErrorAnswer error;
  };
  const std::string rule = "the image name is not a text of letters, digits, dot and dash";
  std::vector<Case> cases{
      {"win10", std::string("a\0b", 3), {"name", rule}},
      {"win10", "caf\xc3", {"name", rule}},
      {"win10", "", {"name", "the image name is empty"}},
      {"win10", "-x", {"name", "the image name must start with a letter or digit"}},
      {"win10", "a/b", {"name", "the image name may contain only letters, digits, '.' and '-'"}},
      {"win10", std::string(129, 'x'), {"name", "too long"}},
      {"nothing", "new", {"image", "image 'nothing' cannot be served: it does not exist"}},
      {"win10", "win10", {"exists", "an image named 'win10' exists already"}},
      {"linux",
       "new",
       {"image",
        "the client's layer belongs to image 'win10'; it is set aside at the client's next boot"}},
  };
  auto c = served();
  for (const Case& k : cases) {
    Answer a = publisher_->OpPublish(kMac, k.image, k.name);
    // The rule's own reasons are its own: only the kind and the fixed texts are ours.
    ErrorAnswer e = errorOf(a);
    EXPECT_EQ(e.kind, k.error.kind) << k.name;
    if (k.error.kind != "name" || k.error.error == rule) {
      EXPECT_EQ(e.error, k.error.error) << k.name;
    }
  }
  // A layer over an earlier version of the image.
  {
    ClientHold hold(*c);
    c->state.record.layer->identity = json::array{1, 2, 3, 4};
  }
  EXPECT_EQ(errorOf(publisher_->OpPublish(kMac, "win10", "new")),
            (ErrorAnswer{"image",
                         "the client's layer belongs to an earlier version of image 'win10'; it "
                         "is set aside at the client's next boot"}));
  {
    ClientHold hold(*c);
    c->state.record.layer->identity = IdentityOf(image_);
  }
  // Logged in to its disk.
  {
    std::lock_guard<std::mutex> hold(tgtd_.mu);
    tgtd_.targets.begin()->second.sessions[1] = {0};
  }
  EXPECT_EQ(errorOf(publisher_->OpPublish(kMac, "win10", "new")),
            (ErrorAnswer{"online",
                         "the client is logged in to its disk now; publish it when it is off"}));
  EXPECT_TRUE(fakes_[0]->Sent("blockdev-backup").empty());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(images()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"win10.img"});
}

TEST_F(PublishConcurrency, AFailedCopyOrADeadDaemonLeavesNoImageAndSaysWhy) {
  LogCapture log;
  auto c = served();
  ASSERT_EQ(publishOf(publisher_->OpPublish(kMac, "win10", "win10-tuned")).at("state"), "running");
  moveJob(10, "No space left on device", true);
  publisher_->WaitIdle();
  EXPECT_EQ(recorded(*c, "state"), "failed");
  EXPECT_EQ(recorded(*c, "error"), "the image store's file system is full");
  EXPECT_FALSE(exists(images() + "/" + kHidden));
  EXPECT_FALSE(exists(images() + "/win10-tuned.img"));
  EXPECT_TRUE(
      log.has("publish of 52:54:00:c0:ff:0a's disk as image win10-tuned failed: "
              "the image store's file system is full"));

  // Its name is free again; the daemon stops answering during the next.
  ASSERT_EQ(publishOf(publisher_->OpPublish(kMac, "win10", "win10-tuned")).at("state"), "running");
  {
    std::lock_guard<std::mutex> hold(mu_);
    broken_ = true;
  }
  publisher_->WaitIdle();
  EXPECT_EQ(recorded(*c, "error"), "the storage daemon failed (the control socket closed)");
  EXPECT_FALSE(exists(images() + "/" + kHidden));
  EXPECT_FALSE(exists(images() + "/win10-tuned.img"));
}

TEST_F(PublishConcurrency, ANameSwappedInTheStoreIsNeitherFollowedNorPublished) {
  auto c = served();
  // A root-only file elsewhere, which a link in the store points at.
  std::string secret = root_ / "secret";
  testing::WriteFile(secret, "root's own");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(publishOf(publisher_->OpPublish(kMac, "win10", "win10-tuned")).at("state"), "running");
  std::string hidden = images() + "/" + kHidden;
  ASSERT_EQ(::unlink(hidden.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), hidden.c_str()), 0);
  moveJob(200, std::nullopt, true);
  publisher_->WaitIdle();
  EXPECT_EQ(recorded(*c, "error"),
            "the new image could not be written: its file in the store was replaced meanwhile");
  struct stat st = lstatOf(secret);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::ReadFile(secret), "root's own");
  EXPECT_TRUE(S_ISLNK(lstatOf(hidden).st_mode));  // not ours: it stays
  EXPECT_FALSE(exists(images() + "/win10-tuned.img"));

  // Removed meanwhile, and a file that appears under the new name.
  ASSERT_EQ(::unlink(hidden.c_str()), 0);
  ASSERT_EQ(publishOf(publisher_->OpPublish(kMac, "win10", "b")).at("state"), "running");
  ASSERT_EQ(::unlink((images() + "/.b.img.publishing-52-54-00-c0-ff-0a").c_str()), 0);
  moveJob(200, std::nullopt, true);
  publisher_->WaitIdle();
  EXPECT_EQ(recorded(*c, "error"), "its file in the store was removed meanwhile");
  ASSERT_EQ(publishOf(publisher_->OpPublish(kMac, "win10", "d")).at("state"), "running");
  testing::WriteFile(images() + "/d.img", "theirs");
  moveJob(200, std::nullopt, true);
  publisher_->WaitIdle();
  EXPECT_EQ(recorded(*c, "error"), "an image named 'd' appeared meanwhile");
  EXPECT_EQ(testing::ReadFile(images() + "/d.img"), "theirs");
  EXPECT_FALSE(exists(images() + "/.d.img.publishing-52-54-00-c0-ff-0a"));
}

TEST_F(PublishConcurrency, ALayerUnservedDuringTheCopyIsClosedWhenItEnds) {
  auto c = served();
  std::string node;
  {
    ClientHold hold(*c);
    node = serving_->served(*c).node;
  }
  ASSERT_EQ(publishOf(publisher_->OpPublish(kMac, "win10", "win10-tuned")).at("state"), "running");
  auto closed = [&] {
    for (const auto& d : fakes_[0]->Sent("blockdev-del")) {
      if (d.at("node-name").as_string() == node) return true;
    }
    return false;
  };
  {
    ClientHold hold(*c);
    ASSERT_TRUE(serving_->Unserve(*c));
    ASSERT_EQ(serving_->served(*c).retired.size(), 1u);
  }
  EXPECT_FALSE(closed());  // the copy still reads it
  moveJob(200, std::nullopt, true);
  publisher_->WaitIdle();
  EXPECT_TRUE(closed());
  EXPECT_EQ(recorded(*c, "state"), "done");
  ClientHold hold(*c);
  EXPECT_TRUE(serving_->served(*c).retired.empty());
}

TEST_F(PublishConcurrency, ADaemonThatDiedIsStartedAgainAndARefusalIsTold) {
  LogCapture log;
  auto c = served();
  // The daemon dies refusing the copy: started again, the copy begins.
  {
    std::lock_guard<std::mutex> hold(mu_);
    refuse_ = "blockdev-backup";
    dieOnRefusal_ = true;
  }
  Answer a = publisher_->OpPublish(kMac, "win10", "again");
  ASSERT_EQ(publishOf(a).at("state"), "running") << errorOf(a).error;
  EXPECT_EQ(fakes_[0]->starts, 2);
  moveJob(200, std::nullopt, true);
  publisher_->WaitIdle();
  EXPECT_TRUE(exists(images() + "/again.img"));

  // A refusal of a daemon that lives: told in general terms, nothing left.
  {
    std::lock_guard<std::mutex> hold(mu_);
    refuse_ = "blockdev-backup";
    dieOnRefusal_ = false;
  }
  EXPECT_EQ(
      errorOf(publisher_->OpPublish(kMac, "win10", "refused")),
      (ErrorAnswer{"internal", "the disk could not be served (see the layer service's log)"}));
  EXPECT_TRUE(log.has("blockdev-backup refused"));
  EXPECT_FALSE(exists(images() + "/.refused.img.publishing-52-54-00-c0-ff-0a"));
  // Its target node went with it, and its name is free.
  auto adds = fakes_[0]->Sent("blockdev-add");
  auto dels = fakes_[0]->Sent("blockdev-del");
  ASSERT_FALSE(adds.empty() || dels.empty());
  EXPECT_EQ(dels.back().at("node-name"), adds.back().at("node-name"));
  a = publisher_->OpPublish(kMac, "win10", "refused");
  EXPECT_EQ(publishOf(a).at("state"), "running") << errorOf(a).error;
  moveJob(200, std::nullopt, true);
  publisher_->WaitIdle();
}

TEST_F(PublishConcurrency, WithoutALayerTheImageItselfIsCopied) {
  Answer a = publisher_->OpPublish("52:54:00:c0:ff:0c", "win10", "copy");
  ASSERT_EQ(publishOf(a).at("state"), "running") << errorOf(a).error;
  auto bases = bases_.Bases();
  ASSERT_EQ(bases.size(), 1u);
  {
    std::lock_guard<std::mutex> hold(mu_);
    EXPECT_EQ(backups_.at(0).at("device").as_string(), bases[0].node);
  }
  moveJob(200, std::nullopt, true);
  publisher_->WaitIdle();
  EXPECT_TRUE(exists(images() + "/copy.img"));
  EXPECT_EQ(bases_.Bases().at(0).users, 0);  // released
}

TEST_F(PublishConcurrency, LeftoversOfAKilledRunGoOnlyWhenRootsFilesOrLinks) {
  LogCapture log;
  std::string secret = root_ / "secret";
  testing::WriteFile(secret, "kept");
  auto at = [&](const std::string& name) { return images() + "/" + name; };
  testing::WriteFile(at(".a.img.publishing-52-54-00-c0-ff-0a"), "left");
  ASSERT_EQ(::symlink(secret.c_str(), at(".b.img.publishing-52-54-00-c0-ff-0a").c_str()), 0);
  testing::WriteFile(at(".c.img.publishing-52-54-00-c0-ff-0a"), "the owner's");
  ASSERT_EQ(::chown(at(".c.img.publishing-52-54-00-c0-ff-0a").c_str(), 4242, 4343), 0);
  ASSERT_EQ(::mkdir(at(".d.img.publishing-52-54-00-c0-ff-0a").c_str(), 0700), 0);
  testing::WriteFile(at(".e.img.publishing-x"), "not ours");
  publisher_->ClearPublishing();
  EXPECT_FALSE(exists(at(".a.img.publishing-52-54-00-c0-ff-0a")));
  EXPECT_FALSE(exists(at(".b.img.publishing-52-54-00-c0-ff-0a")));
  EXPECT_EQ(testing::ReadFile(secret), "kept");
  EXPECT_TRUE(exists(at(".c.img.publishing-52-54-00-c0-ff-0a")));
  EXPECT_TRUE(exists(at(".d.img.publishing-52-54-00-c0-ff-0a")));
  EXPECT_TRUE(exists(at(".e.img.publishing-x")));
  EXPECT_TRUE(
      log.has("removed .a.img.publishing-52-54-00-c0-ff-0a, left in the image store by a "
              "publish that did not finish"));
}

}  // namespace
}  // namespace layers
