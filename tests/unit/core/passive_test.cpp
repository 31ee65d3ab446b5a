// The passive checks' clocks: when their time runs out, what the ttl's result says, and the
// submissions waiting for the loop.
#include "core/passive.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

constexpr std::int64_t kT0 = 1'798'846'200'000;  // ms
constexpr std::int64_t kSecNs = 1'000'000'000;

CheckPolicy passive(std::int64_t ttlSec, std::int32_t status = 2) {
  CheckPolicy p;
  p.extras.edit().ttlNs = ttlSec * kSecNs;
  p.extras.edit().ttlStatus = status;
  return p;
}

config named(std::string name) {
  config c;
  c.Name = std::move(name);
  return c;
}

TEST(PassiveText, DurationsAsTheCheckFilesWriteThem) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"}, {-3, "0s"}, {45, "45s"}, {60, "1m"}, {3600, "1h"}, {5400, "1h30m"}, {93600, "26h"}, {3661, "1h1m1s"},
  };
  for (const auto& [sec, text] : cases) EXPECT_EQ(durationText(sec), text) << sec;
}

TEST(PassiveText, ExpiryNamesTheLastResultOrTheStart) {
  EXPECT_EQ(expiryOutput(PassiveClock{kT0, std::nullopt, false}, kT0 + 93'600'400), "No result for 26h");
  EXPECT_EQ(expiryOutput(PassiveClock{kT0, kT0 + 1000, false}, kT0 + 61'000), "Started 1m ago and did not finish");
}

struct PassiveFixture : ::testing::Test {
  PassiveFixture() {
    table.append(named("cron"), passive(10, 1));
    table.append(named("active"));
    table.append(named("nightly"), passive(60));
  }
  CheckTable table;
  PassiveStore store;
};

TEST_F(PassiveFixture, TimeRunsFromStartUpAndGivesOneResultPerDeadline) {
  EXPECT_TRUE(store.pass(table, kT0).empty());
  EXPECT_EQ(store.clockOf(table.idAt(1)), nullptr);  // a check with a plugin is not watched
  EXPECT_TRUE(store.pass(table, kT0 + 9'999).empty());
  const std::vector<PassiveResult> due = store.pass(table, kT0 + 10'000);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].check, table.idAt(0));
  EXPECT_EQ(due[0].status, 1);
  EXPECT_EQ(due[0].output, "No result for 10s");
  EXPECT_TRUE(store.pass(table, kT0 + 30'000).empty());  // once, however long it stays late
  // A result starts the clock again, and is handed out once.
  store.submit({table.idAt(0), 0, "ok"}, kT0 + 31'000);
  const std::vector<PassiveResult> taken = store.takeSubmitted();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].output, "ok");
  EXPECT_TRUE(store.takeSubmitted().empty());
  EXPECT_TRUE(store.pass(table, kT0 + 40'999).empty());
  EXPECT_EQ(store.pass(table, kT0 + 41'000).size(), 1u);
}

TEST_F(PassiveFixture, AStartMovesTheDeadlineAndChangesTheText) {
  store.pass(table, kT0);
  store.start(table.idAt(0), kT0 + 8'000);
  EXPECT_TRUE(store.pass(table, kT0 + 17'999).empty());
  const std::vector<PassiveResult> due = store.pass(table, kT0 + 18'000);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].output, "Started 10s ago and did not finish");
  // The result that follows clears the start.
  store.submit({table.idAt(0), 0, "done"}, kT0 + 20'000);
  EXPECT_FALSE(store.clockOf(table.idAt(0))->startedMs);
}

TEST_F(PassiveFixture, ARestoredClockKeepsItsDeadlineAndChecksThatLeaveAreForgotten) {
  store.restore(table.idAt(2), PassiveClock{kT0 - 50'000, std::nullopt, false});
  // cron is first seen now and has its whole ttl; nightly's result came before a restart.
  const std::vector<PassiveResult> due = store.pass(table, kT0 + 10'000);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].check, table.idAt(2));
  EXPECT_EQ(due[0].output, "No result for 1m");
  const std::uint64_t before = store.version();
  table.replace({named("cron")}, {passive(10, 1)});
  store.pass(table, kT0 + 11'000);
  EXPECT_EQ(store.clocks().size(), 1u);
  EXPECT_NE(store.version(), before);
}

}  // namespace
}  // namespace korvo
