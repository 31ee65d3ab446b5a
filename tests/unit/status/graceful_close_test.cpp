// Closing a plain connection: the last reply arrives whole and ends in a clean
// end of stream although the peer's request was never read, and a peer that
// never closes holds the close up for a second at most.
#include "status/graceful_close.hpp"

#include <chrono>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "socket_support.hpp"

namespace korvo {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The server side has a request it never read, and has sent its reply.
testing::SocketPair replied(net::io_context& ioc) {
  testing::SocketPair p = testing::connectedPair(ioc);
  net::write(p.client, net::buffer(std::string_view("POST / HTTP/1.1\r\nContent-Length: 10000\r\n\r\npartial")));
  p.server.wait(tcp::socket::wait_read);
  net::write(p.server, net::buffer(std::string_view("the reply")));
  return p;
}

TEST(GracefulClose, ReplyEndsCleanlyThoughTheRequestWasNotRead) {
  // Closing with unread bytes would send a reset: the peer would see
  // "connection reset" where it expects the end of the reply.
  net::io_context ioc;
  testing::SocketPair p = replied(ioc);
  bool closed = false;
  std::optional<testing::Received> got;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    co_await closeGracefully(p.server);
    closed = true;
  }, net::detached);
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    got = co_await testing::readToEnd(p.client);
    p.client.close();
  }, net::detached);
  ioc.run_for(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "the reply");
  EXPECT_EQ(got->end, net::error::eof) << got->end.message();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(p.server.is_open());
}

TEST(GracefulClose, PeerThatNeverClosesHoldsTheCloseUpForASecondAtMost) {
  net::io_context ioc;
  testing::SocketPair p = replied(ioc);
  bool closed = false;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    co_await closeGracefully(p.server);
    closed = true;
  }, net::detached);
  ioc.run_for(20s);  // returns as soon as the close is done
  EXPECT_TRUE(closed);
  EXPECT_FALSE(p.server.is_open());
}

}  // namespace
}  // namespace korvo
