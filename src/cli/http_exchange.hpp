// One HTTP request and its reply over a connected stream, plain or TLS, with
// Boost.Beast: the part both kinds of connection share. Every exchange is
// bounded in time as a whole, so a peer that stops answering can neither hang
// a script nor hold the daemon's push: the client runs it on a loop of its
// own, the daemon awaits it on its one loop.
#pragma once

#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/endpoint.hpp"

namespace korvo::cli {

inline constexpr std::chrono::seconds kRequestTimeLimit{10};
// The largest reply read: the check list of a large board with long outputs.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string target;  // the path, already percent-escaped
  std::string authorization;  // the header's value, or empty
  std::string body;           // JSON, or empty for none
  // Further header fields, already checked to be well formed.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::size_t replyLimit = kMaxReplyBytes;
};

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// A reply, or why there is none: the daemon could not be reached (or its
// certificate not trusted), or the client's own setup is wrong (a CA file
// that cannot be read).
struct Exchange {
  enum class Failure { None, Unreachable, Configuration };
  Failure failure = Failure::None;
  std::string error;  // the one line when failure != None
  HttpReply reply;
};

// "HOST:PORT", with an IPv6 literal in brackets: the Host header's value and
// how errors name the daemon.
inline std::string authorityOf(const Endpoint& e) {
  const std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  return host + ":" + e.port;
}

// Writes `req` and reads the reply on `stream`; throws boost::system::system_error.
template <class Stream>
boost::asio::awaitable<HttpReply> exchangeOver(Stream& stream, const Endpoint& e, const HttpRequest& req) {
  namespace http = boost::beast::http;
  http::request<http::string_body> out;
  out.method_string(req.method);
  out.target(req.target);
  out.version(11);
  out.set(http::field::host, authorityOf(e));
  out.set(http::field::user_agent, "korvo");
  out.set(http::field::accept, "application/json");
  out.set(http::field::connection, "close");
  if (!req.authorization.empty()) out.set(http::field::authorization, req.authorization);
  if (!req.body.empty()) out.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : req.headers) out.set(name, value);
  out.body() = req.body;
  out.prepare_payload();
  co_await http::async_write(stream, out, boost::asio::use_awaitable);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(req.replyLimit);
  co_await http::async_read(stream, buffer, parser, boost::asio::use_awaitable);
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.contentType = std::string(parser.get()[http::field::content_type]);
  reply.body = std::move(parser.get().body());
  co_return reply;
}

// What a bounded exchange ends when its time is up: the resolver or the
// socket the exchange waits on. Cancelling or closing it fails the waiting
// operation, which ends the exchange however far it got.
class ExchangeDeadline {
 public:
  // `stop` is what ends the current step; armed after expiry, it runs at once.
  void onExpiry(std::function<void()> stop) {
    stop_ = std::move(stop);
    if (expired_) stop_();
  }
  void disarm() { stop_ = nullptr; }
  void expire() {
    expired_ = true;
    if (stop_) stop_();
  }
  bool expired() const { return expired_; }

 private:
  std::function<void()> stop_;
  bool expired_ = false;
};

inline std::string lowerFirst(std::string said) {
  if (!said.empty()) said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
  return said;
}

// Resolves and connects `socket` to the endpoint, the deadline armed on each
// step; throws on failure, with the error's own text.
inline boost::asio::awaitable<void> connectTo(boost::asio::ip::tcp::socket& socket, const Endpoint& e,
                                              ExchangeDeadline& deadline) {
  namespace net = boost::asio;
  net::ip::tcp::resolver resolver(socket.get_executor());
  deadline.onExpiry([&resolver] { resolver.cancel(); });
  const auto results = co_await resolver.async_resolve(e.host, e.port, net::use_awaitable);
  deadline.onExpiry([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  co_await net::async_connect(socket, results, net::use_awaitable);
}

// Awaits `body` (a coroutine of (executor, Exchange&, ExchangeDeadline&)
// filling the exchange) for at most the time limit, on the caller's loop.
template <class Body>
boost::asio::awaitable<Exchange> boundedExchange(const Endpoint& e, Body body, std::chrono::milliseconds limit) {
  namespace net = boost::asio;
  auto ex = co_await net::this_coro::executor;
  auto deadline = std::make_shared<ExchangeDeadline>();
  net::steady_timer timer(ex, limit);
  timer.async_wait([deadline](boost::system::error_code ec) {
    if (!ec) deadline->expire();
  });
  Exchange out;
  std::string thrown;
  try {
    co_await body(ex, out, *deadline);
  } catch (const boost::system::system_error& err) {
    thrown = lowerFirst(err.code().message());
  } catch (const std::exception& err) {
    thrown = err.what();
  }
  // What the deadline would stop went with the body.
  deadline->disarm();
  timer.cancel();
  // A reply already read counts even when the close after it did not finish.
  if (out.failure != Exchange::Failure::None || (out.reply.status != 0 && thrown.empty())) co_return out;
  if (deadline->expired() && out.reply.status == 0) {
    out.failure = Exchange::Failure::Unreachable;
    out.error = authorityOf(e) + ": no answer within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
  } else if (!thrown.empty()) {
    out.failure = Exchange::Failure::Unreachable;
    out.error = authorityOf(e) + ": " + thrown;
  }
  co_return out;
}

// Runs an exchange to its end on a loop of its own: the client's way.
inline Exchange runToEnd(std::function<boost::asio::awaitable<Exchange>()> exchange) {
  namespace net = boost::asio;
  net::io_context ioc{1};
  Exchange out;
  net::co_spawn(ioc, exchange(), [&](std::exception_ptr ex, Exchange x) {
    if (!ex) out = std::move(x);
  });
  ioc.run();
  return out;
}

// The plain-HTTP exchange; needs no OpenSSL. `e` and `req` must outlive the
// awaited one.
boost::asio::awaitable<Exchange> plainExchangeOnLoop(const Endpoint& e, const HttpRequest& req,
                                                     std::chrono::milliseconds limit);
Exchange plainExchange(const Endpoint& e, const HttpRequest& req, std::chrono::milliseconds limit);

}  // namespace korvo::cli
