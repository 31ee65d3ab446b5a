// The flapping rule: when a check starts flapping, what it holds back, and when it ends.
#include "core/flapping.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

// The cases are written in seconds and scaled at the call. The 64-bit type matters, as 10'000 s is
// already 10^13 ns.
constexpr std::int64_t kSecond = 1'000'000'000;

// One event of a case: a change at `at` seconds, or (change false) a look for the end of the
// flapping at `at`, with what it should lead to.
struct Event {
  bool change;
  std::int64_t at;
  FlapStep step;  // for a change
  bool ended;     // for a look
};

Event change(std::int64_t at, FlapStep step) { return {true, at, step, false}; }
// The step is a filler here, as `ended` is in change(): the loop reads just the field that belongs
// to the kind of event.
Event look(std::int64_t at, bool ended) { return {false, at, FlapStep::Notify, ended}; }

struct Case {
  std::string what;
  // An empty rule `{}` stands for flapping detection switched off.
  FlapRule rule;
  std::vector<Event> events;
};

TEST(Flapping, StartsAtTheCountWithinTheWindowHoldsThenEndsAfterAQuietWindow) {
  const FlapRule rule{4, 600 * kSecond};
  // The window is half open. With 4 changes in 600 s, the change at 600 no longer counts the one
  // at 0, leaving 200, 400 and 600, so it is notified; at 601 there are four and flapping starts.
  // A held change also pushes the end back: after one at 500 the end comes at 1'100, not at 603.
  const std::vector<Case> cases = {
      {"off: every change is notified", {},
       {change(0, FlapStep::Notify), change(1, FlapStep::Notify), change(2, FlapStep::Notify),
        change(3, FlapStep::Notify), change(4, FlapStep::Notify), look(10'000, false)}},
      {"the fourth change within the window starts it, later ones are held",
       rule,
       {change(0, FlapStep::Notify), change(60, FlapStep::Notify), change(120, FlapStep::Notify),
        change(180, FlapStep::Start), change(240, FlapStep::Hold), change(300, FlapStep::Hold)}},
      {"changes spread wider than the window never start it",
       rule,
       {change(0, FlapStep::Notify), change(300, FlapStep::Notify), change(599, FlapStep::Notify),
        change(900, FlapStep::Notify), change(1'199, FlapStep::Notify)}},
      {"a change exactly one window old is outside it",
       rule,
       {change(0, FlapStep::Notify), change(200, FlapStep::Notify), change(400, FlapStep::Notify),
        change(600, FlapStep::Notify), change(601, FlapStep::Start)}},
      {"the end comes a whole window after the last change, once",
       rule,
       {change(0, FlapStep::Notify), change(1, FlapStep::Notify), change(2, FlapStep::Notify),
        change(3, FlapStep::Start), look(602, false), change(500, FlapStep::Hold), look(1'099, false),
        look(1'100, true), look(1'101, false), look(5'000, false)}},
      {"after the end the count starts again from nothing",
       rule,
       {change(0, FlapStep::Notify), change(1, FlapStep::Notify), change(2, FlapStep::Notify),
        change(3, FlapStep::Start), look(603, true), change(604, FlapStep::Notify),
        change(605, FlapStep::Notify), change(606, FlapStep::Notify), change(607, FlapStep::Start)}},
      {"a look before any flapping ends nothing", rule, {change(0, FlapStep::Notify), look(700, false)}},
      {"two changes suffice when the rule says so",
       {2, 10 * kSecond},
       {change(0, FlapStep::Notify), change(5, FlapStep::Start), look(14, false), look(15, true)}},
  };
  for (const Case& c : cases) {
    // One state lives through all events of a case, so each expected value depends on the events
    // listed before it.
    FlapState s;
    for (std::size_t k = 0; k < c.events.size(); ++k) {
      const Event& e = c.events[k];
      if (e.change) {
        EXPECT_EQ(noteChange(s, c.rule, e.at * kSecond), e.step) << c.what << ", event " << k;
      } else {
        // This call changes the state as well: it reports the end once, and a later look gets
        // false until flapping has started again.
        EXPECT_EQ(quietEnded(s, c.rule, e.at * kSecond), e.ended) << c.what << ", event " << k;
      }
      // The remembered times stay below the count that starts flapping, at most 3 for a rule of 4,
      // however many changes are held. The floor of 1 keeps the bound meaningful for a rule with a
      // count of zero or less: the list must then be empty.
      EXPECT_LT(s.recent.size(), static_cast<std::size_t>(std::max(c.rule.changes, 1))) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvo
