// Test helpers for the exec module, besides the shared ones: the daemon's owner
// and a loop set up as main sets them up, a loop that runs coroutines to the
// end, and open-descriptor counts.
#pragma once

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/daemon.hpp"
#include "core/descriptor_budget.hpp"
#include "exec/command_runner.hpp"
#include "exec/environment.hpp"
#include "exec/spawn_gate.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace korvo::testing {

namespace net = boost::asio;

// The daemon's owner as main makes it, for one test: these settings, the
// budget under the open-file limit of this moment and the test process's
// environment as it is now. Never shared between tests.
inline Daemon testDaemon(Settings settings = {}) {
  return Daemon(std::move(settings), currentDescriptorBudget(0), takeEnvironmentSnapshot(environ));
}

// An event loop as main sets one up for `daemon`: its start gate keeps to the
// commands' share of the budget and counts into the daemon's statistics.
class DaemonLoop {
 public:
  explicit DaemonLoop(Daemon& daemon)
      : commands{daemon.environment, installStartGate(ioc, daemon.budget.commands, daemon.stats)} {}

  net::io_context ioc{1};
  const CommandContext commands;
};

// A daemon and its loop, for tests of commands that need nothing else of
// the daemon. Made where the open-file limit is the one the test wants.
struct CommandLoop {
  Daemon daemon = testDaemon();
  DaemonLoop loop{daemon};
  net::io_context& ioc = loop.ioc;
  const CommandContext& commands = loop.commands;
};

// Runs one coroutine on `ioc` until the loop is idle.
template <typename T>
T runToEnd(net::io_context& ioc, net::awaitable<T> task) {
  std::optional<T> out;
  net::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  ioc.run();
  return std::move(*out);
}

inline void runToEnd(net::io_context& ioc, net::awaitable<void> task) {
  net::co_spawn(ioc, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

// The set-up of a fresh loop before it runs (how it starts commands, say).
using PrepareLoop = std::function<void(net::io_context&)>;

// Runs one coroutine on a fresh single-threaded loop, set up by `prepare`,
// until the loop is idle.
template <typename T>
T runToEnd(net::awaitable<T> task, const PrepareLoop& prepare = {}) {
  net::io_context ioc{1};
  if (prepare) prepare(ioc);
  return runToEnd(ioc, std::move(task));
}

inline void runToEnd(net::awaitable<void> task, const PrepareLoop& prepare = {}) {
  net::io_context ioc{1};
  if (prepare) prepare(ioc);
  runToEnd(ioc, std::move(task));
}

inline std::size_t openFdCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs `ioc` with no descriptor free, so every descriptor the run asks for
// fails with EMFILE: the open-file limit is lowered to just above the highest
// descriptor open now, and the gaps below it (an inherited descriptor can sit
// high above the others) are filled with /dev/null, closed again after the run
// with the limit restored. Returns false when the limit cannot be read or set.
inline bool runWithNoFreeDescriptor(net::io_context& ioc) {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (::setrlimit(RLIMIT_NOFILE, &full) != 0) return false;
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const bool filled = errno == EMFILE;
  if (filled) ioc.run();
  for (const int fd : fillers) ::close(fd);
  return ::setrlimit(RLIMIT_NOFILE, &saved) == 0 && filled;
}

}  // namespace korvo::testing
