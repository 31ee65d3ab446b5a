// Runs one command line through /bin/sh in a process group of its own, under a
// time limit. Never logs; every outcome is returned in `commandResult`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvo {

enum class Outcome { exited, signalled, failed };

struct commandResult {
  Outcome outcome = Outcome::failed;
  int exitCode = 0;           // the shell's exit code; meaningful for `exited` only
  std::string errorText;      // empty only for `exited` with code 0
  std::string outputBuffer;   // every byte written to standard output (capture only)
  std::string stderrBuffer;   // every byte written to standard error (capture only)
  bool timedOut = false;      // the limit had expired before the run released it
};

// Takes the snapshot of the daemon's start-up environment (environ), empty
// entries left out. Call once at start-up, before anything changes environ;
// runCommand takes it itself on first use otherwise.
void initEnvironmentSnapshot();

// Runs "/bin/sh" "-c" commandLine with the snapshot followed by addedEnv as its
// environment; stdin is /dev/null, stdout and stderr are pipes collected into
// the result (capture) or /dev/null. At the limit the command's process group
// and the shell get SIGKILL. Must run on the loop's only thread.
boost::asio::awaitable<commandResult> runCommand(std::string commandLine,
                                                 std::vector<std::string> addedEnv, bool capture,
                                                 std::int32_t limitSec);

// Pure: the one-entry-per-name reduction (last wins, at its own place), nullopt
// on a NUL byte in any entry. Entries without "=" stay as they are.
std::optional<std::vector<std::string>> reduceEnvironment(const std::vector<std::string>& entries);

// Pure: the outcome, exit code and error text of a waitpid status.
commandResult resultFromWaitStatus(int waitStatus);

}  // namespace korvo
