// The environment a run hands to its command: the reduced snapshot with the
// run's own entries must equal the plain reduction of the whole list, whatever
// the inherited environment holds (duplicates, entries without "=", empty ones).
#include "exec/environment.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/command_runner.hpp"

extern char** environ;

namespace korvo {
namespace {

using V = std::vector<std::string>;

// Takes the snapshot from `inherited` as if the daemon had started with it.
class InheritedEnvironment {
 public:
  explicit InheritedEnvironment(const V& inherited) : strings_(inherited) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
    saved_ = environ;
    environ = pointers_.data();
    initEnvironmentSnapshot();
    environ = saved_;
  }
  ~InheritedEnvironment() { initEnvironmentSnapshot(); }
  InheritedEnvironment(const InheritedEnvironment&) = delete;
  InheritedEnvironment& operator=(const InheritedEnvironment&) = delete;

 private:
  V strings_;
  std::vector<char*> pointers_;
  char** saved_ = nullptr;
};

V composed(const V& added) {
  std::vector<char*> envp;
  EXPECT_TRUE(composeEnvironment(added, envp));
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
  InheritedEnvironment env(inherited);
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
    EXPECT_EQ(composed(added), reduceEnvironment(all).value()) << "added entries: " << added.size();
  }
}

TEST(ComposeEnvironment, NulInAnAddedEntryRefusesTheRun) {
  InheritedEnvironment env({"A=1"});
  std::vector<char*> envp;
  EXPECT_FALSE(composeEnvironment({"A=2", std::string("MESSAGE=a\0b", 11)}, envp));
}

}  // namespace
}  // namespace korvo
