// Request-target parsing, path cleaning and routing: the pieces that decide
// which URL reaches which handler.
#include "status/router.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(CleanPath, ResolvesDotsSlashesAndKeepsTrailingSlash) {
  // A final slash survives only if the input ends in one: "/a/." gives "/a", but "/a/./" gives
  // "/a/". A ".." at the root is dropped, and "..." or "..a" are ordinary names. In
  // "/a/b/c/../../d" the two ".." take away c and then b, which leaves "/a/d".
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/status/", "/status/"},
      {"/status//", "/status/"},
      {"/...", "/..."},
      {"/..a/b", "/..a/b"},
      {"/a/..b", "/a/..b"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << "path: " << in;
}

TEST(ParseRequestTarget, ReadsOriginAbsoluteAndAuthorityForms) {
  struct Case {
    const char* method;
    const char* target;
    const char* path;
    const char* query;
    const char* host;
  };
  // The path comes back decoded, so "%2F" turns into a slash like any other, while the query stays
  // raw for queryValue to decode. User info before "@" is not part of the host. CONNECT takes a
  // target without a leading slash as host and port.
  const Case cases[] = {
      {"GET", "/status?check=a&counter=1", "/status", "check=a&counter=1", ""},
      {"GET", "/a%2Fb%20c?x", "/a/b c", "x", ""},
      {"GET", "/a+b", "/a+b", "", ""},                  // "+" is literal in a path
      {"GET", "/x?", "/x", "", ""},
      {"GET", "/x?a?b", "/x", "a?b", ""},
      {"GET", "//a/b", "//a/b", "", ""},                // not an authority without a scheme
      {"GET", "/a:b", "/a:b", "", ""},
      {"GET", "http://example.org:8080/s?q=1", "/s", "q=1", "example.org:8080"},
      {"GET", "http://user@example.org", "", "", "example.org"},
      {"GET", "http:/s", "/s", "", ""},
      {"GET", "mailto:x", "", "", ""},                  // opaque: no path
      {"CONNECT", "example.org:443", "", "", "example.org:443"},
      {"CONNECT", "/status", "/status", "", ""},
  };
  for (const Case& c : cases) {
    const ParsedTarget p = parseRequestTarget(c.method, c.target);
    ASSERT_EQ(p.error, std::nullopt) << c.target;
    EXPECT_EQ(p.url.path, c.path) << c.target;
    EXPECT_EQ(p.url.rawQuery, c.query) << c.target;
    EXPECT_EQ(p.url.host, c.host) << c.target;
  }
}

TEST(ParseRequestTarget, RejectsTargetsThatNameNoResource) {
  // Control bytes are refused in the query as well as in the path, and a broken escape in the path
  // spoils the whole target.
  const char* bad[] = {"", "status", "a/b", ":x", "/%zz", "/a%2", "/a\x01", "/a\x7f", "/?x=\t"};
  for (const char* t : bad) EXPECT_NE(parseRequestTarget("GET", t).error, std::nullopt) << t;
}

TEST(EscapePath, EscapesAllButUnreservedAndPathPunctuation) {
  // "%" is escaped too, so text that already looks escaped is not mistaken for an escape later.
  EXPECT_EQ(escapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
  // Bytes beyond ASCII are escaped one by one with capital hex digits, so a two-byte UTF-8
  // character becomes two escapes.
  EXPECT_EQ(escapePath("/\xc3\xa9"), "/%C3%A9");
}

TEST(Router, RefusesEmptyAndRepeatedPatterns) {
  Router r;
  EXPECT_EQ(r.add("/version"), std::nullopt);
  EXPECT_EQ(r.add("/version"), "multiple registrations for /version");
  EXPECT_EQ(r.add(""), "invalid pattern");
}

TEST(Router, LongestSubtreePatternWins) {
  Router r;
  // The patterns are added neither by length nor by depth, so the order of registration cannot be
  // what makes the longest win.
  ASSERT_EQ(r.add("/"), std::nullopt);
  ASSERT_EQ(r.add("/a/b/"), std::nullopt);
  ASSERT_EQ(r.add("/a/"), std::nullopt);
  // "/ab" goes to "/" because the pattern "/a/" includes its slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b/"}, {"/a/c", "/a/"}, {"/a/b/", "/a/b/"}, {"/x", "/"}, {"/ab", "/"}};
  for (const auto& [path, pattern] : cases) {
    const Route route = r.route("GET", "h", RequestUrl{path, "", ""});
    ASSERT_EQ(route.kind, Route::Kind::Handler) << path;
    EXPECT_EQ(route.pattern, pattern) << path;
  }
}

TEST(Router, ConnectKeepsItsPathUncleanedButStillGetsTheSlashRedirect) {
  Router r;
  ASSERT_EQ(r.add("/status/"), std::nullopt);
  // "/status" lacks the slash of the registered subtree, so the redirect adds it and carries the
  // query along.
  Route route = r.route("CONNECT", "h", RequestUrl{"/status", "q=1", ""});
  EXPECT_EQ(route.kind, Route::Kind::Redirect);
  EXPECT_EQ(route.location, "/status/?q=1");
  route = r.route("CONNECT", "h", RequestUrl{"/status//x/../y", "", ""});
  EXPECT_EQ(route.kind, Route::Kind::Handler);  // no cleaning, prefix still matches
}

}  // namespace
}  // namespace korvo
