// The table's owner: identities that survive a reload, what a reload keeps,
// and the version numbers that readers derive from.
#include "core/check_table.hpp"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/loop_thread.hpp"

namespace korvo {
namespace {

config check(std::string name, std::string plugin = "p") {
  config c;
  c.Name = std::move(name);
  c.Plugin = std::move(plugin);
  return c;
}

std::vector<std::string> names(const CheckTable& t) {
  std::vector<std::string> out;
  for (const config& c : t) out.push_back(c.Name);
  return out;
}

TEST(CheckTable, ReplaceKeepsIdentityAndRunValuesByName) {
  CheckTable t{{check("a"), check("b"), check("c")}};
  const CheckTable::Id a = t.idAt(0), b = t.idAt(1), c = t.idAt(2);
  t.edit(0).Counter = 7;
  t.edit(0).Status = 2;
  t.edit(0).CurrentStatus = 1;
  t.edit(0).Output = "a out";
  t.editPolicy(0).streak = 1;
  t.editPolicy(0).pending = 1;
  t.edit(2).Output = "c out";

  config changed = check("c", "other");
  changed.Counter = 99;  // a fresh record's start values are replaced by the kept ones
  std::vector<CheckPolicy> policies(3);
  policies[1].confirm = 3;
  const CheckTable::Changes ch = t.replace({check("new"), changed, check("a")}, policies);

  EXPECT_EQ(names(t), (std::vector<std::string>{"new", "c", "a"}));
  EXPECT_EQ(ch.added, std::vector<std::string>{"new"});
  EXPECT_EQ(ch.removed, std::vector<std::string>{"b"});
  EXPECT_EQ(ch.changed, std::vector<std::string>{"c"});
  EXPECT_EQ(ch.unchanged, 1u);

  // A run holding an identity finds its record at its new place, or not at all.
  EXPECT_EQ(t.indexOf(a), 2u);
  EXPECT_EQ(t.indexOf(c), 1u);
  EXPECT_EQ(t.indexOf(b), std::nullopt);
  EXPECT_NE(t.idAt(0), a);
  EXPECT_NE(t.idAt(0), b);
  EXPECT_NE(t.idAt(0), c);

  EXPECT_EQ(t.read(2).Counter, 7);
  EXPECT_EQ(t.read(2).Status, 2);
  EXPECT_EQ(t.read(2).CurrentStatus, 1);
  EXPECT_EQ(t.read(2).Output, "a out");
  EXPECT_EQ(t.policies()[2].streak, 1);  // a confirmation under way goes on
  EXPECT_EQ(t.read(1).Counter, 0);
  EXPECT_EQ(t.read(1).Plugin, "other");
  EXPECT_EQ(t.read(1).Output, "c out");
  EXPECT_EQ(t.policies()[1].confirm, 3);  // the policy keys come from the new file
  EXPECT_EQ(t.read(0).Output, "Waiting for output");
}

TEST(CheckTable, SharedNamesPairInTableOrder) {
  CheckTable t{{check("d"), check("d")}};
  t.edit(0).Output = "first";
  t.edit(1).Output = "second";
  const CheckTable::Id first = t.idAt(0), second = t.idAt(1);
  const CheckTable::Changes ch = t.replace({check("d"), check("x"), check("d"), check("d")}, {});
  EXPECT_EQ(t.idAt(0), first);
  EXPECT_EQ(t.idAt(2), second);
  EXPECT_EQ(t.read(2).Output, "second");
  EXPECT_EQ(t.read(3).Output, "Waiting for output");
  EXPECT_EQ(ch.added, (std::vector<std::string>{"x", "d"}));
  EXPECT_TRUE(ch.removed.empty());
}

TEST(CheckTable, VersionMovesWithWritesOnlyAndNeverRepeats) {
  CheckTable t{{check("a")}};
  const auto v = t.version();
  const auto layout = t.layout();
  (void)t.read(0).Name;
  (void)t.records();
  (void)t.indexOf(t.idAt(0));
  t.editPolicy(0).streak = 1;
  EXPECT_EQ(t.version(), v);
  (void)t.edit(0);  // an edit counts whether or not the caller then writes
  EXPECT_NE(t.version(), v);
  const auto edited = t.version();
  schedulerPass(t.editAll());
  EXPECT_NE(t.version(), edited);
  EXPECT_EQ(t.layout(), layout);
  t.replace({check("a")}, {});
  EXPECT_NE(t.layout(), layout);
  // Records assigned anew never bring back a number a reader may still hold.
  std::vector<std::uint64_t> seen{v, edited, t.version()};
  t = std::vector<config>{check("a")};
  for (const std::uint64_t old : seen) EXPECT_NE(t.version(), old);
}

// Run statistics belong to the record's identity: a reload that adds,
// removes and reorders records moves them along, a shared name pairs them in
// table order, and a new record starts at zero.
TEST(CheckTable, StatisticsFollowTheRecordThroughAReload) {
  CheckTable t{{check("a"), check("d"), check("b"), check("d")}};
  t.editStats(0).runs = 1;
  t.editStats(1).runs = 2;
  t.editStats(2).runs = 3;
  t.editStats(3).runs = 4;
  t.editStats(3).lastRunEndMs = 1700000000123;
  t.replace({check("new"), check("d"), check("a"), check("d"), check("d")}, {});
  std::vector<std::uint64_t> runs;
  for (const CheckStats& s : t.stats()) runs.push_back(s.runs);
  EXPECT_EQ(runs, (std::vector<std::uint64_t>{0, 2, 1, 4, 0}));
  EXPECT_EQ(t.stats()[3].lastRunEndMs, 1700000000123);
  EXPECT_FALSE(t.stats()[4].lastRunEndMs);
  t.append(check("late"));
  EXPECT_EQ(t.stats().size(), t.size());
  t = std::vector<config>{check("x")};
  EXPECT_EQ(t.stats()[0].runs, 0u);
}

// Statistics are not part of the table's JSON form: changing them keeps the
// encoded table valid and moves statsVersion() instead, which also moves with
// every reload and never with a counter's tick.
TEST(CheckTable, StatisticsMoveTheirOwnVersionOnly) {
  CheckTable t{{check("a")}};
  const auto version = t.version();
  const auto stats = t.statsVersion();
  ++t.editStats(0).runs;
  EXPECT_EQ(t.version(), version);
  EXPECT_NE(t.statsVersion(), stats);
  const auto afterRun = t.statsVersion();
  schedulerPass(t.editAll());
  EXPECT_EQ(t.statsVersion(), afterRun);
  t.replace({check("a"), check("b")}, {});
  EXPECT_NE(t.statsVersion(), afterRun);
}

#if KORVO_LOOP_THREAD_CHECKS
// The one-thread rule is checked, not trusted: every way of changing the
// table ends the process when it is taken from another thread than the
// loop's (here the test's own), while reading from there is left alone.
TEST(CheckTableDeathTest, EveryMutatorOffTheLoopThreadEndsTheProcess) {
  CheckTable t{{check("a")}};
  const std::pair<const char*, std::function<void()>> mutators[] = {
      {"edit", [&t] { t.edit(0).Counter = 1; }},
      {"editAll", [&t] { (void)t.editAll(); }},
      {"editPolicy", [&t] { t.editPolicy(0).streak = 1; }},
      {"editStats", [&t] { ++t.editStats(0).runs; }},
      {"append", [&t] { t.append(check("b")); }},
      {"replace", [&t] { t.replace({check("b")}, {}); }},
      {"assign", [&t] { t = std::vector<config>{check("b")}; }},
  };
  for (const auto& [name, mutate] : mutators) {
    EXPECT_DEATH(std::thread(mutate).join(), "off the event-loop thread") << name;
  }
  std::thread([&t] { EXPECT_EQ(t.read(0).Name, "a"); }).join();
  t.edit(0).Counter = 2;  // and the loop's own thread still may
  EXPECT_EQ(t.read(0).Counter, 2);
}
#endif

}  // namespace
}  // namespace korvo
