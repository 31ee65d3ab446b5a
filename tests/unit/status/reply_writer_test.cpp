// The library's write of a reply: the exact bytes for each shape of body (the
// reply's own, a shared body with or without the reply's own part after it,
// HEAD), the connection's fate in the head, and the body's memory going back
// to the pool.
#include "status/reply_writer.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "socket_support.hpp"

namespace korvo {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// What goes over the wire when `reply` is written as `form`.
std::string wire(Reply reply, ReplyForm form, BodyPool* pool = nullptr) {
  net::io_context ioc;
  testing::SocketPair p = testing::connectedPair(ioc);
  std::optional<testing::Received> got;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    const boost::beast::error_code ec = co_await writeReply(p.server, std::move(reply), form, pool);
    EXPECT_FALSE(ec) << ec.message();
    p.server.close();
  }, net::detached);
  net::co_spawn(ioc, [&]() -> net::awaitable<void> { got = co_await testing::readToEnd(p.client); }, net::detached);
  ioc.run_for(20s);
  return got ? got->bytes : "<nothing>";
}

Reply text(std::string body) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Reply shared(std::string sharedPart, std::string own, bool ownFollows) {
  Reply r = text(std::move(own));
  r.sharedBody = std::make_shared<const std::string>(std::move(sharedPart));
  r.ownBodyFollows = ownFollows;
  return r;
}

TEST(ReplyWriter, SendsEachShapeOfBodyAsItsLengthSays) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    const char* what;
    Reply reply;
    ReplyForm form;
    std::string bytes;
  };
  Case cases[] = {
      {"own body", text("hello"), {11, false, true}, head + "Content-Length: 5\r\n\r\nhello"},
      {"shared, then own", shared("[1,2]", "tail", true), {11, false, true},
       head + "Content-Length: 9\r\n\r\n[1,2]tail"},
      {"shared; own is only storage", shared("[1,2]", "storage", false), {11, false, true},
       head + "Content-Length: 5\r\n\r\n[1,2]"},
      {"HEAD", shared("[1,2]", "tail", true), {11, true, true}, head + "Content-Length: 9\r\n\r\n"},
      {"closing", text(""), {11, false, false}, head + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 kept open", text("x"), {10, false, true},
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n"
       "Connection: keep-alive\r\n\r\nx"},
  };
  for (Case& c : cases) EXPECT_EQ(wire(std::move(c.reply), c.form), c.bytes) << c.what;
}

TEST(ReplyWriter, GivesALargeBodysBufferBackToThePool) {
  BodyPool pool;
  std::string big(64 * 1024, 'x');
  const char* storage = big.data();
  wire(text(std::move(big)), {11, false, true}, &pool);
  const std::string reused = pool.take();
  EXPECT_TRUE(reused.empty());
  EXPECT_EQ(reused.data(), storage);  // the same memory, ready for the next reply
  EXPECT_EQ(pool.take().capacity(), std::string().capacity());

  // A small body's memory is not worth keeping.
  wire(text("small"), {11, false, true}, &pool);
  EXPECT_EQ(pool.take().capacity(), std::string().capacity());
}

}  // namespace
}  // namespace korvo
