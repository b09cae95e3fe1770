// The image store's trust boundary: which entries of the store may be served
// as disk images. The store belongs to a service user (velto), while the
// targets are made by root (velto-targets, tgtd); an entry must not let the
// one who can write the store have root export what that user could not
// read itself.
//
// An image <name>.img is served when
//   - its name passes CheckImageName (naming.h);
//   - the entry, or where it leads when it is a symbolic link (every link on
//     the way resolved), is a regular file, or a block device when the
//     operator opted in (StoreOptions::allowBlockDevices);
//   - the store's owner (the owner of the images directory) could read that
//     file by itself: search permission on every directory of its resolved
//     path and read permission on the file, by the owner, group and other
//     bits for that user and its groups. The same rule holds for a link that
//     stays inside the store ("x.img -> ../outside.img" or "a.img -> b.img")
//     as for one that leads elsewhere ("/srv/big-disk/win11.img"), and for a
//     plain file, which may be a hard link made elsewhere.
// A file or directory on the way that carries a POSIX access control list
// counts as readable only through its owner bits (the list's own entries are
// not evaluated, so it can only refuse more). A store owned by root admits
// every file, as root reads them all.
//
// The answer holds for the moment of the check: an entry changed afterwards
// is seen by the next check (the device and inode numbers tell).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/error.h"

namespace registry {

struct StoreOptions {
  // Admit block devices (logical volumes an operator keeps images on). The
  // owner rule still holds: the store's owner must be able to read the device.
  bool allowBlockDevices = false;
};

// An image the store may serve.
struct ImageFile {
  // What a target reads: the entry's own path when it is not a link,
  // otherwise the fully resolved path it leads to. Never holds a control
  // character.
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;  // 0 for a block device
  int64_t mtimeNs = 0;
  bool blockDevice = false;
};

// Why an image cannot be served.
struct ImageRefusal {
  // Nothing is there (a link that leads nowhere included); otherwise
  // something is there that may not be served.
  bool missing = false;
  // A short plain sentence: no quotes, no names or paths from the store.
  std::string reason;
};

using ImageCheck = velto::expected<ImageFile, ImageRefusal>;

// Decides one image of the store at `imagesPath` by the rule above. `name`
// is the image name, without ".img".
ImageCheck CheckImage(const std::string& imagesPath, std::string_view name,
                      const StoreOptions& options);

struct StoreEntry {
  std::string name;  // the entry's file name without ".img", as stored
  ImageCheck check;
};

// Every entry of the store whose file name ends in ".img", sorted by file
// name (bytes), each decided by the rule above. Fails only when the
// directory itself cannot be read ("open <path>: <reason>").
velto::Result<std::vector<StoreEntry>> ListStore(const std::string& imagesPath,
                                                 const StoreOptions& options);

// A user and the groups it is a member of.
struct Identity {
  uid_t uid = 0;
  std::vector<gid_t> groups;
};

// The owner of `imagesPath` (following links) with the groups the account
// database gives it; a user id without an account has no groups.
velto::Result<Identity> StoreOwner(const std::string& imagesPath);

enum class Access { kRead, kSearch };

// Whether `who` may read (a file) or search (a directory) an entry of status
// `st` by its permission bits; `hasACL`: the entry carries an access control
// list, and then only its owner bits count. Root may do anything.
bool MayAccess(const Identity& who, const struct stat& st, Access access, bool hasACL);

// `text` as one field of a tab-separated line: '\\' as "\\\\", tab as "\\t",
// newline as "\\n" and every other control byte as "\\xNN"; other bytes
// unchanged.
std::string EscapeField(std::string_view text);

}  // namespace registry
