// The process logger: each message becomes one line on standard error,
// "YYYY/MM/DD HH:MM:SS message", local time, written whole even when many
// threads log at once. There are no levels; Fatal logs and exits with status 1.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace velto {

// Writes one log line (the prefix is added here; `message` carries no newline).
void LogLine(std::string_view message);

// Writes the line, flushes the logger and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// Buffered mode collects whole lines in memory and writes them in large
// chunks: at least every `flushMillis`, when the buffer fills, at FlushLog()
// and at FatalLine(). Lines keep their order and are never split. Off by default.
void SetLogBuffered(bool buffered, int flushMillis = 200);

// Writes out any buffered lines now.
void FlushLog();

// Redirects the logger to another descriptor (tests); -1 restores standard error.
void SetLogFd(int fd);

// "YYYY/MM/DD HH:MM:SS " for `t` in the local time zone.
std::string LogPrefix(std::time_t t);

}  // namespace velto
