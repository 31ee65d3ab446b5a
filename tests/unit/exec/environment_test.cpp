// The environment a run hands to its command: the reduced snapshot with the
// run's own entries must equal the plain reduction of the whole list, whatever
// the inherited environment holds (duplicates, entries without "=", empty ones).
#include "exec/environment.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/command_runner.hpp"

namespace korvo {
namespace {

using V = std::vector<std::string>;

// The snapshot the daemon takes when it starts with `inherited` as environ.
EnvironmentSnapshot snapshotOf(V inherited) {
  std::vector<char*> pointers;
  for (std::string& s : inherited) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return takeEnvironmentSnapshot(pointers.data());
}

V composed(const EnvironmentSnapshot& snapshot, const V& added) {
  std::vector<char*> envp;
  EXPECT_TRUE(composeEnvironment(snapshot, added, envp));
  EXPECT_EQ(envp.back(), nullptr);
  V out;
  for (std::size_t k = 0; k + 1 < envp.size(); ++k) out.emplace_back(envp[k]);
  return out;
}

TEST(ComposeEnvironment, EqualsTheReductionOfSnapshotAndAddedEntries) {
  const V inherited{"PATH=/bin", "HOSTNAME=outer", "", "A=1", "NOEQ", "A=2", "=x", "B=", "HOSTNAME=again"};
  V snapshot;  // what the snapshot keeps: every non-empty entry, in order
  for (const std::string& e : inherited)
    if (!e.empty()) snapshot.push_back(e);
  const EnvironmentSnapshot env = snapshotOf(inherited);
  const V addedCases[] = {
      {},
      {"HOSTNAME="},
      {"A=3", "PLUGIN_NAME=x", "A=4"},
      {"NOEQ=1", "=y", "PATH=/usr/bin"},
      {"NEW=1", "NOEQ", "B=2"},
  };
  for (const V& added : addedCases) {
    V all = snapshot;
    all.insert(all.end(), added.begin(), added.end());
    EXPECT_EQ(composed(env, added), reduceEnvironment(all).value()) << "added entries: " << added.size();
  }
}

TEST(ComposeEnvironment, NulInAnAddedEntryRefusesTheRun) {
  const EnvironmentSnapshot env = snapshotOf({"A=1"});
  std::vector<char*> envp;
  EXPECT_FALSE(composeEnvironment(env, {"A=2", std::string("MESSAGE=a\0b", 11)}, envp));
}

}  // namespace
}  // namespace korvo
