#include "common/web/termination.h"

#include <pthread.h>

#include <thread>
#include <utility>

#include "common/lib/log.h"
#include "common/web/router.h"

namespace web {

sigset_t BlockTermination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void FlushOnTermination(sigset_t blocked, std::function<void()> flush) {
  std::thread([blocked, flush = std::move(flush)] {
    int sig = 0;
    while (sigwait(&blocked, &sig) != 0) {
    }
    if (flush) flush();
    FlushAccessLog();
    velto::FlushLog();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }).detach();
}

}  // namespace web
