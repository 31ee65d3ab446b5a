// The remembered loop thread and the check against it.
#include "util/loop_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace korvo {

namespace {

// Which thread runs the event loop is a fact about the process, not state of the daemon: it is
// written once, before or at the first check, and only compared with afterwards. Atomic, because
// the very point is to be read from a thread that should not be there.
std::atomic<std::thread::id> loopThread{};

}  // namespace

void rememberLoopThread() { loopThread.store(std::this_thread::get_id(), std::memory_order_relaxed); }

void checkLoopThread() {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id owner = loopThread.load(std::memory_order_relaxed);
  if (owner == self) return;
  // The first caller becomes the loop thread when nobody said which it is.
  if (owner == std::thread::id{} &&
      (loopThread.compare_exchange_strong(owner, self, std::memory_order_relaxed) || owner == self))
    return;
  std::fputs("korvo: the daemon's state was changed off the event-loop thread\n", stderr);
  std::abort();
}

}  // namespace korvo
