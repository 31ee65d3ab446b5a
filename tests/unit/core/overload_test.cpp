// The one-waiting-run rule under loads the machine cannot carry, and the
// minute's account of skipped runs behind the log line and the page's banner.
#include "core/overload.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/check_stats.hpp"
#include "core/check_table.hpp"

namespace korvo {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// A machine that runs `slots` commands at once, each for `runSec` seconds: it
// starts slots / runSec runs a second. Checks come in groups of one interval.
struct Group {
  std::size_t checks;
  std::int32_t interval;
};
struct Load {
  const char* what;
  std::vector<Group> groups;
  std::size_t slots;
  int runSec;
  bool skips;  // whether the load is more than the machine can start
};

struct Outcome {
  std::vector<int> worstGap;     // per check: the longest time without a start, in seconds
  std::vector<int> worstRepeat;  // of those, the longest between two starts
  std::size_t longestQueue = 0;
  std::uint64_t skipped = 0;
};

// Second by second for `seconds`: runs end, the scheduler pass counts down and
// admits the due runs by the rule into a FIFO queue (the start gate's order),
// and the free slots start runs from its front.
Outcome simulate(const Load& load, int seconds) {
  std::vector<config> table;
  for (const Group& g : load.groups) {
    for (std::size_t i = 0; i < g.checks; ++i) {
      config c;
      c.Interval = g.interval;
      table.push_back(c);
    }
  }
  std::vector<CheckStats> stats(table.size());
  std::vector<int> lastStart(table.size(), 0);
  std::deque<std::size_t> waiting;
  std::vector<int> endsAt;  // of the runs holding a slot
  Outcome out;
  out.worstGap.assign(table.size(), 0);
  out.worstRepeat.assign(table.size(), 0);
  for (int t = 1; t <= seconds; ++t) {
    std::erase_if(endsAt, [t](int end) { return end <= t; });
    for (const std::size_t i : schedulerPass(table)) {
      if (admitDueRun(stats[i])) waiting.push_back(i);
    }
    out.longestQueue = std::max(out.longestQueue, waiting.size());
    while (!waiting.empty() && endsAt.size() < load.slots) {
      const std::size_t i = waiting.front();
      waiting.pop_front();
      runLeftWaiting(stats[i]);
      out.worstGap[i] = std::max(out.worstGap[i], t - lastStart[i]);
      if (lastStart[i] > 0) out.worstRepeat[i] = std::max(out.worstRepeat[i], t - lastStart[i]);
      lastStart[i] = t;
      endsAt.push_back(t + load.runSec);
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    out.worstGap[i] = std::max(out.worstGap[i], seconds - lastStart[i]);
    out.skipped += stats[i].runsSkipped;
  }
  return out;
}

// The bound docs/performance.md states: a run waits behind at most one run of
// every other check, so it starts within ceil(N / slots) rounds of runSec
// seconds, and the check falls due again at most one Interval after a start.
// With equal intervals and a machine that starts half the runs that fall due,
// N / C = 2 Interval: a check runs at least once every 3 intervals.
int boundSec(const Load& load, std::int32_t interval) {
  std::size_t n = 0;
  for (const Group& g : load.groups) n += g.checks;
  const auto rounds = static_cast<int>((n + load.slots - 1) / load.slots);
  return interval + rounds * load.runSec;
}

TEST(Overload, EveryCheckRunsWithinTheBoundAndTheQueueHoldsOneRunPerCheckAtMost) {
  const Load loads[] = {
      {"half the work: 100 checks every 5 s, 10 starts a second", {{100, 5}}, 10, 1, true},
      {"half the work with runs of 2 s", {{50, 5}}, 10, 2, true},
      {"a fiftieth of the work", {{100, 5}}, 2, 5, true},
      {"fast and slow checks, a quarter of the work", {{10, 1}, {90, 60}}, 3, 1, true},
      {"one check too many", {{101, 5}}, 20, 1, true},
      {"a load that fits, all due in one pass", {{100, 10}}, 20, 1, false},
      {"a load that fits with runs of 2 s", {{30, 5}}, 20, 2, false},
  };
  for (const Load& load : loads) {
    SCOPED_TRACE(load.what);
    const Outcome out = simulate(load, 1200);
    std::size_t i = 0;
    for (const Group& g : load.groups) {
      for (std::size_t k = 0; k < g.checks; ++k, ++i) {
        ASSERT_LE(out.worstGap[i], boundSec(load, g.interval)) << "check " << i;
        // A load that fits runs every check on its interval once the first
        // pass's batch is through.
        if (!load.skips) {
          ASSERT_EQ(out.worstRepeat[i], g.interval) << "check " << i;
        }
      }
    }
    EXPECT_LE(out.longestQueue, i);
    EXPECT_EQ(out.skipped > 0, load.skips);
  }
}

TEST(Overload, HalfTheWorkRunsEachCheckAtLeastEveryThreeIntervals) {
  const Load half{"", {{200, 10}}, 10, 1, true};  // 20 due a second, 10 started
  const Outcome out = simulate(half, 3000);
  EXPECT_EQ(boundSec(half, 10), 3 * 10);
  EXPECT_LE(*std::max_element(out.worstGap.begin(), out.worstGap.end()), 3 * 10);
  // About half the due runs were skipped, none of them twice in a row queued.
  EXPECT_NEAR(static_cast<double>(out.skipped), 200.0 * 300 / 2, 200.0 * 300 * 0.05);
}

TEST(Overload, TheRuleKeepsOneWaitingRunAndCountsTheRest) {
  CheckStats s;
  EXPECT_TRUE(admitDueRun(s));
  EXPECT_FALSE(admitDueRun(s));
  EXPECT_FALSE(admitDueRun(s));
  EXPECT_EQ(s.runsSkipped, 2u);
  runLeftWaiting(s);
  // Runs already started overlap: the next due run waits again.
  EXPECT_TRUE(admitDueRun(s));
  EXPECT_EQ(s.runsSkipped, 2u);
}

TEST(SkipAccount, OneLineAMinuteWithThatMinutesCountsAndNoneWhileQuiet) {
  struct Step {
    double atSec;
    std::optional<std::uint64_t> skipOf;  // a skipped run of this check, or a look at the account
    std::optional<std::string> line;      // what takeLine gives then
    std::optional<std::string> banner;    // what recent() gives then: "runs/checks"
  };
  const std::string tail = " checks skipped in the last minute; the machine cannot run every check on its interval";
  const std::vector<Step> steps = {
      {0, std::nullopt, std::nullopt, std::nullopt},
      {10, 7, std::nullopt, "1/1"},
      {11, 7, std::nullopt, "2/1"},
      {12, 8, std::nullopt, "3/2"},
      {69.9, std::nullopt, std::nullopt, "3/2"},
      {70, std::nullopt, "Overloaded: 3 runs of 2" + tail, "3/2"},
      {71, std::nullopt, std::nullopt, "3/2"},  // one line a minute
      {75, 9, std::nullopt, "3/2"},             // the written minute until it is a minute old
      {131, std::nullopt, std::nullopt, "1/1"}, // then the open one so far
      {134.9, std::nullopt, std::nullopt, "1/1"},
      {135, std::nullopt, "Overloaded: 1 runs of 1" + tail, std::nullopt},  // the last skip a minute ago
      {500, std::nullopt, std::nullopt, std::nullopt},
  };
  SkipAccount account;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atSec);
    const auto now = static_cast<std::int64_t>(s.atSec * kSecond);
    if (s.skipOf) account.note(*s.skipOf, now);
    EXPECT_EQ(account.takeLine(now), s.line);
    const std::optional<SkippedMinute> recent = account.recent(now);
    EXPECT_EQ(recent ? std::optional(std::to_string(recent->runs) + "/" + std::to_string(recent->checks))
                     : std::nullopt,
              s.banner);
  }
  EXPECT_EQ(account.total(), 4u);
}

}  // namespace
}  // namespace korvo
