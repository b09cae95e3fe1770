// publish: a client's disk copied by its storage daemon into a hidden file
// of the image store, watched to its end and renamed to the new image; and
// the hidden files a killed run left, removed at the start.
#include "services/velto-layers/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "common/lib/log.h"
#include "common/registry/naming.h"
#include "services/velto-layers/block_nodes.h"
#include "services/velto-layers/disk_view.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/text.h"

namespace layers {

namespace json = boost::json;
using velto::Error;
using velto::Fail;
using velto::Result;
using velto::Status;
using veltolayers::Answer;
using veltolayers::ErrorAnswer;

namespace {

constexpr std::string_view kPublishingInfix = ".img.publishing-";
constexpr std::string_view kFailed = "the layer service failed (see its log)";
constexpr std::string_view kNotServed =
    "the disk could not be served (see the layer service's log)";

// A file system's error said to a socket client ("space" when it is full).
Error refusal(const Error& error, std::string_view what) {
  Refusal r = SpaceOr("internal", error, what);
  return Error::WithCode(r.message, r.kind == "space" ? kRefusedSpace : kRefusedInternal);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int64_t number(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
  if (it->value().is_double()) return static_cast<int64_t>(it->value().as_double());
  return 0;
}

std::string text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string())
                                                  : std::string();
}

}  // namespace

std::string PublishingName(std::string_view name, std::string_view mac) {
  return fmt::format(".{}{}{}", name, kPublishingInfix, registry::HexHyphenMAC(mac));
}

bool IsPublishingName(std::string_view name) {
  constexpr size_t kMac = 17;  // "aa-bb-cc-dd-ee-ff"
  if (name.size() < 2 + kPublishingInfix.size() + kMac || name[0] != '.') return false;
  std::string_view mac = name.substr(name.size() - kMac);
  std::string_view infix =
      name.substr(name.size() - kMac - kPublishingInfix.size(), kPublishingInfix.size());
  return infix == kPublishingInfix && IsClientDir(mac);
}

bool UnlinkOwn(int dirFd, const std::string& name, int fd) {
  struct stat st {
  }, own{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &own) != 0) {
    return false;
  }
  return sameFile(st, own) && ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

bool EndInterruptedPublish(ClientRecord& record, std::time_t now) {
  if (!record.publish) return false;
  json::object& p = *record.publish;
  auto state = p.find("state");
  if (state == p.end() || !state->value().is_string() || state->value().as_string() != "running") {
    return false;
  }
  p.erase("tmp");
  p["state"] = "failed";
  p["error"] = "the layer service stopped during the publish";
  p["finished_at"] = static_cast<int64_t>(now);
  return true;
}

Publisher::Publisher(PublishOptions options, Clients& clients, Serving& serving, StoragePool& pool,
                     BaseNodes& bases, ImageChecker check, std::function<Status(Daemon&)> restart)
    : options_(std::move(options)),
      clients_(clients),
      serving_(serving),
      pool_(pool),
      bases_(bases),
      check_(std::move(check)),
      restart_(std::move(restart)) {}

Publisher::~Publisher() {
  std::map<uint64_t, std::thread> watchers;
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
    watchers = std::move(watchers_);
  }
  cv_.notify_all();
  for (auto& [n, t] : watchers)
    t.join();
}

Publisher::Job* Publisher::job(const Client& c) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = jobs_.find(c.mac);
  return it != jobs_.end() ? it->second.get() : nullptr;
}

bool Publisher::Running(const Client& c) {
  return job(c) != nullptr;
}

void Publisher::WaitIdle() {
  std::unique_lock<std::mutex> hold(mu_);
  cv_.wait(hold, [&] { return jobs_.empty(); });
}

Status Publisher::restartDaemon(Daemon& d) {
  if (restart_) return restart_(d);
  auto started = pool_.StartOrRestart(d);
  if (!started) return Fail(Error::WithCode(started.error().message(), kRefusedInternal));
  return {};
}

