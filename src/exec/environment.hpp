// The environment handed to every command: the start-up snapshot followed by
// the run's own entries, one entry per name.
#pragma once

#include <string>
#include <vector>

#include "core/environment_snapshot.hpp"

namespace korvo {

// The snapshot of an environment list such as environ (null-terminated; may
// be null), empty entries left out, reduced to one entry per name (empty when
// an entry could not be reduced). The daemon takes it once at start-up,
// before anything could change environ.
EnvironmentSnapshot takeEnvironmentSnapshot(char* const* environment);

// Fills `envp` (null-terminated, pointing into `snapshot` and into `added`)
// with the reduced environment for one run. Returns false, leaving `envp`
// unusable, when an entry holds a NUL byte.
bool composeEnvironment(const EnvironmentSnapshot& snapshot, const std::vector<std::string>& added,
                        std::vector<char*>& envp);

}  // namespace korvo
