#include "access/allow_list.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

namespace net = boost::asio;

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
  EXPECT_TRUE(std::holds_alternative<std::string>(AllowList::parse(" , ")));
}

}  // namespace
}  // namespace korvo
