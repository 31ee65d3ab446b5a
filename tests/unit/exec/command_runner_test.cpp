// The command runner against a real /bin/sh on a real loop: outcomes, the
// time limit and the process group, the child's descriptors, signals and
// environment, the collected bytes, and that no run leaks a descriptor or a zombie.
#include "exec/command_runner.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "exec/child_exit.hpp"
#include "exec/launch/launcher.hpp"
#include "exec_test_support.hpp"

namespace korvo {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::readFile;
using testing::runToEnd;
using testing::ScratchDir;
using Clock = std::chrono::steady_clock;

// One command on a fresh loop of a fresh daemon, which takes the environment
// as it is now.
commandResult run(std::string line, bool capture = true, std::int32_t limit = 5,
                  std::vector<std::string> env = {}) {
  testing::CommandLoop l;
  return runToEnd(l.ioc, runCommand(l.commands, std::move(line), std::move(env), capture, limit));
}

// Alive and not a zombie: a killed orphan may linger as a zombie of init.
bool processRunning(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// A killed process closes its descriptors a moment before it is gone.
bool waitUntilGone(pid_t pid) {
  auto deadline = Clock::now() + 5s;
  while (processRunning(pid)) {
    if (Clock::now() > deadline) return false;
    ::usleep(1000);
  }
  return true;
}

bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(WaitStatus, ExitCodesAndSignalsGiveOutcomeAndText) {
  struct Case {
    int status;
    Outcome outcome;
    int exitCode;
    const char* text;
  } cases[] = {
      {W_EXITCODE(0, 0), Outcome::exited, 0, ""},
      {W_EXITCODE(3, 0), Outcome::exited, 3, "exit status 3"},
      {W_EXITCODE(255, 0), Outcome::exited, 255, "exit status 255"},
      {W_EXITCODE(0, SIGKILL), Outcome::signalled, 0, "signal: killed"},
      {W_EXITCODE(0, SIGTERM), Outcome::signalled, 0, "signal: terminated"},
      {W_EXITCODE(0, SIGHUP), Outcome::signalled, 0, "signal: hangup"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, Outcome::signalled, 0, "signal: segmentation fault (core dumped)"},
  };
  for (const Case& c : cases) {
    commandResult r = resultFromWaitStatus(c.status);
    EXPECT_EQ(r.outcome, c.outcome) << c.text;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.text;
    EXPECT_EQ(r.errorText, c.text);
  }
}

TEST(EnvironmentReduction, OneEntryPerNameTheLastAtItsOwnPlace) {
  using V = std::vector<std::string>;
  struct Case {
    V in;
    V out;
  } cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"HOSTNAME=outer", "PATH=/bin", "HOSTNAME="}, {"PATH=/bin", "HOSTNAME="}},
      {{"A=1=2", "A=3=4"}, {"A=3=4"}},          // the name ends at the first "="
      {{"a=1", "A=2"}, {"a=1", "A=2"}},          // names compare byte for byte
      {{"=x", "=y"}, {"=y"}},                    // an empty name is a name
      {{"NOEQ", "NOEQ=1", "NOEQ"}, {"NOEQ", "NOEQ=1", "NOEQ"}},  // no "=": kept, hides nothing
  };
  for (const Case& c : cases) {
    auto out = reduceEnvironment(c.in);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.out);
  }
}

TEST(EnvironmentReduction, NulByteAnywhereIsAnError) {
  using V = std::vector<std::string>;
  EXPECT_FALSE(reduceEnvironment(V{"A=1", std::string("B=x\0y", 5)}).has_value());
  // Also in an entry that a later one would have replaced anyway.
  EXPECT_FALSE(reduceEnvironment(V{std::string("A=\0", 3), "A=2"}).has_value());
}

// A suite whose cases run once per mode of a loop's setting: every loop a
// case makes is set to the case's mode (run() and preparer() do it).
template <typename Mode, void (*Set)(net::io_context&, Mode)>
class EachMode : public ::testing::TestWithParam<Mode> {
 protected:
  testing::PrepareLoop preparer() const {
    return [mode = this->GetParam()](net::io_context& ioc) { Set(ioc, mode); };
  }
  commandResult run(std::string line, bool capture = true, std::int32_t limit = 5,
                    std::vector<std::string> env = {}) const {
    testing::CommandLoop l;
    preparer()(l.ioc);
    return runToEnd(l.ioc, runCommand(l.commands, std::move(line), std::move(env), capture, limit));
  }
};

