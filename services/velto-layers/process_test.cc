#include "services/velto-layers/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace layers {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Sh(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

// Reads one line the child wrote into `fd`: the child's own word that it is
// ready, instead of a guess at how long it takes.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

TEST(SpawnerTest, RunsToolsAndReportsHowTheyEnded) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    ExitStatus status;
    std::string out, err;
  };
  const Case cases[] = {
      {"true", {"/bin/true"}, {0, 0}, "", ""},
      {"found in PATH", {"true"}, {0, 0}, "", ""},
      {"both streams and a status", Sh("echo out; echo err >&2; exit 3"), {3, 0}, "out\n", "err\n"},
      {"arguments reach it unquoted",
       {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$x", ""},
       {0, 0},
       "a b|$x||",
       ""},
      {"ended by a signal", Sh("kill -TERM $$"), {0, SIGTERM}, "", ""},
      {"stdin reads as empty", Sh("cat; echo done"), {0, 0}, "done\n", ""},
  };
  Spawner spawner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = spawner.Run(c.argv, 30s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->status.Describe();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

TEST(SpawnerTest, ProgramsThatCannotRunAreErrors) {
  Spawner spawner;
  auto missing = spawner.Run({"/nonexistent/tool", "x"}, 30s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot run /nonexistent/tool: no such file or directory");
  auto notInPath = spawner.Run({"velto-no-such-tool"}, 30s);
  ASSERT_FALSE(notInPath);
  EXPECT_EQ(notInPath.error().message(),
            "cannot run velto-no-such-tool: velto-no-such-tool is not in PATH: no such file or "
            "directory");
  auto notExecutable = spawner.Run({"/etc/passwd"}, 30s);
  ASSERT_FALSE(notExecutable);
  EXPECT_EQ(notExecutable.error().message(), "cannot run /etc/passwd: permission denied");
}

TEST(SpawnerTest, OutputIsBoundedAndTheChildNeverBlocks) {
  Spawner spawner;
  // Far more than a pipe holds, on both streams.
  auto r = spawner.Run(Sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end >&2"),
                       60s, 1000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.ok());
  EXPECT_EQ(r->out, std::string(1000, '\0'));
  EXPECT_EQ(r->err.size(), 1000u);
  EXPECT_TRUE(r->outTruncated);
  EXPECT_TRUE(r->errTruncated);
}

TEST(SpawnerTest, ADeadlineKillsTheChild) {
  Spawner spawner;
  auto r = spawner.Run(Sh("exec sleep 600"), 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/bin/sh timed out after 0.2 s");

  SpawnOptions options;
  options.argv = Sh("exec sleep 600");
  auto child = spawner.Spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  pid_t pid = child->pid();
  auto collected = child->Collect(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "timed out");
  // Killed and reaped: the pid is no process of ours any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SpawnerTest, StopEndsAChildThatIgnoresSIGTERM) {
  struct Case {
    const char* what;
    const char* script;
    int signal;
    std::chrono::milliseconds grace;  // long enough for a loaded machine where it ends
  };
  const Case cases[] = {
      {"ends on SIGTERM", "echo ready; exec sleep 600", SIGTERM, 60s},
      // An ignored signal stays ignored across exec.
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 600", SIGKILL, 100ms},
  };
  Spawner spawner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd readEnd(p[0]), writeEnd(p[1]);
    SpawnOptions options;
    options.argv = Sh(c.script);
    options.outputFd = writeEnd.get();
    auto child = spawner.Spawn(options);
    ASSERT_TRUE(child) << child.error().message();
    writeEnd.reset();
    ASSERT_EQ(ReadLine(readEnd.get()), "ready");
    auto stopped = child->Stop(c.grace);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(*stopped, (ExitStatus{0, c.signal})) << stopped->Describe();
    auto again = child->Poll();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, *stopped);
  }
}

TEST(SpawnerTest, ChildrenGetTheirDeathSignalWhenTheSpawnerEnds) {
  auto spawner = std::make_unique<Spawner>();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd readEnd(p[0]), writeEnd(p[1]);
  SpawnOptions options;
  options.argv = Sh("echo ready; exec sleep 600");
  options.outputFd = writeEnd.get();
  options.deathSignal = SIGUSR1;
  // Started from a thread that ends at once, as a request's thread does.
  std::optional<Child> child;
  std::thread([&] {
    auto c = spawner->Spawn(options);
    if (c) child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child);
  writeEnd.reset();
  ASSERT_EQ(ReadLine(readEnd.get()), "ready");
  // The requesting thread is gone; the child lives on.
  auto running = child->WaitFor(200ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  spawner.reset();
  auto ended = child->WaitFor(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, (ExitStatus{0, SIGUSR1}));
}

TEST(SpawnerTest, ChildrenStartClean) {
  // A descriptor the service left inheritable, and signals the service
  // blocks for its own handling: neither reaches a tool.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd a(p[0]), b(p[1]);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto spawner = std::make_unique<Spawner>();  // its thread inherits the mask
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  auto r = spawner->Run(Sh("test -e /proc/self/fd/" + std::to_string(a.get()) +
                           " && echo open || echo closed; " + "grep SigBlk /proc/self/status"),
                        30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "closed\nSigBlk:\t0000000000000000\n");
}

TEST(SpawnerTest, ManyThreadsSpawnAtOnce) {
  Spawner spawner;
  constexpr int kThreads = 8, kRuns = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto r = spawner.Run({"/bin/sh", "-c", "echo \"$1\"", "sh", word}, 60s);
        if (!r || !r->status.ok() || r->out != word + "\n") ++wrong;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace layers
