/*
 * Checks the table that counts failed and pending attempts per client. strikeGroup() maps a peer
 * to the address its entry is kept under, and at() finds or creates that entry and marks it as
 * used at the time given. Entries leave in two ways: the one used longest ago goes at the cap, and
 * quiet ones go after kForgottenAfter.
 */
#include "access/strike_table.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

net::ip::address addr(const char* text) { return net::ip::make_address(text); }

TEST(StrikeTable, OneEntryPerIPv4AddressAndPerIPv6Slash64) {
  struct Case {
    const char* peer;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
      {"fe80::1%1", "fe80::"},
  };
  for (const Case& c : cases) EXPECT_EQ(strikeGroup(addr(c.peer)), addr(c.group)) << c.peer;

  // Only the first 64 bits of an IPv6 address count, so a client changing the rest stays on the
  // same entry.
  StrikeTable table;
  const auto t = StrikeTable::Clock::time_point{} + 1h;
  table.at(addr("2001:db8:1:2::1"), t).failures = 3;
  EXPECT_EQ(table.at(addr("2001:db8:1:2:ffff::9"), t).failures, 3);
  EXPECT_EQ(table.at(addr("2001:db8:1:3::1"), t).failures, 0);
  table.at(addr("192.0.2.7"), t).failures = 2;
  EXPECT_EQ(table.at(addr("192.0.2.8"), t).failures, 0);
  // at() creates an entry even when its result is only read: two /64 networks and two IPv4
  // addresses make four.
  EXPECT_EQ(table.size(), 4u);
}

TEST(StrikeTable, AtTheCapTheEntryUsedLongestAgoGoes) {
  StrikeTable table(3);
  const auto t = StrikeTable::Clock::time_point{} + 1h;
  table.at(addr("10.0.0.1"), t).failures = 1;
  table.at(addr("10.0.0.2"), t + 1s).pending = 1;  // pending does not keep it at the cap
  table.at(addr("10.0.0.3"), t + 2s);
  table.at(addr("10.0.0.1"), t + 3s);  // used again: now the newest
  table.at(addr("10.0.0.4"), t + 4s);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.holds(addr("10.0.0.2")));
  EXPECT_TRUE(table.holds(addr("10.0.0.1")));
  EXPECT_EQ(table.at(addr("10.0.0.1"), t + 5s).failures, 1);
  // A flood of new addresses never grows it past the cap.
  for (unsigned i = 0; i < 10000; ++i) table.at(net::ip::make_address_v4(0x0B000000 + i), t + 6s);
  EXPECT_EQ(table.size(), 3u);
}

TEST(StrikeTable, QuietEntriesAreForgottenBeforeTheCap) {
  StrikeTable table(100);
  const auto t = StrikeTable::Clock::time_point{} + 1h;
  table.at(addr("10.0.0.1"), t).failures = 5;
  table.at(addr("10.0.0.2"), t).pending = 1;  // an attempt still under way is kept
  // Adding this entry drops the quiet one, although the table is far below its cap of 100.
  table.at(addr("10.0.0.3"), t + StrikeTable::kForgottenAfter + 1s);
  EXPECT_FALSE(table.holds(addr("10.0.0.1")));
  EXPECT_TRUE(table.holds(addr("10.0.0.2")));
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace korvo
