// The environment handed to every command: the start-up snapshot followed by
// the run's own entries, one entry per name.
#pragma once

#include <string>
#include <vector>

namespace korvo {

// Fills `envp` (null-terminated, pointing into the snapshot and into `added`)
// with the reduced environment for one run. Returns false, leaving `envp`
// unusable, when an entry holds a NUL byte.
bool composeEnvironment(const std::vector<std::string>& added, std::vector<char*>& envp);

}  // namespace korvo
