// Accepting connections: accept4, the allow list, the socket options, the
// pauses when descriptors run out, and the hand-over to a session.
#include "status/accept_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/access.hpp"
#include "util/log.hpp"
#include "util/sys_error.hpp"

namespace korvo {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accept errors that pass when load drops: wait a moment and accept again.
bool isTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
         err == EPROTO || err == EPERM;
}

// Replies go out whole in one write; no need to wait for more data. Keepalive
// probes let dead peers' connections go away although nothing times out.
void setConnectionOptions(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(net::socket_base::keep_alive(true), ec);
  const int idle = 15;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace

// Accepts with accept4 so every connection socket is close-on-exec and
// non-blocking from the start; asio's own accept sets neither flag. Out of
// descriptors, the connection idle longest makes room and the accept is tried
// again at once; with none to close, the loop waits, longer each time, rather
// than retrying a full table over and over.
net::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::string addressText,
                                std::shared_ptr<ServiceState> state) {
  constexpr std::chrono::milliseconds kFirstPause{100};
  constexpr std::chrono::milliseconds kLongestPause{3200};
  auto ex = co_await net::this_coro::executor;
  net::steady_timer backoff(ex);
  std::chrono::milliseconds pause = kFirstPause;
  const tcp protocol = acceptor.local_endpoint().protocol();
  for (;;) {
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, net::as_tuple(net::use_awaitable));
    if (wec) {
      logLine("accept tcp " + addressText + ": " + wec.message());
      co_return;
    }
    // With an allow list, the peer's address decides before a byte is read.
    // The rules in force now are those of this connection.
    const std::shared_ptr<AccessRules> rules = state->rules;
    const AllowList* allow = rules->access && rules->access->allow ? &*rules->access->allow : nullptr;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const int fd = ::accept4(acceptor.native_handle(), allow ? reinterpret_cast<sockaddr*>(&peer) : nullptr,
                             allow ? &peerLen : nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if ((err == EMFILE || err == ENFILE) && state->connections.closeIdlest()) continue;
      if (isTemporaryAcceptError(err)) {
        backoff.expires_after(pause);
        co_await backoff.async_wait(net::as_tuple(net::use_awaitable));
        pause = std::min(pause * 2, kLongestPause);
        continue;
      }
      logLine("accept tcp " + addressText + ": accept4: " + sysErrorText(err));
      co_return;
    }
    pause = kFirstPause;
    if (allow) {
      tcp::endpoint from;
      std::memcpy(from.data(), &peer, std::min<std::size_t>(peerLen, sizeof peer));
      if (!allow->allows(from.address())) {
        ::close(fd);
        rules->access->refusals.refused(from.address());
        continue;
      }
    }
    tcp::socket socket(ex);
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    setConnectionOptions(socket);
    rules->startSession(std::move(socket), state);
  }
}

}  // namespace korvo
