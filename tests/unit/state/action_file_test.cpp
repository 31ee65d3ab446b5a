// The account of actions beside the state file: saved 0600 by rename, read back by name into
// the checks that have an action, and never read or written for a table without one.
#include "state/action_file.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace korvo {
namespace {

using korvo::testing::ScratchDir;

config named(std::string name) {
  config c;
  c.Name = std::move(name);
  return c;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ActionFile, SavesPrivatelyAndLoadsByNameIntoChecksWithAnAction) {
  ScratchDir dir;
  const std::string state = dir / "state.json";
  CheckTable table{{named("web"), named("disk"), named("plain")}};
  table.editPolicy(0).actions.edit().action = "systemctl restart web";
  table.editPolicy(0).actions.edit().takenMs = {1000, 2000};
  table.editPolicy(1).actions.edit().action = "true";
  table.editPolicy(1).actions.edit().givenUp = true;
  ASSERT_EQ(writeActionFile(table, state), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat((state + ".actions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(state + ".actions"), "web 0 1000 2000\ndisk 1\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"state.json.actions"})) << "no temporary file is left";

  // A restart: the same checks, and one that has lost its action.
  CheckTable fresh{{named("plain"), named("disk"), named("web")}};
  fresh.editPolicy(2).actions.edit().action = "systemctl restart web";
  fresh.editPolicy(0).actions.edit().action = "true";
  {
    // A save cut short leaves its temporary file behind; the load clears it.
    std::ofstream(dir / ".state.json.actions.tmp-1-2-3") << "web 0\n";
  }
  testing::StderrCapture log;
  loadActionFile(fresh, state);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(fresh.policies()[2].actions->takenMs, (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_FALSE(fresh.policies()[2].actions->givenUp);
  EXPECT_TRUE(fresh.policies()[1].actions->takenMs.empty()) << "disk has no action now";
  EXPECT_FALSE(fresh.policies()[1].actions->givenUp);
  EXPECT_TRUE(fresh.policies()[0].actions->takenMs.empty()) << "plain has no saved account";
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"state.json.actions"}));
}

TEST(ActionFile, WithoutActionsNothingIsReadWrittenOrLogged) {
  ScratchDir dir;
  const std::string state = dir / "state.json";
  CheckTable table{{named("web")}};
  table.editPolicy(0).actions.edit().hook = "ps -ef";
  std::ofstream(state + ".actions") << "not an account";
  testing::StderrCapture log;
  loadActionFile(table, state);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(actionFilePath(""), "");
  EXPECT_EQ(writeActionFile(table, ""), std::nullopt);
}

TEST(ActionFile, AFileThatCannotBeReadIsLoggedAndCountsStartFromZero) {
  ScratchDir dir;
  const std::string state = dir / "state.json";
  ::mkdir((state + ".actions").c_str(), 0700);
  CheckTable table{{named("web")}};
  table.editPolicy(0).actions.edit().action = "true";
  testing::StderrCapture log;
  loadActionFile(table, state);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Unable to load the account of actions, every count starts from zero: read "),
            std::string::npos)
      << log.lines()[0];
  // A missing file is a fresh start, and says nothing.
  ::rmdir((state + ".actions").c_str());
  testing::StderrCapture quiet;
  loadActionFile(table, state);
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace korvo
