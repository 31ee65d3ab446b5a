// The command runner: "/bin/sh" "-c" LINE started in a new process group,
// pipes collected (up to a size) until end of file or a grace after the
// limit, SIGKILL to the group at the limit. Never logs; every outcome is returned in `commandResult`.
#include "exec/command_runner.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/child_exit.hpp"
#include "exec/launch/launcher.hpp"
#include "exec/spawn_gate.hpp"
#include "util/sys_error.hpp"
#include "util/unique_fd.hpp"

namespace korvo {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
// The loop's own executor type keeps the timer and the descriptors small: a
// run holds them for its whole length, and thousands of runs may be under way.
using Descriptor = net::posix::basic_stream_descriptor<LoopExecutor>;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, LoopExecutor>;

namespace {

// The pipe of one captured stream; both ends close-on-exec, so the child gets
// the write end only as its stdout or stderr.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<std::string> openPipe(Pipe& p, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return "pipe2: " + sysErrorText(err);
  }
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return std::nullopt;
}

// Where the bytes of one captured stream go: the first `max` into `buf`, the
// rest counted and dropped, so a plugin that writes without end never blocks
// on a full pipe and never grows the daemon.
struct Sink {
  std::string& buf;
  std::uint64_t& seen;
  std::size_t max;

  void add(const char* p, std::size_t n) {
    seen += n;
    if (buf.size() < max) buf.append(p, std::min(n, max - buf.size()));
  }
};

// Appends what the pipe holds now; false once it reached end of file (or
// failed, which ends the stream just the same).
bool drain(int fd, Sink& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.add(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Reads a pipe that no writer holds any more. A read shorter than asked for
// has taken all there was, and nothing can come after it, so no read is spent
// on the end of file.
void readToEnd(int fd, Sink& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.add(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buf) return;
  }
}

// The two output collectors, both in one coroutine: everything from each pipe
// until its end of file. The reactor is edge-triggered, so every wake-up
// drains both pipes until they would block before anything waits again; the
// descriptors join epoll right before their first wait, and epoll reports
// data that came before that, so no first read has to guess. Cancelled, it
// ends at once, and its frame closes both pipes.
net::awaitable<void> collectOutput(LoopExecutor ex, UniqueFd outFd, UniqueFd errFd, Sink outSink, Sink errSink) {
  Descriptor out(ex, outFd.release());
  Descriptor err(ex, errFd.release());
  constexpr auto readable = net::posix::descriptor_base::wait_read;
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen && errOpen) {
    auto [order, oec, eec] =
        co_await net::experimental::make_parallel_group(out.async_wait(readable, net::deferred),
                                                        err.async_wait(readable, net::deferred))
            .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    (void)order;
    if (oec == net::error::operation_aborted && eec == net::error::operation_aborted) co_return;
    outOpen = drain(out.native_handle(), outSink);
    errOpen = drain(err.native_handle(), errSink);
  }
  Descriptor& rest = outOpen ? out : err;
  Sink& restSink = outOpen ? outSink : errSink;
  for (bool open = outOpen || errOpen; open;) {
    auto [ec] = co_await rest.async_wait(readable, net::as_tuple(net::use_awaitable));
    open = !ec && drain(rest.native_handle(), restSink);
  }
}

// The collectors, until both pipes are at end of file or the grace after the
// limit has run out; true in the second case, with both pipes closed.
net::awaitable<bool> collectWithinGrace(LoopExecutor ex, UniqueFd outFd, UniqueFd errFd, Sink outSink,
                                        Sink errSink, Clock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  Timer grace(ex, deadline + std::chrono::milliseconds(kOutputGraceMs));
  auto ended = co_await (collectOutput(ex, std::move(outFd), std::move(errFd), outSink, errSink) ||
                         grace.async_wait(net::as_tuple(net::use_awaitable)));
  co_return ended.index() == 1;
}

// True when nobody holds a write end of either pipe any more: the shell and
// everything it started have closed them or ended. Reading to the end then
// cannot block, so neither pipe needs to join the reactor.
bool writersGone(const UniqueFd& out, const UniqueFd& err) {
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  if (::poll(fds, 2, 0) != 2) return false;
  return (fds[0].revents & POLLHUP) != 0 && (fds[1].revents & POLLHUP) != 0;
}

