// A QMP client for qemu-storage-daemon's control socket: the greeting,
// capability negotiation, then one command at a time, each answered by its
// "return" value or by the daemon's description of the error. Events the
// daemon sends between replies are skipped. Every read waits at most the
// read timeout; a reply that never came leaves the connection out of step,
// so it is marked broken and refuses further commands (the daemon is then
// ended and started again by its owner).
//
// Threads and locks: mu_ guards the socket and the read buffer, held for
// the whole of one command (send and reply); broken_ may be read without it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/lib/error.h"
#include "services/velto-layers/fd.h"

namespace layers {

// How long one read from the daemon may take before the command fails.
inline constexpr std::chrono::milliseconds kQMPReadTimeout = std::chrono::seconds(300);
// A longer line from the daemon is not a reply this service can use.
inline constexpr size_t kMaxQMPLine = 64 << 20;

class QMPClient {
 public:
  // Connects to the unix socket `path`, reads the greeting and negotiates
  // capabilities. Errors: the connection's ("connect <path>: ..."), "the
  // storage daemon sent no QMP greeting", "the storage daemon closed its
  // control socket", or the failed qmp_capabilities.
  static velto::Result<std::unique_ptr<QMPClient>> Connect(
      const std::string& path, std::chrono::milliseconds readTimeout = kQMPReadTimeout);

  // Runs `command` with `arguments`: its "return" value (null when the reply
  // has none). Errors read "<command>: <what went wrong>", the daemon's
  // "desc" for a refusal.
  velto::Result<boost::json::value> Execute(std::string_view command,
                                            const boost::json::object& arguments = {});

  // How long each later read may wait (a command the daemon takes long over
  // may need more than the usual).
  void SetReadTimeout(std::chrono::milliseconds timeout);

  // A command's reply did not come (or came garbled): every later command fails.
  bool broken() const { return broken_.load(); }

 private:
  QMPClient(Fd fd, std::chrono::milliseconds readTimeout)
      : fd_(std::move(fd)), readTimeout_(readTimeout) {}

  // The next message that is not an event. Caller holds mu_.
  velto::Result<boost::json::object> readMessage();
  velto::Result<std::string> readLine();
  velto::Status writeAll(std::string_view data);

  std::mutex mu_;
  Fd fd_;                                  // guarded by mu_
  std::string buffer_;                     // guarded by mu_: bytes read past the last line
  std::chrono::milliseconds readTimeout_;  // guarded by mu_
  std::atomic<bool> broken_{false};
};

}  // namespace layers
