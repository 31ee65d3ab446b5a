// The outbox's bookkeeping: the doubling waits, one entry at a time per check and notifier in
// the order they came, the cap, giving up, and the saved form read back.
#include "core/outbox.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

constexpr std::int64_t kNow = 1'798'846'200'000;

OutboxEntry entry(std::string check, std::string item, std::int64_t changedAtMs = kNow) {
  OutboxEntry e;
  e.check = std::move(check);
  e.file = e.check + ".ini";
  e.item = std::move(item);
  e.env = {"NAME=" + e.check, "STATUS=2"};
  e.changedAtMs = changedAtMs;
  return e;
}

Outbox outboxOf(std::int64_t retryForMs, std::size_t maxEntries = 10'000) {
  Outbox o;
  o.configure({.retryForMs = retryForMs, .firstWaitMs = 30'000, .maxEntries = maxEntries});
  return o;
}

TEST(OutboxLimits, WaitsDoubleFromTheFirstUpToSixtyTimesIt) {
  const OutboxLimits limits{.retryForMs = 1, .firstWaitMs = 30'000};
  const struct {
    std::uint32_t failures;
    std::int64_t waitMs;
  } cases[] = {{1, 30'000}, {2, 60'000}, {3, 120'000}, {6, 960'000}, {7, 1'800'000}, {8, 1'800'000},
               {1000, 1'800'000}};
  for (const auto& c : cases) EXPECT_EQ(limits.waitAfter(c.failures), c.waitMs) << c.failures;
  EXPECT_FALSE(OutboxLimits{}.enabled());
}

TEST(Outbox, OnlyTheFirstOfEachCheckAndNotifierIsDueAndTheRestFollowInOrder) {
  Outbox o = outboxOf(3'600'000);
  o.keep(entry("web", "mail"), kNow, true);
  o.keep(entry("web", "mail"), kNow, false);
  o.keep(entry("web", "pager"), kNow, false);
  o.keep(entry("disk", "mail"), kNow, true);
  EXPECT_TRUE(o.waiting("web", "web.ini", "mail"));
  EXPECT_FALSE(o.waiting("web", "web.ini", "sms"));
  EXPECT_FALSE(o.waiting("web", "other.ini", "mail"));

  // Before the first wait is over only the entry that was never tried may go.
  EXPECT_EQ(o.due(kNow + 29'999), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(o.due(kNow + 30'000), (std::vector<std::uint64_t>{1, 3, 4}));

  // A failure again doubles the wait; delivery lets the next one of its notifier go at once.
  o.failedAgain(1, kNow + 30'000);
  EXPECT_EQ(o.due(kNow + 30'000 + 59'999), (std::vector<std::uint64_t>{3, 4}));
  const OutboxEntry first = *o.find(1);
  o.delivered(1);
  EXPECT_EQ(o.due(kNow + 30'001), (std::vector<std::uint64_t>{2, 3, 4}));
  // The one behind a delivered entry may follow in the same pass; none is behind 2, 3 or 4.
  EXPECT_EQ(o.nextDue(first, kNow + 30'001), std::optional<std::uint64_t>(2));
  EXPECT_EQ(o.nextDue(*o.find(2), kNow + 30'001), std::nullopt);
  EXPECT_EQ(o.nextDue(first, kNow + 3'600'000), std::nullopt);  // past its retry period: given up instead
  o.delivered(2);
  EXPECT_FALSE(o.waiting("web", "web.ini", "mail"));
  EXPECT_EQ(o.deliveredLate(), 2u);
  EXPECT_EQ(o.countsFor("web", "web.ini")->retrying, 3u);
  EXPECT_EQ(o.countsFor("nothing", "nothing.ini"), nullptr);
}

TEST(Outbox, AFullOutboxDropsTheOldestFirst) {
  Outbox o = outboxOf(3'600'000, 2);
  EXPECT_TRUE(o.keep(entry("a", "mail"), kNow, true).empty());
  EXPECT_TRUE(o.keep(entry("b", "mail"), kNow, true).empty());
  const std::vector<OutboxEntry> dropped = o.keep(entry("c", "mail"), kNow, true);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].check, "a");
  EXPECT_FALSE(o.waiting("a", "a.ini", "mail"));
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.dropped(), 1u);
}

TEST(Outbox, EntriesPastTheRetryPeriodAreGivenUpAndNoLongerHoldTheirNotifier) {
  Outbox o = outboxOf(60'000);
  o.keep(entry("web", "mail", kNow), kNow, true);
  o.keep(entry("web", "mail", kNow + 10'000), kNow + 10'000, false);
  EXPECT_TRUE(o.takeExpired(kNow + 59'999).empty());
  const std::vector<OutboxEntry> first = o.takeExpired(kNow + 60'000);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].changedAtMs, kNow);
  EXPECT_TRUE(o.waiting("web", "web.ini", "mail"));
  EXPECT_EQ(o.takeExpired(kNow + 70'000).size(), 1u);
  EXPECT_FALSE(o.waiting("web", "web.ini", "mail"));
  EXPECT_EQ(o.givenUp(), 2u);
  EXPECT_EQ(o.countsFor("web", "web.ini")->givenUp, 2u);
}

TEST(Outbox, TheSavedFormReadsBackWholeAndSkipsWhatIsBroken) {
  Outbox o = outboxOf(3'600'000);
  OutboxEntry odd = entry("we b", "mail --to ops");
  odd.env.push_back(std::string("MESSAGE=line one\nline two \x01\xff|", 24));
  odd.env.push_back("DESCRIPTION=");
  o.keep(odd, kNow, true);
  o.failedAgain(1, kNow + 30'000);
  o.keep(entry("disk", ""), kNow, false);

  Outbox back = outboxOf(3'600'000);
  back.decode(o.encode() + "garbage\n12 x 1 2 x x x\n" + "3 1 1 1 x61 x62 x63 xzz\n");
  ASSERT_EQ(back.size(), 2u);
  const OutboxEntry* e = back.find(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->check, "we b");
  EXPECT_EQ(e->item, "mail --to ops");
  EXPECT_EQ(e->env, odd.env);
  EXPECT_EQ(e->failures, 2u);
  EXPECT_EQ(e->nextAtMs, kNow + 30'000 + 60'000);
  EXPECT_EQ(back.find(2)->item, "");
  EXPECT_TRUE(back.waiting("disk", "disk.ini", ""));
  // New entries go after what was read back.
  back.keep(entry("new", "mail"), kNow, true);
  EXPECT_NE(back.find(3), nullptr);
  EXPECT_EQ(back.encode(), [&] {
    o.keep(entry("new", "mail"), kNow, true);
    return o.encode();
  }());
}

}  // namespace
}  // namespace korvo
