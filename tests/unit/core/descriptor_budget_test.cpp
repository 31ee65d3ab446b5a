// The descriptor budget: how the open-file limit is shared out between the
// status service's connections and the commands.
#include "core/descriptor_budget.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace korvo {
namespace {

// The connections' share and the commands' share never overlap, and under the
// usual limit of 1024 the commands keep the 256 they had.
TEST(DescriptorBudget, KeepsTheSharesApart) {
  struct Case {
    std::uint64_t soft;
    std::size_t maxConnections;
    std::size_t connections;
    std::size_t commands;
  };
  const Case cases[] = {
      {1024, 0, 192, 256},        // the usual limit
      {65536, 0, 16320, 16384},   // a raised limit raises both
      {1024, 500, 500, 153},      // a configured cap comes out of the commands' share
      {1024, 2000, 2000, 1},      // more than the limit holds: one command still runs
      {100, 0, 16, 6},            // a tiny limit: a few connections all the same
  };
  for (const Case& c : cases) {
    const DescriptorBudget b = descriptorBudget(c.soft, c.maxConnections);
    EXPECT_EQ(b.connections, c.connections) << c.soft << " " << c.maxConnections;
    EXPECT_EQ(b.commands, c.commands) << c.soft << " " << c.maxConnections;
  }
}

}  // namespace
}  // namespace korvo
