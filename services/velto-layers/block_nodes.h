// What the layer service hands qemu-storage-daemon: the options of each
// block node (an image's read-only base, a client's qcow2 layer over it, the
// pass-through front a reset swaps layers under) and of each FUSE export,
// the same objects whether they go on the daemon's control socket
// (blockdev-add, block-export-add) or on its command line at start, and that
// command line itself. The texts are exactly those every version of the
// service gave the daemon: compact JSON in the order written here, non-ASCII
// escaped.
//
// Safety of what a layer may open: a layer's backing is always the base node
// named here, never the file its header names, so it reads no other image
// than its client's; and the image itself is opened through the service's
// own descriptor of the very file the store's checker judged (OpenImage),
// never by a name its owner could change. The qcow2 driver has no option
// that refuses an external data file (it opens the one the header names
// unless given another): such a layer is refused before any daemon opens it
// (LayerProblem in layer_files.h, "it names an external data file").
//
// Pure functions, except OpenImage (the file system). No state, no locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/lib/error.h"
#include "services/velto-layers/fd.h"

namespace layers {

// An image version as the image store's checker judged it: the file, and
// the identity that tells this version from any later one.
struct ImageVersion {
  std::string name;  // the image's name ("base" for <images_path>/base.img)
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const ImageVersion&) const = default;
};

// "<name>@<dev>-<ino>-<size>-<mtime ns>": one version of one image, the key
// of its templates and base nodes.
std::string IdentityKey(const ImageVersion& image);

// "/proc/<pid>/fd/<fd>": the file the service's descriptor `fd` holds, as
// the storage daemon (another process) opens it.
std::string DescriptorPath(pid_t pid, int fd);

// The image, read-only, through the service's descriptor of it (DescriptorPath).
boost::json::object BaseOptions(std::string_view node, std::string_view imageFdPath);

// The client's layer file over the base node `base`. With noFlush the layer
// never reaches the disk on a flush (a reset layer: thrown away at the next
// boot anyway).
boost::json::object LayerOptions(std::string_view node, std::string_view base,
                                 std::string_view path, bool noFlush);

// A pass-through node over `node`: the node a reset layer is exported
// through, so that an empty layer can be put under it.
boost::json::object FrontOptions(std::string_view front, std::string_view node);

// `node` as a writable FUSE file at `mountPoint` that tgtd (another user's
// process) may open.
boost::json::object ExportOptions(std::string_view exportId, std::string_view node,
                                  std::string_view mountPoint);

// `options` with io_uring for its file's I/O (a node whose "file" is an
// object); unchanged when ioUring is false.
boost::json::object WithAio(const boost::json::object& options, bool ioUring);

// The compact JSON text of `value`: no blanks, members in their order,
// non-ASCII as \uXXXX (bytes that are no UTF-8 as \udcXX), the text every
// version of the service gave the daemon.
std::string EncodeOptions(const boost::json::value& value);

// "<exportsDir>/<mac with hyphens>.<export id>": where an export's FUSE file lies.
std::string MountPoint(std::string_view exportsDir, std::string_view hyphenMac,
                       std::string_view exportId);

// The storage daemon's command line: `nodes` opened (in order) and `exports`
// made before its control socket `qmpPath` opens, so that once it answers
// there, everything is in place.
std::vector<std::string> DaemonArgv(const std::string& binary,
                                    const std::vector<boost::json::object>& nodes,
                                    const std::vector<boost::json::object>& exports,
                                    const std::string& qmpPath);

// The code (Error::code()) of OpenImage's errors: a fault of the image, which
// the caller reports as such, not of the service.
inline constexpr int kImageUnusable = 1;

// A descriptor (read-only, close-on-exec) of the very file the checker
// judged: the image's owner may put another file under its name at any
// moment. Errors, coded kImageUnusable: "image '<name>' cannot be opened:
// <reason>", or "image '<name>' changed while it was opened; try again"
// when the file there now is not that version (another file, or not a
// regular one).
velto::Result<Fd> OpenImage(const ImageVersion& image);

}  // namespace layers
