// The descriptor budget's arithmetic, and the open-file limit it is worked out from.
#include "core/descriptor_budget.hpp"

#include <algorithm>

#include <sys/resource.h>

namespace korvo {

DescriptorBudget descriptorBudget(std::uint64_t softLimit, std::size_t maxConnections) {
  constexpr std::size_t kMinConnections = 16;
  const std::uint64_t limit = std::min<std::uint64_t>(softLimit, std::uint64_t{1} << 40);
  DescriptorBudget b{};
  if (maxConnections > 0) {
    b.connections = maxConnections;
  } else {
    const std::uint64_t quarter = limit / 4;
    b.connections = quarter > kOtherDescriptors + kMinConnections ? static_cast<std::size_t>(quarter) - kOtherDescriptors
                                                                   : kMinConnections;
  }
  const std::uint64_t kept = std::uint64_t{b.connections} + kOtherDescriptors;
  b.commands = limit > kept + kDescriptorsPerCommand ? static_cast<std::size_t>((limit - kept) / kDescriptorsPerCommand)
                                                     : 1;
  return b;
}

DescriptorBudget currentDescriptorBudget(std::size_t maxConnections) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    // No limit to share out: a bound that only a runaway reaches.
    return descriptorBudget(std::uint64_t{1} << 20, maxConnections);
  }
  return descriptorBudget(rl.rlim_cur, maxConnections);
}

}  // namespace korvo
