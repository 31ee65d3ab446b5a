// The status page's route: which paths it may take, how it is served, and that
// every other reply stays as it is.
#include "status/dashboard.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reply_support.hpp"
#include "status/action_panel.hpp"
#include "status/handler.hpp"

namespace korvo {
namespace {

using testing::bodyOf;
using testing::header;

TEST(DashboardPath, RefusesPathsThatCannotBeAnExactRoute) {
  const std::vector<std::string_view> exact = {"/version"};
  struct Case {
    const char* path;
    const char* statusPath;
    const char* problem;  // nullptr: accepted
  } cases[] = {
      {"/ui", "/", nullptr},
      {"/status/ui", "/status/", nullptr},  // inside the status subtree: the exact route wins
      {"/ui.html", "/api", nullptr},
      {"ui", "/", "Dashboard path ui does not begin with \"/\"; the status page is not served"},
      {"/version", "/", "Dashboard path /version clashes with the /version endpoint; the status page is not served"},
      {"/api", "/api", "Dashboard path /api clashes with the status path; the status page is not served"},
      {"/api", "/api/", "Dashboard path /api clashes with the status path; the status page is not served"},
      {"/", "/api", "Dashboard path / is not an exact clean path such as /ui; the status page is not served"},
      {"/ui/", "/", "Dashboard path /ui/ is not an exact clean path such as /ui; the status page is not served"},
      {"//ui", "/", "Dashboard path //ui is not an exact clean path such as /ui; the status page is not served"},
      {"/a/../ui", "/", "Dashboard path /a/../ui is not an exact clean path such as /ui; the status page is not served"},
  };
  for (const Case& c : cases) {
    const auto problem = dashboardPathProblem(c.path, c.statusPath, exact);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem) << c.path << ": " << *problem;
    } else {
      EXPECT_EQ(problem.value_or("<accepted>"), c.problem) << c.path;
    }
  }
  // Another exact route of the service is refused the same way.
  EXPECT_TRUE(dashboardPathProblem("/metrics", "/", {"/version", "/metrics"}));
}

