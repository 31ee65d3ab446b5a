// The metrics route: which paths it may take, the reply of two parts, and
// that every other reply stays as it is.
#include <gtest/gtest.h>

#include "reply_support.hpp"
#include "status/dashboard.hpp"
#include "status/handler.hpp"

namespace korvo {
namespace {

using testing::bodyOf;
using testing::header;

TEST(MetricsPath, RefusesPathsThatCannotBeAnExactRoute) {
  const std::vector<std::string_view> exact = {"/version"};
  // exactRouteProblem is given this clause without the "; " and puts the separator in itself, so
  // the rows spell out the whole message: label, path, fault, clause.
  const std::string tail = "; metrics are not served";
  // The row with "/" for both paths also fixes which fault is reported first: the path equals the
  // status path, yet the message is about it not being an exact clean path.
  struct Case {
    const char* path;
    const char* statusPath;
    std::string problem;  // empty: accepted
  } cases[] = {
      {"/metrics", "/", ""},
      {"/status/metrics", "/status/", ""},
      {"metrics", "/", "Metrics path metrics does not begin with \"/\"" + tail},
      {"/version", "/", "Metrics path /version clashes with the /version endpoint" + tail},
      {"/status", "/status", "Metrics path /status clashes with the status path" + tail},
      {"/status", "/status/", "Metrics path /status clashes with the status path" + tail},
      {"/", "/", "Metrics path / is not an exact clean path such as /metrics" + tail},
      {"/metrics/", "/", "Metrics path /metrics/ is not an exact clean path such as /metrics" + tail},
  };
  for (const Case& c : cases) {
    const auto problem = exactRouteProblem("Metrics path", "/metrics", "metrics are not served", c.path,
                                           c.statusPath, exact);
    // An accepted path gives nullopt, which becomes the same empty text as in the table, so one
    // comparison serves both outcomes.
    EXPECT_EQ(problem.value_or(""), c.problem) << c.path;
  }
}

class MetricsRouting : public ::testing::Test {
 protected:
  CheckTable table{{config{}, config{}}};
  DaemonStats stats;
  // Refers to stats rather than copying it: a counter set after this line shows up in the next
  // reply. stats therefore has to be declared first.
  MetricsRoute route{"/metrics", {}, {}, stats, nullptr};

  void SetUp() override {
    table.editPolicy(0).file = "a.ini";
    table.editPolicy(1).file = "b.ini";
  }
  // The parameters are in the order expectRepliesUnchangedByRoute passes them, with the switch for
  // the route last; off means a null route pointer.
  Reply send(std::string_view method, std::string_view target, std::string_view statusPath = "/",
             bool withMetrics = true) {
    return handleRequest(table, method, target, "h", statusPath, {}, nullptr, nullptr,
                         withMetrics ? &route : nullptr);
  }
};

TEST_F(MetricsRouting, ServesTheExpositionOnItsExactPathOnly) {
  stats.notifierRuns = 7;  // the counters of the daemon the route was given
  for (const char* method : {"GET", "HEAD"}) {
    const Reply r = send(method, "/metrics?check=x");
    EXPECT_NE(r.body.find("\nkorvo_notifier_runs_total 7\n"), std::string::npos);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The cached per-check part first, shared; the daemon's part after it.
    ASSERT_TRUE(r.sharedBody && r.ownBodyFollows);
    EXPECT_EQ(r.sharedBody->rfind("# HELP korvo_check_status ", 0), 0u);
    EXPECT_EQ(r.body.rfind("# HELP korvo_notifier_runs_total ", 0), 0u);
    EXPECT_NE(r.body.find("\nkorvo_build_info{version=\""), std::string::npos);
  }
  // Compares the pointers, not the text: two requests on an unchanged table have to be given the
  // same cached string.
  EXPECT_EQ(send("GET", "/metrics").sharedBody, send("GET", "/metrics").sharedBody);
  const Reply packed = handleRequest(table, "GET", "/metrics", "h", "/", {}, nullptr, nullptr, &route, true);
  EXPECT_EQ(header(packed, "Content-Encoding"), "gzip");
  // The two parts are compressed separately, so both begin with the gzip signature; a decoder
  // reads members laid end to end as one text.
  EXPECT_EQ(packed.sharedBody->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");  // a member of its own
  EXPECT_EQ(header(send("GET", "/metrics"), "Content-Encoding"), "<none>");
  const Reply post = send("POST", "/metrics?check=x&counter=1");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
  EXPECT_EQ(table.read(0).Counter, 0);

  // Below or beside it is the status path's; inside a status subtree the exact route wins.
  EXPECT_EQ(bodyOf(send("GET", "/metrics/")).substr(0, 2), "[{");
  EXPECT_EQ(bodyOf(send("GET", "/Metrics")).substr(0, 2), "[{");
  EXPECT_EQ(send("GET", "/x/../metrics").status, 301u);
  // send passes the route by address, so the new path counts from the next request.
  route.path = "/api/metrics";
  EXPECT_TRUE(send("GET", "/api/metrics", "/api/").ownBodyFollows);
}

TEST_F(MetricsRouting, LeavesEveryOtherReplyAsItWas) {
  // The targets are near misses such as /metricsx and /metrics/; /metrics itself is left out
  // because its reply does depend on the route.
  testing::expectRepliesUnchangedByRoute(
      [this](auto... a) { return send(a...); },
      {"/", "/version", "/api", "/api/?check=", "/api/x", "/metricsx", "//metrics/", "/metrics/", "/?check=nope",
       "/api/?check=nope&counter=1"});
}

}  // namespace
}  // namespace korvo
