/*
 * Checks how readPushPlan turns the push keys of Settings into a PushPlan, a list of problems, or
 * both. Each test starts from Settings with or without a URL, sets further keys, and looks at plan
 * and problems together. A bad URL or header is an error that leaves no plan, while a bad interval
 * or jitter is a warning beside a plan that holds a replacement value.
 */
#include "push/push_target.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

Settings withUrl(std::string url) {
  Settings s;
  s.pushUrl = std::move(url);
  return s;
}

struct UrlCase {
  std::string url;
  bool tls;
  std::string host, port, target;
  bool statusInPath;
  std::string authorization;
};

TEST(PushTarget, UrlGivesReceiverTargetAndCredentials) {
  // The rows cover what a URL may leave out: the port becomes 80 or 443 by scheme, and the target
  // becomes "/", which is also put before a bare query. A fragment is dropped, and an IPv6 host
  // loses its brackets.
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/in", false, "127.0.0.1", "8080", "/in", false, ""},
      {"https://hc.example.org/ping/abc-123", true, "hc.example.org", "443", "/ping/abc-123", false, ""},
      {"HTTP://h", false, "h", "80", "/", false, ""},
      {"http://h?k=v", false, "h", "80", "/?k=v", false, ""},
      {"http://h/x?k=v#frag", false, "h", "80", "/x?k=v", false, ""},
      {"https://[::1]:9/up/{status}", true, "::1", "9", "/up/", true, ""},
      // Only a mark at the very end is replaced.
      {"http://h/{status}/x", false, "h", "80", "/{status}/x", false, ""},
      // user:password as Basic, percent-decoded; the last "@" ends them.
      {"http://u%3Ax:p%40ss@h/", false, "h", "80", "/", false, "Basic dTp4OnBAc3M="},
      {"http://a@b:pw@h/", false, "h", "80", "/", false, "Basic YUBiOnB3"},
      {"http://token@h/", false, "h", "80", "/", false, "Basic dG9rZW46"},
  };
  for (const UrlCase& c : cases) {
    const PushPlanRead read = readPushPlan(withUrl(c.url));
    // An ASSERT, since the plan is dereferenced below; it ends the whole test at the first URL
    // that gives no plan.
    ASSERT_TRUE(read.plan) << c.url << ": " << (read.problems.empty() ? "" : read.problems[0].text);
    const PushPlan& p = *read.plan;
    EXPECT_EQ(p.endpoint.tls, c.tls) << c.url;
    EXPECT_EQ(p.endpoint.host, c.host) << c.url;
    EXPECT_EQ(p.endpoint.port, c.port) << c.url;
    EXPECT_EQ(p.target, c.target) << c.url;
    EXPECT_EQ(p.statusInPath, c.statusInPath) << c.url;
    EXPECT_EQ(p.authorization, c.authorization) << c.url;
    // The status goes where the mark was cut off: "/up/" with status 2 gives "/up/2". Without a
    // mark the target stays as it is.
    EXPECT_EQ(p.targetFor(2), c.statusInPath ? c.target + "2" : c.target) << c.url;
    // The log's name of the receiver holds neither credentials nor path.
    EXPECT_EQ(p.receiver().find('/'), std::string::npos) << c.url;
    EXPECT_EQ(p.receiver().find('@'), std::string::npos) << c.url;
  }
}

TEST(PushTarget, BadUrlsAndHeadersLeaveThePushOutWithoutShowingTheUrl) {
  // Rows that need a header as well build their Settings in a lambda called on the spot. In the
  // Bad Name row the good X-A entry does not save the plan: one bad entry refuses it.
  const std::pair<Settings, std::string> cases[] = {
      {withUrl("ftp://h/"), "pushUrl is not an http:// or https:// URL"},
      {withUrl("h/x"), "pushUrl is not an http:// or https:// URL"},
      {withUrl("http://secret@:1/"), "pushUrl: no host"},
      {withUrl("http://h:0/"), "pushUrl: bad port \"0\""},
      {withUrl("http://[::1/"), "pushUrl: unclosed ["},
      {withUrl("http://h/a b"), "pushUrl: its path holds a blank or a control character"},
      {withUrl("http://u:%4@h/"), "pushUrl: its user or password has a \"%\" without two hex digits"},
      {[] { Settings s = withUrl("http://h/"); s.pushHeaders = "Content-Length: 3"; return s; }(),
       "pushHeaders: Content-Length is Korvo's own to set"},
      {[] { Settings s = withUrl("http://h/"); s.pushHeaders = "X-A: 1, Bad Name: 2"; return s; }(),
       "pushHeaders: \"Bad Name\" is not a \"Name: value\" entry"},
      {[] { Settings s = withUrl("http://h/"); s.pushHeaders = "X-A: a\x01"; return s; }(),
       "pushHeaders: the value of X-A holds a control character"},
  };
  for (const auto& [settings, line] : cases) {
    const PushPlanRead read = readPushPlan(settings);
    EXPECT_FALSE(read.plan) << line;
    ASSERT_EQ(read.problems.size(), 1u) << line;
    EXPECT_EQ(read.problems[0].text, line);
    EXPECT_TRUE(read.problems[0].error) << line;
    // Only the no-host row has this word in its URL, as the user; a message that quoted the URL
    // would fail here.
    EXPECT_EQ(read.problems[0].text.find("secret"), std::string::npos);
  }
}

