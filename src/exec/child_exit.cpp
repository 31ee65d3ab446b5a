// Child exit: a pidfd per child on kernels that have pidfd_open (5.3+), else
// one SIGCHLD signal_set per event loop on which every waiting run sleeps.
// Either way only waitpid(pid, WNOHANG) on our own pids: never waitpid(-1),
// which would steal children that other code waits for.
#include "exec/child_exit.hpp"

#include <cerrno>
#include <csignal>
#include <optional>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvo {

namespace net = boost::asio;

namespace {

// The loop's own executor type keeps these objects small: a run holds them
// for its whole length, and thousands of runs may be under way.
using LoopExecutor = net::io_context::executor_type;
using SignalSet = net::basic_signal_set<LoopExecutor>;
using Descriptor = net::posix::basic_stream_descriptor<LoopExecutor>;

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The kernel always makes a pidfd close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// How one event loop watches its children's exits, and its one SIGCHLD
// signal_set, made on first use and gone with the loop. asio installs its
// handler without SA_RESTART; we add it so that a child's exit never turns
// another blocking call of the daemon into EINTR, and SA_NOCLDSTOP since only
// exits matter.
class ChildWatch : public net::execution_context::service {
 public:
  using key_type = ChildWatch;
  static inline net::execution_context::id id;

  explicit ChildWatch(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  void setMode(ChildExitMode mode) { mode_ = mode; }

  // pidfd or sigchld; the kernel is asked on the first call after `automatic`.
  ChildExitMode mode() {
    if (mode_ == ChildExitMode::automatic) {
      int fd = openPidfd(::getpid());
      mode_ = fd >= 0 ? ChildExitMode::pidfd : ChildExitMode::sigchld;
      if (fd >= 0) ::close(fd);
    }
    return mode_;
  }

  SignalSet& sigchldSet(const LoopExecutor& ex) {
    if (!set_) {
      set_.emplace(ex, SIGCHLD);
      struct sigaction sa {};
      if (::sigaction(SIGCHLD, nullptr, &sa) == 0) {
        sa.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
        ::sigaction(SIGCHLD, &sa, nullptr);
      }
    }
    return *set_;
  }

 private:
  void shutdown() override { set_.reset(); }

  ChildExitMode mode_ = ChildExitMode::automatic;
  std::optional<SignalSet> set_;
};

ChildWatch& childWatch(const LoopExecutor& ex) { return net::use_service<ChildWatch>(ex.context()); }

}  // namespace

void setChildExitMode(net::io_context& ioc, ChildExitMode mode) { net::use_service<ChildWatch>(ioc).setMode(mode); }

ChildExit::ChildExit(const LoopExecutor& ex, pid_t pid) : ex_(ex), pid_(pid) {
  // On the SIGCHLD path the signal_set must exist before the run first
  // suspends, or the signal of an early exit would go to no one. A pidfd
  // needs no such haste: an unreaped child stays ours, zombie or not, so the
  // pidfd is opened only if the child has not ended by the time we wait;
  // most plugins have, and the run then costs no pidfd at all.
  ChildWatch& watch = childWatch(ex_);
  usePidfd_ = watch.mode() == ChildExitMode::pidfd;
  if (!usePidfd_) (void)watch.sigchldSet(ex_);
}

ChildExit::~ChildExit() {
  if (reaped_) return;
  (void)::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool ChildExit::tryReap() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
  } else if (r < 0) {
    // ECHILD: someone else reaped it, and how it ended is lost. Nothing is left to wait for, and
    // the run must not pass for a success.
    reaped_ = true;
    waitError_ = errno;
  }
  return reaped_;
}

net::awaitable<void> ChildExit::wait() {
  if (tryReap()) co_return;
  const int pidfd = usePidfd_ ? openPidfd(pid_) : -1;
  if (pidfd >= 0) {
    // epoll reports a pidfd that is already readable when it is added, so
    // no exit is missed however long ago it happened.
    Descriptor pd(ex_, pidfd);
    for (;;) {
      auto [ec] = co_await pd.async_wait(net::posix::descriptor_base::wait_read,
                                         net::as_tuple(net::use_awaitable));
      if (tryReap() || ec == net::error::operation_aborted) co_return;
    }
  }
  // No pidfd (old kernel, or no descriptor left): the shared signal_set, made
  // now at the latest; the waitpid before each wait covers an earlier exit.
  auto& set = childWatch(ex_).sigchldSet(ex_);
  // Every SIGCHLD wakes every waiting run; each checks its own pid. The check
  // comes before each wait, so a signal that fell between waits is not lost.
  while (!tryReap()) {
    auto [ec, sig] = co_await set.async_wait(net::as_tuple(net::use_awaitable));
    (void)sig;
    if (ec == net::error::operation_aborted) co_return;
  }
}

}  // namespace korvo
