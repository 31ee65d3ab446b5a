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
  if (settled) settled();
  if (listener.error) co_return;
  co_await acceptLoop(std::move(*listener.acceptor), std::move(listener.addressText), std::move(state));
}

}  // namespace

void startStatusService(net::io_context& ioc, CheckTable& table, const DaemonStats& stats, ServiceOptions options) {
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
      state->metrics.emplace(MetricsRoute{std::move(options.metricsPath), {}, {}, stats});
      exactRoutes.push_back(state->metrics->path);
    }
  }
  if (!options.dashboardPath.empty()) {
    if (auto problem = dashboardPathProblem(options.dashboardPath, options.statusPath, exactRoutes)) {
      logLine(*problem);
    } else {
      auto html = std::make_shared<const std::string>(dashboardPage(options.statusPath));
      state->dashboard = DashboardRoute{std::move(options.dashboardPath), std::move(html)};
    }
  }
  state->statusPath = std::move(options.statusPath);
  state->access = std::move(options.access);
  state->directTlsWrite = options.directTlsWrite;
  state->headerTimeout = options.headerTimeout;
  state->hosts = servedHosts(options.address, options.hostNames);
  state->startSession = startPlainSession;
  if (state->access) {
    SecureParts secure = securePartsFor(*state->access);
    state->users = std::move(secure.users);
    if (secure.startTls) state->startSession = secure.startTls;
  }
  net::co_spawn(ioc,
                runService(std::move(state), std::move(options.address), std::move(options.port),
                           std::move(options.settled)),
                [](std::exception_ptr e) { logException("Status service ended: ", e); });
}

}  // namespace korvo