// The paths that depend on how a child's exit is seen run with both watchers.
class RunCommandBothWatchers : public EachMode<ChildExitMode, setChildExitMode> {};

INSTANTIATE_TEST_SUITE_P(Watchers, RunCommandBothWatchers,
                         ::testing::Values(ChildExitMode::pidfd, ChildExitMode::sigchld),
                         [](const auto& info) {
                           return info.param == ChildExitMode::pidfd ? std::string("Pidfd")
                                                                     : std::string("Sigchld");
                         });

// How the shell is started (the early return, or posix_spawn where that is
// not available) decides its descriptors, group, signals and environment, so
// those run both ways.
class RunCommandBothStarts : public EachMode<StartMode, setStartMode> {};

INSTANTIATE_TEST_SUITE_P(Starts, RunCommandBothStarts,
                         ::testing::Values(StartMode::automatic, StartMode::posixSpawn),
                         [](const auto& info) {
                           return info.param == StartMode::automatic ? std::string("Automatic")
                                                                     : std::string("PosixSpawn");
                         });

// commandNice: the shell and what it starts run that many nice levels below
// the daemon, which keeps its own; without it (0, or a value below) nothing
// changes, and the kernel stops at 19.
TEST_P(RunCommandBothStarts, CommandNiceLowersTheShellAndWhatItStarts) {
  if (!testing::emulator().empty())
    GTEST_SKIP() << "under emulation: qemu-user does not carry the daemon's setpriority over to the shell it starts";
  const int own = ::getpriority(PRIO_PROCESS, 0);
  struct Case {
    int increment;
    int expected;
  } cases[] = {{0, own}, {-3, own}, {5, std::min(19, own + 5)}, {40, 19}};
  for (const Case& c : cases) {
    testing::CommandLoop l;
    preparer()(l.ioc);
    setCommandNice(l.ioc, c.increment);
    commandResult r = runToEnd(l.ioc, runCommand(l.commands, "cut -d' ' -f19 /proc/$$/stat; nice", {}, true, 5));
    const std::string n = std::to_string(c.expected) + "\n";
    EXPECT_EQ(r.outputBuffer, n + n) << c.increment;
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
}

TEST_P(RunCommandBothWatchers, ShellEndingsGiveOutcomeAndText) {
  struct Case {
    const char* line;
    Outcome outcome;
    int exitCode;
    const char* text;
  } cases[] = {
      {"exit 0", Outcome::exited, 0, ""},
      {"exit 3", Outcome::exited, 3, "exit status 3"},
      {"exit 255", Outcome::exited, 255, "exit status 255"},
      {"kill -TERM $$", Outcome::signalled, 0, "signal: terminated"},
      {"kill -KILL $$", Outcome::signalled, 0, "signal: killed"},
      {"kill -USR1 $$", Outcome::signalled, 0, "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    commandResult r = run(c.line);
    EXPECT_EQ(r.outcome, c.outcome) << c.line;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.line;
    EXPECT_EQ(r.errorText, c.text) << c.line;
    EXPECT_FALSE(r.timedOut) << c.line;
  }
}

// With SIGCHLD ignored the kernel reaps the shell itself and its exit code is lost: the wait then
// finds no child, and that is a failed run, never an exit code 0. (The daemon puts SIGCHLD back
// to its default at start; this is what it would see otherwise.) Only the pidfd watcher, as the
// signal watcher installs a SIGCHLD handler of its own.
TEST(RunCommandChildLost, WaitThatFindsNoChildIsAFailedRun) {
  const auto oldHandler = std::signal(SIGCHLD, SIG_IGN);
  testing::CommandLoop l;
  setChildExitMode(l.ioc, ChildExitMode::pidfd);
  commandResult r = runToEnd(l.ioc, runCommand(l.commands, "exit 2", {}, true, 5));
  std::signal(SIGCHLD, oldHandler);
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.errorText, "wait: no child processes");
}

TEST_P(RunCommandBothWatchers, LimitKillsASleepingCommand) {
  auto start = Clock::now();
  commandResult r = run("sleep 30", true, 1);
  EXPECT_EQ(r.outcome, Outcome::signalled);
  EXPECT_EQ(r.errorText, "signal: killed");
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_P(RunCommandBothWatchers, LimitKillsTheGroupOfABackgroundChildHoldingTheOutput) {
  // The shell exits at once; its background child keeps stdout open until
  // the group signal at the limit.
  commandResult r = run("echo before; sleep 30 & echo $!; exit 0", true, 1);
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.timedOut);
  std::istringstream out(r.outputBuffer);
  std::string first;
  pid_t background = 0;
  out >> first >> background;
  EXPECT_EQ(first, "before");
  ASSERT_GT(background, 0);
  EXPECT_TRUE(waitUntilGone(background));
}

TEST_P(RunCommandBothWatchers, ConcurrentRunsEachGetTheirOwnExitAndOutput) {
  // Started together as a scheduler pass starts them: some have ended by the
  // time the loop looks again (read at once), some are still running (read
  // through the reactor), and exits arrive both alone and together.
  constexpr int runs = 24;
  std::vector<commandResult> results(runs);
  testing::CommandLoop l;
  preparer()(l.ioc);
  for (int k = 0; k < runs; ++k) {
    const std::string n = std::to_string(k + 1);
    std::string line = "echo out" + n + "; echo err" + n + " >&2; " +
                       (k % 3 == 0 ? "" : "sleep 0." + std::to_string(k % 3) + "; ") + "exit " + n;
    net::co_spawn(l.ioc, runCommand(l.commands, line, {}, k % 4 != 1, 5),
                  [&results, k](std::exception_ptr e, commandResult r) {
                    if (e) std::rethrow_exception(e);
                    results[static_cast<std::size_t>(k)] = std::move(r);
                  });
  }
  l.ioc.run();
  for (int k = 0; k < runs; ++k) {
    const commandResult& r = results[static_cast<std::size_t>(k)];
    const std::string n = std::to_string(k + 1);
    const bool captured = k % 4 != 1;
    EXPECT_EQ(r.outcome, Outcome::exited) << k;
    EXPECT_EQ(r.exitCode, k + 1) << k;
    EXPECT_EQ(r.outputBuffer, captured ? "out" + n + "\n" : "") << k;
    EXPECT_EQ(r.stderrBuffer, captured ? "err" + n + "\n" : "") << k;
  }
  EXPECT_TRUE(noChildLeft());
}

// Sets the soft open-file limit for one scope, then puts it back.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit rl = saved_;
    rl.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(RunCommand, ABatchLargerThanTheDescriptorsAllowWaitsInsteadOfFailing) {
  // 40 runs need 80 pipe ends at once if all start before any is read; under
  // a limit of 64 open files they must take turns, and every one succeeds.
  constexpr int runs = 40;
  std::vector<commandResult> results(runs);
  {
    SoftFileLimit limit(64);
    testing::CommandLoop l;  // its budget: the commands' share of 64
    for (int k = 0; k < runs; ++k) {
      net::co_spawn(l.ioc, runCommand(l.commands, "echo " + std::to_string(k), {}, true, 5),
                    [&results, k](std::exception_ptr e, commandResult r) {
                      if (e) std::rethrow_exception(e);
                      results[static_cast<std::size_t>(k)] = std::move(r);
                    });
    }
    l.ioc.run();
  }
  for (int k = 0; k < runs; ++k) {
    const commandResult& r = results[static_cast<std::size_t>(k)];
    EXPECT_EQ(r.outcome, Outcome::exited) << k << ": " << r.errorText;
    EXPECT_EQ(r.outputBuffer, std::to_string(k) + "\n") << k;
  }
  EXPECT_TRUE(noChildLeft());
}

// Every path through the runner: collected, discarded, signalled, refused
// for a NUL, failed exec, no time at all, and killed at the limit.
net::awaitable<void> runsOfEveryKind(CommandContext commands) {
  const std::vector<std::string> none;
  const std::vector<std::string> nul{std::string("M=\0", 3)};
  const std::string tooLong = "echo " + std::string(200000, 'x');
  for (int k = 0; k < 40; ++k) {
    (void)co_await runCommand(commands, "echo out; echo err >&2", none, true, 5);
    (void)co_await runCommand(commands, "echo out; exit 4", none, false, 5);
    (void)co_await runCommand(commands, "kill -KILL $$", none, true, 5);
    (void)co_await runCommand(commands, "exit 0", nul, true, 5);
    (void)co_await runCommand(commands, tooLong, none, true, 5);
    (void)co_await runCommand(commands, "exit 0", none, true, 0);
  }
  (void)co_await runCommand(commands, "sleep 30", none, true, 1);
}

TEST_P(RunCommandBothWatchers, ManyRunsLeakNoDescriptorAndLeaveNoZombie) {
  (void)run("exit 0");  // the loop's own first-use descriptors, before counting
  const std::size_t before = testing::openFdCount();
  {
    testing::CommandLoop l;
    preparer()(l.ioc);
    runToEnd(l.ioc, runsOfEveryKind(l.commands));
  }
  EXPECT_EQ(testing::openFdCount(), before);
  EXPECT_TRUE(noChildLeft());
}

TEST(RunCommand, WithoutCaptureABackgroundChildIsLeftAlone) {
  ScratchDir dir;
  auto start = Clock::now();
  commandResult r = run("sleep 30 & echo $! > " + dir / "pid", false, 5);
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.outputBuffer.empty());
  pid_t background = std::stoi(readFile(dir / "pid"));
  EXPECT_TRUE(processRunning(background));
  ::kill(background, SIGKILL);
}

