// The control API as the status service routes it: which paths reach it, the reply's headers,
// and the API paths refused beside the other routes.
#include <gtest/gtest.h>

#include "reply_support.hpp"
#include "status/handler.hpp"

namespace korvo {
namespace {

using testing::header;

// The cases share one table and one silence store, so their order matters: the GET of
// /api/silences expects an empty list and has to come before the POST that adds a silence.
TEST(ApiRoute, PathsBelowTheApiReachItAndOthersKeepTheirRoutes) {
  CheckTable table;
  config c;
  c.Name = "disk";
  CheckPolicy p;
  p.file = "disk.ini";
  table.append(c, p);
  QuietStore quiet;
  ApiRoute api{ApiSettings{"/api", 3600, "1h"}, "/api/", quiet};
  // The same call, body included, goes with each request. Only the POST row takes its check and
  // duration from the body.
  const ApiCall call{ApiRequester{true, "alice"}, R"({"check":"disk","duration":"1m"})", false, 1'798'846'200};
  struct Case {
    // The path the status page is served under. With "/" it also takes targets that no other route
    // claims, which is why "/apix" answers with the status list.
    const char* statusPath;
    const char* method;
    const char* target;
    unsigned status;
    const char* bodyStart;
  };
  const Case cases[] = {
      {"/", "GET", "/api/checks", 200, "{\"checks\":[{\"name\":\"disk\""},
      {"/", "HEAD", "/api/checks", 200, "{\"checks\""},
      {"/", "GET", "/api/checks/disk%2Eini", 200, "{\"checks\":[{\"name\":\"disk\""},
      {"/", "GET", "/api/", 404, "{\"error\":\"no such route\"}"},
      {"/", "GET", "/api", 301, ""},                  // to the subtree, as for any subtree
      {"/", "GET", "/api/../api/checks", 301, ""},    // cleaned first
      {"/", "GET", "/apix", 200, "["},                // the status path's
      {"/", "GET", "/version", 200, "Korvo"},
      {"/status/", "GET", "/api/silences", 200, "{\"silences\":[]}"},
      {"/status/", "POST", "/api/silences", 201, "{\"id\":1,"},
  };
  for (const Case& k : cases) {
    Reply r = handleRequest(table, k.method, k.target, "localhost", k.statusPath, {}, nullptr, nullptr, nullptr,
                            false, Secrets::Shown, &api, &call);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    // Only the start of the body is compared, so an empty bodyStart accepts any body. The HEAD row
    // expects the body still to be present in the reply at this level.
    EXPECT_EQ(r.body.substr(0, std::string_view(k.bodyStart).size()), k.bodyStart) << k.target << ": " << r.body;
    // Redirects are left out, since "/api/../api/checks" starts with "/api/" too but is answered
    // before the API sees it. The 404 for "/api/" is included, so errors carry the same two
    // headers.
    if (std::string_view(k.target).starts_with("/api/") && r.status != 301) {
      EXPECT_EQ(header(r, "Content-Type"), "application/json") << k.target;
      EXPECT_EQ(header(r, "Cache-Control"), "no-store") << k.target;
    }
  }
  // Exactly one silence in the end: the POST row added it, and none of the other requests changed
  // the store.
  EXPECT_EQ(quiet.silences().size(), 1u);
}

TEST(ApiRoute, PathThatCollidesIsRefusedWithOneLine) {
  // Endpoints the API path must not take over. They are compared by whole path segments: "/u" and
  // "/m" begin "/ui" and "/metrics" as text, yet both are accepted.
  const std::vector<std::string_view> exact = {"/version", "/metrics", "/ui"};
  // Each row holds the API path, the status path and the expected problem, where an empty optional
  // means the path is accepted. "/s" with "/s/x/" is refused because the status path would lie
  // inside the API's subtree, while the status path "/" clashes with nothing.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"/api", "/", std::nullopt},
      {"/ops/api", "/status/", std::nullopt},
      {"api", "/", "API path api does not begin with \"/\"; the control API is not served"},
      {"/api/", "/", "API path /api/ is not an exact clean path such as /api; the control API is not served"},
      {"/a//b", "/", "API path /a//b is not an exact clean path such as /api; the control API is not served"},
      {"/version", "/", "API path /version clashes with the /version endpoint; the control API is not served"},
      {"/metrics", "/", "API path /metrics clashes with the /metrics endpoint; the control API is not served"},
      {"/status", "/status/", "API path /status clashes with the status path; the control API is not served"},
      {"/s", "/s/x/", "API path /s clashes with the status path; the control API is not served"},
      {"/u", "/", std::nullopt},
      {"/m", "/", std::nullopt},
  };
  for (const auto& [path, statusPath, problem] : cases) EXPECT_EQ(apiPathProblem(path, statusPath, exact), problem) << path;
  // An endpoint below the API path clashes as well, not just an equal one: "/x/metrics" would fall
  // into the subtree of "/x". The message names the endpoint that clashes, not the first one in
  // the list.
  EXPECT_EQ(apiPathProblem("/x", "/", {"/version", "/x/metrics"}),
            "API path /x clashes with the /x/metrics endpoint; the control API is not served");
}

}  // namespace
}  // namespace korvo
