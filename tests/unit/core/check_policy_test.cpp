// The change decision over sequences of run results, and the scheduler pass
// while a change waits for confirmation.
#include "core/check_policy.hpp"

#include "core/check_table.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/check_table.hpp"

namespace korvo {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct Run {
  int atSec;
  std::int32_t status;  // the run's CurrentStatus
};

struct Case {
  const char* what;
  std::int32_t confirm;
  int renotifySec;            // 0: no reminders
  std::int32_t startStatus;   // Status before the first run (0, or restored from a state file)
  std::vector<Run> runs;
  std::string want;           // per run: C a change, R a reminder, - nothing
  std::int32_t endStatus;
};

// Feeds the runs through judgeRun as a check run does: a change takes the run's
// status over as Status.
std::pair<std::string, std::int32_t> replay(const Case& c) {
  CheckPolicy p;
  p.confirm = c.confirm;
  p.renotifyNs = c.renotifySec * kSecond;
  std::int32_t status = c.startStatus;
  std::string got;
  for (const Run& r : c.runs) {
    const RunVerdict v = judgeRun(p, status, r.status, r.atSec * kSecond);
    EXPECT_FALSE(v.change && v.reminder) << c.what;
    got.push_back(v.change ? 'C' : v.reminder ? 'R' : '-');
    if (v.change) status = r.status;
  }
  return {got, status};
}

std::vector<Run> every5s(std::vector<std::int32_t> statuses) {
  std::vector<Run> runs;
  for (std::size_t k = 0; k < statuses.size(); ++k) runs.push_back({static_cast<int>(k) * 5, statuses[k]});
  return runs;
}

TEST(ChangeDecision, FollowsTheTableOfRunSequences) {
  const std::vector<Case> cases = {
      {"confirm 1 is a change on every differing run", 1, 0, 0, every5s({0, 2, 2, 0, 1, -1, -1}), "-C-CCC-", -1},
      {"confirm 1 after a restart mid-change", 1, 0, 0, every5s({2}), "C", 2},
      {"two failures then recovery", 3, 0, 0, every5s({2, 2, 0, 0}), "----", 0},
      {"keeps failing", 3, 0, 0, every5s({2, 2, 2, 2, 2}), "--C--", 2},
      {"a flip back restarts the count", 3, 0, 0, every5s({2, 2, 0, 2, 2, 2}), "-----C", 2},
      {"another non-zero status restarts the count", 3, 0, 0, every5s({2, 2, 1, 1, 1}), "----C", 1},
      {"a recovery is confirmed too", 2, 0, 2, every5s({0, 2, 0, 0, 0}), "---C-", 0},
      {"confirm 2 both ways", 2, 0, 0, every5s({2, 2, 0, 2, 0, 0}), "-C---C", 0},
      {"reminders at the period while failing, none after recovery", 1, 6, 0,
       every5s({2, 2, 2, 2, 2, 0, 0, 0}), "C-R-RC--", 0},
      {"a change resets the reminder clock", 1, 6, 0, {{0, 2}, {4, 1}, {8, 1}, {11, 1}, {17, 1}}, "CC-RR", 1},
      {"after a restart on a problem the clock starts at the first run", 1, 6, 2, every5s({2, 2, 2}), "--R", 2},
      {"reminders go on while a recovery waits", 3, 6, 2, every5s({2, 0, 0, 0, 0}), "--RC-", 0},
      {"no reminders on status 0", 1, 6, 0, every5s({0, 0, 0}), "---", 0},
  };
  for (const Case& c : cases) {
    auto [got, status] = replay(c);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(status, c.endStatus) << c.what;
  }
}

TEST(ChangeDecision, ConfirmOneIsTheDefault) {
  // The policy a check without keys gets: a change exactly when the status differs.
  CheckPolicy p;
  for (std::int32_t confirmed : {0, 2, -1}) {
    for (std::int32_t latest : {0, 1, 2, -1, 255}) {
      const RunVerdict v = judgeRun(p, confirmed, latest, 0);
      EXPECT_EQ(v.change, latest != confirmed);
      EXPECT_FALSE(v.reminder);
      EXPECT_FALSE(p.waiting());
    }
  }
}

TEST(SchedulerPass, UsesRetryIntervalWhileAChangeWaits) {
  std::vector<config> table(3);
  for (config& c : table) c.Interval = 60;
  std::vector<CheckPolicy> policies(2);
  policies[0].retryInterval = 10;  // waiting: every 10 passes
  policies[0].streak = 1;
  policies[1].retryInterval = 10;  // nothing waits: Interval
  // table[2] has no policy entry: Interval.
  std::vector<int> dueAt(3, 0);
  for (int pass = 1; pass <= 60; ++pass) {
    for (std::size_t i : schedulerPass(table, policies)) {
      if (dueAt[i] == 0) dueAt[i] = pass;
    }
  }
  EXPECT_EQ(dueAt, (std::vector<int>{10, 60, 60}));
  // Once the change is decided the check counts towards Interval again (all
  // three fell due in pass 60).
  policies[0].streak = 0;
  int pass = 1;
  while (schedulerPass(table, policies).empty()) ++pass;
  EXPECT_EQ(pass, 60);
}

}  // namespace
}  // namespace korvo
