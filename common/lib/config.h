// Loading velto.toml into a VeltoConfig.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/lib/error.h"
#include "common/lib/types.h"

namespace velto {

// Loads the shared configuration file. A non-empty `path` becomes the file of
// the process-wide configuration reader; an empty one re-reads the file named
// by an earlier call, or fails with `Config File "config" Not Found in "[]"`
// when none was named. The file is always parsed as TOML, whatever its name.
// Table and key names match without regard to case and values convert
// leniently to the field types. Errors are returned unwrapped:
//   "open <path>: <reason>"                  the file cannot be opened or read
//   "While parsing config: <parser message>"  TOML syntax error
//   "<n> error(s) decoding:\n\n* ..."         one sorted line per failing field
// Not safe to call concurrently with itself; each program calls it once at start-up.
Result<VeltoConfig> LoadConfig(const std::string& path);

// Parses and maps TOML text as LoadConfig does after reading the file, with
// the same parse and conversion errors; `sourceName` appears in parse errors.
Result<VeltoConfig> ParseConfig(std::string_view content, std::string_view sourceName);

// Whole-number parsing as the configuration file allows it in texts: optional
// sign, decimal, 0x/0o/0b prefixes, a leading 0 for octal, and underscores
// between digits. Errors read `parsing "<text>": invalid syntax` or
// `parsing "<text>": value out of range`.
Result<int64_t> ParseInteger(std::string_view text);

// The shortest decimal form of `value` that reads back exactly, never with an
// exponent (0.1 -> "0.1", 1e21 -> "1000000000000000000000", 3.0 -> "3").
std::string FormatFloatPlain(double value);

}  // namespace velto
