// The silences file: what a save writes, what a load takes back, and what it refuses.
#include "state/quiet_file.hpp"

#include <algorithm>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/check_records.hpp"
#include "support/test_support.hpp"

namespace korvo {
namespace {

using testing::inFile;

// A fixed time handed to each call that needs one, so that ends such as kNow + 5 do not depend on
// the real clock.
constexpr std::int64_t kNow = 1'798'846'200;

config named(std::string name) {
  config c;
  c.Name = std::move(name);
  return c;
}

// Disk is at index 0 and web at index 1. The load test below reverses this order on purpose.
CheckTable twoChecks() {
  CheckTable t;
  t.append(named("disk"), inFile("disk.ini"));
  t.append(named("web"), inFile("web.ini"));
  return t;
}

TEST(QuietFile, SavesWith0600AndLoadsBackWhatIsStillInForce) {
  testing::ScratchDir dir;
  CheckTable table = twoChecks();
  QuietStore quiet;
  // The reason holds a line feed, which has to be escaped because the file keeps one entry per
  // line.
  quiet.addSilence("disk", kNow + 60, "line\nfeed \"quoted\" \xc3\xa9", "alice", kNow, true);
  quiet.addSilence("*", kNow + 5, "", "::1", kNow);
  quiet.acknowledge(table.idAt(1), Acknowledgement{"web", "web.ini", 2, "known", "bob", kNow, std::nullopt});
  // This acknowledgement ends at kNow + 5, while the one for web has no end. Only the latter
  // should outlast the load below.
  quiet.acknowledge(table.idAt(0), Acknowledgement{"disk", "disk.ini", 1, "", "bob", kNow, kNow + 5});
  const std::string path = silencesPathFor(dir / "state.json");
  EXPECT_EQ(path, dir / "state.json.silences");
  ::umask(022);
  // The result is an optional error, so false means the save worked. A umask of 022 does not take
  // away read permission from group and others, so the 0600 checked below has to come from the
  // writer.
  ASSERT_FALSE(writeQuietFile(quiet, table, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later start, with the checks in another order: acknowledgements follow their files.
  CheckTable later;
  later.append(named("web"), inFile("web.ini"));
  later.append(named("disk"), inFile("disk.ini"));
  QuietStore loaded;
  // Loading exactly at kNow + 5 tests the boundary: an end equal to the current time counts as
  // over. The silence for "*" and disk's acknowledgement go, and the silence until kNow + 60
  // stays.
  ASSERT_FALSE(decodeQuiet(testing::readFile(path), loaded, later, kNow + 5));
  ASSERT_EQ(loaded.silences().size(), 1u);  // the one that ended at kNow + 5 is gone
  const Silence& s = loaded.silences()[0];
  EXPECT_EQ(s.id, 1u);
  EXPECT_EQ(s.check, "disk");
  EXPECT_EQ(s.reason, "line\nfeed \"quoted\" \xc3\xa9");
  EXPECT_EQ(s.by, "alice");
  EXPECT_EQ(s.until, kNow + 60);
  EXPECT_EQ(s.created, kNow);
  EXPECT_TRUE(s.actions);
  ASSERT_EQ(loaded.acknowledgements().size(), 1u);
  const Acknowledgement* web = loaded.ackFor(later.idAt(0), kNow + 5);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->reason, "known");
  EXPECT_EQ(web->status, 2);
  // Ids 1 and 2 were given out before the save. Although 2 was dropped on loading, it is not used
  // again, because the next id is saved on its own line.
  EXPECT_EQ(loaded.addSilence("x", kNow + 9, "", "", kNow).id, 3u);  // ids go on
  // The file is one line for the next id, then one per entry.
  const std::string text = testing::readFile(path);
  // One line for the next id, two silences and two acknowledgements make 5. The count also shows
  // that the line feed in the reason did not split its entry, and that the save wrote entries with
  // a short time left.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST(QuietFile, RefusesAFileThatIsNotEntriesAndKeepsNothingOfIt) {
  const CheckTable table = twoChecks();
  const std::pair<const char*, const char*> cases[] = {
      {"{\"nextId\":2}\n{\"id\":1,\"check\":\"disk\"}\n", "line 2: not a silence"},
      {"{\"nextId\":0}\n", "line 1: nextId is not positive"},
      {"{\"ack\":\"disk.ini\",\"check\":\"disk\"}\n", "line 1: not an acknowledgement"},
      {"{\"what\":1}\n", "line 1: neither a silence nor an acknowledgement"},
      {"{\"nextId\":2}\n{\"id\":1,\n", "line 2: expected a field name in double quotes"},
      {"garbage", "line 1: expected a JSON object"},
  };
  for (const auto& [text, line] : cases) {
    QuietStore quiet;
    // The store holds a silence before the load, so a refused file must leave earlier contents
    // alone as well as add nothing. A size of 1 after each case shows both.
    quiet.addSilence("kept", kNow + 60, "", "", kNow);
    const std::optional<std::string> problem = decodeQuiet(text, quiet, table, kNow);
    ASSERT_TRUE(problem) << text;
    EXPECT_EQ(*problem, line) << text;
    EXPECT_EQ(quiet.silences().size(), 1u) << text;
  }
  // Empty text is a valid file without entries, unlike "garbage" above.
  QuietStore empty;
  EXPECT_FALSE(decodeQuiet("", empty, table, kNow));
  EXPECT_TRUE(empty.silences().empty());
}

TEST(QuietFile, StartUpLoadsSaysWhyNotAndIsSilentWithoutAFile) {
  testing::ScratchDir dir;
  const CheckTable table = twoChecks();
  const std::string path = dir / "state.json.silences";
  // A leftover temporary file with no silences file beside it: the step must remove it, load
  // nothing and log nothing.
  testing::writeFile(dir / ".state.json.silences.tmp-1-2-3", "half a save");
  {
    testing::StderrCapture log;
    QuietStore quiet;
    runQuietLoadingStep(quiet, table, path, kNow);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});  // what a save cut short left is removed
  // The end at kNow + 1 is one second ahead of the load time, so this silence is still in force
  // and is kept.
  testing::writeFile(path, "{\"nextId\":4}\n{\"id\":3,\"check\":\"*\",\"until\":" + std::to_string(kNow + 1) +
                               ",\"reason\":\"\",\"by\":\"\",\"created\":0}\n");
  {
    testing::StderrCapture log;
    QuietStore quiet;
    runQuietLoadingStep(quiet, table, path, kNow);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Loaded silences from " + path});
    EXPECT_EQ(quiet.silences().size(), 1u);
  }
  testing::writeFile(path, "nonsense\n");
  {
    testing::StderrCapture log;
    QuietStore quiet;
    runQuietLoadingStep(quiet, table, path, kNow);
    // The log line joins the path and the decoder's own message, line number included, so a change
    // to either wording breaks this comparison.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Unable to load silences from " + path + ": line 1: expected a JSON object"});
  }
}

}  // namespace
}  // namespace korvo
