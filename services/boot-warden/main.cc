// boot-warden: the PXE DHCPv4 responder. Parses its options, checks for root,
// loads and validates its configuration, serves UDP port 67 until SIGINT or
// SIGTERM and then shuts down in order.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/error.h"
#include "common/lib/log.h"
#include "services/boot-warden/cli.h"
#include "services/boot-warden/config.h"
#include "services/boot-warden/metrics_file.h"
#include "services/boot-warden/server.h"
#include "services/boot-warden/stats.h"

namespace {

constexpr const char* kVersion = "1.0.0";

// What the main thread waits for: the first signal or the first serving
// error. Each side deposits at most one value and never blocks doing so.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> signal;            // guarded by mu
  std::optional<velto::Error> failure;  // guarded by mu
};

const char* SignalName(int sig) {
  return sig == SIGINT ? "interrupt" : "terminated";
}

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bootwarden;

  // 1. Options.
  std::string configPath;
  bool showVersion = false;
  int64_t statsInterval = 0;
  std::string metricsFile;
  FlagSet flags("boot-warden");
  flags.String(&configPath, "config", "/etc/velto/velto.toml", "Path to configuration file");
  flags.Bool(&showVersion, "version", false, "Show version information");
  flags.Int(&statsInterval, "stats-interval", 300,
            "Statistics logging interval in seconds (0 to disable)");
  flags.String(&metricsFile, "metrics-file", "",
               "Write the counters to this file in the Prometheus text format (for a\n"
               "textfile collector), replaced at start, at each statistics report and at shutdown");
  switch (flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      WriteStderr(flags.Usage());
      return 0;
    case FlagSet::Outcome::kError:
      WriteStderr(flags.Error() + "\n" + flags.Usage());
      return 2;
  }

  // 2.-4. Version, start, root.
  if (showVersion) {
    velto::Log("Velto Boot Warden v{}", kVersion);
    return 0;
  }
  velto::Log("Velto Boot Warden v{} starting...", kVersion);
  if (::geteuid() != 0) velto::Fatal("ERROR: This program must be run as root to bind to port 67");

  // 5.-10. Configuration.
  velto::Log("Loading configuration from {}", configPath);
  auto loaded = LoadDHCPConfig(configPath);
  if (!loaded) velto::Fatal("Failed to load configuration: {}", loaded.error().message());
  // Lives to the end of the process: every thread reads it.
  static const DHCPConfig config = std::move(*loaded);
  if (auto valid = validateConfig(config); !valid) {
    velto::Fatal("Invalid configuration: {}", valid.error().message());
  }
  velto::Log("Configuration loaded successfully");
  velto::Log("Mode: {}", config.Mode);
  velto::Log("TFTP Server: {}:{}", config.TFTPServerIPString(), config.TFTPPort);
  if (!config.IPXEScriptURL.empty()) velto::Log("iPXE script URL: {}", config.IPXEScriptURL);

  // 11. The server object, shared with every thread until the process ends.
  std::unique_ptr<DHCPServer> made = DHCPServer::NewDHCPServer(config);
  DHCPServer& server = *made;

  // The metrics file is replaced whole (a temporary file renamed over it); a
  // failure is logged and serving goes on.
  auto writeMetrics = [&server, &metricsFile] {
    if (metricsFile.empty()) return;
    if (auto w = WriteMetricsFile(metricsFile, server.GetStats(), TimePoint::Now()); !w) {
      velto::Log("Failed to write metrics file: {}", w.error().message());
    }
  };
  writeMetrics();

  // 12. SIGINT and SIGTERM are blocked in every thread from here on and
  // taken by one waiting thread. Only the first is read: later ones stay
  // pending and change nothing.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto events = std::make_shared<Events>();
  std::thread([events, stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    std::lock_guard lock(events->mu);
    events->signal = sig;
    events->cv.notify_all();
  }).detach();

  // Log lines leave in batches (every 200 ms, at shutdown, at a fatal error): about a third
  // less CPU per answered request, see bench/README.md. Its writer thread starts here, after
  // the stop signals are blocked, so that it never takes them.
  velto::SetLogBuffered(true);

  // 13. Periodic statistics.
  std::shared_ptr<StopSignal> statsStop;
  if (statsInterval > 0) {
    statsStop = std::make_shared<StopSignal>();
    // Long intervals saturate rather than overflow into a negative period.
    constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
    std::chrono::nanoseconds interval = statsInterval > kMaxSeconds
                                            ? std::chrono::nanoseconds::max()
                                            : std::chrono::seconds(statsInterval);
    std::thread([&server, interval, stop = std::shared_ptr<const StopSignal>(statsStop),
                 writeMetrics] {
      RunTicker(interval, *stop, [&] {
        server.PrintStats();
        writeMetrics();
      });
    }).detach();
  }

  // 14. Serving.
  std::thread([&server, events] {
    auto served = server.Start();
    if (!served) {
      std::lock_guard lock(events->mu);
      if (!events->failure) events->failure = served.error();
      events->cv.notify_all();
    }
  }).detach();

  // 15. Wait for a serving error or a signal.
  std::optional<int> sig;
  {
    std::unique_lock lock(events->mu);
    events->cv.wait(lock, [&] { return events->signal || events->failure; });
    if (events->signal) {
      sig = events->signal;
    } else {
      velto::Error failure = *events->failure;
      lock.unlock();
      // 16.
      velto::Fatal("Server error: {}", failure.message());
    }
  }

  // 17. Orderly shutdown.
  velto::Log("Received signal: {}", SignalName(*sig));
  velto::Log("Initiating graceful shutdown...");
  if (statsStop) statsStop->Fire();
  server.PrintStats();
  writeMetrics();
  if (auto stopped = server.Stop(); !stopped) {
    velto::Log("Error during shutdown: {}", stopped.error().message());
  }
  velto::Log("Shutdown complete");
  // The serving, request and statistics threads end with the process; none
  // is waited for.
  velto::FlushLog();
  std::_Exit(0);
}
