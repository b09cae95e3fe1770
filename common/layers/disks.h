// Every client's disk in one exchange with the layer service: the "disks"
// operation, {"op":"disks"} answered by {"ok":true,"disks":{MAC:D,...},
// "unknown":D}, where D is the "disk" object of "info" and "unknown" the D of
// a client the service keeps no record of (never prepared).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/layers/client.h"
#include "common/lib/error.h"

namespace layers {

// The members of one disk object, as Answer::disk holds them.
using DiskMembers = std::vector<std::pair<std::string, std::string>>;

// A disks answer is about 400 bytes a client: room for some 100,000.
inline constexpr size_t kMaxDisksAnswer = 64 << 20;

// {"op":"disks"} and its "\n".
std::string DisksRequest();

struct DisksAnswer {
  bool ok = false;
  std::string kind;   // failures, as Answer::kind
  std::string error;  // failures, as Answer::error
  // By canonical MAC, ascending; each disk as Answer::disk.
  std::vector<std::pair<std::string, DiskMembers>> disks;
  DiskMembers unknown;

  // The disk of `mac` (canonical), or nullptr when the service has none.
  const DiskMembers* Find(std::string_view mac) const;
};

// Parses one disks answer line. A line that is not one (no "ok", "disks" or
// "unknown" not objects, a disk that is not an object) reads as ok=false,
// kind "internal".
DisksAnswer ParseDisksAnswer(std::string_view line);

// One exchange: DisksRequest, then ParseDisksAnswer. An error means the
// service could not be asked or did not answer in time (as Client::Call).
velto::Result<DisksAnswer> CallDisks(const Client& client, Client::Clock::time_point deadline);

}  // namespace layers
