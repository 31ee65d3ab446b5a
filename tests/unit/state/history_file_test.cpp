// The history file: what a save writes, what a load takes back, and what it refuses.
#include "state/history_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace korvo {
namespace {

// Builds a table with one check per file name, in the order given, so idAt(0) is the first one
// listed. The check's name is the part before the first dot: "disk.ini" gives the name "disk" and
// the file "disk.ini".
CheckTable checks(std::initializer_list<const char*> files) {
  CheckTable t;
  for (const char* f : files) {
    config c;
    c.Name = std::string(f).substr(0, std::string(f).find('.'));
    CheckPolicy p;
    p.file = f;
    t.append(c, p);
  }
  return t;
}

TEST(HistoryFile, SavesWith0600AndLoadsBackByFileName) {
  testing::ScratchDir dir;
  CheckTable table = checks({"disk.ini", "web.ini"});
  CheckHistory h;
  h.enable();
  // The quotes and the two-byte UTF-8 character must survive the trip, so the encoder has to
  // escape the first and keep the second.
  h.add(table.idAt(0), statusEvent(100, 0, 2, "bad \"quoted\" \xc3\xa9"));
  h.add(table.idAt(0), failedEvent(101, "pager", 2, "not started: no such file"));
  h.changedTo(table.idAt(0), 2, 100);
  h.seen(table.idAt(1), 0, 90);
  const std::string path = dir.path() + "/state.json.history";
  ASSERT_EQ(writeHistoryFile(h, table, path), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Loaded into a table of another order, with one check gone and one new.
  CheckTable later = checks({"new.ini", "web.ini", "disk.ini"});
  CheckHistory back;
  back.enable();
  // Disk was at index 0 when saved and is at index 2 here, so a load that went by position would
  // hand its events to new.ini.
  runHistoryLoadingStep(back, later, path);
  // A check with nothing saved gives a null pointer, not an empty list, which is why the pointer
  // for disk is checked before its size is read.
  EXPECT_EQ(back.eventsFor(later.idAt(0)), nullptr);
  ASSERT_NE(back.eventsFor(later.idAt(2)), nullptr);
  EXPECT_EQ(back.eventsFor(later.idAt(2))->size(), 2u);
  EXPECT_EQ(back.sinceFor(later.idAt(2))->at, 100);
  EXPECT_EQ(back.sinceFor(later.idAt(1))->at, 90);
  CheckTable same = checks({"disk.ini", "web.ini"});
  CheckHistory again;
  again.enable();
  // A second trip, without a file and through a table in the saved order: encoding what was
  // decoded must give the same text, so a value that is written but lost or altered on loading
  // shows up here.
  ASSERT_EQ(decodeHistory(encodeHistory(h, table), again, same), std::nullopt);
  EXPECT_EQ(encodeHistory(again, same), encodeHistory(h, table));
}

TEST(HistoryFile, RefusesAWholeFileForItsFirstBadLine) {
  CheckTable table = checks({"disk.ini"});
  const std::string good = R"({"file":"disk.ini","at":1,"kind":"notified","notifier":"mail","status":2})" "\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {good + "nonsense\n", "line 2: "},
      {good + R"({"file":"disk.ini","kind":"notified"})" "\n", "line 2: not an event"},
      {good + R"({"file":"disk.ini","at":1,"kind":"x","flag":true})" "\n", "line 2: field \"flag\" is neither"},
      {R"({"since":"disk.ini","at":1})" "\n", "line 1: not a status time"},
  };
  for (const Case& c : cases) {
    CheckHistory h;
    h.enable();
    const std::optional<std::string> error = decodeHistory(c.text, h, table);
    ASSERT_TRUE(error) << c.text;
    // rfind with position 0 matches only at the start, so this is a prefix test: the line number
    // is fixed while the rest of the message may vary.
    EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
    EXPECT_EQ(h.eventsFor(table.idAt(0)), nullptr);
  }
}

TEST(HistorySaver, SavesAChangedHistoryAtMostEveryFewSecondsUnlessForced) {
  testing::ScratchDir dir;
  CheckTable table = checks({"disk.ini"});
  CheckHistory h;
  h.enable();
  const std::string path = dir.path() + "/h";
  HistorySaver saver(h, table, path);
  struct stat st {};
  // The time is an argument, so the test moves the clock without waiting. The gap has already
  // passed at this call, so only the lack of recorded events holds the save back.
  saver.saveIfDue(HistorySaver::kMinSaveGapMs);  // nothing recorded: nothing written
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  h.add(table.idAt(0), notifiedEvent(1, "mail", 2));
  saver.saveIfDue(HistorySaver::kMinSaveGapMs);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  h.add(table.idAt(0), notifiedEvent(2, "mail", 2));
  saver.saveIfDue(HistorySaver::kMinSaveGapMs + 1000);  // too soon
  CheckHistory read;
  read.enable();
  runHistoryLoadingStep(read, table, path);
  // One event, not two: the call 1000 ms after the last save left the file as it was, and the
  // second event is still only in memory.
  EXPECT_EQ(read.eventsFor(table.idAt(0))->size(), 1u);
  // Same time as the skipped call, so the force flag alone makes the difference.
  saver.saveIfDue(HistorySaver::kMinSaveGapMs + 1000, true);
  CheckHistory forced;
  forced.enable();
  runHistoryLoadingStep(forced, table, path);
  EXPECT_EQ(forced.eventsFor(table.idAt(0))->size(), 2u);
}

}  // namespace
}  // namespace korvo
