// The Host and origin rules: which Host values name this machine, when a
// browser's request counts as cross-site, and the refusal log's one line a
// minute.
#include "status/request_origin.hpp"

#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "status/request_head.hpp"
#include "support/test_support.hpp"

namespace korvo {
namespace {

namespace http = boost::beast::http;

TEST(ServedHosts, IpLiteralsLocalhostAndTheListedNames) {
  ServedHosts hosts;
  // Capitals and the final dot are there on purpose: the entry has to match "board.example" as
  // well as "BOARD.example.:1".
  hosts.add("Board.Example.");
  hosts.add("other");
  struct Case {
    std::string_view host;
    bool served;
  };
  // Names must match whole, so a served name or an IP literal at the front of a longer name is not
  // enough. IPv6 needs its brackets, because a bare colon starts a port; a port must be digits;
  // and the short form "127.1" does not pass as an IP literal.
  const Case cases[] = {
      {"127.0.0.1", true},          {"127.0.0.1:8080", true},     {"10.1.2.3", true},
      {"[::1]", true},              {"[::1]:8080", true},         {"[fe80::1]", true},
      {"localhost", true},          {"LOCALHOST:80", true},       {"localhost.", true},
      {"board.example", true},      {"BOARD.example.:1", true},   {"other", true},
      {"", false},                  {"evil.example", false},      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},  {"board.example.evil", false}, {"otherx", false},
      {"::1", false},               {"[::1", false},              {"[::1]x", false},
      {"[not-v6]", false},          {"localhost:http", false},    {"a:1:2", false},
      {"127.1", false},             {"board.example:8080x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hosts.serves(c.host), c.served) << c.host;
}

TEST(ServedHosts, HostNamesEntriesMustBeNamesAlone) {
  for (std::string_view good : {"board", "board.example.net", "board-01.example.", "_srv.example"})
    EXPECT_FALSE(hostNameProblem(good)) << good;
  // A final dot is fine after a name, but "." alone leaves no name at all and is refused like the
  // empty string.
  for (std::string_view bad : {"board:8080", "http://board", "board/", "[::1]", "", "."}) {
    ASSERT_TRUE(hostNameProblem(bad)) << bad;
    EXPECT_EQ(*hostNameProblem(bad), "\"" + std::string(bad) +
                                         "\" is not a host name (write the name alone, without scheme, port or path)");
  }
}

TEST(RequestOrigin, OwnOriginIsTheSchemeAndTheRequestsHost) {
  EXPECT_TRUE(isOwnOrigin("http://127.0.0.1:8080", "http", "127.0.0.1:8080"));
  EXPECT_TRUE(isOwnOrigin("HTTP://Board.Example", "http", "board.example"));
  // A missing port stands for the scheme's default, 80 for http and 443 for https, so either side
  // may leave it out.
  EXPECT_TRUE(isOwnOrigin("http://board", "http", "board:80"));
  EXPECT_TRUE(isOwnOrigin("https://board:443", "https", "board"));
  EXPECT_TRUE(isOwnOrigin("http://[::1]:8080", "http", "[::1]:8080"));
  EXPECT_FALSE(isOwnOrigin("https://127.0.0.1:8080", "http", "127.0.0.1:8080"));
  EXPECT_FALSE(isOwnOrigin("http://127.0.0.1:8081", "http", "127.0.0.1:8080"));
  // The port fits https, but the schemes differ, and that alone decides.
  EXPECT_FALSE(isOwnOrigin("http://board:443", "https", "board"));
  EXPECT_FALSE(isOwnOrigin("null", "http", "board"));
  EXPECT_FALSE(isOwnOrigin("http://board", "http", ""));
  EXPECT_FALSE(isOwnOrigin("http://board/", "http", "board"));
}

TEST(RequestOrigin, OnlyChangingMethodsAreJudgedByTheirOrigin) {
  for (http::verb v : {http::verb::get, http::verb::head, http::verb::options, http::verb::trace})
    EXPECT_FALSE(changesState(v)) << http::to_string(v);
  // A method the library does not know counts as changing, so it is judged as strictly as POST.
  for (http::verb v : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::patch, http::verb::unknown})
    EXPECT_TRUE(changesState(v)) << http::to_string(v);
}

// `head` must be complete with its blank line, as it goes to the parser in a single put. No names
// are added to `hosts`, so just IP literals and localhost are served here.
OriginVerdict judge(std::string_view head, std::string_view scheme = "http") {
  RequestHead request(nullptr, false);
  boost::beast::error_code ec;
  request.put(boost::asio::buffer(head.data(), head.size()), ec);
  EXPECT_FALSE(ec) << head;
  ServedHosts hosts;
  return judgeOrigin(request, scheme, hosts);
}

TEST(RequestOrigin, HostFirstThenTheBrowsersWord) {
  using V = OriginVerdict;
  EXPECT_EQ(judge("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"), V::MisdirectedHost);
  // Origin and Host agree here, yet the Host is not one of ours; it is judged first, so matching
  // origins cannot help.
  EXPECT_EQ(judge("POST / HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n\r\n"), V::MisdirectedHost);
  EXPECT_EQ(judge("GET / HTTP/1.0\r\n\r\n"), V::Served);
  EXPECT_EQ(judge("POST / HTTP/1.0\r\n\r\n"), V::Served);
  // serves("") is false, but an empty Host is let through like a missing one; with no Origin or
  // Sec-Fetch-Site either, nothing marks the request as cross-site.
  EXPECT_EQ(judge("POST / HTTP/1.1\r\nHost: \r\n\r\n"), V::Served);
  EXPECT_EQ(judge("POST / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"), V::Served);
  // Both browser fields speak against this request, but GET changes nothing, so they are not held
  // against it.
  EXPECT_EQ(judge("GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n\r\n"),
            V::Served);
  EXPECT_EQ(judge("POST / HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://localhost:8080\r\n\r\n"), V::Served);
  EXPECT_EQ(judge("POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://localhost\r\n\r\n", "https"), V::Served);
  EXPECT_EQ(judge("POST / HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: same-site\r\n\r\n"), V::Served);
  EXPECT_EQ(judge("POST / HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://localhost:3000\r\n\r\n"), V::CrossSite);
  EXPECT_EQ(judge("POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n\r\n", "https"), V::CrossSite);
  EXPECT_EQ(judge("POST / HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\n\r\n"), V::CrossSite);
  EXPECT_EQ(judge("PUT / HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n\r\n"), V::CrossSite);
  // Without a Host there is nothing the Origin could equal, so a changing request that names one
  // is refused.
  EXPECT_EQ(judge("POST / HTTP/1.0\r\nOrigin: http://localhost\r\n\r\n"), V::CrossSite);
}

TEST(CrossSiteLog, FirstRefusalAtOnceThenOneCountAMinute) {
  testing::StderrCapture log;
  CrossSiteLog refusals;
  const auto t0 = CrossSiteLog::Clock::time_point() + std::chrono::hours(1);
  const auto a = boost::asio::ip::make_address("192.0.2.7");
  const auto b = boost::asio::ip::make_address("2001:db8::9");
  refusals.refused(a, t0);
  // Forty refusals within the minute are counted silently. Odd seconds use a and even ones b, so
  // the 40th comes from b.
  for (int i = 1; i <= 40; ++i) refusals.refused(i % 2 ? a : b, t0 + std::chrono::seconds(i));
  // This one falls after the minute and is counted before the line is written: 40 + 1 = 41, the
  // latest from b. The refusal a second later opens a new count, and the one at five minutes makes
  // it 2, the latest from a.
  refusals.refused(b, t0 + std::chrono::seconds(61));
  refusals.refused(a, t0 + std::chrono::seconds(62));
  // What the minute still owes comes with the next refusal after it.
  refusals.refused(a, t0 + std::chrono::minutes(5));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "Cross-site HTTP request from 192.0.2.7 refused; further ones are counted and logged at most once a minute",
                "Cross-site HTTP requests refused: 41 since the last report, the latest from 2001:db8::9",
                "Cross-site HTTP requests refused: 2 since the last report, the latest from 192.0.2.7"}));
}

}  // namespace
}  // namespace korvo
