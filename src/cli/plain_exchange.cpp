// The plain-HTTP exchange, in the daemon's binary: no OpenSSL here.
#include "cli/http_exchange.hpp"

namespace korvo::cli {

namespace net = boost::asio;

// The coroutine holds references across its suspensions, so `e` and `req` must outlive the
// awaitable.
net::awaitable<Exchange> plainExchangeOnLoop(const Endpoint& e, const HttpRequest& req,
                                             std::chrono::milliseconds limit) {
  // Capturing by reference works because this frame stays suspended, its parameters alive, until
  // the awaited exchange ends.
  co_return co_await boundedExchange(e, [&](net::any_io_executor ex, Exchange& out,
                                            ExchangeDeadline& deadline) -> net::awaitable<void> {
    net::ip::tcp::socket socket(ex);
    co_await connectTo(socket, e, deadline);
    out.reply = co_await exchangeOver(socket, e, req);
    // The reply is already stored by now, so a shutdown error, as when the peer closed first, is
    // dropped instead of thrown.
    boost::system::error_code ignored;
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  }, limit);
}

Exchange plainExchange(const Endpoint& e, const HttpRequest& req, std::chrono::milliseconds limit) {
  return runToEnd([&] { return plainExchangeOnLoop(e, req, limit); });
}

}  // namespace korvo::cli