TEST(DashboardPage, CarriesTheStatusPathAsEscapedText) {
  const std::string page = dashboardPage("/st\"<a>&'");
  EXPECT_NE(page.find(R"(<meta name="korvo-status-path" content="/st&#34;&lt;a&gt;&amp;&#39;">)"), std::string::npos);
  EXPECT_EQ(page.size(), dashboardSource().size() + std::string_view("/st&#34;&lt;a&gt;&amp;&#39;").size());
  // A status path that names a host: the page on that host reads the path part.
  EXPECT_NE(dashboardPage("example.org/status/").find(R"(content="/status/">)"), std::string::npos);
  EXPECT_LT(dashboardSource().size(), 30u * 1024);
}

// With an API path the page names it in a second meta tag and gains the
// control part after its own script; without one it is the page as embedded.
TEST(DashboardPage, CarriesTheApiPathAndTheControlPartOnlyWhenGiven) {
  const std::string plain = dashboardPage("/s/");
  EXPECT_EQ(dashboardPage("/s/", ""), plain);
  EXPECT_EQ(plain.find("korvo-api-path"), std::string::npos);
  EXPECT_EQ(plain.find(dashboardControlSource()), std::string::npos);

  const std::string page = dashboardPage("/s/", "/api\"<x>");
  const std::string meta = R"(<meta name="korvo-api-path" content="/api&#34;&lt;x&gt;">)" "\n";
  const std::string statusMeta = R"(<meta name="korvo-status-path" content="/s/">)" "\n";
  const std::size_t at = page.find(statusMeta);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page.substr(at + statusMeta.size(), meta.size()), meta);
  const std::size_t control = page.find(dashboardControlSource());
  ASSERT_NE(control, std::string::npos);
  EXPECT_EQ(page.substr(control + dashboardControlSource().size()), "</body>\n</html>\n");
  EXPECT_GT(control, page.find("</script>"));
  // Taking both insertions out gives the plain page back.
  std::string back = page;
  back.erase(control, dashboardControlSource().size());
  back.erase(at + statusMeta.size(), meta.size());
  EXPECT_EQ(back, plain);
  EXPECT_LT(page.size(), 30u * 1024);
}

// The control policy names the page's hashes and the control part's, and
// nothing looser; the route sends the policy it was built with.
TEST(DashboardPage, ControlPolicyAddsOnlyTheControlPartsHashes) {
  const std::string_view plain = dashboardPolicy(), control = dashboardControlPolicy();
  auto hashes = [](std::string_view policy, std::string_view directive) {
    const std::size_t from = policy.find(directive);
    const std::size_t to = policy.find(';', from);
    std::vector<std::string> out;
    std::string_view list = policy.substr(from + directive.size(), to - from - directive.size());
    for (std::size_t i = list.find("'sha256-"); i != std::string_view::npos; i = list.find("'sha256-", i + 1)) {
      out.emplace_back(list.substr(i, list.find('\'', i + 1) + 1 - i));
    }
    return out;
  };
  for (const char* directive : {"script-src ", "style-src "}) {
    const auto mine = hashes(plain, directive), both = hashes(control, directive);
    ASSERT_EQ(mine.size(), 1u) << directive;
    ASSERT_EQ(both.size(), 2u) << directive;
    EXPECT_EQ(both[0], mine[0]) << directive;
    EXPECT_NE(both[1], mine[0]) << directive;
  }
  EXPECT_EQ(control.find("unsafe"), std::string_view::npos);
  EXPECT_EQ(control.find('*'), std::string_view::npos);
  EXPECT_EQ(control.substr(control.find("; connect-src")), plain.substr(plain.find("; connect-src")));

  DashboardRoute route{"/ui", std::make_shared<const std::string>(dashboardPage("/", "/api"))};
  route.policy = dashboardControlPolicy();
  EXPECT_EQ(header(dashboardReply("GET", route), "Content-Security-Policy"), control);
}

TEST(DashboardPage, PolicyAllowsOnlyThePagesOwnStyleAndScript) {
  const std::string_view policy = dashboardPolicy();
  EXPECT_EQ(policy.find("default-src 'none'; script-src 'sha256-"), 0u);
  EXPECT_NE(policy.find("; style-src 'sha256-"), std::string_view::npos);
  EXPECT_NE(policy.find("; connect-src 'self';"), std::string_view::npos);
  EXPECT_EQ(policy.find("unsafe"), std::string_view::npos);
  EXPECT_EQ(policy.find('*'), std::string_view::npos);
}

// The banner sits at the top of the page's main part while runs are skipped,
// in the page's own styles (no inline style, which its policy would refuse);
// otherwise the reply is the shared page, untouched.
TEST(DashboardPage, ShowsTheOverloadBannerOnlyWhileRunsAreSkipped) {
  const auto html = std::make_shared<const std::string>(dashboardPage("/"));
  SkipAccount skipped;
  const DashboardRoute route{"/ui", html, &skipped};
  const Reply quiet = dashboardReply("GET", route);
  EXPECT_EQ(quiet.sharedBody, html);
  EXPECT_EQ(bodyOf(quiet), *html);

  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  skipped.note(1, ns);
  skipped.note(1, ns);
  skipped.note(2, ns);
  const std::string banner =
      "<div id=\"overloaded\" class=\"bar\" role=\"status\"><span class=\"badge s-critical\">OVERLOADED</span>"
      "<span>3 runs of 2 checks skipped in the last minute; the machine cannot run every check on its "
      "interval</span></div>\n";
  const std::string page = bodyOf(dashboardReply("GET", route));
  EXPECT_EQ(page, withOverloadBanner(*html, SkippedMinute{3, 2}));
  const std::size_t at = page.find("<main>\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page.substr(at + 7, banner.size()), banner);
  EXPECT_EQ(page.substr(0, at + 7) + page.substr(at + 7 + banner.size()), *html);
  EXPECT_EQ(banner.find("style="), std::string::npos);

  // A minute after the last skip the page is the shared one again.
  SkipAccount old;
  old.note(1, ns - kOverloadMinuteNs - 1);
  EXPECT_EQ(dashboardReply("GET", DashboardRoute{"/ui", html, &old}).sharedBody, html);
}

TEST(DashboardPage, ShowsTheAccountOfActionsOnlyForChecksWithAnAction) {
  const auto html = std::make_shared<const std::string>(dashboardPage("/"));
  config web, plain, disk;
  web.Name = "web<1>";
  plain.Name = "plain";
  disk.Name = "disk";
  CheckTable table{{web, plain, disk}};
  table.editPolicy(1).actions.edit().hook = "ps -ef";
  DashboardRoute route{"/ui", html, nullptr};
  route.table = &table;
  // Without an action the page is the shared one, byte for byte.
  EXPECT_EQ(dashboardReply("GET", route).sharedBody, html);

  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  ActionPolicy& a = table.editPolicy(0).actions.edit();
  a.action = "systemctl restart web";
  a.limit = 3;
  a.takenMs = {nowMs - 1000};
  a.latest = ActionRecord{"systemctl restart web", 0, true, "", 1798846534364};
  ActionPolicy& d = table.editPolicy(2).actions.edit();
  d.action = "false";
  d.limit = 1;
  d.takenMs = {nowMs - 1000};
  d.latest = ActionRecord{"false", 1, false, "", 1798846534364};
  const std::string panel =
      "<div class=\"bar\" role=\"status\"><span class=\"badge s-ok\">ACTION</span><span>web&lt;1&gt;: latest "
      "action 2027-01-01 23:35:34 UTC, exit 0; 2 of 3 left in the window</span></div>\n"
      "<div class=\"bar\" role=\"status\"><span class=\"badge s-critical\">GIVEN UP</span><span>disk: latest "
      "action 2027-01-01 23:35:34 UTC, exit 1; 0 of 1 left in the window</span></div>\n";
  EXPECT_EQ(actionPanel(table, nowMs), panel);
  const std::string page = bodyOf(dashboardReply("GET", route));
  EXPECT_EQ(page, withActionPanel(*html, panel));
  const std::size_t at = page.find("<main>\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page.substr(0, at + 7) + page.substr(at + 7 + panel.size()), *html);
  EXPECT_EQ(panel.find("style="), std::string::npos);
}

class DashboardRouting : public ::testing::Test {
 protected:
  CheckTable table{std::vector<config>{config{}}};
  DashboardRoute route{"/ui", std::make_shared<const std::string>(dashboardPage("/"))};

  Reply send(std::string_view method, std::string_view target, std::string_view statusPath = "/",
             bool withPage = true) {
    return handleRequest(table, method, target, "h", statusPath, {}, nullptr, withPage ? &route : nullptr);
  }
};

TEST_F(DashboardRouting, ServesThePageOnItsExactPathOnly) {
  for (const char* method : {"GET", "HEAD"}) {
    const Reply r = send(method, "/ui?x=1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(bodyOf(r), *route.html);  // HEAD: the server sends only the headers
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Content-Security-Policy"), dashboardPolicy());
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  }
  const Reply post = send("POST", "/ui?check=x&counter=1");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");

  // Below or beside the page's path is the status path's, as without a page.
  EXPECT_EQ(send("GET", "/ui/").body.substr(0, 2), "[{");
  EXPECT_EQ(send("GET", "/UI").body.substr(0, 2), "[{");
  EXPECT_EQ(send("GET", "/x/../ui").status, 301u);
  EXPECT_EQ(send("GET", "/ui", "/api").status, 200u);
}

TEST_F(DashboardRouting, LeavesEveryOtherReplyAsItWas) {
  testing::expectRepliesUnchangedByRoute(
      [this](auto... a) { return send(a...); },
      {"/", "/version", "/api", "/api/?check=", "/api/x", "/uix", "//ui/", "/version/", "/?check=nope",
       "/api/?check=nope&counter=1"});
}

}  // namespace
}  // namespace korvo
