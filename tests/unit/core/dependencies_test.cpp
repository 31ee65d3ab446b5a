// Dependencies between checks: names resolved over the whole table, cycles and unknown names
// left out, and when a check's parents hold its notifications back.
#include "core/dependencies.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/check_table.hpp"

#include "support/check_records.hpp"

namespace korvo {
namespace {

using testing::checkAt;

using Names = std::vector<std::string>;

// Mirrors the DependencyFault fields under test. The defaulted operator== lets EXPECT_EQ compare
// whole vectors, so the order of the faults is checked along with their content.
struct Fault {
  DependencyFault::Kind kind;
  std::size_t check;
  std::string name;
  // For a cycle, the path by name, starting and ending at the check whose edge was dropped; empty
  // for an unknown name.
  Names cycle;
  bool operator==(const Fault&) const = default;
};

struct Case {
  std::string what;
  Names names;
  std::vector<Names> dependsOn;
  // Per check, the positions in `names` of its resolved parents, in dependsOn order.
  std::vector<std::vector<std::size_t>> parents;
  std::vector<Fault> faults;
};

constexpr auto kUnknown = DependencyFault::Kind::Unknown;
constexpr auto kCycle = DependencyFault::Kind::Cycle;

TEST(Dependencies, ResolvesNamesAndLeavesOutUnknownNamesAndCycles) {
  // In the longer cycle, a leads to b and b to c, so c's edge back to a closes the ring. That edge
  // alone is dropped: c keeps parent 3 (d), and the fault is filed under check 2 with the path c,
  // a, b, c.
  const std::vector<Case> cases = {
      {"none", {"a", "b"}, {{}, {}}, {{}, {}}, {}},
      {"children of one uplink", {"uplink", "web", "dns"}, {{}, {"uplink"}, {"uplink"}}, {{}, {0}, {0}}, {}},
      {"a chain and a diamond",
       {"a", "b", "c", "d"},
       {{}, {"a"}, {"a"}, {"b", "c"}},
       {{}, {0}, {0}, {1, 2}},
       {}},
      {"an unknown name", {"a", "b"}, {{}, {"a", "nowhere"}}, {{}, {0}}, {{kUnknown, 1, "nowhere", {}}}},
      {"itself", {"a"}, {{"a"}}, {{}}, {{kCycle, 0, "a", {"a", "a"}}}},
      {"two checks on each other: the edge that closes the cycle goes",
       {"a", "b"},
       {{"b"}, {"a"}},
       {{1}, {}},
       {{kCycle, 1, "a", {"b", "a", "b"}}}},
      {"a longer cycle beside a good dependency",
       {"a", "b", "c", "d"},
       {{"b"}, {"c"}, {"a", "d"}, {}},
       {{1}, {2}, {3}, {}},
       {{kCycle, 2, "a", {"c", "a", "b", "c"}}}},
      {"a name used twice means its first check",
       {"a", "x", "x"},
       {{"x"}, {}, {}},
       {{1}, {}, {}},
       {}},
      {"faults in check order, unknown before cycle",
       {"a", "b"},
       {{"b"}, {"a", "zz"}},
       {{1}, {}},
       {{kUnknown, 1, "zz", {}}, {kCycle, 1, "a", {"b", "a", "b"}}}},
  };
  for (const Case& c : cases) {
    const DependencyGraph g = resolveDependencies(c.names, c.dependsOn);
    EXPECT_EQ(g.parents, c.parents) << c.what;
    std::vector<Fault> faults;
    for (const DependencyFault& f : g.faults) faults.push_back({f.kind, f.check, f.name, f.cycle});
    EXPECT_EQ(faults, c.faults) << c.what;
  }
}

// Sets the names alone. The parents and isParent derived from them are read in the tests after
// applyDependencies has run over the finished table.
CheckPolicy dependingOn(Names names) {
  CheckPolicy p;
  p.extras.edit().dependsOn = std::move(names);
  return p;
}

TEST(Dependencies, AParentThatFailsOrHasNotRunHoldsItsChildren) {
  CheckTable table;
  table.append(checkAt("uplink", 0));
  table.append(checkAt("router", 0));
  table.append(checkAt("web", 2), dependingOn({"uplink", "router"}));
  table.append(checkAt("lonely", 2), dependingOn({"nowhere"}));
  // The one fault is "nowhere", which matches no check of the table.
  ASSERT_EQ(applyDependencies(table).size(), 1u);
  EXPECT_TRUE(table.policies()[0].extras->isParent);
  EXPECT_TRUE(table.policies()[1].extras->isParent);
  EXPECT_FALSE(table.policies()[2].extras->isParent);

  struct Step {
    std::uint64_t uplinkRuns, routerRuns;
    std::int32_t uplink, router;
    // The name of the first parent, in dependsOn order, that holds the check back, or nullopt when
    // none does. In the first step both parents have yet to run and "uplink" is expected.
    std::optional<std::string> holding;
  };
  // A status of 0 with zero runs still holds, because it is a start value and not a result: in the
  // second step router has status 0 but holds web. Any non-zero status holds too, including -1.
  const std::vector<Step> steps = {
      {0, 0, 0, 0, "uplink"},  // neither has run yet
      {1, 0, 0, 0, "router"},
      {1, 1, 0, 0, std::nullopt},
      {2, 1, 2, 0, "uplink"},
      {2, 2, 0, -1, "router"},
      {3, 3, 0, 0, std::nullopt},
  };
  for (const Step& s : steps) {
    // The table is shared by all steps, so each step sets all four values and nothing carries over
    // from the one before.
    table.editStats(0).runs = s.uplinkRuns;
    table.editStats(1).runs = s.routerRuns;
    table.edit(0).CurrentStatus = s.uplink;
    table.edit(1).CurrentStatus = s.router;
    EXPECT_EQ(parentHolding(table, 2), s.holding) << s.uplink << " " << s.router;
  }
  EXPECT_EQ(parentHolding(table, 3), std::nullopt);  // an unknown name holds nothing
  EXPECT_EQ(parentHolding(table, 0), std::nullopt);

  // A reload without the key leaves nobody depending on anybody.
  table.editPolicy(2).extras.edit().dependsOn.clear();
  // With this list cleared too, "nowhere" is no longer named, so the next resolve reports no
  // fault.
  table.editPolicy(3).extras.edit().dependsOn.clear();
  EXPECT_TRUE(applyDependencies(table).empty());
  EXPECT_TRUE(table.policies()[2].extras->parents.empty());
  // uplink still has its extras from the first resolve, so the flag has to be reset and not merely
  // left unset.
  EXPECT_FALSE(table.policies()[0].extras->isParent);
}

TEST(Dependencies, ACheckOutsideEveryLinkHoldsNoExtras) {
  // The clearing before each resolve must not give every check of the table the extras.
  CheckTable table;
  table.append(checkAt("uplink", 0));
  table.append(checkAt("web", 0), dependingOn({"uplink"}));
  // Names no parent and is named by nobody, so neither resolve has a reason to give it extras.
  table.append(checkAt("plain", 0));
  EXPECT_TRUE(applyDependencies(table).empty());
  EXPECT_TRUE(table.policies()[0].extras->isParent);
  EXPECT_FALSE(table.policies()[2].extras.holds());

  table.editPolicy(1).extras.edit().dependsOn.clear();
  EXPECT_TRUE(applyDependencies(table).empty());
  // Here the clearing has real work: uplink was marked as a parent by the first resolve. The same
  // pass must still leave the plain check without extras, which the last line checks again.
  EXPECT_FALSE(table.policies()[0].extras->isParent);
  EXPECT_TRUE(table.policies()[1].extras->parents.empty());
  EXPECT_FALSE(table.policies()[2].extras.holds());
}

}  // namespace
}  // namespace korvo