// The time limit of one started command. Its watcher is a plain handler on
// the timer, no task of its own, so a run costs no extra coroutine frame for
// it; the handler shares only this small state, so an expiry that raced with
// the release and runs after the run has ended does nothing.
class TimeLimit {
 public:
  TimeLimit(const LoopExecutor& ex, Clock::time_point deadline, pid_t pid)
      : timer_(ex, deadline), state_(std::make_shared<State>()) {
    state_->pid = pid;
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->released) return;
      // The group may be gone already, or the shell may have left it empty;
      // a failed send is ignored on purpose.
      (void)::kill(-state->pid, SIGKILL);
      // The shell is not reaped yet: the release follows its reaping at
      // once, and a reaped pid could belong to a stranger by now.
      (void)::kill(state->pid, SIGKILL);
    });
  }
  // Also on an unwinding path: no watcher outlives its run armed.
  ~TimeLimit() { release(); }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  // From here on an expiry does nothing. True when the limit had expired.
  bool release() {
    state_->released = true;
    timer_.cancel();
    return Clock::now() >= timer_.expiry();
  }

 private:
  struct State {
    pid_t pid = 0;
    bool released = false;
  };
  Timer timer_;
  std::shared_ptr<State> state_;
};

// Steps 1 to 4 of a run, none of which suspends: the deadline, the pipes,
// the environment and the start. Kept out of the coroutine so that its frame,
// which lives for the whole run, holds only what the waiting needs.
struct Launch {
  Clock::time_point deadline;
  StartedShell shell;  // pid 0: nothing was started and `result` holds the failure
  UniqueFd outRead;
  UniqueFd errRead;
  commandResult result;
};

void fail(Launch& l, std::string text) {
  l.result.outcome = Outcome::failed;
  l.result.errorText = std::move(text);
  l.result.timedOut = Clock::now() >= l.deadline;
}

Launch launch(Launcher& launcher, const EnvironmentSnapshot& environment, std::string commandLine,
              std::vector<std::string> addedEnv, bool capture, std::int32_t limitSec) {
  Launch l;
  // 1. The limit counts from here, so preparing and starting count against
  // it. A 64-bit nanosecond count holds any 32-bit number of seconds.
  l.deadline = Clock::now() + std::chrono::nanoseconds(static_cast<std::int64_t>(limitSec) * 1'000'000'000);
  if (limitSec <= 0) {
    fail(l, "context deadline exceeded");
    return l;
  }

  // 2. The standard streams the daemon opens itself: the two pipes.
  Pipe out;
  Pipe err;
  if (capture) {
    std::optional<std::string> e = openPipe(out, l.result.startErrno);
    if (!e) e = openPipe(err, l.result.startErrno);
    if (e) {
      fail(l, std::move(*e));
      return l;
    }
  }

  // 3 and 4. The environment, one entry per name, and the shell. Our copies
  // of the write ends close on return, so end of file comes when the last
  // process holding them lets go.
  if (std::optional<std::string> e = launcher.start(environment, std::move(commandLine), std::move(addedEnv),
                                                    capture ? out.write.get() : -1, capture ? err.write.get() : -1,
                                                    l.shell)) {
    l.result.startErrno = l.shell.startErrno();
    fail(l, std::move(*e));
    return l;
  }
  l.outRead = std::move(out.read);
  l.errRead = std::move(err.read);
  return l;
}

// Every task of the daemon runs on its one io_context; its plain executor is
// what the timer and the descriptors take.
std::optional<LoopExecutor> loopExecutor(const net::any_io_executor& ex) {
  if (const LoopExecutor* loop = ex.target<LoopExecutor>()) return *loop;
  return std::nullopt;
}

Launch notOnLoop() {
  Launch l;
  fail(l, "command runner: not on an io_context");
  return l;
}

// Step 7: the outcome of a wait status, into `r`.
void setOutcome(int waitStatus, commandResult& r) {
  if (WIFEXITED(waitStatus)) {
    r.outcome = Outcome::exited;
    r.exitCode = WEXITSTATUS(waitStatus);
    if (r.exitCode != 0) r.errorText = "exit status " + std::to_string(r.exitCode);
  } else if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    r.outcome = Outcome::signalled;
    const char* descr = ::sigdescr_np(sig);
    std::string text = descr != nullptr ? descr : "signal " + std::to_string(sig);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.errorText = "signal: " + text;
    if (WCOREDUMP(waitStatus)) r.errorText += " (core dumped)";
  } else {
    r.outcome = Outcome::failed;
    r.errorText = "wait status " + std::to_string(waitStatus);
  }
}

}  // namespace

