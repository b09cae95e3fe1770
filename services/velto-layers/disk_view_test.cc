// The disk answer: its bytes, for records of every shape, are the bytes the
// service has always written for the same record, files and target.
#include "services/velto-layers/disk_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/test_util.h"

namespace layers {
namespace {

namespace json = boost::json;
using registry::LayerPolicy;
using veltolayers::DiskAnswer;
using veltolayers::DisksAnswer;
using veltolayers::EncodeAnswer;

struct DiskCase {
  const char* name;
  const char* state;  // client.json as saved
  DiskFacts facts;
  std::optional<TgtTarget> target;
  std::optional<bool> online;
  LayerPolicy defaultPolicy;
  const char* answer;  // without its "\n"
};

// Expected bytes: what the service's first version answered for the same
// state file, files (a layer of 384 blocks) and target.
const DiskCase
    kDiskCases[] =
        {
            {R"(empty)",
             R"({})",
             {std::nullopt, {}},
             std::nullopt,
             std::nullopt,
             LayerPolicy::kKeep,
             R"({"disk":{"allocated_bytes":0,"created_at":null,"image":null,"online":false,"policy":"keep","policy_source":"default","publish":null,"reset_at":null,"set_aside":[],"target":null},"ok":true})"},
            {R"(full)",
             R"({"policy": "reset", "served": true, "layer": {"image": "win10", "identity": [1, 2, 3, 4], "created_at": 1700000000, "reset_at": 1700000500, "fresh_size": 196608}, "set_aside": [{"at": 1700000300, "file": "aside-20231114T221320-win10.qcow2", "image": "win10", "reason": "the image changed"}, {"at": 1700000200, "file": "aside-20231114T221000-win10.qcow2", "image": "win10", "reason": "gone"}], "publish": {"name": "win10-copy", "state": "running", "progress": 42, "started_at": 1700000600, "finished_at": null}})",
             {384, {R"(aside-20231114T221320-win10.qcow2)"}},
             TgtTarget{3,
                       "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a",
                       {},
                       {},
                       {{1, {}}, {2, {0}}},
                       {}},
             std::nullopt,
             LayerPolicy::kKeep,
             R"({"disk":{"allocated_bytes":196608,"created_at":1700000000,"image":"win10","online":true,"policy":"reset","policy_source":"client","publish":{"finished_at":null,"name":"win10-copy","progress":42,"started_at":1700000600,"state":"running"},"reset_at":1700000500,"set_aside":[{"at":1700000300,"file":"aside-20231114T221320-win10.qcow2","image":"win10","reason":"the image changed"}],"target":"iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a"},"ok":true})"},
            {R"(no-layer-file)",
             R"({"layer": {"image": "win10", "identity": [], "created_at": 1700000000, "fresh_size": -1}, "publish": {"name": "n", "state": "failed", "progress": 7, "started_at": 5, "finished_at": 9}})",
             {std::nullopt, {}},
             std::nullopt,
             std::nullopt,
             LayerPolicy::kReset,
             R"({"disk":{"allocated_bytes":0,"created_at":null,"image":null,"online":false,"policy":"reset","policy_source":"default","publish":{"error":"","finished_at":9,"name":"n","progress":7,"started_at":5,"state":"failed"},"reset_at":null,"set_aside":[],"target":null},"ok":true})"},
            {R"(own-keep-idle-session)",
             R"({"policy": "keep", "layer": {"image": "w", "identity": []}})",
             {384, {}},
             TgtTarget{1, "t1", {}, {}, {{4, {}}}, {}},
             std::nullopt,
             LayerPolicy::kReset,
             R"({"disk":{"allocated_bytes":196608,"created_at":null,"image":"w","online":false,"policy":"keep","policy_source":"client","publish":null,"reset_at":null,"set_aside":[],"target":"t1"},"ok":true})"},
            {R"(online-override)",
             R"({})",
             {std::nullopt, {}},
             std::nullopt,
             true,
             LayerPolicy::kKeep,
             R"({"disk":{"allocated_bytes":0,"created_at":null,"image":null,"online":true,"policy":"keep","policy_source":"default","publish":null,"reset_at":null,"set_aside":[],"target":null},"ok":true})"},
            {R"(offline-override)",
             R"({})",
             {std::nullopt, {}},
             TgtTarget{1, "t1", {}, {}, {{4, {1}}}, {}},
             false,
             LayerPolicy::kKeep,
             R"({"disk":{"allocated_bytes":0,"created_at":null,"image":null,"online":false,"policy":"keep","policy_source":"default","publish":null,"reset_at":null,"set_aside":[],"target":"t1"},"ok":true})"},
            {R"(foreign-aside)",
             R"({"set_aside": [{"at": 1, "file": "aside-20231114T221320-wé.qcow2", "image": "w<é>&", "reason": "r\u0001\ud83d\ude00"}, {"at": "x", "file": "aside-20231114T221321-w.qcow2", "image": "w", "reason": "r"}, {"file": "aside-20231114T221322-w.qcow2", "note": [true, null, 2]}], "publish": {"name": "n", "state": "done", "progress": 100, "started_at": 5, "finished_at": 9, "error": "not shown"}})",
             {std::nullopt,
              {R"(aside-20231114T221320-wé.qcow2)", R"(aside-20231114T221321-w.qcow2)",
               R"(aside-20231114T221322-w.qcow2)"}},
             std::nullopt,
             std::nullopt,
             LayerPolicy::kKeep,
             R"({"disk":{"allocated_bytes":0,"created_at":null,"image":null,"online":false,"policy":"keep","policy_source":"default","publish":{"finished_at":9,"name":"n","progress":100,"started_at":5,"state":"done"},"reset_at":null,"set_aside":[{"at":1,"file":"aside-20231114T221320-w\u00e9.qcow2","image":"w\u003c\u00e9\u003e\u0026","reason":"r\u0001\ud83d\ude00"},{"at":"x","file":"aside-20231114T221321-w.qcow2","image":"w","reason":"r"},{"file":"aside-20231114T221322-w.qcow2","note":[true,null,2]}],"target":null},"ok":true})"},
            {R"(foreign-publish)",
             R"({"publish": {"name": 7, "state": "failed", "progress": true, "started_at": 5, "finished_at": "later", "error": [1], "extra": 1}})",
             {std::nullopt, {}},
             std::nullopt,
             std::nullopt,
             LayerPolicy::kKeep,
             R"({"disk":{"allocated_bytes":0,"created_at":null,"image":null,"online":false,"policy":"keep","policy_source":"default","publish":{"error":[1],"finished_at":"later","name":7,"progress":true,"started_at":5,"state":"failed"},"reset_at":null,"set_aside":[],"target":null},"ok":true})"},
};

TEST(DiskViewTest, AnswersAreWrittenAsTheServiceAlwaysWroteThem) {
  for (const DiskCase& c : kDiskCases) {
    SCOPED_TRACE(c.name);
    json::value state = json::parse(c.state);
    ASSERT_FALSE(StateProblem(state));
    ClientRecord record = RecordFromState(state.as_object());
    auto disk = DiskOf(record, c.facts, c.target ? &*c.target : nullptr, c.online, c.defaultPolicy);
    ASSERT_TRUE(disk) << disk.error().message();
    EXPECT_EQ(EncodeAnswer(DiskAnswer{*disk}), std::string(c.answer) + "\n");
  }
}

TEST(DiskViewTest, APublishRecordWithoutAShownMemberIsAFailure) {
  // The service's first version failed the request ("see its log") too.
  json::value state =
      json::parse(R"({"publish": {"name": "n", "state": "done", "progress": 1, "started_at": 5}})");
  auto disk =
      DiskOf(RecordFromState(state.as_object()), {}, nullptr, std::nullopt, LayerPolicy::kKeep);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().message(), "the publish record has no \"finished_at\"");
  // An empty publish record shows as none.
  state = json::parse(R"({"publish": {}})");
  disk = DiskOf(RecordFromState(state.as_object()), {}, nullptr, std::nullopt, LayerPolicy::kKeep);
  ASSERT_TRUE(disk);
  EXPECT_FALSE(disk->publish);
}

TEST(DiskViewTest, EveryDiskInOneAnswer) {
  veltolayers::Disk idle;
  idle.policy = "keep";
  idle.policySource = "default";
  veltolayers::Disk busy = idle;
  busy.online = true;
  busy.target = "t<1>";
  busy.policy = "reset";
  busy.policySource = "client";
  const char* kEmptyDisk =
      R"({"allocated_bytes":0,"created_at":null,"image":null,"online":false,"policy":"keep","policy_source":"default","publish":null,"reset_at":null,"set_aside":[],"target":null})";
  // MACs in sorted order whatever order they come in.
  EXPECT_EQ(
      EncodeAnswer(DisksAnswer{{{"52:54:00:00:00:02", idle}, {"52:54:00:00:00:01", busy}}, idle}),
      std::string(
          R"({"disks":{"52:54:00:00:00:01":{"allocated_bytes":0,"created_at":null,"image":null,"online":true,"policy":"reset","policy_source":"client","publish":null,"reset_at":null,"set_aside":[],"target":"t\u003c1\u003e"},"52:54:00:00:00:02":)") +
          kEmptyDisk + R"(},"ok":true,"unknown":)" + kEmptyDisk + "}\n");
  EXPECT_EQ(EncodeAnswer(DisksAnswer{{}, idle}),
            std::string(R"({"disks":{},"ok":true,"unknown":)") + kEmptyDisk + "}\n");
}

TEST(DiskViewTest, TheClientsTargetFromAPicture) {
  MadeTarget made{3, "iqn.x:w.client.52-54-00-00-00-01", "/run/l/fuse", {"iqn.y"}};
  TgtPicture picture;
  picture[made.name] = TgtTarget{3, made.name, {}, {"other"}, {{7, {0, 1}}}, {}};
  auto t = PictureTarget(made, &picture);
  ASSERT_TRUE(t);
  // Target, LUN and ACLs as made here, sessions as tgtd has them.
  EXPECT_EQ(*t,
            (TgtTarget{3, made.name, {{1, {"/run/l/fuse", ""}}}, {"iqn.y"}, {{7, {0, 1}}}, {}}));
  EXPECT_TRUE(IsOnline(t));
  // The name with another id is another target; a name tgtd lost (it was
  // restarted) or no picture at all (tgtd is down): no target.
  picture[made.name].tid = 4;
  EXPECT_FALSE(PictureTarget(made, &picture));
  picture.erase(made.name);
  EXPECT_FALSE(PictureTarget(made, &picture));
  EXPECT_FALSE(PictureTarget(made, nullptr));
  EXPECT_FALSE(PictureTarget(MadeTarget{}, &picture));
  EXPECT_FALSE(IsOnline(TgtTarget{1, "t", {}, {}, {{7, {}}}, {}}));
}

TEST(DiskViewTest, TheFactsAreReadFromTheClientDirectoryWithoutFollowingLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "client directories must be root's";
  testing::TempDir layers;
  auto layersFd = OpenDir(layers.path());
  ASSERT_TRUE(layersFd);
  const std::string dir = "52-54-00-00-00-01";
  ASSERT_EQ(::mkdir((layers / dir).c_str(), 0700), 0);
  std::string data(1 << 16, 'x');
  testing::WriteFile(layers / dir + "/layer.qcow2", data);
  testing::WriteFile(layers / "elsewhere", "y");
  ASSERT_EQ(::symlink((layers / "elsewhere").c_str(),
                      (layers / dir + "/aside-20231114T221320-w.qcow2").c_str()),
            0);
  ASSERT_EQ(::symlink("/nonexistent", (layers / dir + "/aside-20231114T221321-w.qcow2").c_str()),
            0);
  ClientRecord record;
  for (const char* file : {"aside-20231114T221320-w.qcow2", "aside-20231114T221321-w.qcow2",
                           "aside-20231114T221322-w.qcow2"}) {
    record.setAside.push_back(AsideEntry(1, file, "w", "r"));
  }
  struct stat st {};
  ASSERT_EQ(::lstat((layers / dir + "/layer.qcow2").c_str(), &st), 0);
  DiskFacts facts = LookAtDisk(layersFd->get(), dir, record);
  EXPECT_EQ(facts.layerBlocks, static_cast<int64_t>(st.st_blocks));
  // A link is there even when it leads nowhere; a listed file that is gone is not.
  EXPECT_EQ(facts.present, (std::set<std::string>{"aside-20231114T221320-w.qcow2",
                                                  "aside-20231114T221321-w.qcow2"}));
  // A layer file that is a link counts as the layer file (its own blocks).
  ASSERT_EQ(::unlink((layers / dir + "/layer.qcow2").c_str()), 0);
  ASSERT_EQ(::symlink((layers / "elsewhere").c_str(), (layers / dir + "/layer.qcow2").c_str()), 0);
  EXPECT_EQ(LookAtDisk(layersFd->get(), dir, record).layerBlocks, 0);
  // A client directory that is a link has nothing.
  ASSERT_EQ(::symlink((layers / dir).c_str(), (layers / "52-54-00-00-00-02").c_str()), 0);
  facts = LookAtDisk(layersFd->get(), "52-54-00-00-00-02", record);
  EXPECT_FALSE(facts.layerBlocks);
  EXPECT_TRUE(facts.present.empty());
}

}  // namespace
}  // namespace layers
