// Each client's saved state, <layers_path>/<mac with hyphens>/client.json:
// its policy, its layer (the image and image version it stands on, when it
// was made and last reset, its size when empty), whether a target is wanted,
// the layers set aside and the last publish. Read and written through the
// layers directory's descriptor, never through a link; saved durably. The
// file's format is the service's since its first version: a file any
// version wrote loads here, and a file saved here loads in any version.
// Also the per-client lock.
//
// Threads and locks: a ClientRecord is guarded by its client's ClientLock,
// held by whoever reads or changes it; ClientLock's release count is read
// without the lock (an atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/lib/error.h"
#include "services/velto-layers/fd.h"

namespace layers {

inline constexpr std::string_view kStateFile = "client.json";
// Bytes of a state file that are read; a longer one cannot be a client's state.
inline constexpr size_t kMaxStateFile = 1 << 22;

struct LayerRecord {
  std::string image;
  // The image version the layer was made over: [device, inode, size,
  // modification time in ns] as the store's checker gave it.
  boost::json::array identity;
  std::optional<int64_t> createdAt;
  std::optional<int64_t> resetAt;
  int64_t freshSize = -1;  // the layer file's size when empty; -1 unknown
  // Members this version does not know, written back as they came.
  boost::json::object extra;
  bool operator==(const LayerRecord&) const = default;
};

struct ClientRecord {
  std::optional<std::string> policy;  // "keep", "reset", or none: the default applies
  std::optional<LayerRecord> layer;
  bool served = false;  // a target is wanted (made again after a restart)
  // Layers set aside, newest first: {"at", "file", "image", "reason"}.
  std::vector<boost::json::object> setAside;
  // The last publish: {"name", "state", "progress", "started_at",
  // "finished_at"[, "error"]}.
  std::optional<boost::json::object> publish;
  bool operator==(const ClientRecord&) const = default;
};

// What makes `data` no client's state ("not an object", "policy", "layer",
// "served"); none when it is one.
std::optional<std::string> StateProblem(const boost::json::value& data);

// The record of a state that StateProblem passed. Set-aside entries that are
// not objects naming a set-aside file of the directory's own are dropped; a
// publish that is not an object reads as none.
ClientRecord RecordFromState(const boost::json::object& data);

// The file's text: every member, keys sorted, one per line indented by one
// blank, non-ASCII escaped (the form every version writes).
std::string EncodeState(const ClientRecord& record);

// A set-aside entry as the service lists it.
boost::json::object AsideEntry(int64_t at, std::string_view file, std::string_view image,
                               std::string_view reason);

// A descriptor of the client directory `name` of the layers directory
// `layersFd`, made first (mode 0700) with `create`: root's own directory,
// never a link. Errors keep errno: ENOTDIR "not a directory of its own (a
// link or a file)", EPERM "not root's own directory", or the system's.
velto::Result<Fd> OpenClientDir(int layersFd, const std::string& name, bool create);

// Whether the client directory holds a file (of any kind) named layer.qcow2.
bool HasLayerFile(int dirFd);

struct LoadedState {
  ClientRecord record;
  // Why the saved state could not be read: a layer file without a state
  // ("client.json is missing"), a file that is no JSON, or no client's state.
  // The service then sets the layer aside rather than take it for new.
  std::optional<std::string> unreadable;
};

// The saved state of the client directory `name`. No directory, or no state
// file and no layer file, is a client without state. A directory that cannot
// be opened is logged ("cannot open the directory of <mac>: ...") and read as
// none.
LoadedState LoadState(int layersFd, const std::string& name, std::string_view mac);

// The record saved durably into the client directory (made when missing):
// a crash leaves the old state or the new one, never a part. `lastSaved`
// holds the text of the last save; unchanged, nothing is written. The error
// keeps errno (ENOSPC, EDQUOT for a full file system).
velto::Status SaveState(int layersFd, const std::string& name, const ClientRecord& record,
                        std::string& lastSaved);

// The per-client lock: re-entrant (a request that holds its client may ask
// for a fresh picture of tgtd, which takes each client's lock), and it
// counts its releases. A picture of tgtd begun while a request worked on the
// client, or before it, is older than what that request made: the count,
// read before the picture and again under the lock, tells so.
class ClientLock {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() {
    released_.fetch_add(1);
    mu_.unlock();
  }
  uint64_t released() const { return released_.load(); }
  // A look that changes nothing: taken without waiting and released
  // uncounted, so a picture of tgtd taken meanwhile still counts for the
  // client.
  bool try_look() { return mu_.try_lock(); }
  void end_look() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
  std::atomic<uint64_t> released_{0};
};

}  // namespace layers
