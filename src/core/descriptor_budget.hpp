// The descriptor budget: how the open-file limit is shared out between the status service's
// connections and the commands, so that neither can starve the other. Computed once at start-up
// and held by the daemon's owner; never changes while the daemon runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvo {

// The open-file limit is shared out so that no client of the status service
// can take the descriptors the commands need: a fixed share for everything
// but commands and connections (the standard streams, the reactor, the
// listener, the state file, a start's pipes while it is set up), a share for
// the connections the service holds at once, and the rest for commands, three
// descriptors each (two pipes and a pidfd).
inline constexpr std::size_t kOtherDescriptors = 64;
inline constexpr std::size_t kDescriptorsPerCommand = 3;

struct DescriptorBudget {
  std::size_t connections;  // HTTP connections held at once
  std::size_t commands;     // commands running at once, at least 1
};

// Pure: the budget under an open-file limit of `softLimit`. Without
// `maxConnections` (0) a quarter of the limit goes to connections and the
// other descriptors (192 connections of 1024); with it, that many.
DescriptorBudget descriptorBudget(std::uint64_t softLimit, std::size_t maxConnections);

// The budget under the soft RLIMIT_NOFILE of the moment, for the daemon's
// `maxConnections` (0: derived).
DescriptorBudget currentDescriptorBudget(std::size_t maxConnections);

}  // namespace korvo
