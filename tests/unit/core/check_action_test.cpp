// The action decision over sequences of runs (statuses, actionAfter beside
// confirm, the window and its limit, runs during an action), and the saved
// account's text both ways.
#include "core/check_action.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/check_policy.hpp"

namespace korvo {
namespace {

constexpr std::int64_t kMs = 1000;  // ms per second

struct Run {
  int atSec;
  std::int32_t status;
};

// One scenario: a policy, the runs fed to it in order, and the expected decisions as a string with
// one character for each run.
struct Case {
  const char* what;
  ActionPolicy keys;
  std::vector<Run> runs;
  std::string want;  // per run: A the action runs, G given up, - nothing
};

// Builds a policy whose action is set, since without one nothing is decided. A limit of 0 means no
// limit, and the window is then of no consequence.
ActionPolicy keys(std::int32_t on, std::int32_t after, std::int32_t limit = 0, int windowSec = 3600) {
  ActionPolicy p;
  p.action = "systemctl restart web";
  p.actionOn = on;
  p.actionAfter = after;
  p.limit = limit;
  p.windowMs = windowSec * kMs;
  return p;
}

// Each run starts and ends at its second; an action ends at once.
std::string replay(ActionPolicy p, const std::vector<Run>& runs) {
  // The policy is a copy, so a scenario starts fresh, but within it the streak and the taken slots
  // carry over from run to run.
  std::string got;
  for (const Run& r : runs) {
    // Widened before multiplying: the literal is an int, and as few as 3 seconds in nanoseconds
    // would overflow one.
    const std::int64_t ns = std::int64_t{r.atSec} * 1'000'000'000;
    // Two clocks go in. The nanoseconds place the run against the end of the last action, the
    // milliseconds place it in the limit's window.
    const ActionStep step = decideAction(p, r.status, ns, r.atSec * kMs);
    got += step == ActionStep::run ? 'A' : step == ActionStep::giveUp ? 'G' : '-';
    // decideAction leaves it to its caller to record when an action ended, so the replay does it
    // here, at the same second.
    if (step == ActionStep::run) p.settledNs = ns;
  }
  return got;
}

TEST(ActionDecision, FollowsStatusesCountsAndTheWindow) {
  // In the row with limit 2 and a 30 s window, the actions at 0 and 10 fill it, so 20 gives up and
  // 29 stays silent. At 30 the first slot is exactly 30 s old and free again, hence A; 35 gives up
  // anew, and at 40 the slot from 10 is free. A recovery, by contrast, frees no slot: it only
  // allows giving up to be reported once more. In the last row the count must reach 2 before a
  // full window matters.
  const std::vector<Case> cases = {
      {"ok runs never act", keys(2, 1), {{0, 0}, {5, 0}}, "--"},
      {"a warning is below the default actionOn", keys(2, 1), {{0, 1}, {5, 1}}, "--"},
      {"a critical acts at once by default", keys(2, 1), {{0, 2}, {5, 2}, {10, 2}}, "AAA"},
      {"actionOn 1 takes warnings", keys(1, 1), {{0, 1}}, "A"},
      {"an unknown status is at least critical", keys(2, 1), {{0, 3}}, "A"},
      {"a plugin cut by its limit counts as failing", keys(2, 1), {{0, -1}}, "A"},
      {"three in a row, then three more after the action", keys(2, 3),
       {{0, 2}, {5, 2}, {10, 2}, {15, 2}, {20, 2}, {25, 2}}, "--A--A"},
      {"a good run starts the count again", keys(2, 3), {{0, 2}, {5, 2}, {10, 0}, {15, 2}, {20, 2}, {25, 2}},
       "-----A"},
      {"a warning between criticals starts it again too", keys(2, 2), {{0, 2}, {5, 1}, {10, 2}, {15, 2}}, "---A"},
      {"the limit gives up once, then waits", keys(2, 1, 3, 60),
       {{0, 2}, {5, 2}, {10, 2}, {15, 2}, {20, 2}, {25, 2}}, "AAAG--"},
      {"a slot that leaves the window is used at once", keys(2, 1, 2, 30),
       {{0, 2}, {10, 2}, {20, 2}, {29, 2}, {30, 2}, {35, 2}, {40, 2}, {45, 2}}, "AAG-AGAG"},
      {"a recovery lets the next episode give up again", keys(2, 1, 1, 60),
       {{0, 2}, {5, 2}, {10, 0}, {15, 2}, {20, 2}}, "AG-G-"},
      {"with actionAfter, a full window still waits for the count", keys(2, 2, 1, 60),
       {{0, 2}, {5, 2}, {10, 2}, {15, 2}, {20, 2}}, "-A-G-"},
  };
  for (const Case& c : cases) EXPECT_EQ(replay(c.keys, c.runs), c.want) << c.what;
}

TEST(ActionDecision, CountsTheSameRunsAsConfirm) {
  // confirm = 3 and actionAfter = 3 over one sequence: the action runs with the run that
  // confirms the change, and each check of a run is made on that run alone.
  const std::vector<std::int32_t> statuses = {2, 2, 0, 2, 2, 2, 2};
  CheckPolicy p;
  p.confirm = 3;
  p.actions = keys(2, 3);
  // The confirmed status, which starts as OK and moves only when judgeRun reports a change.
  std::int32_t status = 0;
  std::string changes, actions;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const std::int64_t ns = static_cast<std::int64_t>(i) * 5'000'000'000;
    const RunVerdict v = judgeRun(p, status, statuses[i], 0);
    // Later runs must be judged against the new status; left at 0, the seventh run would still
    // differ from it.
    if (v.change) status = statuses[i];
    const ActionStep step = decideAction(p.actions.edit(), statuses[i], ns, static_cast<std::int64_t>(i) * 5 * kMs);
    // The action lives in the policy's nested part, so its end is written back there, as in
    // replay. The streak then starts again, and the seventh run is only the first of a new three.
    if (step == ActionStep::run) p.actions.edit().settledNs = ns;
    changes += v.change ? 'C' : '-';
    actions += step == ActionStep::run ? 'A' : '-';
  }
  // The good run at index 2 resets both counts, so the runs at 3, 4 and 5 make the three and both
  // marks fall on index 5.
  EXPECT_EQ(changes, "-----C-");
  EXPECT_EQ(actions, "-----A-");
}

TEST(ActionDecision, RunsDuringOrBeforeTheEndOfAnActionDoNotCount) {
  ActionPolicy p = keys(2, 1);
  ASSERT_EQ(decideAction(p, 2, 0, 0), ActionStep::run);
  // The test plays the caller's part here: decideAction only answers that the action should run,
  // and the caller keeps acting and settledNs up to date.
  p.acting = true;
  EXPECT_EQ(decideAction(p, 2, 1'000'000'000, 1 * kMs), ActionStep::none) << "while it runs";
  p.acting = false;
  p.settledNs = 3'000'000'000;
  // The run started at 2 s and the action ended at 3 s. The start decides, although the other
  // clock already says 4 s.
  EXPECT_EQ(decideAction(p, 2, 2'000'000'000, 4 * kMs), ActionStep::none) << "started before its end";
  EXPECT_EQ(decideAction(p, 2, 4'000'000'000, 5 * kMs), ActionStep::run) << "the run after the grace";
  // Only granted decisions take a slot, so the two refused runs leave no time behind.
  EXPECT_EQ(p.takenMs, (std::vector<std::int64_t>{0, 5 * kMs}));
}

TEST(ActionDecision, AClockSetBackFreesNoSlot) {
  ActionPolicy p = keys(2, 1, 1, 60);
  // The single slot is taken at second 1,000,000 of the wall clock, far ahead of the times used
  // next.
  ASSERT_EQ(decideAction(p, 2, 0, 1'000'000 * kMs), ActionStep::run);
  // The board boots with a date long before the saved action.
  EXPECT_EQ(decideAction(p, 2, 1, 1000 * kMs), ActionStep::giveUp);
  // With the clock at 1000 s the saved time lies in the future. The window then counts from 1000
  // s: at 1030 s the slot is still taken, and at 1060 s, a full 60 s later, it is free. Otherwise
  // the check would wait until the old date came round again.
  EXPECT_EQ(actionsLeft(p, 1030 * kMs), 0);
  EXPECT_EQ(actionsLeft(p, 1060 * kMs), 1);
  EXPECT_EQ(actionsLeft(keys(2, 1), 0), -1) << "without a limit";
}

TEST(ActionDecision, WithoutAnActionNothingIsDecided) {
  // A hook alone is not an action. Even critical runs must then leave the streak and the slots
  // untouched.
  ActionPolicy p;
  p.hook = "ps -ef";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decideAction(p, 2, i, i), ActionStep::none);
  EXPECT_EQ(p.streak, 0);
  EXPECT_TRUE(p.takenMs.empty());
}

TEST(ActionAccounts, RoundTripAndUnreadableLinesAreLeftOut) {
  // The names hold the bytes that would break the format, such as a space, a percent sign and a
  // newline, plus a non-ASCII letter. An empty list and a time before 1970 must survive too.
  const std::vector<ActionAccount> accounts = {
      {"web", false, {1735775000123, 1735775001123}},
      {"disk %1 a\tb\n", true, {}},
      {"caf\xc3\xa9", false, {-5}},
  };
  const std::string text = encodeActionAccounts(accounts);
  // A line is the name, the given-up flag as 0 or 1, then the times, split by spaces. A space or
  // newline inside a name would end the field or the line, so it is escaped, and the percent sign
  // must be escaped as well: "%1" becomes "%251" and reads back as "%1".
  EXPECT_EQ(text, "web 0 1735775000123 1735775001123\ndisk%20%251%20a%09b%0A 1\ncaf%C3%A9 0 -5\n");
  const std::vector<ActionAccount> back = decodeActionAccounts(text);
  // The loop indexes both lists by the length of accounts, so a shorter result has to stop the
  // test here.
  ASSERT_EQ(back.size(), accounts.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].name, accounts[i].name);
    EXPECT_EQ(back[i].givenUp, accounts[i].givenUp);
    EXPECT_EQ(back[i].takenMs, accounts[i].takenMs);
  }
  // The lines left out have a flag other than 0 or 1, a time with a letter behind it, a bad hex
  // digit, an escape cut short, and nothing at all. One bad line does not spoil the others, and
  // the last line counts without a closing newline.
  const std::vector<ActionAccount> some =
      decodeActionAccounts("web 0 12\nbad 2 1\nhalf 0 12x\nesc%G1 0\nshort%4 0\n\nlast 1 7");
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].name, "web");
  EXPECT_EQ(some[1].name, "last");
  EXPECT_TRUE(some[1].givenUp);
  EXPECT_EQ(some[1].takenMs, std::vector<std::int64_t>{7});
}

}  // namespace
}  // namespace korvo
