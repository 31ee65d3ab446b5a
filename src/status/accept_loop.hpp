// The status service's accept loop: takes connections off the listening
// socket, lets the allow list refuse a peer before a byte is read, and starts
// a session on each. Out of descriptors, it makes room or waits; never blocks.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "status/service_state.hpp"

namespace korvo {

// Accepts on `acceptor` until it fails for good, which logs one line naming
// `addressText`. Every connection goes to the startSession of the rules in
// force when it is accepted.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor acceptor, std::string addressText,
                                        std::shared_ptr<ServiceState> state);

}  // namespace korvo
