// Starting "/bin/sh" "-c" LINE for the command runner, and the choice of how:
// a process group of its own, /dev/null on stdin, the given descriptors (or
// /dev/null) on stdout and stderr and no other descriptor, default
// dispositions for the signals the daemon handles (and for SIGINT, SIGTERM,
// SIGQUIT, SIGCHLD and SIGPIPE even when ignored), an empty signal mask, and
// the environment given. Never logs.
//
// Two ways, the same child either way. Where it can, the daemon starts the
// shell through its own clone launcher (clone_start.cpp), which does not wait
// for the new process to replace itself with the shell: a run then costs the
// daemon no sleep and no wake-up per start, which is most of what starting a
// command costs it when many checks fall due together. Elsewhere (other
// architectures, kernels before 5.9, where such a start is refused, or when
// the library's paths are asked for) posix_spawn (posix_spawn_start.cpp) does
// the same work and waits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include "core/environment_snapshot.hpp"

namespace korvo {

enum class StartMode {
  automatic,   // the clone launcher where it is available, else posix_spawn
  posixSpawn,  // the C library's posix_spawn only
};

// A started shell, and the way to a failure inside the new process before it
// became the shell.
class StartedShell {
 public:
  pid_t pid() const { return pid_; }

  // The error text of a start that failed inside the new process (the exec
  // of /bin/sh, say), which then ended with status 127. Ask once the child
  // has been reaped; nullopt when the shell did start.
  std::optional<std::string> lateFailure() const;

  // The errno of a failed start: of the refused creation when the start
  // returned an error text, else of the late failure (0 when there was none).
  int startErrno() const { return refusedErrno_ != 0 ? refusedErrno_ : (failure_ ? *failure_ : 0); }

 private:
  friend class Launcher;
  pid_t pid_ = 0;
  int refusedErrno_ = 0;
  std::shared_ptr<int> failure_;  // written by the child; none for posix_spawn, which reports at once
};

// The launcher of one event loop, made on first use and gone with its loop:
// it holds how that loop's commands start. Loop thread only.
class Launcher : public boost::asio::execution_context::service {
 public:
  using key_type = Launcher;
  static inline boost::asio::execution_context::id id;

  explicit Launcher(boost::asio::execution_context& ctx);

  // How commands start from now on. The daemon asks for posixSpawn once at
  // start-up when KORVO_LIBRARY_PATHS=1; tests use it to run both ways.
  void setMode(StartMode mode);

  // Commands start `increment` nice levels below the daemon's own priority
  // from now on (the kernel stops at 19); 0 or less: at the daemon's own, as
  // without the setting.
  void setNiceIncrement(int increment);

  // Starts the shell with `environment` (the start-up snapshot, which must
  // outlive the start) followed by `addedEnv`, one entry per name; `out` and `err` are the descriptors for its stdout and
  // stderr, or -1 for /dev/null. Returns the error text when nothing was
  // started ("exec: environment variable contains NUL", "fork/exec /bin/sh:
  // ...").
  std::optional<std::string> start(const EnvironmentSnapshot& environment, std::string commandLine, std::vector<std::string> addedEnv, int out, int err,
                                   StartedShell& started);

 private:
  void shutdown() override {}

  bool useClone_ = false;  // the clone launcher: available, asked for and not refused
  std::optional<int> childNice_;  // the nice value commands start with; none: the daemon's own
  std::vector<char*> spawnEnvp_;  // posix_spawn's environment, reused: nothing suspends while it is used
};

Launcher& launcher(const boost::asio::io_context::executor_type& ex);

// Chooses how the commands of the loop `ioc` start from now on.
void setStartMode(boost::asio::io_context& ioc, StartMode mode);

// The commands of the loop `ioc` start `increment` nice levels below the
// daemon from now on (Launcher::setNiceIncrement).
void setCommandNice(boost::asio::io_context& ioc, int increment);

// Children started without waiting that have not yet replaced themselves
// with the shell, in the whole process (0 where no clone launcher exists).
std::size_t childrenStarting();

}  // namespace korvo