TEST(PushTarget, HeadersAreNameValueEntriesSeparatedByCommas) {
  Settings s = withUrl("http://h/");
  // Blanks around names and values go, blanks inside a value stay, an empty entry between commas
  // is skipped, and a name with nothing after its colon gets an empty value.
  s.pushHeaders = " X-Api-Key: k1 ,, Authorization: Bearer abc def,X-Empty:";
  const PushPlanRead read = readPushPlan(s);
  ASSERT_TRUE(read.plan);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"X-Api-Key", "k1"}, {"Authorization", "Bearer abc def"}, {"X-Empty", ""}};
  EXPECT_EQ(read.plan->headers, expected);
}

TEST(PushTarget, IntervalJitterAndTheirDefaults) {
  using std::chrono::milliseconds;
  struct Case {
    std::string interval, jitter;
    milliseconds wantInterval, wantJitter;
    std::string problem;  // a warning; the push still goes out
  };
  // An empty jitter is a tenth of the interval finally used, not of the one written: 9s is raised
  // to 10s, so the jitter is 1000 ms and not 900. A jitter of 0 is valid and differs from an empty
  // one.
  const Case cases[] = {
      {"", "", milliseconds(300000), milliseconds(30000), ""},
      {"1m", "", milliseconds(60000), milliseconds(6000), ""},
      {"90s", "0", milliseconds(90000), milliseconds(0), ""},
      {"10s", "2.5s", milliseconds(10000), milliseconds(2500), ""},
      {"9s", "", milliseconds(10000), milliseconds(1000), "pushInterval \"9s\" is below 10s; it becomes 10s"},
      {"often", "", milliseconds(300000), milliseconds(30000),
       "pushInterval \"often\" is not a positive duration; it becomes 5m"},
      {"-1m", "", milliseconds(300000), milliseconds(30000),
       "pushInterval \"-1m\" is not a positive duration; it becomes 5m"},
      {"1m", "-1s", milliseconds(60000), milliseconds(6000),
       "pushJitter \"-1s\" is not a duration of 0 or more; it becomes 10% of pushInterval"},
  };
  for (const Case& c : cases) {
    Settings s = withUrl("http://h/");
    s.pushInterval = c.interval;
    s.pushJitter = c.jitter;
    const PushPlanRead read = readPushPlan(s);
    ASSERT_TRUE(read.plan) << c.interval;
    EXPECT_EQ(read.plan->interval, c.wantInterval) << c.interval;
    EXPECT_EQ(read.plan->jitter, c.wantJitter) << c.interval << " " << c.jitter;
    if (c.problem.empty()) {
      EXPECT_TRUE(read.problems.empty()) << c.interval;
    } else {
      ASSERT_EQ(read.problems.size(), 1u) << c.interval;
      EXPECT_EQ(read.problems[0].text, c.problem);
      EXPECT_FALSE(read.problems[0].error);
    }
  }
  // The floor given for tests replaces the 10 s one.
  Settings s = withUrl("http://h/");
  // 1s lies above the 500 ms floor passed below, so it stays as written and unlogged; the default
  // floor would raise it to 10s.
  s.pushInterval = "1s";
  const PushPlanRead fast = readPushPlan(s, milliseconds(500));
  ASSERT_TRUE(fast.plan);
  EXPECT_EQ(fast.plan->interval, milliseconds(1000));
  EXPECT_TRUE(fast.problems.empty());
}

TEST(PushTarget, WithoutUrlThereIsNoPlanAndNothingToSay) {
  Settings s;
  // With a URL this interval would bring a warning; without one it is not reported.
  s.pushInterval = "nonsense";
  s.pushHeaders = "Host: x";
  const PushPlanRead read = readPushPlan(s);
  EXPECT_FALSE(read.plan);
  EXPECT_TRUE(read.problems.empty());
}

}  // namespace
}  // namespace korvo
