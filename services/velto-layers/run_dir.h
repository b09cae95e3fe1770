// One velto-layers per run directory, and telling systemd how it goes.
// Start and stop unmount every FUSE file in the run directory, so two
// instances on one directory would pull files from under each other: a lock
// file there ("velto-layers.lock", saying "<pid> running" or
// "<pid> stopping") is held for the life of the process.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/lib/error.h"
#include "common/web/http.h"

namespace veltolayers {

inline constexpr std::string_view kLockFile = "velto-layers.lock";
// How long a new instance waits for one that is stopping.
inline constexpr std::chrono::seconds kLockWait{90};

// Takes the lock of `runDir` (the file is made 0600, never through a link)
// and marks it "running". An instance that holds it and says "stopping" is
// waited for, up to `wait` (logged once: "waiting for the velto-layers that
// used <dir> (pid <p>) to stop"); otherwise the errors are
//   "another velto-layers (pid <p>) uses the run directory <dir>"
//   "the velto-layers that used <dir> (pid <p>) did not stop within <n> s"
// The lock lasts as long as the returned descriptor is open.
velto::Result<web::UniqueFd> LockRunDir(const std::string& runDir,
                                        std::chrono::seconds wait = kLockWait);

// Rewrites the lock file to "<our pid> <state>\n" ("running", "stopping").
velto::Status MarkLock(int lockFd, std::string_view state);

// Sends `text` ("READY=1", "STOPPING=1", "STATUS=...") to the datagram socket
// $NOTIFY_SOCKET names ('@' first: an abstract address). Nothing when it is
// unset or empty; a failure is logged ("cannot notify systemd: <reason>").
void Notify(std::string_view text);

}  // namespace veltolayers
