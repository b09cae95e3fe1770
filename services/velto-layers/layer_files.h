// The layer service's files and the directories that hold them, handled as
// root code must: every name is looked up once, relative to a directory
// descriptor, never through a link; renames never replace what they did not
// mean to; saved state reaches the disk whole or not at all; and a
// directory that others can change is refused. Also the checks a layer file
// passes before a storage daemon may open it, and the names of layers set
// aside ("aside-<stamp>[-n]-<image>.qcow2").
//
// No state and no locks: each function works on what it is given.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/error.h"
#include "services/velto-layers/fd.h"

namespace layers {

inline constexpr std::string_view kLayerFile = "layer.qcow2";

// The C library's description of `err` as the system writes it ("No such
// file or directory"), the form the service's messages quote.
std::string StrError(int err);

// A descriptor of the directory `path` (relative to `dirFd`); with
// follow=false a link in its place is refused (ELOOP or ENOTDIR). The
// error keeps errno: "open <path>: <reason>".
velto::Result<Fd> OpenDir(const std::string& path, int dirFd = AT_FDCWD, bool follow = true);

// Flushes the directory's entries (a rename in it) to the disk.
velto::Status FsyncDir(int dirFd);

// `data` becomes the file `name` of the directory `dirFd` whole or not at all,
// and stays after a crash: written to "<name>.tmp" beside it (a link or file
// planted under that name is removed, never followed), flushed, renamed over
// `name`, and the directory flushed. The new file has mode 0600.
velto::Status WriteDurably(int dirFd, const std::string& name, std::string_view data);

// renameat2(RENAME_NOREPLACE): fails with EEXIST (kept as the error's errno)
// rather than replace `to`. A link in place of `from` is renamed itself,
// never followed. On a file system without the flag a hard link and an
// unlink do the same.
velto::Status RenameNoReplace(int fromDir, const std::string& from, int toDir,
                              const std::string& to);

// None when the file `name` of the directory `dirFd` is a qcow2 layer a
// storage daemon may open, else why not ("it is not a qcow2 file", "it names
// an external data file", ...). Only the header is read: a daemon that
// opened a file of a few bytes hung, and a layer naming an external data
// file would have it open any file read-write.
std::optional<std::string> LayerProblem(int dirFd,
                                        const std::string& name = std::string(kLayerFile));

// The name of the image a layer file stands on, as its header records the
// backing file ("/srv/images/base.img" gives "base"), or none when the file
// is no qcow2 file or the name is not an image name.
std::optional<std::string> BackingImage(int dirFd,
                                        const std::string& name = std::string(kLayerFile));

// "20270104T075500": the set-aside stamp of `when` in local time.
std::string AsideStamp(std::time_t when);
// "aside-<stamp>-<image>.qcow2", or with "-<n>" after the stamp when n > 0.
std::string AsideName(std::string_view stamp, int n, std::string_view image);
struct AsideParts {
  std::string stamp;
  std::string image;
};
// The stamp and image of a set-aside file's name; none for any other name.
std::optional<AsideParts> MatchAside(std::string_view name);

// The layer file of the client directory `dirFd` kept under a set-aside name
// of its own: "aside-<stamp of when>-<image>.qcow2", or with -1, -2, ... up to
// -999 when that is taken (never replacing a file), the directory flushed.
// The name given, or none when there is no layer file. The error keeps
// errno; with every name taken: "no free name to set a layer aside".
velto::Result<std::optional<std::string>> SetLayerAside(int dirFd, std::string_view image,
                                                        std::time_t when);

struct AsideFile {
  int64_t at = 0;  // its modification time, whole seconds
  std::string file, image;
};
// The set-aside files of the client directory `dirFd` (of any kind: a link
// is listed, never followed), newest first (by time, then name).
velto::Result<std::vector<AsideFile>> ListAsideFiles(int dirFd);

// `name` in the directory `dirFd` becomes a new file (mode 0600; a link or
// file in its place is removed first, never followed) holding all of
// `sourceFd`, read from its start. On failure nothing is left under `name`.
velto::Status CopyIntoNewFile(int sourceFd, int dirFd, const std::string& name);

// None when only root can change what `path` names, else why not. The
// directory and every one above it must belong to root and be writable by
// no one else; one above it may be writable by all with the sticky bit set
// (/tmp). The path is checked as written and with its links resolved.
std::optional<std::string> UntrustedDir(const std::string& path);

// A descriptor of layers_path, held while the service runs, through which
// every file below it is reached. It must be root's own directory (not a
// link) that no one else can write; the error says why not ("it belongs to
// user 1000, not root").
velto::Result<Fd> OpenLayers(const std::string& path);

}  // namespace layers