TEST(RunCommand, CaptureEndsWithTheShellWhenTheBackgroundChildWritesElsewhere) {
  auto start = Clock::now();
  commandResult r = run("sleep 30 >/dev/null 2>&1 & echo $!", true, 5);
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_FALSE(r.timedOut);
  pid_t background = std::stoi(r.outputBuffer);
  EXPECT_TRUE(processRunning(background));
  ::kill(background, SIGKILL);
}

TEST_P(RunCommandBothStarts, ChildHasOnlyItsThreeStreamsAndLeadsItsOwnGroup) {
  // A descriptor opened without close-on-exec must not reach the child either.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // No pipeline around ls: the shell would hold the pipe's ends itself while
  // ls looks at its descriptors.
  commandResult r = run("ls /proc/$$/fd; echo end; readlink /proc/$$/fd/0; "
                        "read -r pid comm state ppid pgrp rest < /proc/$$/stat; echo $pid $pgrp");
  ::close(leaked);
  std::istringstream out(r.outputBuffer);
  std::string fds;
  for (std::string line; std::getline(out, line) && line != "end";) fds += line + " ";
  EXPECT_EQ(fds, "0 1 2 ");
  std::string stdinTarget;
  std::getline(out, stdinTarget);
  EXPECT_EQ(stdinTarget, "/dev/null");
  pid_t pid = 0;
  pid_t pgrp = 0;
  out >> pid >> pgrp;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(pgrp, ::getpgrp());
}

