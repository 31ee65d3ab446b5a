// The HTTP status and control service: a listener and one coroutine per
// connection on the daemon's event loop. Request handling itself is in handler.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/check_stats.hpp"
#include "api/api.hpp"
#include "core/check_table.hpp"
#include "core/outbox.hpp"
#include "core/silences.hpp"

namespace korvo {

struct ServiceAccess;

// What the service serves and how.
struct ServiceOptions {
  std::string statusPath = "/";
  std::string address;
  std::string port;
  // At most this many connections are held at once.
  std::size_t maxConnections = 0;
  // A request's head, and a TLS handshake, must come within this.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
  // Host names served besides IP literals, localhost, the machine's own name
  // and the listen address's; entries that are not host names are logged and
  // left out.
  std::vector<std::string> hostNames;
  // When not empty, the status page is served there, or a line logs why not.
  std::string dashboardPath;
  // When not empty, the Prometheus metrics are served there, or a line logs why not.
  std::string metricsPath;
  // When not empty, the control API is served below it ("{apiPath}/..."), or
  // a line logs why not; `quiet` is then the daemon's quiet store, and
  // `quietChanged` is called after every request that changed it.
  std::string apiPath;
  ApiSettings api;
  QuietStore* quiet = nullptr;
  std::function<void()> quietChanged;
  // The daemon's outbox, whose families the metrics show while it is on.
  const Outbox* outbox = nullptr;
  // The daemon's passive store, and what is called after a request changed it.
  PassiveStore* passive = nullptr;
  std::function<void()> passiveChanged;
  // The checks' history the API serves, when the daemon keeps one.
  const CheckHistory* history = nullptr;
  // When set, only the allowed addresses are served, users must authenticate,
  // or TLS is spoken, as it says.
  std::shared_ptr<ServiceAccess> access;
  // Over TLS, replies of 16 KiB or more are written by OpenSSL straight to the
  // socket; false writes every reply through the library's TLS stream.
  bool directTlsWrite = true;
  // When set, called once: when the service listens, or when it has failed to.
  std::function<void()> settled;
};

// Puts access rules loaded again (a reload's loadAccess; null: open to all,
// plain HTTP) in place of the service's: new connections and requests go by
// them, and credentials that verified under the old ones are forgotten.
using ReplaceAccess = std::function<void(std::shared_ptr<ServiceAccess>)>;

// Registers "/version" and the status path, then listens and serves `table`
// (and `stats` on the metrics route) on `ioc` (coroutines); both outlive the
// loop. Returns at once, with the way to replace the service's access rules;
// a failing listener logs its error text alone and the service ends, while
// the rest of the daemon runs on.
ReplaceAccess startStatusService(boost::asio::io_context& ioc, CheckTable& table, const DaemonStats& stats,
                                 ServiceOptions options);

}  // namespace korvo
