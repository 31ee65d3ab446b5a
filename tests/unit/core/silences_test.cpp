// The quiet store: which silence or acknowledgement holds a check's notifications back, their
// ends, and what the end of the quiet hands back for the notifiers.
#include "core/silences.hpp"

#include <gtest/gtest.h>

#include "support/check_records.hpp"

namespace korvo {
namespace {

using testing::checkAt;
using testing::inFile;

constexpr std::int64_t kNow = 1'798'846'200;

// Two checks in a table of their own and an empty store. Time is passed in as a number of seconds,
// so the tests step over an end without waiting for it.
class Quiet : public ::testing::Test {
 protected:
  Quiet() {
    table.append(checkAt("disk", 2), inFile("disk.ini"));
    table.append(checkAt("web", 0), inFile("web.ini"));
  }
  // Looked up by position at the time of the call: once the table is replaced, position 0 may be
  // another check with another id.
  CheckTable::Id disk() const { return table.idAt(0); }
  CheckTable::Id web() const { return table.idAt(1); }
  // Asks the store as a caller with a table would, with the name and file found through the id.
  // The id must still be in the table, since the result of indexOf is dereferenced unchecked.
  std::optional<Suppression> of(CheckTable::Id id, std::int64_t now = kNow) const {
    const std::size_t i = *table.indexOf(id);
    return quiet.suppression(id, table.read(i).Name, table.policies()[i].file, now);
  }
  CheckTable table;
  QuietStore quiet;
};

TEST_F(Quiet, SilenceCoversByNameFileOrStarUntilItsEnd) {
  struct Case {
    const char* check;
    bool disk, web;
  };
  const Case cases[] = {{"disk", true, false}, {"disk.ini", true, false}, {"*", true, true}, {"db", false, false}};
  for (const Case& c : cases) {
    // A new store for each case, or the "*" silence would still cover the checks when "db" is
    // tried.
    QuietStore fresh;
    fresh.addSilence(c.check, kNow + 10, "", "", kNow);
    EXPECT_EQ(fresh.suppression(disk(), "disk", "disk.ini", kNow).has_value(), c.disk) << c.check;
    EXPECT_EQ(fresh.suppression(web(), "web", "web.ini", kNow).has_value(), c.web) << c.check;
    // At its `until` it is over.
    EXPECT_FALSE(fresh.suppression(disk(), "disk", "disk.ini", kNow + 10)) << c.check;
  }
}

TEST_F(Quiet, AcknowledgementComesFirstAndTheLatestSilenceIsTheOneShown) {
  quiet.addSilence("disk", kNow + 100, "short", "a", kNow);
  quiet.addSilence("*", kNow + 500, "long", "b", kNow);
  // Added last but ending before the "*" silence, so order of adding and exactness of the name
  // both lose to the latest end: 500 seconds after 23:30:00 is 23:38:20.
  quiet.addSilence("disk", kNow + 200, "middle", "c", kNow);
  ASSERT_TRUE(of(disk()));
  EXPECT_EQ(of(disk())->silence->reason, "long");
  EXPECT_EQ(suppressedLine("disk", *of(disk())),
            "Notification for check disk not sent: silenced until 2027-01-01T23:38:20Z by b: long");
  quiet.acknowledge(disk(), Acknowledgement{"disk", "disk.ini", 2, "on it", "alice", kNow, std::nullopt});
  ASSERT_EQ(of(disk())->kind, Suppression::Kind::Acknowledged);
  EXPECT_EQ(suppressedLine("disk", *of(disk())), "Notification for check disk not sent: acknowledged by alice: on it");
}

TEST_F(Quiet, AcknowledgementEndsOnAnotherStatusAtItsUntilOrWhenItsCheckLeaves) {
  quiet.acknowledge(disk(), Acknowledgement{"disk", "disk.ini", 2, "", "", kNow, kNow + 60});
  // The status that was acknowledged, seen again, does not end the acknowledgement.
  quiet.statusSeen(disk(), 2);
  EXPECT_TRUE(quiet.ackFor(disk(), kNow));
  EXPECT_FALSE(quiet.ackFor(disk(), kNow + 60));
  // Asked at kNow below, well before the until, so only the change from 2 to 1 can have ended it.
  quiet.statusSeen(disk(), 1);
  EXPECT_FALSE(quiet.ackFor(disk(), kNow));

  quiet.acknowledge(disk(), Acknowledgement{"disk", "disk.ini", 2, "", "", kNow, std::nullopt});
  quiet.addSilence("disk", kNow + 60, "", "", kNow);
  // Disk leaves the table here, and its acknowledgement, which is tied to the id, goes with the
  // next forgetChecksNotIn.
  table.replace({checkAt("web", 0)}, {inFile("web.ini")});
  quiet.forgetChecksNotIn(table);
  EXPECT_TRUE(quiet.acknowledgements().empty());
  EXPECT_EQ(quiet.silences().size(), 1u);  // a silence names checks by text and stays
}

TEST_F(Quiet, EndOfTheQuietReleasesOnlyChecksHeldBackAndNoLongerQuiet) {
  quiet.addSilence("*", kNow + 10, "", "", kNow);
  // Only the id is kept from the result, as removeSilence needs nothing else later.
  const std::uint64_t until20 = quiet.addSilence("disk", kNow + 20, "", "", kNow).id;
  quiet.noteSuppressed(disk(), Suppression::Kind::Silenced, 0);
  // The last argument is the status the notifiers last ran for. The 2 raises the count but does
  // not replace the 0, which is what the release reports below.
  quiet.noteSuppressed(disk(), Suppression::Kind::Silenced, 2);  // the first status held back is kept
  quiet.noteSuppressed(web(), Suppression::Kind::Silenced, 0);
  EXPECT_EQ(quiet.countsFor(disk())->silenced, 2u);
  EXPECT_EQ(quiet.countsFor(web())->silenced, 1u);

  // Nothing ended yet: nothing released, however often asked.
  quiet.expire(kNow + 5);
  EXPECT_TRUE(quiet.takeReleased(table, kNow + 5).empty());

  // The "*" silence ends: web is free, disk is still silenced by the other one.
  quiet.expire(kNow + 10);
  // Taking empties the list: web comes out once, and the same question asked again gives nothing.
  const auto first = quiet.takeReleased(table, kNow + 10);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].check, web());
  EXPECT_EQ(first[0].notifiedStatus, 0);
  EXPECT_TRUE(quiet.takeReleased(table, kNow + 10).empty());

