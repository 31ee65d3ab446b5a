// Child reaping on its own, with both watchers: a wait reaps exactly its child and no other, a
// child someone else reaped ends the wait with the errno, and no path (a handle dropped unwaited,
// a loop torn down mid-wait) leaves a zombie or a process behind.
#include "exec/child_exit.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace korvo {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A child that ends with `code`, or, with a negative one, waits for a signal.
pid_t forkChild(int code) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (code < 0) {
      for (;;) ::pause();
    }
    ::_exit(code);
  }
  return pid;
}

// Neither running nor a zombie: the kernel has forgotten it.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits (at most five seconds) until `pid` has ended and waits to be reaped.
bool becomesZombie(pid_t pid) {
  for (int k = 0; k < 5000; ++k) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    ::usleep(1000);
  }
  return false;
}

// Every loop a case makes watches its children in the case's way.
class ChildExitBothWatchers : public ::testing::TestWithParam<ChildExitMode> {};

INSTANTIATE_TEST_SUITE_P(Watchers, ChildExitBothWatchers, ::testing::Values(ChildExitMode::pidfd, ChildExitMode::sigchld),
                         [](const auto& info) {
                           return info.param == ChildExitMode::pidfd ? std::string("Pidfd") : std::string("Sigchld");
                         });

TEST_P(ChildExitBothWatchers, AWaitReapsItsOwnChildAndLeavesOthersAlone) {
  net::io_context ioc{1};
  setChildExitMode(ioc, GetParam());
  const pid_t other = forkChild(5);  // somebody else's child, ending first
  const pid_t mine = forkChild(-1);
  ASSERT_GT(other, 0);
  ASSERT_GT(mine, 0);
  ChildExit child(ioc.get_executor(), mine);
  net::co_spawn(ioc, child.wait(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ASSERT_TRUE(becomesZombie(other));
  ioc.run_for(100ms);  // the other child's exit is seen and passed over; ours still runs
  EXPECT_FALSE(child.reaped());
  ::kill(mine, SIGTERM);
  ioc.run();
  ASSERT_TRUE(child.reaped());
  EXPECT_EQ(child.waitError(), 0);
  EXPECT_TRUE(WIFSIGNALED(child.waitStatus()));
  EXPECT_EQ(WTERMSIG(child.waitStatus()), SIGTERM);
  EXPECT_TRUE(gone(mine));
  // The other child is still there for its own owner to reap.
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_P(ChildExitBothWatchers, AChildReapedElsewhereEndsTheWaitWithTheErrno) {
  net::io_context ioc{1};
  setChildExitMode(ioc, GetParam());
  const pid_t pid = forkChild(3);
  ASSERT_GT(pid, 0);
  ChildExit child(ioc.get_executor(), pid);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);  // taken before the handle looks
  net::co_spawn(ioc, child.wait(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  EXPECT_TRUE(child.reaped());
  EXPECT_EQ(child.waitError(), ECHILD);
}

TEST_P(ChildExitBothWatchers, NoPathLeavesAChildBehind) {
  // A handle dropped without a wait kills and reaps its child.
  const pid_t dropped = forkChild(-1);
  ASSERT_GT(dropped, 0);
  {
    net::io_context ioc{1};
    setChildExitMode(ioc, GetParam());
    ChildExit child(ioc.get_executor(), dropped);
  }
  EXPECT_TRUE(gone(dropped));

  // A loop torn down while a run waits: the waiting frame goes with it, and its child too.
  const pid_t waiting = forkChild(-1);
  ASSERT_GT(waiting, 0);
  {
    net::io_context ioc{1};
    setChildExitMode(ioc, GetParam());
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          ChildExit child(ioc.get_executor(), waiting);
          co_await child.wait();
        },
        [](std::exception_ptr) {});
    ioc.run_for(100ms);
  }
  EXPECT_TRUE(gone(waiting));
}

}  // namespace
}  // namespace korvo
