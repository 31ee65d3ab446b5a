// The start gate: a few starts per loop turn, waiters in order, and whatever
// else is ready runs between two turns.
#include "exec/spawn_gate.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace korvo {
namespace {

namespace net = boost::asio;

std::size_t fakeChildrenStarting = 0;
std::size_t fakeStartingProbe() { return fakeChildrenStarting; }

TEST(StartGate, SpreadsStartsOverTurnsInOrderWithOtherWorkBetween) {
  net::io_context ioc;
  StartGate& gate = startGate(ioc.get_executor());
  std::vector<std::string> order;
  for (int k = 0; k < kStartsPerTurn; ++k) ASSERT_TRUE(gate.tryTake());
  EXPECT_FALSE(gate.tryTake());  // this turn's starts are spent

  // One turn's worth of waiters and one more.
  std::vector<std::string> waiters;
  for (int k = 0; k <= kStartsPerTurn; ++k) waiters.push_back("start " + std::to_string(k));
  for (const std::string& name : waiters) {
    gate.waitForStart([&order, name] { order.push_back(name); });
  }
  EXPECT_FALSE(gate.tryTake());  // no overtaking while others wait
  net::post(ioc, [&order] { order.push_back("other work"); });
  ioc.run();

  // The turn that spent the starts above ends when the gate's pump runs; the
  // next turn takes the first waiters, then the work queued meanwhile runs
  // before the last waiter's turn.
  std::vector<std::string> expected(waiters.begin(), waiters.end() - 1);
  expected.push_back("other work");
  expected.push_back(waiters.back());
  EXPECT_EQ(order, expected);
  ioc.restart();
  EXPECT_TRUE(gate.tryTake());  // a new turn once the queue has drained
}

TEST(StartGate, WaitersBehindStartsGoAfterThemAndCostNoStart) {
  net::io_context ioc;
  StartGate& gate = startGate(ioc.get_executor());
  std::vector<std::string> order;
  while (gate.tryTake()) {
  }
  std::vector<std::string> expected;
  for (int k = 0; k < 2 * kStartsPerTurn; ++k) {
    const std::string name = "start " + std::to_string(k);
    gate.waitForStart([&order, name] { order.push_back(name); });
    expected.push_back(name);
  }
  gate.waitBehind([&order] { order.push_back("behind"); });
  expected.push_back("behind");
  ioc.run();
  EXPECT_EQ(order, expected);

  // With nobody waiting it simply runs in a later turn, and the turn's
  // starts are all still there.
  ioc.restart();
  order.clear();
  gate.waitBehind([&order] { order.push_back("behind"); });
  ioc.run();
  EXPECT_EQ(order, std::vector<std::string>{"behind"});
  ioc.restart();
  for (int k = 0; k < kStartsPerTurn; ++k) EXPECT_TRUE(gate.tryTake());
}

TEST(StartGate, AWaiterBehindALongQueueWaitsForBoundedStartsOnly) {
  net::io_context ioc;
  StartGate& gate = startGate(ioc.get_executor());
  while (gate.tryTake()) {
  }
  int started = 0;
  int startedBeforeBehind = -1;
  const int queued = static_cast<int>(kBehindStarts) * 3;
  for (int k = 0; k < queued; ++k) gate.waitForStart([&started] { ++started; });
  gate.waitBehind([&] { startedBeforeBehind = started; });
  ioc.run();
  EXPECT_EQ(started, queued);
  EXPECT_EQ(startedBeforeBehind, static_cast<int>(kBehindStarts));
}

TEST(StartGate, RunningCommandsAreBoundedByTheOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  setConnectionLimit(100 - kOtherDescriptors - 2 * kDescriptorsPerCommand);
  ASSERT_EQ(runningCommandLimit(), 2u);
  {
    net::io_context ioc;  // its gate reads the limit when it is made
    StartGate& gate = startGate(ioc.get_executor());
    std::vector<std::string> order;
    std::vector<std::unique_ptr<StartSlot>> running;
    ASSERT_TRUE(gate.tryTake());
    running.push_back(std::make_unique<StartSlot>(gate));
    for (const char* name : {"a", "b", "c"}) {
      gate.waitForStart([&, name] {
        order.push_back(name);
        running.push_back(std::make_unique<StartSlot>(gate));
      });
    }
    // Runs what is ready; the loop stops each time it runs out of work.
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(order, std::vector<std::string>{"a"});  // two running: the limit

    // A run waiting behind the starts must not wait for them now: it may be
    // the very run whose end the starts wait for.
    gate.waitBehind([&order] { order.push_back("behind"); });
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "behind"}));

    running.erase(running.begin());  // the first command ends
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "behind", "b"}));
    running.clear();
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "behind", "b", "c"}));
  }
  setConnectionLimit(0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The connections' share and the commands' share never overlap, and under the
// usual limit of 1024 the commands keep the 256 they had.
TEST(StartGate, DescriptorBudgetKeepsTheSharesApart) {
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

TEST(StartGate, WaitersLeftAtShutdownAreDroppedNotCalled) {
  bool called = false;
  {
    net::io_context ioc;
    StartGate& gate = startGate(ioc.get_executor());
    while (gate.tryTake()) {
    }
    gate.waitForStart([&called] { called = true; });
  }
  EXPECT_FALSE(called);
}

TEST(StartGate, StartsWaitWhileChildrenAreOnTheirWayWithoutSpinning) {
  net::io_context ioc;
  StartGate& gate = startGate(ioc.get_executor());
  gate.setStartingProbe(fakeStartingProbe);
  fakeChildrenStarting = kStartingAtOnce;
  EXPECT_FALSE(gate.tryTake());
  bool started = false;
  gate.waitForStart([&started] { started = true; });

  // Held back over several recheck periods: the loop looks again now and
  // then (a spinning loop would run thousands of handlers here).
  std::size_t handlers = ioc.run_for(5 * kStartingRecheck);
  EXPECT_FALSE(started);
  EXPECT_LT(handlers, 50u);

  // One child got there: the start goes at the next look.
  fakeChildrenStarting = kStartingAtOnce - 1;
  ioc.run();
  EXPECT_TRUE(started);
  fakeChildrenStarting = 0;
}

}  // namespace
}  // namespace korvo
