#include "common/web/address.h"

namespace web {

std::string BracketHost(std::string_view host) {
  const bool v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out = BracketHost(host);
  out += ':';
  out += port;
  return out;
}

}  // namespace web
