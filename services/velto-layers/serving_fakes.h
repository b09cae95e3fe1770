// Stand-ins for the serving tests: tgtd as tgtadm shows it (targets, LUN 1,
// ACLs, sessions, with refusals as tgtadm words them), and layer templates
// made with the real qemu-img.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/velto-layers/process.h"
#include "services/velto-layers/serving.h"
#include "services/velto-layers/tgt_admin.h"

namespace layers::testing {

class FakeTgtd {
 public:
  struct Target {
    std::string name;
    std::optional<std::string> lun;  // backing store of LUN 1
    std::vector<std::string> acls;
    std::map<int, std::vector<int>> sessions;
  };

  TgtAdmin::Runner Runner() {
    return [this](const std::vector<std::string>& args) { return run(args); };
  }

  // Everything below is guarded by mu.
  std::mutex mu;
  std::map<int, Target> targets;
  std::vector<std::string> changes;  // every call but a look, in order
  std::string lunSize = "1 MB";
  std::set<std::string> refuse;  // "<mode> <op>" refused once each

 private:
  static std::string flag(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) return args[i + 1];
    }
    return {};
  }

  std::string show() const {
    std::string out;
    for (const auto& [tid, t] : targets) {
      out += fmt::format("Target {}: {}\n    System information:\n        Driver: iscsi\n", tid,
                         t.name);
      out += "    I_T nexus information:\n";
      for (const auto& [sid, cids] : t.sessions) {
        out += fmt::format("        I_T nexus: {}\n            Initiator: {} alias: none\n", sid,
                           t.acls.empty() ? "" : t.acls[0]);
        for (int cid : cids)
          out += fmt::format("            Connection: {}\n", cid);
      }
      out +=
          "    LUN information:\n        LUN: 0\n            Type: controller\n"
          "            Size: 0 MB, Block size: 1\n            Backing store path: None\n";
      if (t.lun) {
        out += fmt::format(
            "        LUN: 1\n            Type: disk\n            Size: {}, Block size: 512\n"
            "            Backing store path: {}\n",
            lunSize, *t.lun);
      }
      out += "    Account information:\n    ACL information:\n";
      for (const auto& acl : t.acls)
        out += "        " + acl + "\n";
    }
    return out;
  }

  velto::Result<std::string> run(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> hold(mu);
    std::string mode = flag(args, "--mode"), op = flag(args, "--op");
    if (mode == "target" && op == "show") return show();
    std::string line;
    for (const auto& a : args)
      line += (line.empty() ? "" : " ") + a;
    if (op != "show") changes.push_back(line);
    if (refuse.erase(mode + " " + op) > 0) return velto::Fail("tgtadm: refused by the test");
    int tid = std::atoi(flag(args, "--tid").c_str());
    auto t = targets.find(tid);
    if (mode == "target" && op == "new") {
      if (t != targets.end()) return velto::Fail("tgtadm: this target already exists");
      targets[tid] = Target{flag(args, "--targetname"), std::nullopt, {}, {}};
      return std::string();
    }
    if (t == targets.end()) return velto::Fail("tgtadm: can't find the target");
    if (mode == "target" && op == "delete") {
      targets.erase(t);
    } else if (mode == "logicalunit" && op == "new") {
      t->second.lun = flag(args, "--backing-store");
    } else if (mode == "logicalunit" && op == "delete") {
      t->second.lun.reset();
    } else if (mode == "target" && op == "bind") {
      t->second.acls.push_back(flag(args, "--initiator-name"));
    } else if (mode == "target" && op == "unbind") {
      std::erase(t->second.acls, flag(args, "--initiator-name"));
    } else if (mode == "conn" && op == "show") {
      std::string out;
      for (const auto& [sid, cids] : t->second.sessions) {
        out += fmt::format("Session: {}\n", sid);
        for (int cid : cids)
          out += fmt::format("    Connection: {}\n", cid);
      }
      return out;
    } else if (mode == "conn" && op == "delete") {
      t->second.sessions.erase(std::atoi(flag(args, "--sid").c_str()));
    }
    return std::string();
  }
};

// Layer templates made by the real qemu-img in `dir`, one per image version.
inline TemplateMaker QemuImgTemplates(Spawner& spawner, std::string dir) {
  auto once = std::make_shared<std::mutex>();  // one qemu-img at a time
  return [&spawner, dir, once](const ImageVersion& image) -> velto::Result<LayerTemplate> {
    std::lock_guard<std::mutex> hold(*once);
    std::string path = fmt::format("{}/{}.qcow2", dir, IdentityKey(image));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      auto r = spawner.Run(
          {"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", image.path, "-F", "raw", "-o",
           "cluster_size=65536,extended_l2=on,lazy_refcounts=on", path, std::to_string(image.size)},
          std::chrono::seconds(60));
      if (!r) return velto::Fail(r.error());
      if (!r->status.ok()) return velto::Fail("qemu-img create: " + r->err);
      if (::stat(path.c_str(), &st) != 0) return velto::Fail("no template made");
    }
    return LayerTemplate{path, st.st_size};
  };
}

}  // namespace layers::testing