Result<Daemon*> Publisher::runningDaemon() {
  for (Daemon* d : pool_.StartedDaemons()) {
    if (d->Alive()) return d;
  }
  Daemon& first = pool_.daemon(0);
  if (auto started = restartDaemon(first); !started) return Fail(started.error());
  return &first;
}

Status Publisher::runQsd(Client& c, const std::function<Status()>& action) {
  Served& s = serving_.served(c);
  if (s.daemon != nullptr && !s.daemon->Alive()) {
    if (auto started = restartDaemon(*s.daemon); !started) return started;
  }
  auto done = action();
  if (done || RefusalOf(done.error())) return done;
  if (s.daemon != nullptr && !s.daemon->Alive()) {
    if (auto started = restartDaemon(*s.daemon); !started) return started;
    return action();  // a tool's failure again is the request's (logged, in general terms)
  }
  velto::Log("{}", done.error().message());
  return Fail(Error::WithCode(std::string(kNotServed), kRefusedInternal));
}

Answer Publisher::OpPublish(const std::string& mac, const std::string& imageName,
                            const std::string& name) {
  auto failed = [&](const Error& e) -> Answer {
    if (auto r = RefusalOf(e)) return ErrorAnswer{r->kind, r->message};
    velto::Log("publish {}: {}", mac, e.message());
    return ErrorAnswer{"internal", std::string(kFailed)};
  };
  if (name.find('\0') != std::string::npos || !veltolayers::IsValidUTF8(name)) {
    return ErrorAnswer{"name", "the image name is not a text of letters, digits, dot and dash"};
  }
  if (auto ok = registry::CheckImageName(name); !ok) {
    return ErrorAnswer{"name", veltolayers::Printable(ok.error().message())};
  }
  auto checked = check_(imageName);
  if (!checked) return failed(checked.error());
  const ImageVersion& image = *checked;
  std::string final = fmt::format("{}/{}.img", options_.imagesPath, name);

  auto c = clients_.Get(mac);
  ClientHold hold(*c);
  ClientRecord& record = c->state.record;
  if (job(*c) != nullptr) return ErrorAnswer{"busy", "a publish of this client's disk is running"};
  struct stat st {};
  if (::lstat(final.c_str(), &st) == 0) {
    return ErrorAnswer{"exists", fmt::format("an image named '{}' exists already", name)};
  }
  auto t = clients_.FindTarget(*c);
  if (!t) return failed(t.error());
  if (IsOnline(*t)) {
    return ErrorAnswer{"online",
                       "the client is logged in to its disk now; publish it when it is off"};
  }
  bool layerOk = false;
  if (record.layer) {
    if (auto dir = OpenClientDir(clients_.layersFd(), c->dir, false)) {
      layerOk = HasLayerFile(dir->get());
    }
  }
  if (layerOk &&
      (record.layer->image != image.name || record.layer->identity != IdentityOf(image))) {
    std::string what = record.layer->image != image.name
                           ? fmt::format("image '{}'", veltolayers::Printable(record.layer->image))
                           : fmt::format("an earlier version of image '{}'", image.name);
    return ErrorAnswer{
        "image",
        fmt::format("the client's layer belongs to {}; it is set aside at the client's next boot",
                    what)};
  }
  {
    std::lock_guard<std::mutex> names(mu_);
    if (!publishing_.insert(name).second) {
      return ErrorAnswer{"exists", fmt::format("an image named '{}' is being published", name)};
    }
  }
  auto started = [&]() -> Status {
    struct stat img {};
    if (::stat(image.path.c_str(), &img) != 0) {
      return Fail(Error::FromErrno("stat " + image.path, errno));
    }
    int64_t need = static_cast<int64_t>(img.st_blocks) * 512;
    if (layerOk) {
      struct stat layer {};
      std::string path = serving_.LayerPath(*c);
      if (::stat(path.c_str(), &layer) != 0) return Fail(Error::FromErrno("stat " + path, errno));
      need += static_cast<int64_t>(layer.st_blocks) * 512;
    }
    struct statvfs vfs {};
    if (::statvfs(options_.imagesPath.c_str(), &vfs) != 0) {
      return Fail(Error::FromErrno("statvfs " + options_.imagesPath, errno));
    }
    if (static_cast<int64_t>(vfs.f_bavail * vfs.f_frsize) < need) {
      return Fail(Error::WithCode(
          "the image store's file system has too little free space for the new image",
          kRefusedSpace));
    }
    return runQsd(*c, [&] { return start(*c, image, name, layerOk); });
  }();
  if (!started) {
    std::lock_guard<std::mutex> names(mu_);
    publishing_.erase(name);
  }
  if (!started) return failed(started.error());
  if (auto refused = clients_.Save(*c)) return ErrorAnswer{refused->kind, refused->message};
  return DiskAnswerOf(clients_, *c, false, options_.defaultPolicy, "publish");
}