commandResult resultFromWaitStatus(int waitStatus) {
  commandResult r;
  setOutcome(waitStatus, r);
  return r;
}

net::awaitable<commandResult> runCommand(CommandContext context, std::string commandLine,
                                         std::vector<std::string> addedEnv, bool capture, std::int32_t limitSec,
                                         std::size_t maxOutputBytes, std::function<void()> started) {
  const std::optional<LoopExecutor> loop = loopExecutor(co_await net::this_coro::executor);
  // A command that will start waits for its turn first; its limit counts
  // from its start, not from its place in the queue. The slot is held until
  // the command has ended and its descriptors are closed.
  StartGate* gate = loop ? &context.gate : nullptr;
  std::optional<StartSlot> slot;
  if (gate && limitSec > 0) {
    if (!gate->tryTake()) co_await gate->asyncWaitForStart(net::use_awaitable);
    slot.emplace(*gate);
  }
  if (started) started();
  const auto startedAt = std::chrono::steady_clock::now();
  Launch run = loop ? launch(launcher(*loop), context.environment, std::move(commandLine), std::move(addedEnv),
                             capture, limitSec)
                    : notOnLoop();
  if (run.shell.pid() == 0) co_return std::move(run.result);

  // 5. The child is ours from here on; registered before the first suspension.
  const LoopExecutor ex = *loop;
  ChildExit child(ex, run.shell.pid());
  TimeLimit limit(ex, run.deadline, run.shell.pid());

  // 6. With capture both streams to end of file, and the shell reaped; then
  // the limit is released. The run first lets every start that is waiting go
  // ahead (a scheduler pass starts many runs at once), and by the time it
  // comes back most commands have ended: their output is then read at once
  // and the shell reaped, and no descriptor joins the reactor. Otherwise the
  // shell is reaped the moment it ends while the output is still read, and
  // output that outlives the limit by the grace is left unread.
  co_await gate->asyncWaitBehind(net::use_awaitable);
  commandResult& result = run.result;
  Sink out{result.outputBuffer, result.outputSeen, maxOutputBytes};
  Sink err{result.stderrBuffer, result.stderrSeen, maxOutputBytes};
  bool outputAbandoned = false;
  if (capture && writersGone(run.outRead, run.errRead)) {
    readToEnd(run.outRead.get(), out);
    readToEnd(run.errRead.get(), err);
    co_await child.wait();
  } else if (capture) {
    using namespace net::experimental::awaitable_operators;
    outputAbandoned = co_await (collectWithinGrace(ex, std::move(run.outRead), std::move(run.errRead), out, err,
                                                   run.deadline) &&
                                child.wait());
  } else {
    co_await child.wait();
  }
  result.timedOut = limit.release();
  result.runNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startedAt)
                     .count();

  // 7. A shell that could not start ended before it was one.
  if (std::optional<std::string> e = run.shell.lateFailure()) {
    result.outcome = Outcome::failed;
    result.errorText = std::move(*e);
    result.startErrno = run.shell.startErrno();
    co_return std::move(result);
  }
  if (const int err = child.waitError()) {
    result.outcome = Outcome::failed;
    result.errorText = "wait: " + sysErrorText(err);
    co_return std::move(result);
  }
  setOutcome(child.waitStatus(), result);
  // A run whose output something outside the command's group still held
  // after the grace was ended by its limit, whatever the shell itself did.
  if (outputAbandoned) {
    result.outcome = Outcome::signalled;
    result.exitCode = 0;
    result.errorText = "signal: killed";
  }
  co_return std::move(result);
}

}  // namespace korvo
