// The per-check history: what is kept, for how long, and since when a status holds.
#include "core/check_history.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/daemon.hpp"

namespace korvo {
namespace {

TEST(CheckHistory, KeepsNothingUntilEnabled) {
  CheckHistory h;
  h.add(1, statusEvent(10, 0, 2, "x"));
  h.seen(1, 0, 10);
  EXPECT_EQ(h.eventsFor(1), nullptr);
  EXPECT_EQ(h.sinceFor(1), nullptr);
  // Calls made before enable() do not count as changes either, so the version stays at 0.
  EXPECT_EQ(h.version(), 0u);
}

TEST(CheckHistory, KeepsTheLatestHundredOfEachCheckOldestFirst) {
  CheckHistory h;
  h.enable();
  // With 150 events and room for 100, those at 0 to 49 drop out and 50 becomes the oldest. The
  // texts grow from one to three digits, so the events differ in length.
  for (int k = 0; k < 150; ++k) h.add(1, statusEvent(k, 0, 2, std::to_string(k)));
  h.add(2, notifiedEvent(7, "mail", 2));
  ASSERT_EQ(h.eventsFor(1)->size(), CheckHistory::kPerCheck);
  EXPECT_EQ(h.eventsFor(1)->front().at, 50);
  EXPECT_EQ(h.eventsFor(1)->back().at, 149);
  // The limit holds for each check on its own; the flood on check 1 takes no room from check 2.
  EXPECT_EQ(h.eventsFor(2)->size(), 1u);
  // Events of different lengths come back whole and in order after the oldest have gone.
  int k = 50;
  std::size_t bytes = 0;
  for (const EventLog::View e : *h.eventsFor(1)) {
    EXPECT_EQ(e.at, k);
    EXPECT_EQ(e.fields, statusEvent(k, 0, 2, std::to_string(k)).fields);
    // The bound allows 12 bytes beside the fields of an event, and the check below a quarter more
    // on top of the sum.
    bytes += e.fields.size() + 12;
    ++k;
  }
  // The counter ran from 50 to 150, so none of the hundred was skipped or repeated.
  EXPECT_EQ(k, 150);
  // A full history settles at about what it holds, not at twice that.
  EXPECT_LE(h.eventsFor(1)->capacity(), bytes + bytes / 4);
}

TEST(CheckHistory, SinceMovesOnlyWithTheStatus) {
  CheckHistory h;
  h.enable();
  h.seen(1, 0, 100);  // the first run: from now
  h.seen(1, 0, 200);  // same status: unchanged
  EXPECT_EQ(h.sinceFor(1)->at, 100);
  // A reported change sets the start to its own time, 300, and the run seen at 400 with the same
  // status leaves it there.
  h.changedTo(1, 2, 300);
  h.seen(1, 2, 400);
  EXPECT_EQ(h.sinceFor(1)->at, 300);
  EXPECT_EQ(h.sinceFor(1)->status, 2);
  h.seen(1, 1, 500);  // a status it was not told of (a restored state): from now
  EXPECT_EQ(h.sinceFor(1)->at, 500);
}

TEST(CheckHistory, ForgetsChecksThatLeftTheTable) {
  CheckTable table;
  table.append(config{}, CheckPolicy{});
  CheckHistory h;
  h.enable();
  h.add(table.idAt(0), notifiedEvent(1, "mail", 2));
  // The next id is not in the table, so it stands for a check that has gone. It gets both an event
  // and a start time, since both must be forgotten.
  h.add(table.idAt(0) + 1, notifiedEvent(1, "mail", 2));
  h.changedTo(table.idAt(0) + 1, 2, 1);
  const std::uint64_t before = h.version();
  h.forgetChecksNotIn(table);
  EXPECT_NE(h.eventsFor(table.idAt(0)), nullptr);
  EXPECT_EQ(h.eventsFor(table.idAt(0) + 1), nullptr);
  EXPECT_EQ(h.sinceFor(table.idAt(0) + 1), nullptr);
  // Forgetting alters what the history holds, so the version has to rise just as it does for an
  // addition.
  EXPECT_GT(h.version(), before);
}

TEST(EventText, KeepsTheFirstLineCutBetweenCharactersAndDropsBrokenBytes) {
  // In the fourth row 199 bytes and a two-byte letter make 201, so the whole letter goes and 199
  // remain; half of it would be broken UTF-8. The byte \xff is dropped without a substitute, which
  // leaves the two spaces around it side by side.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"DISK OK - free 40%|/=1GB\nlong text", "DISK OK - free 40%|/=1GB"},
      {"crlf\r\nnext", "crlf"},
      {"bad \xff byte", "bad  byte"},
      {std::string(199, 'a') + "\xc3\xa9", std::string(199, 'a')},  // é would pass 200 bytes
      {std::string(300, 'b'), std::string(kMaxEventText, 'b')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(eventText(c.in), c.out) << c.in;
}

TEST(EventFields, ShowEachKindsFieldsInOrder) {
  // Not everything in these two reaches the history: the check's name and the numbers 100, 50 and
  // 60 have no place in the expected text.
  Silence s{7, "disk", 100, "reboot \"now\"", "alice", 50, false};
  Acknowledgement a{"disk", "disk.ini", 2, "on it", "bob", 60, std::nullopt};
  // The expected text is the inside of a JSON object without its braces. The event's time is not
  // part of it, quotes in a reason are escaped, and an exit code that is not there leaves out its
  // key instead of showing null.
  struct Case {
    HistoryEvent e;
    std::string json;
  } cases[] = {
      {statusEvent(1, 0, 2, "DISK CRITICAL\nmore"), R"("kind":"status","from":0,"status":2,"output":"DISK CRITICAL")"},
      {notifiedEvent(1, "mail", 2), R"("kind":"notified","notifier":"mail","status":2)"},
      {failedEvent(1, "pager", 2, "exited with 3"), R"("kind":"failed","notifier":"pager","status":2,"error":"exited with 3")"},
      {suppressedEvent(1, "acknowledged", 2), R"("kind":"suppressed","reason":"acknowledged","status":2)"},
      {silenceEvent(1, "made", s), R"("kind":"silence","event":"made","id":7,"by":"alice","reason":"reboot \"now\"")"},
      {ackEvent(1, "ended", a), R"("kind":"ack","event":"ended","status":2,"by":"bob","reason":"on it")"},
      {actionEvent(1, "failed", 4), R"("kind":"action","outcome":"failed","exit":4)"},
      {actionEvent(1, "given_up", std::nullopt), R"("kind":"action","outcome":"given_up")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.fields, c.json);
}

TEST(QuietNotes, SilencesAndAcknowledgementsEnterTheHistoryOfTheChecksTheyCover) {
  Daemon daemon(Settings{}, DescriptorBudget{}, EnvironmentSnapshot{});
  config disk;
  disk.Name = "disk";
  config web;
  web.Name = "web";
  CheckPolicy diskFile;
  diskFile.file = "disk.ini";
  CheckPolicy webFile;
  webFile.file = "web.ini";
  daemon.configArray.append(disk, diskFile);
  daemon.configArray.append(web, webFile);
  // The ids are read once both checks are in the table; the quiet state and the history refer to
  // checks by them.
  const CheckTable::Id d = daemon.configArray.idAt(0), w = daemon.configArray.idAt(1);

  // Without the history nothing is noted.
  daemon.quiet.addSilence("*", 100, "before", "a", 1);
  daemon.history.enable();
  // Notes are kept only from here on. The silence "before" was made earlier and leaves none, but
  // it has used up id 1, which is why the next two carry 2 and 3.
  daemon.quiet.keepNotes();
  recordQuietNotes(daemon, 5);
  EXPECT_EQ(daemon.history.eventsFor(d), nullptr);

  daemon.quiet.addSilence("*", 100, "upgrade", "a", 5);
  // This one names the check by its file, while "*" covers both checks, so disk must not see it.
  daemon.quiet.addSilence("web.ini", 50, "web only", "a", 5);
  daemon.quiet.acknowledge(d, Acknowledgement{"disk", "disk.ini", 2, "known", "b", 5, std::nullopt});
  daemon.quiet.statusSeen(d, 0);  // the change ends it
  daemon.quiet.expire(60);        // "web only" ends
  // Moves the notes gathered since the last call into the histories of the checks concerned. At 60
  // the silence "upgrade", which lasts until 100, has not ended, so only its making is noted.
  recordQuietNotes(daemon, 60);
  // Joins a check's events into one string, oldest first. It dereferences the result of eventsFor,
  // so the check must have events by now.
  auto shown = [&](CheckTable::Id id) {
    std::string out;
    for (const EventLog::View e : *daemon.history.eventsFor(id)) {
      out += std::string(e.fields) + ";";
    }
    return out;
  };
  const std::string made = R"("kind":"silence","event":"made","id":2,"by":"a","reason":"upgrade";)";
  // The acknowledgement of disk shows up twice, once made and once ended by the status change, and
  // web's history holds nothing of it.
  EXPECT_EQ(shown(d), made + R"("kind":"ack","event":"made","status":2,"by":"b","reason":"known";)"
                             R"("kind":"ack","event":"ended","status":2,"by":"b","reason":"known";)");
  EXPECT_EQ(shown(w), made + R"("kind":"silence","event":"made","id":3,"by":"a","reason":"web only";)"
                             R"("kind":"silence","event":"ended","id":3,"by":"a","reason":"web only";)");
}

}  // namespace
}  // namespace korvo
