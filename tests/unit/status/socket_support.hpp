// Connections for tests of what goes over the wire: a connected pair of TCP
// sockets on the loopback, and a reader that takes everything until the end.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvo::testing {

struct SocketPair {
  boost::asio::ip::tcp::socket server;
  boost::asio::ip::tcp::socket client;
};

inline SocketPair connectedPair(boost::asio::io_context& ioc) {
  using tcp = boost::asio::ip::tcp;
  tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  return {acceptor.accept(), std::move(client)};
}

// The bytes a stream delivered, and how it ended (eof: the peer closed cleanly).
struct Received {
  std::string bytes;
  boost::system::error_code end;
};

template <class Stream>
boost::asio::awaitable<Received> readToEnd(Stream& stream) {
  namespace net = boost::asio;
  Received out;
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
    out.bytes.append(chunk, n);
    if (ec) {
      out.end = ec;
      co_return out;
    }
  }
}

}  // namespace korvo::testing
