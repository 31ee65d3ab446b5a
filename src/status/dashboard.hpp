// The status page: one HTML document, embedded in the binary at build time
// from web/dashboard.html, served on an exact route of its own when
// `[main] dashboardPath` is set. Nothing here logs or touches a socket; the
// reply reads the clock only to know whether runs are being skipped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/check_table.hpp"
#include "core/overload.hpp"

namespace korvo {

struct Reply;

// The page as embedded, and the Content-Security-Policy that names the hashes
// of its inline style and script (both generated from web/ at build time).
std::string_view dashboardSource();
std::string_view dashboardPolicy();

// What the page gains where the control API is served (silences,
// acknowledgements, performance data: web/dashboard_control.html), and the
// policy that names its style and script beside the page's own.
std::string_view dashboardControlSource();
std::string_view dashboardControlPolicy();

// Why `path` cannot be an exact route of the service, as a whole log line
// ("SUBJECT PATH does not begin with "/"; CONSEQUENCE"); nothing when it can.
// `example` is a path that could be. `exactRoutes` are the service's other
// exact routes; the status path's subtree may hold the route.
std::optional<std::string> exactRouteProblem(std::string_view subject, std::string_view example,
                                             std::string_view consequence, std::string_view path,
                                             std::string_view statusPath,
                                             const std::vector<std::string_view>& exactRoutes);

// Why `path` cannot be the page's route, as a whole log line; nothing when it
// can. `exactRoutes` are the service's other exact routes ("/version", and any
// route added beside it); the status path's subtree may hold the page.
std::optional<std::string> dashboardPathProblem(std::string_view path, std::string_view statusPath,
                                                const std::vector<std::string_view>& exactRoutes);

// The page with the status path written into it, so that its script knows
// where to read the table. A status path that names a host ("host/status")
// gives the page only its path part. With an API path the page also carries
// that path and the control part; without one it is the page as embedded.
std::string dashboardPage(std::string_view statusPath, std::string_view apiPath = {});

// The page with a banner at the top of its main part that says runs are being
// skipped (core/overload.hpp), in the page's own badge and bar styles, so the
// page's Content-Security-Policy still holds.
std::string withOverloadBanner(std::string_view page, const SkippedMinute& minute);

// The page's route as the service keeps it: built once, shared by every reply.
struct DashboardRoute {
  std::string path;
  std::shared_ptr<const std::string> html;
  // The daemon's account of skipped runs, when the page should show them.
  const SkipAccount* skipped = nullptr;
  // dashboardControlPolicy() for a page built with an API path.
  std::string_view policy = dashboardPolicy();
  // The check table, for the account of actions of the checks that have one.
  const CheckTable* table = nullptr;
};

// GET and HEAD get the page (HEAD without its body, which the server drops),
// with the overload banner while runs are being skipped and exactly as built
// otherwise; any other method gets 405 with an Allow header.
Reply dashboardReply(std::string_view method, const DashboardRoute& route);

}  // namespace korvo