TEST_P(RunCommandBothStarts, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // Whatever the daemon ignores or blocks, the command starts clean.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldInt {}, oldPipe {};
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &block, &oldMask);

  // Read by the shell's child: dash itself blocks every signal while it
  // waits, so its own mask tells nothing.
  commandResult r = run("grep -E '^Sig(Blk|Ign)' /proc/self/status");

  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  // glibc's spawn leaves its own internal signals (32, 33) ignored; only
  // the daemon's choices matter here.
  std::istringstream out(r.outputBuffer);
  std::string label;
  unsigned long long blocked = 1, ignored = 1;
  out >> label >> std::hex >> blocked >> label >> ignored;
  EXPECT_EQ(blocked, 0u) << r.outputBuffer;
  EXPECT_EQ(ignored & ((1ull << (SIGINT - 1)) | (1ull << (SIGPIPE - 1))), 0u) << r.outputBuffer;
}

TEST(RunCommand, ZeroOrNegativeLimitStartsNothing) {
  ScratchDir dir;
  for (std::int32_t limit : {0, -1, INT32_MIN}) {
    commandResult r = run("touch " + dir / "started", true, limit);
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_EQ(r.errorText, "context deadline exceeded");
    EXPECT_TRUE(r.timedOut);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

TEST_P(RunCommandBothStarts, NulInAnAddedEntryStartsNothing) {
  ScratchDir dir;
  commandResult r = run("touch " + dir / "started", false, 5, {"NAME=x", std::string("MESSAGE=a\0b", 11)});
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.errorText, "exec: environment variable contains NUL");
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

TEST_P(RunCommandBothStarts, ShellThatCannotStartGivesTheForkExecText) {
  if (!testing::emulator().empty())
    GTEST_SKIP() << "under emulation: qemu-user runs posix_spawn's vfork-style clone as a plain fork, "
                    "so a failed exec of the shell comes back as its exit status 127";
  // One argument longer than the kernel takes: the exec of /bin/sh fails.
  commandResult r = run("echo " + std::string(200000, 'x'));
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.errorText, "fork/exec /bin/sh: argument list too long");
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(noChildLeft());
}

TEST_P(RunCommandBothStarts, AddedEntriesReplaceTheSnapshotsEvenWhenEmpty) {
  ::setenv("HOSTNAME", "daemon-host", 1);
  ::setenv("KORVO_TEST_KEPT", "kept", 1);
  testing::CommandLoop l;  // the daemon's snapshot is taken now
  ::setenv("KORVO_TEST_LATE", "late", 1);  // after the snapshot: never seen

  commandResult r =
      runToEnd(l.ioc, runCommand(l.commands, "env", {"HOSTNAME=", "KORVO_TEST_ADDED=a b"}, true, 5));

  ::unsetenv("KORVO_TEST_KEPT");
  ::unsetenv("KORVO_TEST_LATE");
  ::unsetenv("HOSTNAME");

  std::vector<std::string> lines;
  std::istringstream out(r.outputBuffer);
  for (std::string l; std::getline(out, l);) lines.push_back(l);
  auto count = [&](const std::string& s) { return std::count(lines.begin(), lines.end(), s); };
  auto countPrefix = [&](const std::string& p) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
  };
  EXPECT_EQ(count("HOSTNAME="), 1);
  EXPECT_EQ(countPrefix("HOSTNAME="), 1);
  EXPECT_EQ(count("KORVO_TEST_KEPT=kept"), 1);
  EXPECT_EQ(count("KORVO_TEST_ADDED=a b"), 1);
  EXPECT_EQ(countPrefix("KORVO_TEST_LATE="), 0);
}

