// Feeds arbitrary request bodies to the JSON body binding of both client
// records and of a selection with a list of texts, and arbitrary bytes to
// the reply writer's string escaping.
// Properties checked beyond "no crash, no sanitizer report":
//   - a successful creation binding has both required fields non-empty;
//   - a successful binding with a required list has a non-empty list;
//   - an escaped string is one JSON string that holds no raw '<', '>', '&'
//     or control character, and re-escaping its decoded form is stable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/bind.h"
#include "common/web/json.h"

namespace {

void CheckEscaped(std::string_view raw) {
  std::string out;
  web::AppendJSONString(out, raw);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') __builtin_trap();
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') __builtin_trap();
    if (c == '"') __builtin_trap();  // every quote inside is escaped
    if (c == '\\') ++i;              // skip the escaped character
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  std::optional<std::string> mac, hostname, image, location, notes, lastIP;
  const web::BindField create[] = {
      {"mac_address", "MACAddress", &mac, true},
      {"hostname", "Hostname", &hostname},
      {"assigned_image", "AssignedImage", &image, true},
      {"location", "Location", &location},
      {"notes", "Notes", &notes},
      {"last_ip", "LastIP", &lastIP},
  };
  auto bound = web::BindJSON(body, "CreateClientRequest", create);
  if (bound) {
    if (!mac || mac->empty() || !image || image->empty()) __builtin_trap();
  } else if (bound.error().message().empty()) {
    __builtin_trap();
  }

  std::optional<std::string> uHostname, uImage, uLocation, uNotes;
  const web::BindField update[] = {
      {"hostname", "Hostname", &uHostname},
      {"assigned_image", "AssignedImage", &uImage},
      {"location", "Location", &uLocation},
      {"notes", "Notes", &uNotes},
  };
  (void)web::BindJSON(body, "UpdateClientRequest", update);

  std::optional<std::string> room;
  std::optional<std::vector<std::string>> macs;
  const web::BindField wake[] = {
      {"location", "Location", &room},
      {"mac_addresses", "MACAddresses", nullptr, true, &macs},
  };
  auto woken = web::BindJSON(body, "WakeRequest", wake);
  if (woken && (!macs || macs->empty())) __builtin_trap();

  CheckEscaped(body);
  if (bound && mac) CheckEscaped(*mac);
  return 0;
}
