// The command runner: posix_spawn of "/bin/sh" "-c" LINE in a new process
// group, pipes collected until end of file, SIGKILL to the group at the limit.
// Never logs; every outcome is returned in `commandResult`.
#include "exec/command_runner.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/child_exit.hpp"
#include "exec/environment.hpp"
#include "util/sys_error.hpp"
#include "util/unique_fd.hpp"

namespace korvo {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Guards for the posix_spawn objects, so every return path destroys them.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// The pipe of one captured stream; both ends close-on-exec, so the child gets
// the write end only through its dup2 file action.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<std::string> openPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2: " + sysErrorText(errno);
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return std::nullopt;
}

// Starts the shell; returns 0 or the errno of a failed creation, which glibc
// reports also when the exec of /bin/sh failed (it then reaps the child itself).
int spawnShell(const std::string& commandLine, char* const envp[], const Pipe* out, const Pipe* err,
               pid_t& pid) {
  SpawnAttr sa;
  // New process group led by the child; an empty signal mask and default
  // dispositions for the signals the daemon handles or ignores itself.
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&fa.actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa.actions, err->write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // One close_range in the child, whatever RLIMIT_NOFILE is: a descriptor that
  // somebody opened without O_CLOEXEC still never reaches the command.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  char sh[] = "/bin/sh";
  char dashC[] = "-c";
  char* const argv[] = {sh, dashC, const_cast<char*>(commandLine.c_str()), nullptr};
  return ::posix_spawn(&pid, "/bin/sh", &fa.actions, &sa.attr, argv, envp);
}

// Appends what the pipe holds now; false once it reached end of file (or
// failed, which ends the stream just the same).
bool drain(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// One output collector: everything from the pipe until end of file. The
// descriptor is added to epoll right before the first wait, and epoll reports
// data that arrived before that, so the first read needs no guess. The reactor
// is edge-triggered: each wake-up drains the pipe until it would block.
net::awaitable<void> collect(UniqueFd fd, std::string& out) {
  net::posix::stream_descriptor pipe(co_await net::this_coro::executor, fd.release());
  do {
    auto [ec] = co_await pipe.async_wait(net::posix::stream_descriptor::wait_read,
                                         net::as_tuple(net::use_awaitable));
    if (ec) co_return;
  } while (drain(pipe.native_handle(), out));
}

// The time-limit watcher: ends at the release (the timer's cancel), or kills
// the command's group and the shell at expiry.
net::awaitable<void> watchLimit(net::steady_timer& limit, const ChildExit& child) {
  auto [ec] = co_await limit.async_wait(net::as_tuple(net::use_awaitable));
  if (ec) co_return;
  // The group may be gone already, or the shell may have left it empty;
  // a failed send is ignored on purpose.
  (void)::kill(-child.pid(), SIGKILL);
  // Only an unreaped pid is still ours; a reaped one may belong to a stranger.
  if (!child.reaped()) (void)::kill(child.pid(), SIGKILL);
}

// The run proper: the shell reaped and, with capture, both streams at end of
// file; then the limit is released.
net::awaitable<void> awaitEnd(ChildExit& child, Pipe* out, Pipe* err, commandResult& result,
                              net::steady_timer& limit, Clock::time_point deadline) {
  if (out != nullptr) {
    co_await (collect(std::move(out->read), result.outputBuffer) &&
              collect(std::move(err->read), result.stderrBuffer) && child.wait());
  } else {
    co_await child.wait();
  }
  result.timedOut = Clock::now() >= deadline;
  limit.cancel();
}

commandResult failure(std::string text, Clock::time_point deadline) {
  commandResult r;
  r.outcome = Outcome::failed;
  r.errorText = std::move(text);
  r.timedOut = Clock::now() >= deadline;
  return r;
}

}  // namespace

commandResult resultFromWaitStatus(int waitStatus) {
  commandResult r;
  if (WIFEXITED(waitStatus)) {
    r.outcome = Outcome::exited;
    r.exitCode = WEXITSTATUS(waitStatus);
    if (r.exitCode != 0) r.errorText = "exit status " + std::to_string(r.exitCode);
    return r;
  }
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    r.outcome = Outcome::signalled;
    const char* descr = ::sigdescr_np(sig);
    std::string text = descr != nullptr ? descr : "signal " + std::to_string(sig);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.errorText = "signal: " + text;
    if (WCOREDUMP(waitStatus)) r.errorText += " (core dumped)";
    return r;
  }
  r.outcome = Outcome::failed;
  r.errorText = "wait status " + std::to_string(waitStatus);
  return r;
}

net::awaitable<commandResult> runCommand(std::string commandLine, std::vector<std::string> addedEnv,
                                         bool capture, std::int32_t limitSec) {
  // 1. The limit counts from here, so preparing and starting count against it.
  // A 64-bit nanosecond count holds any 32-bit number of seconds.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::nanoseconds(static_cast<std::int64_t>(limitSec) * 1'000'000'000);
  if (limitSec <= 0) co_return failure("context deadline exceeded", deadline);

  // 2. The standard streams the daemon opens itself: the two pipes.
  Pipe out;
  Pipe err;
  if (capture) {
    if (auto e = openPipe(out)) co_return failure(*e, deadline);
    if (auto e = openPipe(err)) co_return failure(*e, deadline);
  }

  // 3. One entry per name. The scratch vector is reused: nothing suspends
  // between filling it and the spawn, and only the loop's thread gets here.
  thread_local std::vector<char*> envp;
  if (!composeEnvironment(addedEnv, envp))
    co_return failure("exec: environment variable contains NUL", deadline);

  // 4. Start the shell; its ends of the pipes are closed here at once, so end
  // of file comes when the last process holding them lets go.
  pid_t pid = 0;
  int spawnErr = spawnShell(commandLine, envp.data(), capture ? &out : nullptr,
                            capture ? &err : nullptr, pid);
  out.write.reset();
  err.write.reset();
  if (spawnErr != 0) co_return failure("fork/exec /bin/sh: " + sysErrorText(spawnErr), deadline);

  // 5. The child is ours from here on; registered before the first suspension.
  auto ex = co_await net::this_coro::executor;
  ChildExit child(ex, pid);
  net::steady_timer limit(ex, deadline);

  // 6. Collect and reap under the watcher; the limit is released at the end.
  commandResult result;
  co_await (watchLimit(limit, child) &&
            awaitEnd(child, capture ? &out : nullptr, capture ? &err : nullptr, result, limit,
                     deadline));

  // 7. The outcome; timedOut was settled at the release.
  commandResult status = resultFromWaitStatus(child.waitStatus());
  result.outcome = status.outcome;
  result.exitCode = status.exitCode;
  result.errorText = std::move(status.errorText);
  co_return result;
}

}  // namespace korvo
