// The HTTP status and control service: a listener and one coroutine per
// connection on the daemon's event loop. Request handling itself is in handler.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace korvo {

struct ServiceAccess;

// Registers "/version" and the status path, then listens and serves on `ioc`
// (coroutines), holding at most `maxConnections` connections at once.
// Returns at once; a failing listener logs its error text alone and the
// service ends, while the rest of the daemon runs on. A non-empty
// `dashboardPath` also serves the status page there, or logs why it cannot.
// With `access`, only the allowed addresses are served, users must
// authenticate, or TLS is spoken, as it says. `settled`, when given, is called
// once: when the service listens, or when it has failed to. A non-empty
// `metricsPath` serves the Prometheus metrics there, or logs why it cannot.
void startStatusService(boost::asio::io_context& ioc, std::string statusPath, std::string address,
                        std::string port, std::size_t maxConnections, std::string dashboardPath = {},
                        std::shared_ptr<ServiceAccess> access = nullptr, std::function<void()> settled = {},
                        std::string metricsPath = {});

}  // namespace korvo
