// Feeds arbitrary text to the configuration parser and the integer reader:
// neither may crash, hang or trip a sanitizer, and a parsed integer must read
// back from its own decimal text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/lib/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = velto::ParseConfig(text, "fuzz.toml");
  if (!config) {
    // Every failure carries a message.
    if (config.error().message().empty()) __builtin_trap();
  }
  if (size <= 64) {
    auto value = velto::ParseInteger(text);
    if (value) {
      auto again = velto::ParseInteger(std::to_string(*value));
      if (!again || *again != *value) __builtin_trap();
    }
  }
  return 0;
}
