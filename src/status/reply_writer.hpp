// Writing a Reply the library's way, over any stream: Beast serialises the
// response, and the head and the body's parts go out in one async_write. The
// plain connection writes every reply so; over TLS it is the fallback beside
// the direct write (tls_direct_write.hpp). Never logs.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include "status/body_pool.hpp"
#include "status/handler.hpp"
#include "status/two_part_body.hpp"

namespace korvo {

// How a reply goes out: the request's HTTP version, whether it was HEAD (the
// body's length is announced but the body not sent), and whether the
// connection stays open after it.
struct ReplyForm {
  unsigned version = 11;
  bool headOnly = false;
  bool keepAlive = false;
};

// The body as the server sends it: the shared part, then the reply's own part
// when it follows; otherwise the reply's own part alone.
inline std::array<std::string_view, 2> bodyParts(const Reply& reply) {
  if (!reply.sharedBody) return {reply.body, {}};
  return {*reply.sharedBody, reply.ownBodyFollows ? std::string_view(reply.body) : std::string_view()};
}

// The response for `reply`: its status and headers, the length of a body of
// `length` bytes and the connection's fate; the body is the caller's to set.
template <class Body>
boost::beast::http::response<Body> responseFor(const Reply& reply, const ReplyForm& form, std::size_t length) {
  boost::beast::http::response<Body> res;
  res.version(form.version >= 11 ? 11 : 10);
  res.result(reply.status);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.content_length(length);
  res.keep_alive(form.keepAlive);
  return res;
}

// Serialises `reply` and writes it with one async_write. The body (shared or
// the reply's own) stays alive in `reply` until the write is done; the reply's
// own buffer then goes back to `pool`, when there is one.
template <class Stream>
boost::asio::awaitable<boost::beast::error_code> writeReply(Stream& stream, Reply reply, ReplyForm form,
                                                            BodyPool* pool) {
  namespace net = boost::asio;
  const auto [text, after] = bodyParts(reply);
  auto res = responseFor<TwoPartBody>(reply, form, text.size() + after.size());
  if (!form.headOnly) res.body() = {net::buffer(text), net::buffer(after)};
  auto [ec, n] = co_await boost::beast::http::async_write(stream, res, net::as_tuple(net::use_awaitable));
  if (pool) pool->give(std::move(reply.body));
  co_return ec;
}

}  // namespace korvo
