// The two handlers of the status service and the routing around them.
#include "status/handler.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/json.hpp"
#include "status/dashboard.hpp"
#include "status/html_escape.hpp"
#include "status/query.hpp"
#include "status/router.hpp"
#include "status/version.hpp"

namespace korvo {
namespace {

constexpr std::string_view kVersionPath = "/version";

// A reply whose body is plain text (JSON included); an empty body gets no type.
Reply textReply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  if (!body.empty()) r.headers.emplace_back("Content-Type", kPlainText);
  r.body = std::move(body);
  return r;
}

// An error message as browsers expect it: plain text that must not be sniffed.
Reply errorReply(unsigned status, std::string_view message) {
  Reply r = textReply(status, std::string(message) + "\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// 301 with a Location. Old clients that do not follow redirects get a short
// link to click, for GET only; HEAD gets the same headers without the body.
Reply movedPermanently(std::string_view method, std::string location) {
  Reply r;
  r.status = 301;
  r.headers.emplace_back("Location", location);
  if (method == "GET" || method == "HEAD") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

// One record as `secrets` lets the reader see it.
void appendRecord(std::string& out, const config& record, Secrets secrets) {
  if (secrets == Secrets::Shown) {
    appendJson(out, record);
    return;
  }
  config seen = record;
  seen.Argument.clear();
  seen.Notify.clear();
  appendJson(out, seen);
}

// The whole table as JSON (null when empty), appended in place: the same text
// as encodeTable, without a buffer of its own.
void appendTable(std::string& out, const std::vector<config>& table, Secrets secrets) {
  if (table.empty()) {
    out += "null";
    return;
  }
  out.reserve(out.size() + table.size() * 320);
  out.push_back('[');
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) out.push_back(',');
    appendRecord(out, table[i], secrets);
  }
  out.push_back(']');
}

// `storage` rides along unused, so that the server can reuse its memory.
Reply sharedReply(std::shared_ptr<const std::string> text, std::string storage) {
  Reply r;
  r.headers.emplace_back("Content-Type", kPlainText);  // never empty: at least "null"
  r.body = std::move(storage);
  r.sharedBody = std::move(text);
  return r;
}

// The API's reply as the service sends it.
Reply apiHttpReply(CheckTable& table, ApiRoute& api, std::string_view method, std::string_view path, const ApiCall* call) {
  static const ApiCall none;
  const ApiCall& c = call != nullptr ? *call : none;
  const ApiRequest request{method, path.substr(api.subtree.size() - 1), c.body, c.bodyTooLarge, c.now};
  ApiReply a = apiReply(table, api.quiet, api.settings, c.who, request, api.passive, api.history);
  Reply r;
  r.status = a.status;
  r.headers = std::move(a.headers);
  r.headers.emplace_back("Content-Type", std::string(kJsonType));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(a.body);
  return r;
}

Reply badRequest() {
  Reply r = textReply(400, "400 Bad Request");
  r.closeConnection = true;
  return r;
}

}  // namespace

Reply displayVersion() { return textReply(200, versionLine()); }

std::optional<std::string> apiPathProblem(std::string_view apiPath, std::string_view statusPath,
                                          const std::vector<std::string_view>& exactRoutes) {
  if (auto problem = exactRouteProblem("API path", "/api", "the control API is not served", apiPath, statusPath,
                                       exactRoutes)) {
    return problem;
  }
  // The API takes the subtree below its path: no other route may lie in it.
  const std::string subtree = std::string(apiPath) + "/";
  const auto inside = [&](std::string_view route) { return route.substr(0, subtree.size()) == subtree; };
  if (inside(statusPath)) return "API path " + std::string(apiPath) + " clashes with the status path; the control API is not served";
  for (std::string_view route : exactRoutes) {
    if (inside(route)) {
      return "API path " + std::string(apiPath) + " clashes with the " + std::string(route) +
             " endpoint; the control API is not served";
    }
  }
  return std::nullopt;
}

std::shared_ptr<const std::string> TableCache::wholeTable(const CheckTable& table, Secrets secrets) {
  Encoded& e = encoded_[secrets == Secrets::Shown ? 0 : 1];
  if (e.text && e.version == table.version()) return e.text;
  // Replies still being sent keep the old text; otherwise its memory is reused.
  if (!e.text || e.text.use_count() > 1) e.text = std::make_shared<std::string>();
  e.text->clear();
  appendTable(*e.text, table.records(), secrets);
  e.version = table.version();
  return e.text;
}

std::vector<std::size_t> TableCache::named(const CheckTable& table, std::string_view name) {
  if (byName_.empty() || indexedLayout_ != table.layout()) {
    byName_.clear();
    byName_.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) byName_.emplace_back(table.read(i).Name, i);
    std::sort(byName_.begin(), byName_.end());  // equal names stay in table order
    indexedLayout_ = table.layout();
  }
  // The classic algorithm, not std::ranges: Debian's clang (the fuzz build) cannot compile the
  // ranges of its libstdc++.
  struct ByName {
    bool operator()(const NameIndexEntry& e, std::string_view n) const { return e.first < n; }
    bool operator()(std::string_view n, const NameIndexEntry& e) const { return n < e.first; }
  };
  const auto [first, last] = std::equal_range(byName_.begin(), byName_.end(), name, ByName{});
  std::vector<std::size_t> out;
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

namespace {

// The indices of the records named `name`, in table order.
std::vector<std::size_t> recordsNamed(const CheckTable& table, std::string_view name, TableCache* cache) {
  if (cache != nullptr) return cache->named(table, name);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table.read(i).Name == name) out.push_back(i);
  return out;
}

}  // namespace

