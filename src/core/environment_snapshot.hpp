// The environment every command inherits: the daemon's own at start-up, one entry per name.
// Pure data, taken once by exec/environment and held by the daemon's owner; never changes after.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvo {

struct EnvironmentSnapshot {
  std::vector<std::string> entries;  // already reduced among themselves
  std::vector<std::size_t> nameLen;  // length of each entry's name; npos without "="
};

}  // namespace korvo
