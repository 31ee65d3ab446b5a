// The plain connection under a session: the socket itself, replies the
// library's way, and the graceful close.
#include "status/plain_session.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "status/graceful_close.hpp"
#include "status/session.hpp"

namespace korvo {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Puts a TCP socket behind the handshake, write and close operations of a connection.
// startPlainSession moves the socket into a PlainConnection, which owns it from then on, and hands
// that to spawnSession together with the shared state.
class PlainConnection {
 public:
  static constexpr std::string_view kScheme = "http";

  explicit PlainConnection(tcp::socket socket) : socket_(std::move(socket)) {}

  tcp::socket& socket() { return socket_; }
  // No layer sits on top of the socket here, so both accessors return the same object.
  tcp::socket& stream() { return socket_; }
  // Nothing is negotiated on a plain connection: this succeeds without suspending and ignores the
  // duration.
  net::awaitable<bool> handshake(std::chrono::steady_clock::duration) { co_return true; }
  net::awaitable<boost::beast::error_code> write(Reply reply, ReplyForm form, BodyPool* pool) {
    return writeReply(socket_, std::move(reply), form, pool);
  }
  net::awaitable<void> close() { return closeGracefully(socket_); }

 private:
  tcp::socket socket_;
};

}  // namespace

void startPlainSession(tcp::socket socket, std::shared_ptr<ServiceState> state) {
  spawnSession(PlainConnection(std::move(socket)), std::move(state));
}

}  // namespace korvo