TEST(RunCommand, CollectedBytesAreKeptExactly) {
  commandResult r = run("printf 'a\\000\\377\\n\\n'; printf 'e\\000\\r\\n' >&2");
  EXPECT_EQ(r.outputBuffer, std::string("a\0\377\n\n", 5));
  EXPECT_EQ(r.stderrBuffer, std::string("e\0\r\n", 4));
  // More than a pipe holds, so the collector reads while the shell still writes.
  r = run("yes 0123456789 | head -c 1000000; head -c 200000 /dev/zero >&2");
  EXPECT_EQ(r.outcome, Outcome::exited);
  ASSERT_EQ(r.outputBuffer.size(), 1000000u);
  EXPECT_EQ(r.outputBuffer.substr(0, 22), "0123456789\n0123456789\n");
  EXPECT_EQ(r.stderrBuffer, std::string(200000, '\0'));
}

TEST(RunCommand, OutputBeyondTheCapIsReadAndDropped) {
  struct Case {
    const char* line;
    std::size_t cap;
    std::string out;  // what is kept of stdout; stderr keeps the same
    std::uint64_t outSeen;
    std::uint64_t errSeen;
  };
  const Case cases[] = {
      {"printf abc; printf abc >&2", 4, "abc", 3, 3},             // under the cap: whole
      {"printf abcd; printf abcd >&2", 4, "abcd", 4, 4},          // exactly the cap: whole
      {"printf abcdef; printf abcdef >&2", 4, "abcd", 6, 6},      // read at once after the shell ended
      {"sleep 0.2; printf abcdef; printf abcdef >&2", 4, "abcd", 6, 6},  // read through the reactor
  };
  for (const Case& c : cases) {
    testing::CommandLoop l;
    commandResult r = runToEnd(l.ioc, runCommand(l.commands, c.line, {}, true, 5, c.cap));
    EXPECT_EQ(r.outcome, Outcome::exited) << c.line;
    EXPECT_EQ(r.outputBuffer, c.out) << c.line;
    EXPECT_EQ(r.stderrBuffer, c.out) << c.line;
    EXPECT_EQ(r.outputSeen, c.outSeen) << c.line;
    EXPECT_EQ(r.stderrSeen, c.errSeen) << c.line;
  }
  // Far more than a pipe holds: the plugin is never blocked on a full pipe,
  // and only the cap is kept.
  testing::CommandLoop l;
  commandResult r = runToEnd(l.ioc, runCommand(l.commands,
                                               "head -c 20000000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3",
                                               {}, true, 10, 65536));
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.outputBuffer, std::string(65536, '\0'));
  EXPECT_EQ(r.stderrBuffer.size(), 65536u);
  EXPECT_EQ(r.outputSeen, 20000000u);
  EXPECT_EQ(r.stderrSeen, 300000u);
}

