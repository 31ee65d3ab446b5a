// Waits for one started child to end and reaps exactly that child: through a
// pidfd where the kernel has one, else through one shared SIGCHLD signal_set.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace korvo {

enum class ChildExitMode { automatic, pidfd, sigchld };

// Chooses how the loop `ioc` watches exits from now on; `automatic` (each
// loop's start) probes the kernel once. Tests use it to run the SIGCHLD path
// on kernels that have pidfds.
void setChildExitMode(boost::asio::io_context& ioc, ChildExitMode mode);

class ChildExit {
 public:
  // Takes charge of a child just started; construct it before the first
  // co_await after the spawn, so no exit can go unseen.
  ChildExit(const boost::asio::io_context::executor_type& ex, pid_t pid);
  // A child still unreaped here (the loop torn down mid-run) is killed and
  // reaped, so no path leaves a zombie.
  ~ChildExit();
  ChildExit(const ChildExit&) = delete;
  ChildExit& operator=(const ChildExit&) = delete;

  // Completes once the child has been reaped (or the wait was cancelled).
  boost::asio::awaitable<void> wait();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int waitStatus() const { return status_; }
  // The errno of a wait that found no child to reap (ECHILD: the kernel reaped it because
  // SIGCHLD was ignored, or someone else did), else 0. The wait status then means nothing.
  int waitError() const { return waitError_; }

 private:
  bool tryReap();

  boost::asio::io_context::executor_type ex_;
  pid_t pid_;
  bool usePidfd_ = false;
  bool reaped_ = false;
  int status_ = 0;
  int waitError_ = 0;
};

}  // namespace korvo