Reply encodeConfig(CheckTable& table, std::string_view method, std::string_view rawQuery,
                   std::string body, TableCache* cache, Secrets secrets) {
  body.clear();
  const std::string check = queryValue(rawQuery, "check");
  if (check.empty()) {
    if (cache != nullptr) return sharedReply(cache->wholeTable(table, secrets), std::move(body));
    appendTable(body, table.records(), secrets);
    return textReply(200, std::move(body));
  }

  if (method == "POST") {
    const std::string counter = queryValue(rawQuery, "counter");
    if (counter.empty()) return errorReply(400, "POST requests are only for setting check counters");
    // The value is checked before the name, so a bad value never reaches the table.
    const std::optional<std::int32_t> value = parseCounter(counter);
    if (!value) return errorReply(400, "Invalid integer value");
    for (std::size_t i : recordsNamed(table, check, cache)) {
      table.edit(i).Counter = *value;
      body += "OK\n";
    }
    if (body.empty()) return errorReply(404, "Check not found");
    return textReply(200, std::move(body));
  }

  // Every other method, a lower-case "post" included, reads the matching records.
  const std::vector<std::size_t> matches = recordsNamed(table, check, cache);
  if (matches.empty()) return errorReply(404, "Check not found");
  for (std::size_t i : matches) appendRecord(body, table.read(i), secrets);
  return textReply(200, std::move(body));
}

Reply metricsReply(const CheckTable& table, std::string_view method, MetricsRoute& route, std::string body,
                   bool gzip) {
  if (method != "GET" && method != "HEAD") {
    Reply r = errorReply(405, "405 method not allowed");
    r.headers.insert(r.headers.begin(), {"Allow", "GET, HEAD"});
    return r;
  }
  Reply r;
  r.headers.emplace_back("Content-Type", kExpositionType);
  body.clear();
  appendDaemonSeries(body, route.daemon, route.process.at(std::chrono::steady_clock::now()), KORVO_VERSION,
                     KORVO_COMMIT);
  const Outbox* outbox = route.outbox != nullptr && route.outbox->enabled() ? route.outbox : nullptr;
  if (route.quiet != nullptr) appendQuietSeries(body, table, *route.quiet, wallSeconds(), outbox);
  if (outbox != nullptr) appendOutboxSeries(body, table, *outbox, route.quiet == nullptr);
  if (route.passive != nullptr) appendResultAgeSeries(body, table, *route.passive, wallSeconds() * 1000);
  if (gzip) {
    r.headers.emplace_back("Content-Encoding", "gzip");
    r.sharedBody = route.cache.checkSeriesGzip(table);
    r.body = gzipMember(body, false);
  } else {
    r.sharedBody = route.cache.checkSeries(table);
    r.body = std::move(body);
  }
  r.ownBodyFollows = true;
  return r;
}

Reply handleRequest(CheckTable& table, std::string_view method, std::string_view target,
                    std::string_view host, std::string_view statusPath, std::string body,
                    TableCache* cache, const DashboardRoute* dashboard, MetricsRoute* metrics,
                    bool gzipAccepted, Secrets secrets, ApiRoute* api, const ApiCall* call) {
  // "*" names the server itself: OPTIONS gets an empty 200, anything else a 400.
  if (target == "*") {
    if (method == "OPTIONS") return textReply(200, std::string());
    Reply r = textReply(400, std::string());
    r.closeConnection = true;
    return r;
  }
  const ParsedTarget parsed = parseRequestTarget(method, target);
  if (parsed.error) return badRequest();
  // An absolute-form target carries the host; the Host header is then ignored.
  const std::string_view requestHost = parsed.url.host.empty() ? host : std::string_view(parsed.url.host);

  Router router;
  router.add(kVersionPath);
  router.add(statusPath);  // refused when it is empty or "/version"; then only the version route serves
  if (dashboard != nullptr) router.add(dashboard->path);  // exact, so it wins over a status subtree
  if (metrics != nullptr) router.add(metrics->path);      // the same
  if (api != nullptr) router.add(api->subtree);          // longer than a status subtree it lies in
  const Route route = router.route(method, requestHost, parsed.url);
  switch (route.kind) {
    case Route::Kind::Redirect:
      return movedPermanently(method, route.location);
    case Route::Kind::NotFound:
      return errorReply(404, "404 page not found");
    case Route::Kind::Handler:
      break;
  }
  if (route.pattern == kVersionPath) return displayVersion();
  if (api != nullptr && route.pattern == api->subtree) return apiHttpReply(table, *api, method, parsed.url.path, call);
  if (dashboard != nullptr && route.pattern == dashboard->path) return dashboardReply(method, *dashboard);
  if (metrics != nullptr && route.pattern == metrics->path) return metricsReply(table, method, *metrics, std::move(body), gzipAccepted);
  return encodeConfig(table, method, parsed.url.rawQuery, std::move(body), cache, secrets);
}

}  // namespace korvo
