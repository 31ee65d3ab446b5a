// The plain connection's graceful close: shut, drain, linger, close.
#include "status/graceful_close.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvo {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Holds the socket by reference across suspensions, so the caller must keep it alive until this
// completes.
net::awaitable<void> closeGracefully(tcp::socket& socket) {
  using namespace net::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // If the shutdown fails, draining is skipped and the socket is closed at once.
  if (!ec) {
    auto drain = [&socket]() -> net::awaitable<void> {
      std::array<char, 512> sink;
      for (;;) {
        auto [rec, n] = co_await socket.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
        // End of file, a reset and the cancellation by the timer all arrive here as an error code
        // and end the loop.
        if (rec) co_return;
      }
    };
    net::steady_timer linger(socket.get_executor(), std::chrono::seconds(1));
    // Whichever side finishes first cancels the other, and both have ended before close runs.
    co_await (drain() || linger.async_wait(net::as_tuple(net::use_awaitable)));
  }
  socket.close(ec);
}

}  // namespace korvo
