// One HTTP request and its reply over a connected stream, plain or TLS, with
// Boost.Beast: the part both kinds of connection share. The caller bounds the
// whole exchange in time (the io_context's run_for), so a daemon that stops
// answering cannot hang a script.
#pragma once

#include <cctype>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/endpoint.hpp"

namespace korvo::cli {

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string target;  // the path, already percent-escaped
  std::string authorization;  // the header's value, or empty
  std::string body;           // JSON, or empty for none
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

inline constexpr std::chrono::seconds kRequestTimeLimit{10};
// The largest reply read: the check list of a large board with long outputs.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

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
  out.body() = req.body;
  out.prepare_payload();
  co_await http::async_write(stream, out, boost::asio::use_awaitable);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBytes);
  co_await http::async_read(stream, buffer, parser, boost::asio::use_awaitable);
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.contentType = std::string(parser.get()[http::field::content_type]);
  reply.body = std::move(parser.get().body());
  co_return reply;
}

// Resolves and connects `socket` to the endpoint; throws on failure, with the
// error's own text.
inline boost::asio::awaitable<void> connectTo(boost::asio::ip::tcp::socket& socket, const Endpoint& e) {
  namespace net = boost::asio;
  net::ip::tcp::resolver resolver(socket.get_executor());
  const auto results = co_await resolver.async_resolve(e.host, e.port, net::use_awaitable);
  co_await net::async_connect(socket, results, net::use_awaitable);
}

// Runs `body` (a coroutine filling `out`) on a loop of its own for at most
// the time limit.
template <class Body>
Exchange runBounded(const Endpoint& e, Body body, std::chrono::milliseconds limit) {
  namespace net = boost::asio;
  net::io_context ioc{1};
  Exchange out;
  bool done = false;
  net::co_spawn(ioc, body(ioc, out), [&](std::exception_ptr ex) {
    done = true;
    if (!ex) return;
    try {
      std::rethrow_exception(ex);
    } catch (const boost::system::system_error& err) {
      if (out.failure == Exchange::Failure::None) {
        out.failure = Exchange::Failure::Unreachable;
        std::string said = err.code().message();
        if (!said.empty()) said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
        out.error = authorityOf(e) + ": " + said;
      }
    } catch (const std::exception& err) {
      out.failure = Exchange::Failure::Unreachable;
      out.error = authorityOf(e) + ": " + err.what();
    }
  });
  ioc.run_for(limit);
  // A reply already read counts even when the close after it did not finish.
  if (!done && out.reply.status == 0 && out.failure == Exchange::Failure::None) {
    out.failure = Exchange::Failure::Unreachable;
    out.error = authorityOf(e) + ": no answer within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
  }
  return out;
}

// The plain-HTTP exchange; needs no OpenSSL.
Exchange plainExchange(const Endpoint& e, const HttpRequest& req, std::chrono::milliseconds limit);

}  // namespace korvo::cli
