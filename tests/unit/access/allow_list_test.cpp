/*
 * Checks how a text list of addresses and networks decides which peers may connect, and how
 * refusals are logged. AllowList::parse yields either a list or an error text; a parsed list then
 * answers allows() for a peer and unmatchable() for entries that cannot work as written.
 * RefusalLog is driven with time points handed in by the test, so a minute passes without waiting.
 * Its lines are captured from standard error and compared in order.
 */
#include "access/allow_list.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvo {
namespace {

namespace net = boost::asio;

// For lists that must parse. If one does not, the expectation names the text and std::get throws,
// which ends the test.
AllowList parsed(std::string_view text) {
  auto r = AllowList::parse(text);
  EXPECT_TRUE(std::holds_alternative<AllowList>(r)) << text;
  return std::get<AllowList>(r);
}

TEST(AllowList, MatchesAddressesAndNetworks) {
  struct Case {
    const char* list;
    const char* peer;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.0.0.2", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"10.1.2.0/23", "10.1.3.255", true},
      {"10.1.2.0/23", "10.1.4.0", false},
      {"0.0.0.0/0", "192.0.2.7", true},
      {"0.0.0.0/0", "::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"fd00::/8, 127.0.0.1", "fdab::9", true},
      {"fd00::/8 127.0.0.1", "fe80::1", false},
      {"192.0.2.1,,  ::1", "::1", true},
      // An IPv4 peer through a dual-stack socket matches the IPv4 entries.
      {"127.0.0.0/8", "::ffff:127.0.0.9", true},
      {"127.0.0.1", "::ffff:127.0.0.9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.list).allows(net::ip::make_address(c.peer)), c.allowed) << c.list << " " << c.peer;
  }
}

TEST(AllowList, MalformedEntriesAreNamed) {
  for (const char* bad : {"127.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/8x", "localhost", "1.2.3.4/-1",
                          "127.0.0.1 300.1.1.1", "[::1]"}) {
    auto r = AllowList::parse(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << bad;
    EXPECT_NE(std::get<std::string>(r).find("not an address or network"), std::string::npos) << bad;
  }
  // A list of separators alone is an error, not a list that allows nobody.
  EXPECT_TRUE(std::holds_alternative<std::string>(AllowList::parse(" , ")));
}

TEST(AllowList, EntriesThatNeverMatchAreNamed) {
  using F = PeerFamilies;
  struct Case {
    const char* list;
    F families;
    std::vector<std::string> warnings;
  } cases[] = {
      {"127.0.0.1, 10.0.0.0/8 ::1 fd00::/8", F::Both, {}},
      {"0.0.0.0/0 ::/0", F::Both, {}},
      {"::ffff:10.0.0.1", F::Both,
       {"allow: \"::ffff:10.0.0.1\" never matches: IPv4 clients are matched by their IPv4 address; write 10.0.0.1"}},
      {"::ffff:10.0.0.0/104", F::IPv4,
       {"allow: \"::ffff:10.0.0.0/104\" never matches: IPv4 clients are matched by their IPv4 address; write "
        "10.0.0.0/8"}},
      // A network wider than the mapped range matches IPv6 clients too.
      {"::/80", F::Both, {}},
      {"127.0.0.1 ::1", F::IPv6, {"allow: \"127.0.0.1\" never matches: only IPv6 clients reach the service's address"}},
      {"127.0.0.1 ::1", F::IPv4, {"allow: \"::1\" never matches: only IPv4 clients reach the service's address"}},
      {"0.0.0.0", F::Both,
       {"allow: \"0.0.0.0\" never matches: no client connects from the unspecified address; 0.0.0.0/0 allows every "
        "IPv4 client"}},
      {"::", F::Both,
       {"allow: \"::\" never matches: no client connects from the unspecified address; ::/0 allows every IPv6 "
        "client"}},
      {"224.0.0.1 239.0.0.0/8 ff02::1", F::Both,
       {"allow: \"224.0.0.1\" never matches: no client connects from a multicast address",
        "allow: \"239.0.0.0/8\" never matches: no client connects from a multicast address",
        "allow: \"ff02::1\" never matches: no client connects from a multicast address"}},
      {"fe80::1%1", F::Both,
       {"allow: \"fe80::1%1\" matches other than written: the zone id is ignored, so the address is allowed on "
        "every interface"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.list).unmatchable(c.families), c.warnings) << c.list;
}

// A quoted entry is cut to 256 characters plus "...", so a huge setting cannot flood the message.
TEST(AllowList, ErrorsAndWarningsQuoteLongEntriesCut) {
  const std::string entry(300000, '1');
  auto r = AllowList::parse(entry);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "not an address or network: \"" + std::string(256, '1') + "...\"");
}

// What the refusal log writes, read back from standard error.
std::vector<std::string> refusalLines(const std::function<void(RefusalLog&)>& steps) {
  RefusalLog log;
  testing::internal::CaptureStderr();
  steps(log);
  const std::string text = testing::internal::GetCapturedStderr();
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Counts on every line ending in a line feed and starting with a 20-character stamp: ten for the
  // date, eight for the time and two blanks.
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos + 20, nl - pos - 20));  // without "YYYY/MM/DD HH:MM:SS "
    pos = nl + 1;
  }
  return out;
}

net::ip::address nth(std::size_t i) {
  return net::ip::make_address_v4(static_cast<net::ip::address_v4::uint_type>(0x0A000000 + i));
}

TEST(RefusalLog, AddressesBeyondTheTrackedAreCountedInOneLineAMinute) {
  using namespace std::chrono_literals;
  const auto t0 = RefusalLog::Clock::time_point{} + 1h;
  const std::size_t n = RefusalLog::kMaxTracked;
  const auto lines = refusalLines([&](RefusalLog& log) {
    // Fills the table; each new address gets its line at once.
    for (std::size_t i = 0; i < n; ++i) log.refused(nth(i), t0);
    // 76 more addresses, five connections each, within the minute.
    for (int round = 0; round < 5; ++round) {
      for (std::size_t i = n; i < n + 76; ++i) log.refused(nth(i), t0 + 10s);
    }
    log.refused(nth(0), t0 + 20s);  // tracked: counted for its own line
    log.refused(nth(n + 1), t0 + 70s);
  });
  // One line for each of the n tracked addresses, one for the first untracked refusal, and three
  // written at t0 + 70s.
  ASSERT_EQ(lines.size(), n + 4);
  EXPECT_EQ(lines[0], "HTTP connection from 10.0.0.0 refused: address not allowed");
  EXPECT_EQ(lines[n - 1], "HTTP connection from 10.0.3.255 refused: address not allowed");
  EXPECT_EQ(lines[n], "HTTP connections from addresses beyond the 1024 tracked refused: address not allowed "
                      "(1 since the last report)");
  // A minute on, the table settles: the tracked address reports what it owes,
  // the addresses that were owed nothing go, and the next one is tracked again.
  EXPECT_EQ(lines[n + 1], "HTTP connections from 10.0.0.0 refused: address not allowed (1 since the last report)");
  // 76 addresses times five connections make 380 refusals; the first was reported at once, which
  // leaves 379.
  EXPECT_EQ(lines[n + 2], "HTTP connections from addresses beyond the 1024 tracked refused: address not allowed "
                          "(379 since the last report)");
  EXPECT_EQ(lines[n + 3], "HTTP connection from 10.0.4.1 refused: address not allowed");
}

}  // namespace
}  // namespace korvo
