// Korvo's own launcher: the shell started through clone without waiting for
// its exec. Owns the start plans and their stacks; the child's code itself is
// in clone_child.cpp. Never logs, and never chooses: launcher.cpp does.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "core/environment_snapshot.hpp"

namespace korvo {

struct CloneStart {
  enum class Outcome {
    started,           // `pid` runs, `failure` tells later whether it became the shell
    failed,            // nothing started; `error` is the errno of the refused creation
    nulInEnvironment,  // nothing started: an environment entry holds a NUL byte
    notHere,           // this kind of start is refused here (a sandbox, an emulator)
  };
  Outcome outcome = Outcome::failed;
  pid_t pid = 0;
  int error = 0;
  std::shared_ptr<int> failure;  // the errno the child wrote before it ended with 127, or 0
};

// True where the architecture and the kernel (5.9 and later: close_range)
// allow the clone launcher at all; asks the kernel once.
bool cloneLauncherAvailable();

// Starts "/bin/sh" "-c" `commandLine` as launcher.hpp describes. On `started`
// the line and entries have been taken; on `notHere` they are left as they
// were, for posix_spawn. With `nice` the child sets that nice value before
// its exec. Only where cloneLauncherAvailable().
CloneStart cloneShell(const EnvironmentSnapshot& environment, std::string& commandLine, std::vector<std::string>& addedEnv, int out, int err,
                      std::optional<int> nice = std::nullopt);

// Children started here that have not yet let go of the daemon's memory.
std::size_t cloneChildrenStarting();

}  // namespace korvo
