// Sessions over plain HTTP: the service's own path, which needs no OpenSSL.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "status/service_state.hpp"

namespace korvo {

// A SessionStart: serves `socket` as plain HTTP.
void startPlainSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServiceState> state);

}  // namespace korvo
