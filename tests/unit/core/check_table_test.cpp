// The table's owner: identities that survive a reload, what a reload keeps,
// and the version numbers that readers derive from.
#include "core/check_table.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  t[0].Counter = 7;
  t[0].Status = 2;
  t[0].CurrentStatus = 1;
  t[0].Output = "a out";
  t.policy(0).streak = 1;
  t.policy(0).pending = 1;
  t[2].Output = "c out";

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

  EXPECT_EQ(t[2].Counter, 7);
  EXPECT_EQ(t[2].Status, 2);
  EXPECT_EQ(t[2].CurrentStatus, 1);
  EXPECT_EQ(t[2].Output, "a out");
  EXPECT_EQ(t.policy(2).streak, 1);  // a confirmation under way goes on
  EXPECT_EQ(t[1].Counter, 0);
  EXPECT_EQ(t[1].Plugin, "other");
  EXPECT_EQ(t[1].Output, "c out");
  EXPECT_EQ(t.policy(1).confirm, 3);  // the policy keys come from the new file
  EXPECT_EQ(t[0].Output, "Waiting for output");
}

TEST(CheckTable, SharedNamesPairInTableOrder) {
  CheckTable t{{check("d"), check("d")}};
  t[0].Output = "first";
  t[1].Output = "second";
  const CheckTable::Id first = t.idAt(0), second = t.idAt(1);
  const CheckTable::Changes ch = t.replace({check("d"), check("x"), check("d"), check("d")}, {});
  EXPECT_EQ(t.idAt(0), first);
  EXPECT_EQ(t.idAt(2), second);
  EXPECT_EQ(t[2].Output, "second");
  EXPECT_EQ(t[3].Output, "Waiting for output");
  EXPECT_EQ(ch.added, (std::vector<std::string>{"x", "d"}));
  EXPECT_TRUE(ch.removed.empty());
}

TEST(CheckTable, VersionMovesWithWritesOnlyAndNeverRepeatsAcrossTables) {
  CheckTable t{{check("a")}};
  CheckTable u{{check("a")}};
  EXPECT_NE(t.version(), u.version());
  const auto v = t.version();
  const auto layout = t.layout();
  const CheckTable& reader = t;
  (void)reader[0].Name;
  (void)reader.indexOf(t.idAt(0));
  t.policy(0).streak = 1;
  EXPECT_EQ(t.version(), v);
  t[0].Counter = 1;
  EXPECT_NE(t.version(), v);
  schedulerPass(t.fields());
  EXPECT_EQ(t.layout(), layout);
  t.replace({check("a")}, {});
  EXPECT_NE(t.layout(), layout);
}

// Run statistics belong to the record's identity: a reload that adds,
// removes and reorders records moves them along, a shared name pairs them in
// table order, and a new record starts at zero.
TEST(CheckTable, StatisticsFollowTheRecordThroughAReload) {
  CheckTable t{{check("a"), check("d"), check("b"), check("d")}};
  t.stats(0).runs = 1;
  t.stats(1).runs = 2;
  t.stats(2).runs = 3;
  t.stats(3).runs = 4;
  t.stats(3).lastRunEndMs = 1700000000123;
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
  ++t.stats(0).runs;
  EXPECT_EQ(t.version(), version);
  EXPECT_NE(t.statsVersion(), stats);
  const auto afterRun = t.statsVersion();
  schedulerPass(t.fields());
  EXPECT_EQ(t.statsVersion(), afterRun);
  t.replace({check("a"), check("b")}, {});
  EXPECT_NE(t.statsVersion(), afterRun);
}

}  // namespace
}  // namespace korvo
