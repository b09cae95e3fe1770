// tgtadm runs, the parser of its `show` texts, and the cached picture of
// the running targets.
#include "services/velto-layers/tgt_admin.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "common/lib/utils.h"
#include "services/velto-layers/process.h"

namespace layers {

using velto::Error;
using velto::Fail;
using velto::Result;
using velto::Status;

namespace {

std::string join(const std::vector<std::string>& args, size_t most) {
  std::string out;
  for (size_t i = 0; i < args.size() && i < most; ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

TgtAdmin::TgtAdmin(Runner run, std::string where)
    : run_(std::move(run)), where_(std::move(where)) {}

std::string TgtAdmin::Where(std::optional<int> controlPort) {
  return controlPort ? fmt::format(" (control port {})", *controlPort) : std::string();
}

TgtAdmin::Runner TgtAdmin::Command(Spawner& spawner, std::string tgtadm,
                                   std::optional<int> controlPort,
                                   std::chrono::milliseconds timeout, size_t limit) {
  std::vector<std::string> base{std::move(tgtadm)};
  if (controlPort) {
    base.push_back("-C");
    base.push_back(std::to_string(*controlPort));
  }
  base.push_back("--lld");
  base.push_back("iscsi");
  return [&spawner, base, timeout,
          limit](const std::vector<std::string>& args) -> Result<std::string> {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = spawner.Run(argv, timeout, limit);
    if (!r) return Fail(Error::Wrap("tgtadm", r.error()));
    if (r->outTruncated) {
      return Fail(
          fmt::format("tgtadm {}: its output is longer than {} bytes", join(args, 4), limit));
    }
    if (!r->status.ok()) {
      std::string_view said = velto::TrimBlanks(r->err.empty() ? r->out : r->err);
      return Fail(fmt::format("tgtadm {}: {}", join(args, 4), said));
    }
    return std::move(r->out);
  };
}

Result<std::shared_ptr<const TgtPicture>> TgtAdmin::Targets(std::chrono::duration<double> maxAge) {
  auto asked = Clock::now();
  auto oldest = asked - std::chrono::duration_cast<Clock::duration>(maxAge);
  std::lock_guard show(show_mu_);
  unsigned long generation;
  {
    std::lock_guard lock(mu_);
    if (picture_ && taken_at_ >= oldest) return picture_;
    generation = generation_;
  }
  auto started = Clock::now();
  auto text = run_({"--mode", "target", "--op", "show"});
  if (!text) return Fail(Error::Wrap("cannot reach tgtd" + where_, text.error()));
  auto picture = std::make_shared<const TgtPicture>(ParseTargets(*text));
  std::lock_guard lock(mu_);
  // A change made while tgtd answered may be missing from this picture: it
  // serves this caller, who asked before the change, but no later one.
  if (generation == generation_) {
    picture_ = picture;
    taken_at_ = started;
  }
  return picture;
}

void TgtAdmin::ForgetPicture() {
  std::lock_guard lock(mu_);
  picture_.reset();
  ++generation_;
}

Status TgtAdmin::change(const std::vector<std::string>& args) {
  auto r = run_(args);
  // Even a refused change may have changed something: the picture goes.
  ForgetPicture();
  if (!r) return velto::unexpected(r.error());
  return {};
}

Result<int> TgtAdmin::NewTarget(const std::string& name) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::optional<int> tid;
    {
      std::lock_guard lock(mu_);
      if (attempt == 0 && last_tid_ != 0) tid = last_tid_ = last_tid_ + 1;
    }
    if (!tid) {
      auto known = Targets(std::chrono::duration<double>(attempt == 0 ? 1.0 : 0.0));
      if (!known) return velto::unexpected(known.error());
      std::lock_guard lock(mu_);
      int highest = last_tid_;
      for (const auto& [_, t] : **known)
        highest = std::max(highest, t.tid);
      tid = last_tid_ = highest + 1;
    }
    auto r = run_(
        {"--mode", "target", "--op", "new", "--tid", std::to_string(*tid), "--targetname", name});
    ForgetPicture();
    if (r) return *tid;
    if (r.error().message().find("exist") == std::string::npos) return velto::unexpected(r.error());
  }
  return Fail("no free target id for " + name);
}

Status TgtAdmin::DeleteTarget(int tid) {
  return change({"--mode", "target", "--op", "delete", "--force", "--tid", std::to_string(tid)});
}

Status TgtAdmin::AddLUN(int tid, const std::string& path, const std::string& bsoflags) {
  std::vector<std::string> args{
      "--mode", "logicalunit",     "--op", "new", "--tid", std::to_string(tid), "--lun",
      "1",      "--backing-store", path};
  if (!bsoflags.empty()) {
    args.push_back("--bsoflags");
    args.push_back(bsoflags);
  }
  return change(args);
}

Status TgtAdmin::DeleteLUN(int tid) {
  return change(
      {"--mode", "logicalunit", "--op", "delete", "--tid", std::to_string(tid), "--lun", "1"});
}

Status TgtAdmin::DeleteLUNEndingSessions(int tid, const std::string& name,
                                         std::chrono::milliseconds patience) {
  auto deadline = Clock::now() + patience;
  while (true) {
    auto deleted = DeleteLUN(tid);
    if (deleted) return {};
    if (deleted.error().message().find("still active") == std::string::npos ||
        Clock::now() > deadline) {
      return deleted;
    }
    // Paced: the client's next login is what is being waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto sessions = Sessions(tid);
    if (!sessions) return velto::unexpected(sessions.error());
    TgtTarget now;
    now.tid = tid;
    now.name = name;
    now.sessions = std::move(*sessions);
    if (!now.sessions.empty()) DropSessions(now);
  }
}

Status TgtAdmin::Bind(int tid, const std::string& initiator) {
  return change({"--mode", "target", "--op", "bind", "--tid", std::to_string(tid),
                 "--initiator-name", initiator});
}

Status TgtAdmin::Unbind(int tid, const std::string& acl) {
  return change({"--mode", "target", "--op", "unbind", "--tid", std::to_string(tid),
                 "--initiator-name", acl});
}

Status TgtAdmin::SetParam(int tid, const std::string& name, const std::string& value) {
  // A target's parameters are not part of the picture.
  auto r = run_({"--mode", "target", "--op", "update", "--tid", std::to_string(tid), "--name", name,
                 "--value", value});
  if (!r) return velto::unexpected(r.error());
  return {};
}

Result<std::map<int, std::vector<int>>> TgtAdmin::Sessions(int tid) {
  auto out = run_({"--mode", "conn", "--op", "show", "--tid", std::to_string(tid)});
  if (!out) return velto::unexpected(out.error());
  return ParseSessions(*out);
}

void TgtAdmin::DropSessions(const TgtTarget& target) {
  for (const auto& [sid, cids] : target.sessions) {
    for (int cid : cids) {
      auto r = run_({"--mode", "conn", "--op", "delete", "--tid", std::to_string(target.tid),
                     "--sid", std::to_string(sid), "--cid", std::to_string(cid)});
      if (!r) velto::Log("cannot end session {} of {}: {}", sid, target.name, r.error().message());
    }
  }
  ForgetPicture();
}

}  // namespace layers
