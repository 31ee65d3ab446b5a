// Runs one command line through /bin/sh in a process group of its own, under a
// time limit. Never logs; every outcome is returned in `commandResult`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/environment_snapshot.hpp"

namespace korvo {

class StartGate;

// What a command takes from the daemon that runs it: the environment it
// starts from (the owner's snapshot) and the start gate of the loop it runs
// on (installStartGate). Both outlive every run; a copy is two references.
struct CommandContext {
  const EnvironmentSnapshot& environment;
  StartGate& gate;
};

enum class Outcome { exited, signalled, failed };

struct commandResult {
  Outcome outcome = Outcome::failed;
  int exitCode = 0;           // the shell's exit code; meaningful for `exited` only
  std::string errorText;      // empty only for `exited` with code 0
  std::string outputBuffer;   // every byte written to standard output (capture only)
  std::string stderrBuffer;   // every byte written to standard error (capture only)
  bool timedOut = false;      // the limit had expired before the run released it
  // Bytes the command wrote to each stream, kept or not: larger than the
  // buffer's size when the output was cut at the run's maxOutputBytes.
  std::uint64_t outputSeen = 0;
  std::uint64_t stderrSeen = 0;
  // The errno of a start that failed in a system call (pipe2, clone, the
  // child's open of /dev/null, exec); 0 otherwise.
  int startErrno = 0;
  // Wall time from the start to the end of the command, as the loop saw
  // it; 0 when no process was made.
  std::int64_t runNs = 0;
};

// Keep every byte of a captured stream.
inline constexpr std::size_t kKeepAllOutput = SIZE_MAX;

// How long after its time limit a run still reads output that a process
// outside the command's group holds open. The group's SIGKILL closes
// everything the command started within a few milliseconds; what is still
// open a second later is held by a process that left the group, and the run
// stops waiting for it.
inline constexpr int kOutputGraceMs = 1000;

// Runs "/bin/sh" "-c" commandLine with the context's environment followed by
// addedEnv as its environment, once the context's gate lets it start; stdin is /dev/null, stdout and stderr are pipes collected into
// the result (capture) or /dev/null. Of each stream the first maxOutputBytes
// are kept and the rest is read and dropped. At the limit the command's
// process group and the shell get SIGKILL; output still held open
// kOutputGraceMs later is closed unread, and the run ends as killed by its
// limit. The shell is reaped as soon as it ends. Must run on the loop's only
// thread, the loop of the gate. `started`, when given, is called once the
// command's turn has come: as its start is granted, or at once when it will
// not wait (a command that cannot start).
boost::asio::awaitable<commandResult> runCommand(CommandContext context, std::string commandLine,
                                                 std::vector<std::string> addedEnv, bool capture,
                                                 std::int32_t limitSec,
                                                 std::size_t maxOutputBytes = kKeepAllOutput,
                                                 std::function<void()> started = {});

// Pure: the one-entry-per-name reduction (last wins, at its own place), nullopt
// on a NUL byte in any entry. Entries without "=" stay as they are.
std::optional<std::vector<std::string>> reduceEnvironment(const std::vector<std::string>& entries);

// Pure: the outcome, exit code and error text of a waitpid status.
commandResult resultFromWaitStatus(int waitStatus);

}  // namespace korvo