TEST_P(RunCommandBothWatchers, OutputHeldOutsideTheGroupEndsTheRunAGraceAfterTheLimit) {
  // The helper leaves the command's group, out of reach of the group signal,
  // and keeps stdout open; the shell exits at once.
  ScratchDir dir;
  (void)run("exit 0");  // the loop's own first-use descriptors, before counting
  const std::size_t fdsBefore = testing::openFdCount();
  const std::string line = "echo before; echo $$ > " + dir / "shell" + "; setsid sh -c 'echo $$ > " + dir / "helper" +
                           "; exec sleep 30' & exit 0";
  commandResult r;
  bool shellGoneMidRun = false;
  const auto start = Clock::now();
  {
    testing::CommandLoop l;
    net::io_context& ioc = l.ioc;
    preparer()(ioc);
    net::co_spawn(ioc, runCommand(l.commands, line, {}, true, 1), [&r](std::exception_ptr e, commandResult result) {
      if (e) std::rethrow_exception(e);
      r = std::move(result);
    });
    // Before the limit: the shell has ended and is already reaped, although
    // the helper still holds the pipe.
    net::steady_timer probe(ioc, 700ms);
    probe.async_wait([&](const boost::system::error_code&) {
      const std::string shell = readFile(dir / "shell");
      shellGoneMidRun = !shell.empty() && !std::filesystem::exists("/proc/" + std::to_string(std::stoi(shell)));
    });
    ioc.run();
  }
  const auto took = Clock::now() - start;
  EXPECT_TRUE(shellGoneMidRun);
  EXPECT_GE(took, 1s + std::chrono::milliseconds(kOutputGraceMs) - 100ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.outcome, Outcome::signalled);
  EXPECT_EQ(r.errorText, "signal: killed");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.outputBuffer, "before\n");
  EXPECT_EQ(testing::openFdCount(), fdsBefore);
  EXPECT_TRUE(noChildLeft());
  const pid_t helper = std::stoi(readFile(dir / "helper"));
  EXPECT_TRUE(processRunning(helper));
  ::kill(helper, SIGKILL);
}

TEST(RunCommand, AStartWithoutDescriptorsReportsItsErrno) {
  testing::CommandLoop l;
  net::io_context& ioc = l.ioc;
  net::steady_timer reactor(ioc);  // the loop's own descriptors, made now
  commandResult r;
  net::co_spawn(ioc, runCommand(l.commands, "exit 0", {}, true, 5), [&r](std::exception_ptr e, commandResult result) {
    if (e) std::rethrow_exception(e);
    r = std::move(result);
  });
  ASSERT_TRUE(testing::runWithNoFreeDescriptor(ioc));
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.startErrno, EMFILE);
  EXPECT_EQ(r.errorText, "pipe2: too many open files");
}

TEST(RunCommand, OffTheLoopsOwnExecutorStartsNothing) {
  ScratchDir dir;
  testing::CommandLoop l;
  net::io_context& ioc = l.ioc;
  commandResult r;
  net::co_spawn(net::make_strand(ioc), runCommand(l.commands, "touch " + dir / "started", {}, true, 5),
                [&r](std::exception_ptr e, commandResult result) {
                  if (e) std::rethrow_exception(e);
                  r = std::move(result);
                });
  ioc.run();
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.errorText, "command runner: not on an io_context");
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

TEST_P(RunCommandBothStarts, WithoutCaptureNothingIsCollected) {
  commandResult r = run("echo out; echo err >&2; exit 2", false);
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.errorText, "exit status 2");
  EXPECT_TRUE(r.outputBuffer.empty());
  EXPECT_TRUE(r.stderrBuffer.empty());
}

}  // namespace
}  // namespace korvo
