// The plain-HTTP exchange, in the daemon's binary: no OpenSSL here.
#include "cli/http_exchange.hpp"

namespace korvo::cli {

namespace net = boost::asio;

Exchange plainExchange(const Endpoint& e, const HttpRequest& req, std::chrono::milliseconds limit) {
  return runBounded(e, [&](net::io_context& ioc, Exchange& out) -> net::awaitable<void> {
    net::ip::tcp::socket socket(ioc);
    co_await connectTo(socket, e);
    out.reply = co_await exchangeOver(socket, e, req);
    boost::system::error_code ignored;
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  }, limit);
}

}  // namespace korvo::cli