// The copy into a new file of the image store, which its owner may change
// at any moment: the file is made anew and handled through its descriptor
// from then on (the storage daemon opens it through this process's
// descriptor, not by name), so whatever takes its name meanwhile is never
// written, changed or followed.
Status Publisher::start(Client& c, const ImageVersion& image, const std::string& name,
                        bool layerOk) {
  auto job = std::make_unique<Job>();
  job->tmp = PublishingName(name, c.mac);
  job->final = name + ".img";
  job->name = name;
  auto dir = OpenDir(options_.imagesPath);
  if (!dir) return Fail(refusal(dir.error(), "the image store"));
  job->dirFd = std::move(*dir);
  const int dfd = job->dirFd.get();
  const std::string& tmp = job->tmp;
  // A leftover of an interrupted run for this client goes (never followed).
  if (::unlinkat(dfd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(refusal(Error::FromErrno("unlink " + tmp, errno), "the image store"));
  }
  // Root's and private until it is whole; it gets the store's owner when it
  // takes its name.
  job->fd =
      Fd(::openat(dfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!job->fd) return Fail(refusal(Error::FromErrno("create " + tmp, errno), "the image store"));
  const int fd = job->fd.get();
  if (::ftruncate(fd, VirtualSize(image)) != 0) {
    Error e = Error::FromErrno("truncate " + tmp, errno);
    UnlinkOwn(dfd, tmp, fd);
    return Fail(refusal(e, "the image store"));
  }
  struct stat img {};
  if (::stat(image.path.c_str(), &img) != 0) {
    Error e = Error::FromErrno("stat " + image.path, errno);
    UnlinkOwn(dfd, tmp, fd);
    return Fail(refusal(e, "the image store"));
  }
  job->mode = (img.st_mode & 0666) | 0400;

  auto copy = [&]() -> Status {
    if (layerOk) {
      if (auto opened = serving_.OpenNode(c, image); !opened) return opened;
      Served& s = serving_.served(c);
      job->daemon = s.daemon;
      job->node = s.node;
    } else {
      auto d = runningDaemon();
      if (!d) return Fail(d.error());
      job->daemon = *d;
      auto base = bases_.Acquire(**d, image);
      if (!base) return Fail(base.error());
      job->base = base->key;
      job->node = base->node;
    }
    Daemon& d = *job->daemon;
    job->target = fmt::format("publish{}", bases_.NextId());
    json::object file;
    file["driver"] = "file";
    file["filename"] = DescriptorPath(::getpid(), fd);
    json::object target;
    target["driver"] = "raw";
    target["node-name"] = job->target;
    target["discard"] = "unmap";
    target["detect-zeroes"] = "unmap";
    target["file"] = std::move(file);
    if (auto added = d.Execute("blockdev-add", target); !added) return Fail(added.error());
    job->id = fmt::format("job{}", bases_.NextId());
    json::object backup;
    backup["job-id"] = job->id;
    backup["device"] = job->node;
    backup["target"] = job->target;
    backup["sync"] = "full";
    backup["auto-dismiss"] = false;
    if (auto begun = d.Execute("blockdev-backup", backup); !begun) {
      bases_.DelNode(d, job->target);
      return Fail(begun.error());
    }
    job->epoch = d.epoch();
    return {};
  };
  if (auto copying = copy(); !copying) {
    if (!job->base.empty()) bases_.Release(job->base);
    UnlinkOwn(dfd, tmp, fd);
    return copying;
  }

  Served& s = serving_.served(c);
  s.publishNode = job->node;
  json::object p;
  p["name"] = name;
  p["state"] = "running";
  p["progress"] = 0;
  p["started_at"] = static_cast<int64_t>(std::time(nullptr));
  p["finished_at"] = nullptr;
  c.state.record.publish = std::move(p);
  velto::Log("publish of {}'s disk as image {} started", c.mac, name);
  std::string jobId = job->id;
  Daemon* daemon = job->daemon;
  auto self = clients_.Get(c.mac);
  std::lock_guard<std::mutex> hold(mu_);
  jobs_[c.mac] = std::move(job);
  for (uint64_t n : ended_) {  // watchers that ended: their threads are joined here
    auto w = watchers_.find(n);
    if (w != watchers_.end()) {
      w->second.join();
      watchers_.erase(w);
    }
  }
  ended_.clear();
  uint64_t n = ++watcherCount_;
  watchers_.emplace(n, std::thread([this, self, jobId, daemon, n] {
                      watch(self, jobId, daemon);
                      std::lock_guard<std::mutex> ended(mu_);
                      ended_.insert(n);
                    }));
  return {};
}

void Publisher::watch(std::shared_ptr<Client> c, std::string jobId, Daemon* daemon) {
  std::optional<std::string> error;
  while (true) {
    {
      std::unique_lock<std::mutex> hold(mu_);
      if (cv_.wait_for(hold, options_.poll, [&] { return stop_; })) return;
    }
    auto jobs = daemon->Execute("query-jobs");
    if (!jobs) {
      error = fmt::format("the storage daemon failed ({})", jobs.error().message());
      break;
    }
    const json::object* j = nullptr;
    if (jobs->is_array()) {
      for (const auto& v : jobs->as_array()) {
        if (v.is_object() && text(v.as_object(), "id") == jobId) j = &v.as_object();
      }
    }
    if (j == nullptr) {
      error = "the copy ended unexpectedly";
      break;
    }
    if (int64_t total = number(*j, "total-progress"); total > 0) {
      ClientHold hold(*c);
      if (c->state.record.publish) {
        int64_t done = number(*j, "current-progress");
        (*c->state.record.publish)["progress"] = std::min<int64_t>(99, 100 * done / total);
      }
    }
    if (text(*j, "status") == "concluded") {
      if (j->contains("error")) error = text(*j, "error");
      json::object dismiss;
      dismiss["id"] = jobId;
      (void)daemon->Execute("job-dismiss", dismiss);
      break;
    }
  }
  ClientHold hold(*c);
  finish(*c, std::move(error));
}

void Publisher::finish(Client& c, std::optional<std::string> error) {
  Job* found = job(c);
  if (found == nullptr) return;
  Job& job = *found;
  Daemon& d = *job.daemon;
  if (job.epoch == d.epoch()) bases_.DelNode(d, job.target);
  if (!job.base.empty()) bases_.Release(job.base);
  Served& s = serving_.served(c);
  for (const RetiredNode& r : s.retired) {
    if (r.daemon != nullptr && r.epoch == r.daemon->epoch()) bases_.DelNode(*r.daemon, r.node);
    if (!r.base.empty()) bases_.Release(r.base);
  }
  s.retired.clear();
  s.publishNode.reset();

  const int fd = job.fd.get(), dfd = job.dirFd.get();
  auto said = [&](int err) -> std::string {
    if (err == ENOENT) return "its file in the store was removed meanwhile";
    if (err == EEXIST) return fmt::format("an image named '{}' appeared meanwhile", job.name);
    if (err == ENOSPC || err == EDQUOT) return "the image store's file system is full";
    return "the new image could not be written: " + StrError(err);
  };
  if (!error) {
    error = [&]() -> std::optional<std::string> {
      if (::fsync(fd) != 0) return said(errno);
      // The image's mode, the store's owner (mode first: root may not change
      // the mode of a file it no longer owns).
      if (::fchmod(fd, job.mode) != 0) return said(errno);
      struct stat store {
      }, own{}, st{};
      if (::fstat(dfd, &store) != 0) return said(errno);
      if (::fchown(fd, store.st_uid, store.st_gid) != 0) return said(errno);
      // The name must still be this file's: the store's owner may have put
      // anything in its place, which must not become the image.
      if (::fstat(fd, &own) != 0) return said(errno);
      if (::fstatat(dfd, job.tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return said(errno);
      if (!sameFile(st, own)) {
        return "the new image could not be written: its file in the store was replaced meanwhile";
      }
      if (auto renamed = RenameNoReplace(dfd, job.tmp, dfd, job.final); !renamed) {
        return said(renamed.error().sysErrno());
      }
      if (auto synced = FsyncDir(dfd); !synced) return said(synced.error().sysErrno());
      if (::fstatat(dfd, job.final.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return said(errno);
      if (!sameFile(st, own)) return "its file in the store was replaced meanwhile";
      return std::nullopt;
    }();
  } else if (error->find("No space left") != std::string::npos) {
    error = "the image store's file system is full";
  }
  if (error) UnlinkOwn(dfd, job.tmp, fd);

  if (!c.state.record.publish) c.state.record.publish.emplace();
  json::object& p = *c.state.record.publish;
  p["state"] = error ? "failed" : "done";
  if (!error) p["progress"] = 100;
  p["finished_at"] = static_cast<int64_t>(std::time(nullptr));
  p.erase("tmp");
  if (error) {
    p["error"] = *error;
    velto::Log("publish of {}'s disk as image {} failed: {}", c.mac, job.name, *error);
  } else {
    velto::Log("published {}'s disk as image {}", c.mac, job.name);
  }
  std::unique_ptr<Job> ended;
  {
    std::lock_guard<std::mutex> hold(mu_);
    publishing_.erase(job.name);
    auto it = jobs_.find(c.mac);
    ended = std::move(it->second);
    jobs_.erase(it);
  }
  if (auto refused = clients_.Save(c)) velto::Log("{}", refused->message);
  ended.reset();  // the hidden file's and the store's descriptors close
  cv_.notify_all();
}

void Publisher::ClearPublishing() {
  auto dir = OpenDir(options_.imagesPath);
  if (!dir) {
    velto::Log("cannot open the image store {}: {}", options_.imagesPath,
               StrError(dir.error().sysErrno()));
    return;
  }
  const int dfd = dir->get();
  int listFd = ::dup(dfd);
  DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (list == nullptr) {
    if (listFd >= 0) ::close(listFd);
    velto::Log("cannot open the image store {}: {}", options_.imagesPath, StrError(errno));
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(list)) {
    if (IsPublishingName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(list);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      velto::Log("cannot remove {} from the image store: {}", veltolayers::Printable(name),
                 StrError(errno));
      continue;
    }
    if (st.st_uid != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    if (::unlinkat(dfd, name.c_str(), 0) != 0) {
      velto::Log("cannot remove {} from the image store: {}", veltolayers::Printable(name),
                 StrError(errno));
      continue;
    }
    velto::Log("removed {}, left in the image store by a publish that did not finish",
               veltolayers::Printable(name));
  }
}

}  // namespace layers
