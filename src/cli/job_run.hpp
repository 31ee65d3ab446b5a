// The command `korvo exec` wraps: started without a shell, its output passed on to the
// client's own standard output and error as it comes and kept, both streams in the order they
// came, up to a limit. Never logs; the caller says what a failure meant.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvo::cli {

struct JobResult {
  int exitCode = 0;    // the exit code the client ends with: the command's, 128+N for signal N,
                       // 127 when it could not be started
  int status = 0;      // what is submitted: the exit code up to 255; 3 (UNKNOWN) for a signal
                       // or a failed start
  std::string output;  // the first `limit` bytes of what it wrote, and any word of ours
};

// Runs `command` (argv[0] looked up in PATH) with the client's environment and waits for it.
JobResult runJob(const std::vector<std::string>& command, std::size_t limit);

}  // namespace korvo::cli
