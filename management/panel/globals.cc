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

namespace {

std::string bracketed(const std::string& addr) {
  bool v6 = addr.find(':') != std::string::npos && !addr.starts_with('[');
  return v6 ? "[" + addr + "]" : addr;
}

}  // namespace

std::string ListenSpec(const std::string& addr, const std::string& port) {
  return bracketed(addr) + ":" + port;
}

std::string URLHost(const std::string& addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::" || addr == "[::]") return "localhost";
  return bracketed(addr);
}

}  // namespace panel
