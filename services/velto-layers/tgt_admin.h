// tgt's administration for the layer service: tgtadm runs (each with a
// deadline, through the spawner), the one parser of what `tgtadm --lld iscsi
// --mode target --op show` prints, and a short-lived cached view of the
// running targets ("the picture") shared by concurrent requests.
//
// Threads and locks: show_mu_ lets one `show` run at a time, so callers who
// wait for it share its picture; mu_ guards picture_, taken_at_,
// generation_ and last_tid_ and is never held while tgtadm runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layers/tgt_show.h"
#include "common/lib/error.h"

namespace layers {

class Spawner;

// Bytes of tgtadm's output read at most: room for some 100,000 targets.
inline constexpr size_t kTgtadmOutputLimit = size_t{256} << 20;

class TgtAdmin {
 public:
  // Runs tgtadm with `args` (after "--lld iscsi"): its standard output, or an
  // error "tgtadm <first four args>: <what tgtadm said>" for a non-zero exit.
  using Runner = std::function<velto::Result<std::string>(const std::vector<std::string>& args)>;

  // `where` is said after "cannot reach tgtd" (" (control port 3261)" or "").
  TgtAdmin(Runner run, std::string where);

  // The runner of the real tgtadm at `tgtadm` (given "-C <port>" when a
  // control port is set), each run ended after `timeout`. It starts tgtadm
  // through `spawner`, which must outlive it. Output beyond `limit` bytes
  // (a show of every target is about 1.5 KiB per target) is an error, never
  // a picture cut short: "tgtadm <args>: its output is longer than <n> bytes".
  static Runner Command(Spawner& spawner, std::string tgtadm, std::optional<int> controlPort,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30),
                        size_t limit = kTgtadmOutputLimit);
  // " (control port N)" or "".
  static std::string Where(std::optional<int> controlPort);

  velto::Result<std::string> Run(const std::vector<std::string>& args) { return run_(args); }

  // The running targets as of a `show` begun after this call, or up to
  // `maxAge` before it. A change made through this object drops the picture,
  // and a `show` that overlapped a change is not kept, so a cached picture
  // never misses a change made here. Error: "cannot reach tgtd<where>: ...".
  velto::Result<std::shared_ptr<const TgtPicture>> Targets(
      std::chrono::duration<double> maxAge = std::chrono::duration<double>(0));
  void ForgetPicture();

  // A new target with a free id: the one after the last one given out, so
  // that no `show` of every target is needed; an id tgtd has already (made
  // by others) sends it to the picture for the highest. Up to 20 tries.
  velto::Result<int> NewTarget(const std::string& name);
  velto::Status DeleteTarget(int tid);
  velto::Status AddLUN(int tid, const std::string& path, const std::string& bsoflags);
  velto::Status DeleteLUN(int tid);
  // LUN 1 of target `tid` (named `name`) goes, even while its client keeps
  // logging in again (one that lost its disk retries at once, and tgtd
  // refuses while commands are under way): its sessions are ended again
  // until the LUN is free, for up to `patience`. Any other refusal is
  // returned at once.
  velto::Status DeleteLUNEndingSessions(
      int tid, const std::string& name,
      std::chrono::milliseconds patience = std::chrono::seconds(5));
  velto::Status Bind(int tid, const std::string& initiator);
  velto::Status Unbind(int tid, const std::string& acl);
  velto::Status SetParam(int tid, const std::string& name, const std::string& value);
  // The sessions of target `tid` as tgtd has them now.
  velto::Result<std::map<int, std::vector<int>>> Sessions(int tid);
  // Ends every connection of `target`'s sessions; a failure is logged
  // ("cannot end session S of NAME: ...") and the rest still end.
  void DropSessions(const TgtTarget& target);

 private:
  using Clock = std::chrono::steady_clock;
  velto::Status change(const std::vector<std::string>& args);

  Runner run_;
  std::string where_;
  std::mutex show_mu_;
  std::mutex mu_;
  std::shared_ptr<const TgtPicture> picture_;  // guarded by mu_
  Clock::time_point taken_at_;                 // guarded by mu_: when its `show` began
  unsigned long generation_ = 0;               // guarded by mu_: changes made so far
  int last_tid_ = 0;                           // guarded by mu_: the last id given out
};

}  // namespace layers
