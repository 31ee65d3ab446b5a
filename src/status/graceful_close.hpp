// Closing a plain connection so that its last reply arrives: the sending side
// is shut first, and unread request bytes are drained for at most a second.
// (Over TLS the close_notify exchange does this; see tls_session.cpp.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvo {

// Shuts the sending side, then reads until the peer closes (at most a second)
// so that unread request bytes do not turn the close into a reset that could
// destroy the reply still in flight; then closes the socket.
boost::asio::awaitable<void> closeGracefully(boost::asio::ip::tcp::socket& socket);

}  // namespace korvo
