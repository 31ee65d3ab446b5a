// What every connection of the status service shares (the routes, the access
// rules in force, the connection table, the body pool, the table cache), and
// how a session is started on an accepted socket. Lives as long as any connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "access/allow_list.hpp"
#include "core/check_table.hpp"
#include "status/body_pool.hpp"
#include "status/connection_table.hpp"
#include "status/dashboard.hpp"
#include "status/handler.hpp"
#include "status/request_origin.hpp"
#include "status/user_check.hpp"

namespace korvo {

struct ServiceAccess;
struct ServiceState;

// Serves one accepted connection in a task of its own and returns at once.
using SessionStart = void (*)(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServiceState> state);

// Who may connect, who must authenticate, and how a session starts. A reload
// puts new rules in place whole: a connection is accepted and started under
// the rules in force then (its TLS context with them), and a request is
// decided by the rules in force when its head arrived. Whatever uses the rules
// across a suspension holds them, so a reload never frees what is in use.
struct AccessRules {
  std::shared_ptr<ServiceAccess> access;  // null: open to all, plain HTTP
  std::unique_ptr<UserCheck> users;       // the users of `access`; null: no credentials asked for
  SessionStart startSession = nullptr;    // plain HTTP, or TLS when `access` says so
};

struct ServiceState {
  ServiceState(std::size_t maxConnections, CheckTable& table) : table(table), connections(maxConnections) {}
  CheckTable& table;  // the daemon's table, which outlives the loop
  std::string statusPath;
  std::shared_ptr<AccessRules> rules;  // never null
  std::optional<PeerFamilies> families;  // the clients the open listener can see; unset until it is open
  bool directTlsWrite = true;             // large replies over TLS by the direct write
  ConnectionTable connections;
  // A request's head (and a TLS handshake) must arrive within this.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
  ServedHosts hosts;
  CrossSiteLog crossSiteLog;
  std::optional<DashboardRoute> dashboard;
  std::optional<MetricsRoute> metrics;
  std::optional<ApiRoute> api;
  // Called after a request changed the quiet store (to save it); set with `api`.
  std::function<void()> quietChanged;
  // Called after a request changed the passive store (to judge and save it); set with `api`.
  std::function<void()> passiveChanged;
  BodyPool bodies;
  TableCache tableCache;
};

}  // namespace korvo
