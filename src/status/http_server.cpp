// Starting the status service: which routes it serves (or the line that says
// why one is not served), how its sessions start (plain, or TLS and users by
// way of secure_side.hpp), then the listener and the accept loop. The
// connection code lives beside it, one concept per file; session.hpp has the
// steps of one connection.
#include "status/http_server.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "access/access.hpp"
#include "status/accept_loop.hpp"
#include "status/dashboard.hpp"
#include "status/listener.hpp"
#include "status/plain_session.hpp"
#include "status/secure_side.hpp"
#include "status/service_state.hpp"
#include "util/log.hpp"

namespace korvo {

namespace net = boost::asio;

namespace {

// Allow entries that no client of the open listener can ever match, at
// start-up and after each reload that brings a new allow list.
void logUnmatchable(const ServiceState& state) {
  const std::shared_ptr<ServiceAccess>& access = state.rules->access;
  if (!state.families || !access || !access->allow) return;
  for (const std::string& line : access->allow->unmatchable(*state.families)) logLine(line);
}

// The names a Host may give: the machine's own name (its fully qualified name
// would need the resolver, which may wait on DNS at start-up: `hostNames` takes
// it), the listen address when it is a name, and `hostNames`.
ServedHosts servedHosts(const std::string& address, const std::vector<std::string>& hostNames) {
  ServedHosts hosts;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) hosts.add(name);
  if (!address.empty() && !hostNameProblem(address)) hosts.add(address);
  for (const std::string& entry : hostNames) {
    if (auto problem = hostNameProblem(entry)) {
      logLine("hostNames: " + *problem + "; it is left out");
    } else {
      hosts.add(entry);
    }
  }
  return hosts;
}

net::awaitable<void> runService(std::shared_ptr<ServiceState> state, std::string address, std::string port,
                                std::function<void()> settled) {
  const ListenTarget target = co_await resolveListenAddress(std::move(address), std::move(port));
  if (target.error) {
    logLine(*target.error);
    if (settled) settled();
    co_return;
  }
  OpenedListener listener = openListener(co_await net::this_coro::executor, target);
  if (listener.error) logLine(*listener.error);
  if (!listener.error) {
    boost::system::error_code ec;
    state->families = peerFamiliesFor(listener.acceptor->local_endpoint(ec));
    logUnmatchable(*state);
  }
  if (settled) settled();
  if (listener.error) co_return;
  co_await acceptLoop(std::move(*listener.acceptor), std::move(listener.addressText), std::move(state));
}

// The rules for `access`: plain HTTP for all without it, else what its users
// and TLS context ask of the secure parts.
std::shared_ptr<AccessRules> rulesFor(std::shared_ptr<ServiceAccess> access) {
  auto rules = std::make_shared<AccessRules>();
  rules->startSession = startPlainSession;
  rules->access = std::move(access);
  if (rules->access) {
    SecureParts secure = securePartsFor(*rules->access);
    rules->users = std::move(secure.users);
    if (secure.startTls) rules->startSession = secure.startTls;
  }
  return rules;
}

}  // namespace

ReplaceAccess startStatusService(net::io_context& ioc, CheckTable& table, const DaemonStats& stats, ServiceOptions options) {
  if (options.statusPath == "/version") {
    logLine("Status path /version clashes with the version endpoint; serving only the version route");
  }
  auto state = std::make_shared<ServiceState>(options.maxConnections, table);
  // The service's exact routes besides the status path.
  std::vector<std::string_view> exactRoutes = {"/version"};
  if (!options.metricsPath.empty()) {
    if (auto problem = exactRouteProblem("Metrics path", "/metrics", "metrics are not served", options.metricsPath,
                                         options.statusPath, exactRoutes)) {
      logLine(*problem);
    } else {
      state->metrics.emplace(MetricsRoute{std::move(options.metricsPath), {}, {}, stats, nullptr, options.outbox,
                                          options.passive});
      exactRoutes.push_back(state->metrics->path);
    }
  }
  if (!options.dashboardPath.empty()) {
    if (auto problem = dashboardPathProblem(options.dashboardPath, options.statusPath, exactRoutes)) {
      logLine(*problem);
    } else {
      auto html = std::make_shared<const std::string>(dashboardPage(options.statusPath));
      state->dashboard = DashboardRoute{std::move(options.dashboardPath), std::move(html), &stats.skipped};
      state->dashboard->table = &table;
      exactRoutes.push_back(state->dashboard->path);
    }
  }
  if (!options.apiPath.empty() && options.quiet != nullptr) {
    if (auto problem = apiPathProblem(options.apiPath, options.statusPath, exactRoutes)) {
      logLine(*problem);
    } else {
      options.api.path = options.apiPath;
      state->api.emplace(
          ApiRoute{std::move(options.api), options.apiPath + "/", *options.quiet, options.passive, options.history});
      if (state->metrics) state->metrics->quiet = options.quiet;
      state->quietChanged = std::move(options.quietChanged);
      state->passiveChanged = std::move(options.passiveChanged);
      // The page offers the API's state and changes only once the API is
      // known to be served; it is checked after the page's own path.
      if (state->dashboard) {
        state->dashboard->html = std::make_shared<const std::string>(dashboardPage(options.statusPath, options.apiPath));
        state->dashboard->policy = dashboardControlPolicy();
      }
    }
  }
  state->statusPath = std::move(options.statusPath);
  state->rules = rulesFor(std::move(options.access));
  state->directTlsWrite = options.directTlsWrite;
  state->headerTimeout = options.headerTimeout;
  state->hosts = servedHosts(options.address, options.hostNames);
  std::weak_ptr<ServiceState> running = state;
  net::co_spawn(ioc,
                runService(std::move(state), std::move(options.address), std::move(options.port),
                           std::move(options.settled)),
                [](std::exception_ptr e) { logException("Status service ended: ", e); });
  // A service whose listener failed has ended; there is nothing to replace.
  return [running](std::shared_ptr<ServiceAccess> access) {
    if (std::shared_ptr<ServiceState> state = running.lock()) {
      state->rules = rulesFor(std::move(access));
      logUnmatchable(*state);
    }
  };
}

}  // namespace korvo
