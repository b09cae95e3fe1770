#include "management/panel/globals.h"

#include <cstdlib>

#include "common/web/address.h"

namespace panel {

velto::VeltoConfig config;
std::string dbPath;
std::string staticPath;

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

std::string URLHost(const std::string& addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::" || addr == "[::]") return "localhost";
  return web::BracketHost(addr);
}

}  // namespace panel