  // Deleting the other frees disk, with the status its notifiers last ran for.
  ASSERT_TRUE(quiet.removeSilence(until20));
  // No expire call is needed after a removal, and kNow + 11 is still before the deleted silence's
  // own end, so the removal alone frees disk.
  const auto second = quiet.takeReleased(table, kNow + 11);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].check, disk());
  EXPECT_EQ(second[0].notifiedStatus, 0);
  EXPECT_TRUE(quiet.silences().empty());
}

TEST_F(Quiet, NotifiersThatRanLeaveNothingToRelease) {
  quiet.acknowledge(disk(), Acknowledgement{"disk", "disk.ini", 2, "", "", kNow, std::nullopt});
  quiet.noteSuppressed(disk(), Suppression::Kind::Acknowledged, 2);
  quiet.statusSeen(disk(), 0);  // the change ends the acknowledgement, and its notifiers run
  // Clears what noteSuppressed remembered. Without it the ended acknowledgement would release disk
  // and its notifiers would run a second time. The count of held back notifications stays at 1.
  quiet.notified(disk());
  EXPECT_TRUE(quiet.takeReleased(table, kNow).empty());
  EXPECT_EQ(quiet.countsFor(disk())->acknowledged, 1u);
}

TEST_F(Quiet, IdsAreNeverGivenOutTwiceAndVersionMovesWithEveryChange) {
  std::uint64_t v = quiet.version();
  // Tells whether the version differs from the last look and remembers the new one, so each call
  // covers just the steps since the call before.
  auto moved = [&] {
    const bool m = quiet.version() != v;
    v = quiet.version();
    return m;
  };
  EXPECT_EQ(quiet.addSilence("a", kNow + 5, "", "", kNow).id, 1u);
  EXPECT_TRUE(moved());
  EXPECT_TRUE(quiet.removeSilence(1));
  EXPECT_TRUE(moved());
  EXPECT_FALSE(quiet.removeSilence(1));
  EXPECT_FALSE(moved());
  EXPECT_EQ(quiet.addSilence("a", kNow + 5, "", "", kNow).id, 2u);
  quiet.expire(kNow + 4);
  EXPECT_TRUE(moved());  // the add
  // Nothing has reached its end, so a pass that changes nothing must leave the version alone.
  quiet.expire(kNow + 4);
  EXPECT_FALSE(moved());
  quiet.expire(kNow + 5);
  EXPECT_TRUE(moved());
  EXPECT_TRUE(quiet.silences().empty());
  // The third argument is the next id to give out, so numbering goes on after a restore even when
  // no silences came with it.
  quiet.restore({}, {}, 9);
  EXPECT_EQ(quiet.addSilence("a", kNow + 5, "", "", kNow).id, 9u);
}

TEST(Rfc3339, WritesUtcWithWholeSeconds) {
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(kNow), "2027-01-01T23:30:00Z");
  // A leap day in a century year that is divisible by 400.
  EXPECT_EQ(rfc3339(951782400), "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace korvo
