// The direct TLS write, and the choice between it and the library's path.
//
// asio's TLS stream passes every record through a memory BIO pair of one
// record's size: two more copies of each byte, and a turn of the event loop per
// 16 KiB record. Here the connection's SSL writes through a socket BIO for the
// time of the reply, in a loop of SSL_write that only waits when the socket is
// full, and the header rides in the first record with the start of the body;
// a second part of the body (the metrics' fresh series) follows it. Reads and
// every other write (the handshake, small replies, close_notify) stay with
// asio's stream, whose BIO pair is back in place when the reply is written.
#include "status/tls_direct_write.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>

namespace korvo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kTlsRecord = 16 * 1024;
constexpr std::size_t kDirectTlsMinBody = kTlsRecord;

// Writes the head and both parts of the body through OpenSSL straight to the
// socket. Returns nullopt, having written nothing, when the connection is not
// in the plain state that this needs; the caller then writes the library's way.
net::awaitable<std::optional<beast::error_code>> writeTlsDirect(TlsStream& stream, std::string_view head,
                                                                std::string_view body, std::string_view after,
                                                                std::string& scratch) {
  SSL* ssl = stream.native_handle();
  BIO* pair = SSL_get_wbio(ssl);
  // The pair is empty between operations (asio sends all it holds before an
  // operation completes); a handshake under way keeps its own buffering.
  if (!SSL_is_init_finished(ssl) || pair == nullptr || BIO_ctrl_wpending(pair) != 0) co_return std::nullopt;
  tcp::socket& socket = stream.next_layer();
  BIO* direct = BIO_new_socket(socket.native_handle(), BIO_NOCLOSE);
  if (direct == nullptr) co_return std::nullopt;
  BIO_up_ref(pair);           // the reference SSL_set0_wbio gives back below
  SSL_set0_wbio(ssl, direct);  // drops the SSL's write reference to the pair

  scratch.assign(head);
  const std::size_t lead = std::min(body.size(), kTlsRecord > head.size() ? kTlsRecord - head.size() : 0);
  scratch.append(body.data(), lead);
  const std::string_view parts[] = {scratch, body.substr(lead), after};
  beast::error_code result;
  for (std::string_view part : parts) {
    while (!part.empty() && !result) {
      ERR_clear_error();
      const int n = SSL_write(ssl, part.data(), static_cast<int>(std::min<std::size_t>(part.size(), 1 << 30)));
      if (n > 0) {
        part.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_WRITE) {
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, net::as_tuple(net::use_awaitable));
        result = wec;
      } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
        result = beast::error_code(errno, beast::system_category());
      } else {
        result = net::ssl::error::make_error_code(net::ssl::error::stream_truncated);
      }
    }
  }
  ERR_clear_error();
  SSL_set0_wbio(ssl, pair);  // frees the socket BIO, which leaves the descriptor open
  co_return result;
}

// The header of `res` as Beast serialises it.
template <class Body>
void serializeHead(http::response<Body>& res, std::string& out) {
  http::response_serializer<Body> sr(res);
  sr.split(true);
  beast::error_code ec;
  out.clear();
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
}

}  // namespace

net::awaitable<beast::error_code> writeTlsReply(TlsStream& stream, Reply reply, ReplyForm form, BodyPool* pool,
                                                bool direct, std::string& scratch) {
  const auto [text, after] = bodyParts(reply);
  if (direct && !form.headOnly && text.size() >= kDirectTlsMinBody) {
    auto res = responseFor<http::empty_body>(reply, form, text.size() + after.size());
    std::string head;
    serializeHead(res, head);
    if (std::optional<beast::error_code> ec = co_await writeTlsDirect(stream, head, text, after, scratch)) {
      if (pool) pool->give(std::move(reply.body));
      co_return *ec;
    }
  }
  co_return co_await writeReply(stream, std::move(reply), form, pool);
}

}  // namespace korvo
