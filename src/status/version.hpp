// The build's version line: the version, build date and commit that CMake
// passes in (git describe, the date, the hash; "unknown" without git).
#pragma once

#include <string>

namespace korvo {

// "Korvo, version: V, build date: D, commit ID: C\n" with the build's strings.
std::string versionLine();

}  // namespace korvo
