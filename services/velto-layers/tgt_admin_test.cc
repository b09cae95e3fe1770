#include "services/velto-layers/tgt_admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "services/velto-layers/process.h"
#include "services/velto-layers/real_lab.h"
#include "services/velto-layers/test_util.h"

namespace layers {
namespace {

using namespace std::chrono_literals;
using Sessions = std::map<int, std::vector<int>>;

constexpr const char* kName1 = "iqn.2025-01.io.velto:base.client.52-54-00-00-00-01";
constexpr const char* kName3 = "iqn.2025-01.io.velto:other.client.52-54-00-00-00-02";
constexpr const char* kExport = "/run/velto-layers/exports/52-54-00-00-00-01.export3";

std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::string(VELTO_LAYERS_TESTDATA) + "/" + name);
}

TgtTarget Target(int tid, std::string name, std::map<int, TgtLUN> luns,
                 std::vector<std::string> acls, Sessions sessions = {}) {
  TgtTarget t;
  t.tid = tid;
  t.name = std::move(name);
  t.luns = std::move(luns);
  t.acls = std::move(acls);
  t.sessions = std::move(sessions);
  return t;
}

TEST(ParseTargetsTest, WhatTgtadmPrints) {
  const TgtLUN controller{"None", "0 MB"};
  const TgtTarget first = Target(1, kName1, {{0, controller}, {1, {kExport, "8 MB"}}},
                                 {"iqn.2025-01.io.velto:client.52-54-00-00-00-01"});
  const TgtTarget third =
      Target(3, kName3, {{0, controller}, {1, {"/srv/disks/disk two.img", "1 MB"}}},
             {"10.0.0.7", "iqn.2025-01.io.velto:client.52-54-00-00-00-02"});
  TgtTarget loggedIn = first;
  loggedIn.sessions = {{1, {0}}};
  loggedIn.initiators = {{1, "iqn.2025-01.io.velto:client.52-54-00-00-00-01"}};
  struct Case {
    const char* what;
    std::string text;
    TgtPicture want;
  };
  const Case cases[] = {
      // Printed by tgtd 1.0.85 (its show of no, two and a logged-in target).
      {"no targets", Fixture("tgtadm_show_empty.txt"), {}},
      {"two targets, LUNs and ACLs",
       Fixture("tgtadm_show_two.txt"),
       {{kName1, first}, {kName3, third}}},
      {"an initiator logged in",
       Fixture("tgtadm_show_session.txt"),
       {{kName1, loggedIn}, {kName3, third}}},
      {"text before the first target, a name with ': ' in it, a connection before any nexus",
       "tgtadm: warming up\n"
       "    ACL information:\n"
       "        ignored\n"
       "Target 12: iqn.2025-01.io.velto:a: b\n"
       "    I_T nexus information:\n"
       "            Connection: 4\n"
       "        I_T nexus: 7\n"
       "            Initiator: iqn.2025-01.io.velto:client.52-54-00-00-00-07 alias: pc7\n"
       "            Connection: 0\n"
       "            Connection: 1\n"
       "        I_T nexus: 9\n"
       "            Initiator: iqn.x\n"
       "    LUN information:\n"
       "            Backing store path: /before/any/lun\n"
       "        LUN: 1\n"
       "            Size: 2 MB, Block size: 512\n"
       "    ACL information:\n"
       "        ALL\n",
       {{"iqn.2025-01.io.velto:a: b",
         [] {
           TgtTarget t = Target(12, "iqn.2025-01.io.velto:a: b", {{1, {"", "2 MB"}}}, {"ALL"},
                                {{7, {0, 1}}, {9, {}}});
           t.initiators = {{7, "iqn.2025-01.io.velto:client.52-54-00-00-00-07"}, {9, "iqn.x"}};
           return t;
         }()}}},
      {"a target id that is no number is no target", "Target x1: t\nTarget 99999999999: u\n", {}},
      {"CRLF line ends",
       "Target 2: t\r\n    ACL information:\r\n        iqn.x\r\n",
       {{"t", Target(2, "t", {}, {"iqn.x"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseTargets(c.text), c.want);
  }
}

TEST(ParseTargetsTest, Sessions) {
  EXPECT_EQ(ParseSessions(Fixture("tgtadm_conn_show.txt")), (Sessions{{1, {0}}}));
  EXPECT_EQ(ParseSessions("Session: 7\n    Connection: 0\nSession: 8\n    Connection: 2\n"
                          "    Connection: 3\nSession: 9\n"),
            (Sessions{{7, {0}}, {8, {2, 3}}, {9, {}}}));
  EXPECT_EQ(ParseSessions("    Connection: 0\n"), Sessions{});
  EXPECT_EQ(ParseSessions(""), Sessions{});
}

// A stand-in tgtadm: a script that records its arguments and answers as
// tgtadm does.
TEST(TgtAdminTest, RunsTgtadmWithItsControlPort) {
  testing::TempDir dir;
  std::string tool = dir / "tgtadm";
  testing::WriteFile(
      tool,
      "#!/bin/sh\n"
      "printf '%s\\n' \"$*\" >> \"$0.args\"\n"
      "case \"$*\" in\n"
      "  *'--mode target --op new'*) echo 'tgtadm: this target already exists' >&2; exit 22 ;;\n"
      "  *'--op show'*) cat \"$0.show\" ;;\n"
      "  *'--op delete'*) echo 'tgtadm: out only' ; exit 1 ;;\n"
      "esac\n");
  ::chmod(tool.c_str(), 0755);
  testing::WriteFile(tool + ".show", Fixture("tgtadm_show_two.txt"));
  Spawner spawner;
  TgtAdmin tgt(TgtAdmin::Command(spawner, tool, 3261), TgtAdmin::Where(3261));

  auto picture = tgt.Targets();
  ASSERT_TRUE(picture) << picture.error().message();
  EXPECT_EQ((*picture)->size(), 2u);
  auto refused = tgt.Run({"--mode", "target", "--op", "new", "--tid", "1", "--targetname", "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "tgtadm --mode target --op new: tgtadm: this target already exists");
  auto outOnly = tgt.DeleteTarget(4);
  ASSERT_FALSE(outOnly);
  EXPECT_EQ(outOnly.error().message(), "tgtadm --mode target --op delete: tgtadm: out only");
  EXPECT_TRUE(tgt.AddLUN(1, "/run/x y", "direct"));
  EXPECT_TRUE(tgt.AddLUN(1, "/run/z", ""));
  EXPECT_EQ(
      testing::ReadFile(tool + ".args"),
      "-C 3261 --lld iscsi --mode target --op show\n"
      "-C 3261 --lld iscsi --mode target --op new --tid 1 --targetname x\n"
      "-C 3261 --lld iscsi --mode target --op delete --force --tid 4\n"
      "-C 3261 --lld iscsi --mode logicalunit --op new --tid 1 --lun 1 --backing-store /run/x y "
      "--bsoflags direct\n"
      "-C 3261 --lld iscsi --mode logicalunit --op new --tid 1 --lun 1 --backing-store /run/z\n");

  // A picture of many targets is longer than a pipe's worth, and one cut
  // short would lose the last clients' targets: it is an error instead.
  size_t whole = Fixture("tgtadm_show_two.txt").size();
  TgtAdmin cut(TgtAdmin::Command(spawner, tool, 3261, std::chrono::seconds(30), whole - 1), "");
  auto shortPicture = cut.Targets();
  ASSERT_FALSE(shortPicture);
  EXPECT_NE(shortPicture.error().message().find("its output is longer than"), std::string::npos)
      << shortPicture.error().message();
  TgtAdmin fits(TgtAdmin::Command(spawner, tool, 3261, std::chrono::seconds(30), whole), "");
  EXPECT_TRUE(fits.Targets());

  TgtAdmin unreachable(TgtAdmin::Command(spawner, dir / "no-tgtadm", std::nullopt), "");
  auto none = unreachable.Targets();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot reach tgtd: tgtadm: cannot run " + (dir / "no-tgtadm") +
                                        ": no such file or directory");
}

TEST(TgtAdminTest, ABusyLUNIsFreedByEndingItsSessions) {
  // A client that lost its disk keeps logging in again: tgtd refuses to
  // delete the LUN twice, and each time its session is ended.
  std::vector<std::string> calls;
  int busy = 2;
  std::string refusal =
      "tgtadm --mode logicalunit --op delete: tgtadm: this logical unit is still active";
  TgtAdmin tgt(
      [&](const std::vector<std::string>& args) -> velto::Result<std::string> {
        std::string mode = args[1], op = args[3];
        if (mode == "logicalunit" && op == "delete") {
          calls.push_back("delete");
          if (busy > 0) {
            --busy;
            return velto::Fail(refusal);
          }
          return std::string();
        }
        if (mode == "conn" && op == "show") {
          calls.push_back("show");
          return std::string("Session: 7\n    Connection: 0\n");
        }
        if (mode == "conn" && op == "delete") {
          calls.push_back("end " + args[7] + "/" + args[9]);
          return std::string();
        }
        return velto::Fail("unexpected " + mode + " " + op);
      },
      "");
  ASSERT_TRUE(tgt.DeleteLUNEndingSessions(1, kName1));
  EXPECT_EQ(calls, (std::vector<std::string>{"delete", "show", "end 7/0", "delete", "show",
                                             "end 7/0", "delete"}));
  // Another refusal is not waited out.
  calls.clear();
  busy = 1;
  refusal = "tgtadm --mode logicalunit --op delete: tgtadm: can't find the logical unit";
  auto gone = tgt.DeleteLUNEndingSessions(1, kName1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), refusal);
  EXPECT_EQ(calls, std::vector<std::string>{"delete"});
}

// tgtd as the race cases need it: a set of targets, `show` numbered, and a
// hook that runs while a `show` is on its way.
class FakeTgtd {
 public:
  TgtAdmin::Runner Runner() {
    return [this](const std::vector<std::string>& args) -> velto::Result<std::string> {
      auto arg = [&](const std::string& name) {
        auto it = std::find(args.begin(), args.end(), name);
        return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string();
      };
      std::string op = arg("--op");
      if (op == "show") {
        std::string text;
        int number;
        {
          std::lock_guard lock(mu);
          number = ++showsStarted;
          for (const auto& [tid, name] : targets)
            text += "Target " + std::to_string(tid) + ": " + name + "\n";
        }
        // Which show answered, as a target of its own.
        text += "Target 999: show-" + std::to_string(number) + "\n";
        if (during) during();
        return text;
      }
      std::lock_guard lock(mu);
      int tid = std::stoi(arg("--tid"));
      if (op == "new") {
        if (targets.count(tid)) {
          return velto::Fail("tgtadm --mode target --op new: tgtadm: this target already exists");
        }
        targets[tid] = arg("--targetname");
      }
      return std::string();
    };
  }

  std::mutex mu;
  std::map<int, std::string> targets;  // guarded by mu
  int showsStarted = 0;                // guarded by mu
  std::function<void()> during;        // set before the admin is used

  int shows() {
    std::lock_guard lock(mu);
    return showsStarted;
  }
};

int ShowOf(const TgtPicture& picture) {
  for (const auto& [name, t] : picture) {
    if (name.starts_with("show-")) return std::stoi(name.substr(5));
  }
  return 0;
}

TEST(TgtPictureTest, NewTargetIdsNeedAPictureOnlyAtFirstAndWhenTaken) {
  FakeTgtd tgtd;
  tgtd.targets = {{1, "t1"}, {5, "t5"}, {7, "t7"}};
  TgtAdmin tgt(tgtd.Runner(), "");
  EXPECT_EQ(tgt.NewTarget("a").value_or(-1), 1000);  // the stand-in's show counts as target 999
  EXPECT_EQ(tgtd.shows(), 1);
  EXPECT_EQ(tgt.NewTarget("b").value_or(-1), 1001);
  EXPECT_EQ(tgtd.shows(), 1);
  {
    std::lock_guard lock(tgtd.mu);
    tgtd.targets[1002] = "made by someone else meanwhile";
  }
  EXPECT_EQ(tgt.NewTarget("c").value_or(-1), 1003);
  EXPECT_EQ(tgtd.shows(), 2);
  std::lock_guard lock(tgtd.mu);
  EXPECT_EQ(tgtd.targets[1000], "a");
  EXPECT_EQ(tgtd.targets[1003], "c");
}

TEST(TgtPictureTest, EveryCallerGetsAShowBegunAfterItAsked) {
  FakeTgtd tgtd;
  TgtAdmin tgt(tgtd.Runner(), "");
  std::atomic<int> stale{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        int before = tgtd.shows();
        auto picture = tgt.Targets();
        if (!picture) {
          ++failed;
        } else if (ShowOf(**picture) <= before) {
          ++stale;
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

TEST(TgtPictureTest, APictureIsKeptUntilAChange) {
  FakeTgtd tgtd;
  TgtAdmin tgt(tgtd.Runner(), "");
  auto first = tgt.Targets(1h);
  auto second = tgt.Targets(1h);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(tgtd.shows(), 1);
  // Asked for one no older than the call: a new show.
  ASSERT_TRUE(tgt.Targets());
  EXPECT_EQ(tgtd.shows(), 2);
  ASSERT_TRUE(tgt.Bind(1, "iqn.x"));
  auto after = tgt.Targets(1h);
  ASSERT_TRUE(after);
  EXPECT_EQ(tgtd.shows(), 3);
}

TEST(TgtPictureTest, AShowThatOverlapsAChangeIsNotKept) {
  // A request makes its target while another request's show is on its way:
  // that show may predate the target, so no later caller may be given it,
  // however old a picture it accepts.
  FakeTgtd tgtd;
  TgtAdmin tgt(tgtd.Runner(), "");
  // A target made before: the next id is known without a show.
  ASSERT_TRUE(tgt.NewTarget("iqn.2025-01.io.velto:base.client.52-54-00-00-00-08"));
  std::mutex mu;
  std::condition_variable cv;
  bool inShow = false, changed = false;
  tgtd.during = [&] {
    std::unique_lock lock(mu);
    if (changed) return;
    inShow = true;
    cv.notify_all();
    cv.wait(lock, [&] { return changed; });
  };
  std::thread shower([&] { ASSERT_TRUE(tgt.Targets()); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inShow; });
  }
  auto tid = tgt.NewTarget("iqn.2025-01.io.velto:base.client.52-54-00-00-00-09");
  {
    std::lock_guard lock(mu);
    changed = true;
  }
  cv.notify_all();
  shower.join();
  ASSERT_TRUE(tid) << tid.error().message();
  auto picture = tgt.Targets(1h);
  ASSERT_TRUE(picture);
  EXPECT_TRUE((*picture)->count("iqn.2025-01.io.velto:base.client.52-54-00-00-00-09"));
}

TEST(TgtPictureTest, ConcurrentNewTargetsGetDistinctIds) {
  FakeTgtd tgtd;
  tgtd.targets = {{3, "old"}};
  TgtAdmin tgt(tgtd.Runner(), "");
  std::mutex mu;
  std::vector<int> ids;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string name = fmt::format("c{}-{}", t, i);
        if (i == 5) {
          // Someone else takes the next few ids meanwhile.
          std::lock_guard lock(tgtd.mu);
          int top = tgtd.targets.rbegin()->first;
          tgtd.targets[top + 1] = "other";
          tgtd.targets[top + 2] = "other";
        }
        auto tid = tgt.NewTarget(name);
        if (!tid) {
          ++failed;
          continue;
        }
        std::lock_guard lock(mu);
        ids.push_back(*tid);
        std::lock_guard tlock(tgtd.mu);
        if (tgtd.targets[*tid] != name) ++failed;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 60u);
}

TEST(TgtAdminTest, ARealTgtd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* tool : {"tgtd", "tgtadm", "ip", "nsenter"}) {
    if (!FindProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  testing::TempDir dir;
  Spawner spawner;
  // tgtd in a network namespace of the test's own, reached through its
  // control port.
  testing::RealLab tgtd(spawner, dir.path(), "tgtadm");
  auto started = tgtd.Start();
  ASSERT_TRUE(started) << started.error().message();
  TgtAdmin tgt(TgtAdmin::Command(spawner, "tgtadm", tgtd.port()), TgtAdmin::Where(tgtd.port()));
  std::string disk = dir / "layer file";
  testing::WriteFile(disk, "");
  ASSERT_EQ(::truncate(disk.c_str(), 8 << 20), 0);

  auto tid = tgt.NewTarget(kName1);
  ASSERT_TRUE(tid) << tid.error().message();
  EXPECT_EQ(*tid, 1);
  ASSERT_TRUE(tgt.Bind(*tid, "iqn.2025-01.io.velto:client.52-54-00-00-00-01"));
  ASSERT_TRUE(tgt.AddLUN(*tid, disk, "direct"));
  ASSERT_TRUE(tgt.SetParam(*tid, "nop_interval", "10"));
  auto second = tgt.NewTarget(kName3);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, 2);
  auto taken = tgt.Run({"--mode", "target", "--op", "new", "--tid", "1", "--targetname", "x"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "tgtadm --mode target --op new: tgtadm: this target already exists");

  auto picture = tgt.Targets();
  ASSERT_TRUE(picture) << picture.error().message();
  ASSERT_EQ((*picture)->size(), 2u);
  const TgtTarget& t = (*picture)->at(kName1);
  EXPECT_EQ(t.tid, 1);
  EXPECT_EQ(t.acls, std::vector<std::string>{"iqn.2025-01.io.velto:client.52-54-00-00-00-01"});
  EXPECT_EQ(t.luns.at(1), (TgtLUN{disk, "8 MB"}));
  EXPECT_EQ(t.sessions, Sessions{});
  auto sessions = tgt.Sessions(1);
  ASSERT_TRUE(sessions) << sessions.error().message();
  EXPECT_EQ(*sessions, Sessions{});
  auto gone = tgt.Sessions(9);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("can't find"), std::string::npos) << gone.error().message();

  ASSERT_TRUE(tgt.Unbind(1, "iqn.2025-01.io.velto:client.52-54-00-00-00-01"));
  ASSERT_TRUE(tgt.DeleteLUN(1));
  ASSERT_TRUE(tgt.DeleteTarget(2));
  picture = tgt.Targets(std::chrono::hours(1));
  ASSERT_TRUE(picture);
  ASSERT_EQ((*picture)->size(), 1u);
  EXPECT_EQ((*picture)->at(kName1), Target(1, kName1, {{0, {"None", "0 MB"}}}, {}));
}

}  // namespace
}  // namespace layers
