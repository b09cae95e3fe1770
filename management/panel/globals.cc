#include "management/panel/globals.h"

#include <cstdlib>

namespace panel {

velto::VeltoConfig config;
std::string dbPath;
std::string staticPath;

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

}  // namespace panel
