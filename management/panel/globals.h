// The service's process-wide values, set once during start-up before any
// request is served and only read afterwards (no lock needed).
#pragma once

#include <string>

#include "common/lib/types.h"

namespace panel {

// The loaded configuration file: its storage settings, and the addresses
// that wake packets go to.
extern velto::VeltoConfig config;
// Path of the SQLite database file holding the clients table.
extern std::string dbPath;
// Directory of the dashboard's static files.
extern std::string staticPath;

// The environment variable `name`, or `fallback` when it is unset or set to
// the empty text. The value is used as it is (no trimming).
std::string envOr(const char* name, const char* fallback);

// The host part of the URLs in the start-up lines: "localhost" for all
// interfaces ("", "0.0.0.0", "::"), otherwise the address ("[::1]" for IPv6).
std::string URLHost(const std::string& addr);

}  // namespace panel
