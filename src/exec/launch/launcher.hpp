// Starting "/bin/sh" "-c" LINE for the command runner: a process group of its
// own, /dev/null on stdin, the given descriptors (or /dev/null) on stdout and
// stderr and no other descriptor, default dispositions for the signals the
// daemon handles (and for SIGINT, SIGTERM, SIGQUIT, SIGCHLD and SIGPIPE even
// when ignored), an empty signal mask, and the environment given.
//
// Where it can, the daemon does not wait for the new process to replace
// itself with the shell: the child shares the daemon's memory only until its
// exec, reads nothing but what was prepared for it, and the kernel marks the
// moment it lets go. A run then costs the daemon no sleep and no wake-up per
// start, which is most of what starting a command costs it when many checks
// fall due together. Elsewhere (other architectures, kernels before 5.9, or
// where such a start is refused) posix_spawn does the same work and waits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace korvo {

enum class StartMode { automatic, posixSpawn };

// Chooses how commands start from now on; `automatic` uses the early return
// where it is available. Tests use it to run both ways.
void setStartMode(StartMode mode);

// A started shell, and the way to a failure inside the new process before it
// became the shell.
struct StartedShell {
  pid_t pid() const { return pid_; }

  // The error text of a start that failed inside the new process (the exec
  // of /bin/sh, say), which then ended with status 127. Ask once the child
  // has been reaped; nullopt when the shell did start.
  std::optional<std::string> lateFailure() const;

  // The errno of a failed start: of the refused creation when startShell
  // returned an error text, else of the late failure (0 when there was none).
  int startErrno() const { return refusedErrno_ != 0 ? refusedErrno_ : (failure_ ? *failure_ : 0); }

 private:
  friend std::optional<std::string> startShell(std::string, std::vector<std::string>, int, int,
                                               StartedShell&);
  pid_t pid_ = 0;
  int refusedErrno_ = 0;
  std::shared_ptr<int> failure_;  // written by the child; none for posix_spawn, which reports at once
};

// Children started without waiting that have not yet replaced themselves
// with the shell (0 where commands start through posix_spawn).
std::size_t childrenStarting();

// Starts the shell with the start-up environment followed by `addedEnv`, one
// entry per name; `out` and `err` are the descriptors for its stdout and
// stderr, or -1 for /dev/null. Returns the error text when nothing was
// started ("exec: environment variable contains NUL", "fork/exec /bin/sh:
// ..."). Loop thread only.
std::optional<std::string> startShell(std::string commandLine, std::vector<std::string> addedEnv,
                                      int out, int err, StartedShell& started);

}  // namespace korvo
