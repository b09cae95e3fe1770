// An orderly end on SIGINT and SIGTERM for services that write in batches.
#pragma once

#include <signal.h>

#include <functional>

namespace web {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// started after it. Call it first thing in main.
sigset_t BlockTermination();

// Starts the one thread that takes the signals `blocked` (from
// BlockTermination): on the first, it runs `flush` (may be empty), writes out
// the collected access-log and log lines, then ends the process by the
// signal's default action, so whoever watches the process sees the same end
// as without this step.
void FlushOnTermination(sigset_t blocked, std::function<void()> flush = {});

}  // namespace web
