// The TLS connection under a session: asio's TLS stream over the socket, the
// handshake, replies by the direct write or the library's path, and the close
// with close_notify.
#include "status/tls_session.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "access/access.hpp"
#include "status/session.hpp"
#include "status/tls_direct_write.hpp"

namespace korvo {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

class TlsConnection {
 public:
  // The connection keeps its context: a reload may put another in place meanwhile.
  TlsConnection(tcp::socket socket, std::shared_ptr<net::ssl::context> context, bool directWrite)
      : context_(std::move(context)), stream_(std::move(socket), *context_), directWrite_(directWrite) {}

  tcp::socket& socket() { return stream_.next_layer(); }
  TlsStream& stream() { return stream_; }

  // A failed handshake closes the connection without a word.
  net::awaitable<bool> handshake() {
    auto [ec] = co_await stream_.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    if (!ec) co_return true;
    boost::system::error_code ignored;
    socket().close(ignored);
    co_return false;
  }

  net::awaitable<boost::beast::error_code> write(Reply reply, ReplyForm form, BodyPool* pool) {
    return writeTlsReply(stream_, std::move(reply), form, pool, directWrite_, scratch_);
  }

  // Sends close_notify (waiting at most a second for the peer's), then closes.
  net::awaitable<void> close() {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer linger(stream_.get_executor(), std::chrono::seconds(1));
    co_await (stream_.async_shutdown(net::as_tuple(net::use_awaitable)) ||
              linger.async_wait(net::as_tuple(net::use_awaitable)));
    boost::system::error_code ec;
    socket().close(ec);
  }

 private:
  std::shared_ptr<net::ssl::context> context_;
  TlsStream stream_;
  bool directWrite_;
  std::string scratch_;  // the first record of a large reply written directly
};

}  // namespace

void startTlsSession(tcp::socket socket, std::shared_ptr<ServiceState> state) {
  std::shared_ptr<net::ssl::context> context = state->rules->access->tls;
  const bool direct = state->directTlsWrite;
  spawnSession(TlsConnection(std::move(socket), std::move(context), direct), std::move(state));
}

}  // namespace korvo
