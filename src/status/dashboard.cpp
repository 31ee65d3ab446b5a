// The status page's route: where it may live, the page with the status path
// put in (and the overload banner while runs are skipped), and the reply with
// its security headers.
#include "status/dashboard.hpp"

#include <algorithm>
#include <chrono>

#include "status/action_panel.hpp"
#include "status/handler.hpp"
#include "status/html_escape.hpp"
#include "status/router.hpp"

namespace korvo {
namespace {

constexpr std::string_view kStatusPathMarker = R"(<meta name="korvo-status-path" content=")";
constexpr std::string_view kMainMarker = "<main>\n";
constexpr std::string_view kBodyEndMarker = "</body>";
constexpr std::string_view kApiPathMeta = R"(<meta name="korvo-api-path" content=")";

// Drops one slash at most: "/status/" becomes "/status", while "/" stays as it is because of the
// size check.
std::string withoutTrailingSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

// The checks run in order and the first that fails gives the message. The empty check has to stay
// first, since front() and back() on an empty view are undefined.
std::optional<std::string> exactRouteProblem(std::string_view subject, std::string_view example,
                                             std::string_view consequence, std::string_view path,
                                             std::string_view statusPath,
                                             const std::vector<std::string_view>& exactRoutes) {
  const std::string shown = std::string(subject) + " " + std::string(path);
  const std::string notServed = "; " + std::string(consequence);
  if (path.empty() || path.front() != '/') {
    return shown + " does not begin with \"/\"" + notServed;
  }
  // A path that cleaning would change is never reached (it is redirected), and
  // one ending in "/" would take a whole subtree instead of one exact path.
  if (path.back() == '/' || cleanPath(path) != path) {
    return shown + " is not an exact clean path such as " + std::string(example) + notServed;
  }
  // An exact comparison is enough here, because the path is already known to be clean and without
  // a trailing slash.
  if (std::find(exactRoutes.begin(), exactRoutes.end(), path) != exactRoutes.end()) {
    return shown + " clashes with the " + std::string(path) + " endpoint" + notServed;
  }
  // "/status" beside the status path "/status/" would take over its redirect.
  if (path == statusPath || path == withoutTrailingSlash(statusPath)) {
    return shown + " clashes with the status path" + notServed;
  }
  return std::nullopt;
}

std::optional<std::string> dashboardPathProblem(std::string_view path, std::string_view statusPath,
                                                const std::vector<std::string_view>& exactRoutes) {
  return exactRouteProblem("Dashboard path", "/ui", "the status page is not served", path, statusPath,
                           exactRoutes);
}

std::string dashboardPage(std::string_view statusPath, std::string_view apiPath) {
  if (const std::size_t slash = statusPath.find('/'); slash != std::string_view::npos) {
    statusPath = statusPath.substr(slash);
  }
  const std::string_view source = dashboardSource();
  const std::size_t at = source.find(kStatusPathMarker);
  std::string page;
  page.reserve(source.size() + statusPath.size() * 6);
  const std::size_t cut = at == std::string_view::npos ? 0 : at + kStatusPathMarker.size();
  page.append(source.substr(0, cut));
  if (at != std::string_view::npos) page += htmlEscape(statusPath);
  page.append(source.substr(cut));
  if (apiPath.empty()) return page;
  // The API path sits on the line after the status path's, and the control
  // part (its own style and script) just before the end of the body, after
  // the page's script, whose rows it adds to.
  const std::size_t line = page.find('\n', cut);
  if (at != std::string_view::npos && line != std::string::npos) {
    page.insert(line + 1, std::string(kApiPathMeta) + htmlEscape(apiPath) + "\">\n");
  }
  const std::size_t end = page.rfind(kBodyEndMarker);
  page.insert(end == std::string::npos ? page.size() : end, dashboardControlSource());
  return page;
}

// Inserts the banner right after the first main marker. A page without that marker comes back as a
// plain copy, with no banner.
std::string withOverloadBanner(std::string_view page, const SkippedMinute& minute) {
  const std::size_t at = page.find(kMainMarker);
  if (at == std::string_view::npos) return std::string(page);
  const std::size_t cut = at + kMainMarker.size();
  std::string out(page.substr(0, cut));
  out += R"(<div id="overloaded" class="bar" role="status"><span class="badge s-critical">OVERLOADED</span><span>)";
  out += htmlEscape(overloadSummary(minute));
  out += "</span></div>\n";
  out.append(page.substr(cut));
  return out;
}

Reply dashboardReply(std::string_view method, const DashboardRoute& route) {
  Reply r;
  if (method != "GET" && method != "HEAD") {
    r.status = 405;
    r.headers.emplace_back("Allow", "GET, HEAD");
    r.headers.emplace_back("Content-Type", std::string(kPlainText));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = "405 method not allowed\n";
    return r;
  }
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("Content-Security-Policy", std::string(route.policy));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cache-Control", "no-cache");
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const std::optional<SkippedMinute> skipped =
      route.skipped ? route.skipped->recent(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())
                    : std::nullopt;
  if (skipped) {
    r.body = withOverloadBanner(*route.html, *skipped);
  } else {
    r.sharedBody = route.html;
  }
  const std::optional<std::string> actions =
      route.table ? actionPanel(*route.table, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count())
                  : std::nullopt;
  if (actions) {
    r.body = withActionPanel(skipped ? r.body : *route.html, *actions);
    r.sharedBody.reset();
  }
  return r;
}

}  // namespace korvo
