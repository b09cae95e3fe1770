// Feeds arbitrary lines to the layer client's answer parser, as a layer
// service that misbehaves (or something else on its socket) could send them.
// Properties checked beyond "no crash, no sanitizer report":
//   - a "disk" object passed on is one JSON object without a raw '<', '>'
//     or '&', its members in ascending key order, and what panel writes is
//     stable: read back as the disk of an answer it reads as valid, and from
//     then on gives the same members (the double -0 is written "-0", which
//     reads back as the integer 0, so the first pass may still change it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/layers/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  layers::Answer a = layers::ParseAnswer(line);
  if (!a.hasDisk) {
    if (!a.disk.empty()) __builtin_trap();
    return 0;
  }
  std::string disk = layers::JoinObject(a.disk);
  if (disk.find_first_of("<>&") != std::string::npos) __builtin_trap();
  for (size_t i = 1; i < a.disk.size(); ++i) {
    if (!(a.disk[i - 1].first < a.disk[i].first)) __builtin_trap();
  }
  auto readBack = [](const std::string& object) {
    layers::Answer b = layers::ParseAnswer(R"({"ok":true,"disk":)" + object + "}");
    if (!b.ok || !b.hasDisk) __builtin_trap();
    return b;
  };
  layers::Answer once = readBack(disk);
  layers::Answer twice = readBack(layers::JoinObject(once.disk));
  if (twice.disk != once.disk || once.disk.size() != a.disk.size()) __builtin_trap();
  return 0;
}
