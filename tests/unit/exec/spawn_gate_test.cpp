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

#include "core/descriptor_budget.hpp"

namespace korvo {
namespace {

namespace net = boost::asio;

// The commands' share under the open-file limit of the moment, as the daemon
// makes its gate with; the tests' loops count into their own statistics.
std::size_t usualLimit() { return currentDescriptorBudget(0).commands; }

std::size_t fakeChildrenStarting = 0;
std::size_t fakeStartingProbe() { return fakeChildrenStarting; }

TEST(StartGate, SpreadsStartsOverTurnsInOrderWithOtherWorkBetween) {
  DaemonStats stats;
  net::io_context ioc;
  StartGate& gate = installStartGate(ioc, usualLimit(), stats);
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
  DaemonStats stats;
  net::io_context ioc;
  StartGate& gate = installStartGate(ioc, usualLimit(), stats);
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
  DaemonStats stats;
  net::io_context ioc;
  StartGate& gate = installStartGate(ioc, usualLimit(), stats);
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
  const DescriptorBudget budget = currentDescriptorBudget(100 - kOtherDescriptors - 2 * kDescriptorsPerCommand);
  ASSERT_EQ(budget.commands, 2u);
  {
    DaemonStats stats;
    net::io_context ioc;
    StartGate& gate = installStartGate(ioc, budget.commands, stats);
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
    // What the metrics show: the commands holding a start, and the waiting.
    EXPECT_EQ(stats.commandsRunning, 2u);
    EXPECT_EQ(stats.commandsWaiting, 2u);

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
    running.clear();
    EXPECT_EQ(stats.commandsRunning, 0u);
    EXPECT_EQ(stats.commandsWaiting, 0u);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(StartGate, WaitersLeftAtShutdownAreDroppedNotCalled) {
  bool called = false;
  DaemonStats stats;  // outlives the loop, as the daemon's owner does
  {
    net::io_context ioc;
    StartGate& gate = installStartGate(ioc, usualLimit(), stats);
    while (gate.tryTake()) {
    }
    gate.waitForStart([&called] { called = true; });
    EXPECT_EQ(stats.commandsWaiting, 1u);
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(stats.commandsWaiting, 0u);
}

TEST(StartGate, StartsWaitWhileChildrenAreOnTheirWayWithoutSpinning) {
  DaemonStats stats;
  net::io_context ioc;
  StartGate& gate = installStartGate(ioc, usualLimit(), stats);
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
