// The status service's I/O shell: accepts connections and, per connection,
// reads requests with Beast, hands them to handleRequest and writes the reply.
// No time limits on reads, writes or idle connections, but a bound on how many
// are held (the one idle longest makes room for a new one) and on what each
// holds: a request's head is parsed in place and only the values a reply
// needs are kept; request bodies are read and dropped, never stored.
#include "status/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "access/access.hpp"
#include "core/check_table.hpp"
#include "status/handler.hpp"
#include "status/listener.hpp"
#include "util/log.hpp"
#include "util/sys_error.hpp"

namespace korvo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<tcp::socket>;

namespace {

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// A request's head (request line and header fields) may take 64 KiB: room
// for an 8 KiB target (what common servers accept as a URL) beside a Cookie
// field of 50 KiB (a browser sends at most about 4 KiB per cookie), and small
// enough that the buffer which has to hold the whole head stays small.
// Beyond it: 431.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The read buffer never grows past the head plus one read: a body, a chunk
// header or a pipelined request is parsed out of it as it comes.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 16 * 1024;
// A connection keeps at most this much read buffer while idle.
constexpr std::size_t kIdleBufferCapacity = 4096;

// A request parser that keeps only what the reply needs: the method, the
// target, the version, the first Host and whether the client waits for
// "100 Continue". Every other field is looked at once and forgotten, so no
// number of header lines costs more than the buffer that carries them; the
// body is dropped as it is parsed.
class RequestHead : public http::basic_parser<true> {
 public:
  http::verb method = http::verb::unknown;
  std::string methodText;
  std::string target;
  unsigned version = 11;
  std::string host;
  bool expectContinue = false;
  bool acceptsGzip = false;  // looked at only where a route may use it
  bool wantEncoding = false;
  // Looked at only when the service checks users; never logged. A value that
  // verified before is recognised in the read buffer and never copied; any
  // other value is kept for the full check.
  const Authenticator* users = nullptr;
  std::optional<std::size_t> rememberedUser;
  std::string authorization;

 private:
  bool hostSeen_ = false;
  bool authorizationSeen_ = false;
  bool expectSeen_ = false;
  bool encodingSeen_ = false;

  void on_request_impl(http::verb verb, beast::string_view methodStr, beast::string_view targetStr, int ver,
                       beast::error_code&) override {
    method = verb;
    methodText.assign(methodStr.data(), methodStr.size());
    target.assign(targetStr.data(), targetStr.size());
    version = static_cast<unsigned>(ver);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
    if (name == http::field::host && !hostSeen_) {
      hostSeen_ = true;
      host.assign(value.data(), value.size());
    } else if (name == http::field::expect && !expectSeen_) {
      expectSeen_ = true;
      expectContinue = beast::iequals(value, "100-continue");
    } else if (name == http::field::accept_encoding && wantEncoding && !encodingSeen_) {
      encodingSeen_ = true;
      acceptsGzip = korvo::acceptsGzip(std::string_view(value.data(), value.size()));
    } else if (name == http::field::authorization && users && !authorizationSeen_) {
      authorizationSeen_ = true;
      const std::string_view v(value.data(), value.size());
      rememberedUser = users->recognise(v);
      if (!rememberedUser) authorization.assign(v);
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// The connections the service holds, the one idle longest first. A connection
// that joins beyond the limit closes the one at the front: an idle flood then
// holds at most the limit's worth of descriptors and never locks out a client
// that is talking. The first time in a while that the limit is reached, one
// line says so.
class ConnectionTable {
 public:
  // A connection's place in the table, for as long as its task lives.
  class Entry {
   public:
    Entry(ConnectionTable& table, tcp::socket& socket) : table_(table), socket_(socket) {
      table_.idle_.push_back(this);
      pos_ = std::prev(table_.idle_.end());
      table_.keepLimit();
    }
    ~Entry() {
      if (listed_) table_.idle_.erase(pos_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The connection did something: it goes to the back of the queue.
    void touch() {
      if (listed_) table_.idle_.splice(table_.idle_.end(), table_.idle_, pos_);
    }

   private:
    friend class ConnectionTable;
    ConnectionTable& table_;
    tcp::socket& socket_;
    std::list<Entry*>::iterator pos_;
    bool listed_ = true;
  };

  explicit ConnectionTable(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  // Closes the connection idle longest; false when there is none. Its task
  // sees its operations aborted and ends on its own.
  bool closeIdlest() {
    if (idle_.empty()) return false;
    if (!limitReported_) {
      limitReported_ = true;
      logLine("HTTP connections reached the limit of " + std::to_string(limit_) +
              "; the connections idle longest are closed to make room");
    }
    Entry* e = idle_.front();
    idle_.pop_front();
    e->listed_ = false;
    beast::error_code ec;
    e->socket_.close(ec);
    return true;
  }

 private:
  void keepLimit() {
    while (idle_.size() > limit_) closeIdlest();
    // Once well below the limit again, the next time it is reached is news.
    if (idle_.size() <= limit_ / 2) limitReported_ = false;
  }

  std::size_t limit_;
  std::list<Entry*> idle_;
  bool limitReported_ = false;
};

// Reply bodies reuse the memory of earlier ones. A whole-table reply is a few
// hundred kilobytes, and fresh memory for each would cost a page fault per page
// (most of a reply's cost under load). The pool only ever holds buffers that
// were in use at the same time, up to a fixed total; idle connections hold none.
class BodyPool {
 public:
  std::string take() {
    if (free_.empty()) return {};
    std::string s = std::move(free_.back());
    free_.pop_back();
    pooledBytes_ -= s.capacity();
    return s;
  }
  void give(std::string s) {
    if (s.capacity() < kMinKept || pooledBytes_ + s.capacity() > kMaxPooledBytes) return;
    s.clear();
    pooledBytes_ += s.capacity();
    free_.push_back(std::move(s));
  }

 private:
  static constexpr std::size_t kMinKept = 16 * 1024;
  static constexpr std::size_t kMaxPooledBytes = 32u << 20;
  std::vector<std::string> free_;
  std::size_t pooledBytes_ = 0;
};

// What every connection of the service shares; lives as long as any of them.
struct ServiceState {
  ServiceState(std::size_t maxConnections, CheckTable& table) : table(table), connections(maxConnections) {}
  CheckTable& table;
  std::string statusPath;
  std::shared_ptr<ServiceAccess> access;  // null: open to all, plain HTTP
  ConnectionTable connections;
  std::optional<DashboardRoute> dashboard;
  std::optional<MetricsRoute> metrics;
  BodyPool bodies;
  TableCache tableCache;
};

// Shut the sending side, then read until the peer closes (at most a second) so
// that unread request bytes do not turn the close into a reset that could
// destroy the reply still in flight.
net::awaitable<void> closeGracefully(tcp::socket& socket) {
  using namespace net::experimental::awaitable_operators;
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    auto drain = [&socket]() -> net::awaitable<void> {
      std::array<char, 512> sink;
      for (;;) {
        auto [rec, n] = co_await socket.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
        if (rec) co_return;
      }
    };
    net::steady_timer linger(socket.get_executor(), std::chrono::seconds(1));
    co_await (drain() || linger.async_wait(net::as_tuple(net::use_awaitable)));
  }
  socket.close(ec);
}

// Over TLS: send close_notify (waiting at most a second for the peer's), then close.
net::awaitable<void> closeGracefully(TlsStream& stream) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer linger(stream.get_executor(), std::chrono::seconds(1));
  co_await (stream.async_shutdown(net::as_tuple(net::use_awaitable)) ||
            linger.async_wait(net::as_tuple(net::use_awaitable)));
  beast::error_code ec;
  stream.next_layer().close(ec);
}

// The replies to requests without valid credentials, or from a user who may
// only read: the same bytes whatever the reason.
Reply refusalReply(Authenticator::Verdict verdict) {
  Reply r;
  if (verdict == Authenticator::Verdict::Forbidden) {
    r.status = 403;
    r.body = "403 Forbidden\n";
  } else {
    r.status = 401;
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Korvo\"");
    r.body = "401 Unauthorized\n";
  }
  r.headers.emplace_back("Content-Type", kPlainText);
  return r;
}

// The reply to a request that could not be parsed; the connection closes after it.
Reply protocolErrorReply(const beast::error_code& ec) {
  Reply r;
  r.status = ec == http::error::header_limit ? 431 : 400;
  r.body = r.status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
  r.headers.emplace_back("Content-Type", kPlainText);
  r.closeConnection = true;
  return r;
}

bool isProtocolError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A body of two buffers, sent as they are: the reply's head and both parts
// leave in one gathered write, and neither part is copied.
struct TwoPartBody {
  struct value_type {
    net::const_buffer first;
    net::const_buffer second;
  };
  static std::uint64_t size(const value_type& v) { return v.first.size() + v.second.size(); }

  class writer {
   public:
    using const_buffers_type = std::array<net::const_buffer, 2>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      return {{const_buffers_type{body_.first, body_.second}, false}};
    }

   private:
    const value_type& body_;
  };
};

// The response for `reply`: its status and headers, the length of a body of
// `length` bytes and the connection's fate; the body is the caller's to set.
template <class Body>
http::response<Body> responseFor(const Reply& reply, unsigned version, bool keepAlive, std::size_t length) {
  http::response<Body> res;
  res.version(version >= 11 ? 11 : 10);
  res.result(reply.status);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.content_length(length);
  res.keep_alive(keepAlive);
  return res;
}

// The body as the server sends it: the shared part, then the reply's own part
// when it follows; otherwise the reply's own part alone.
std::array<std::string_view, 2> bodyParts(const Reply& reply) {
  if (!reply.sharedBody) return {reply.body, {}};
  return {*reply.sharedBody, reply.ownBodyFollows ? std::string_view(reply.body) : std::string_view()};
}

// Serialises `reply` and writes it with one async_write. For HEAD the headers
// announce the body's length but the body is not sent. The body (shared or
// the reply's own) stays alive in `reply` until the write is done; the reply's
// own buffer then goes back to `pool`, when there is one.
template <class Stream>
net::awaitable<beast::error_code> writeReply(Stream& socket, Reply reply, unsigned version, bool headOnly,
                                             bool keepAlive, BodyPool* pool = nullptr) {
  const auto [text, after] = bodyParts(reply);
  auto res = responseFor<TwoPartBody>(reply, version, keepAlive, text.size() + after.size());
  if (!headOnly) res.body() = {net::buffer(text), net::buffer(after)};
  auto [ec, n] = co_await http::async_write(socket, res, net::as_tuple(net::use_awaitable));
  if (pool) pool->give(std::move(reply.body));
  co_return ec;
}

// Over TLS, a large body is written by OpenSSL straight to the socket. asio's
// TLS stream passes every record through a memory BIO pair of one record's
// size: two more copies of each byte, and a turn of the event loop per 16 KiB
// record. Here the connection's SSL writes through a socket BIO for the time of
// the reply, in a loop of SSL_write that only waits when the socket is full, and
// the header rides in the first record with the start of the body; `after`, a
// second part of the body (the metrics' fresh series), follows it. Reads and
// every other write (the handshake, small replies, close_notify) stay with
// asio's stream, whose BIO pair is back in place when this returns.
// Returns nullopt, having written nothing, when the connection is not in the
// plain state that this needs; the caller then writes the standard way.
constexpr std::size_t kTlsRecord = 16 * 1024;
constexpr std::size_t kDirectTlsMinBody = kTlsRecord;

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

// writeReply over TLS: large bodies through writeTlsDirect, the rest (and a
// connection that it does not suit) the standard way.
net::awaitable<beast::error_code> writeReply(TlsStream& stream, Reply reply, unsigned version, bool headOnly,
                                             bool keepAlive, BodyPool* pool, std::string& scratch) {
  const auto [text, after] = bodyParts(reply);
  if (!headOnly && text.size() >= kDirectTlsMinBody) {
    auto res = responseFor<http::empty_body>(reply, version, keepAlive, text.size() + after.size());
    std::string head;
    serializeHead(res, head);
    if (std::optional<beast::error_code> ec = co_await writeTlsDirect(stream, head, text, after, scratch)) {
      if (pool) pool->give(std::move(reply.body));
      co_return *ec;
    }
  }
  co_return co_await writeReply(stream, std::move(reply), version, headOnly, keepAlive, pool);
}

// Plain TCP: the standard way, one gathered write.
net::awaitable<beast::error_code> writeReply(tcp::socket& socket, Reply reply, unsigned version, bool headOnly,
                                             bool keepAlive, BodyPool* pool, std::string&) {
  co_return co_await writeReply(socket, std::move(reply), version, headOnly, keepAlive, pool);
}

template <class Stream>
net::awaitable<void> serveConnection(Stream socket, std::shared_ptr<ServiceState> state) {
  ConnectionTable::Entry entry(state->connections, lowest(socket));
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto [hec] = co_await socket.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    if (hec) {
      beast::error_code ec;
      lowest(socket).close(ec);
      co_return;
    }
  }
  Authenticator* users = state->access ? state->access->users.get() : nullptr;
  net::ip::address peer;
  if (users) {
    beast::error_code ec;
    peer = unmapped(lowest(socket).remote_endpoint(ec).address());
  }
  beast::flat_buffer buffer(kReadBufferLimit);
  std::string tlsScratch;  // the first record of a large reply over TLS
  for (;;) {
    std::optional<RequestHead> parser(std::in_place);
    parser->users = users;
    parser->wantEncoding = state->metrics.has_value();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);

    auto [ec, n] = co_await http::async_read_header(socket, buffer, *parser, net::as_tuple(net::use_awaitable));
    if (ec) {
      if (isProtocolError(ec)) {
        co_await writeReply(socket, protocolErrorReply(ec), 11, false, false);
        co_await closeGracefully(socket);
      }
      co_return;
    }
    entry.touch();
    const RequestHead& req = *parser;
    if (req.version / 10 != 1) {
      Reply r;
      r.status = 505;
      r.body = "505 HTTP Version Not Supported: unsupported protocol version";
      r.headers.emplace_back("Content-Type", kPlainText);
      co_await writeReply(socket, std::move(r), 11, false, false);
      co_await closeGracefully(socket);
      co_return;
    }

    // The body is never used, but it must be read off the connection before the
    // next request. A client waiting for "100 Continue" gets it first.
    if (!parser->is_done()) {
      if (req.expectContinue) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        auto [wec, wn] = co_await http::async_write(socket, cont, net::as_tuple(net::use_awaitable));
        if (wec) co_return;
      }
      auto [bec, bn] = co_await http::async_read(socket, buffer, *parser, net::as_tuple(net::use_awaitable));
      if (bec) {
        if (isProtocolError(bec)) {
          co_await writeReply(socket, protocolErrorReply(bec), req.version, false, false);
          co_await closeGracefully(socket);
        }
        co_return;
      }
    }

    // With users, credentials come first, before any route is looked at.
    std::optional<Reply> refused;
    if (users) {
      // A remembered credential is decided in place; anything else may wait for bcrypt.
      const bool acting = req.method == http::verb::post;
      Authenticator::Verdict verdict;
      if (req.rememberedUser) {
        verdict = users->decide(*req.rememberedUser, acting);
      } else {
        verdict = co_await users->check(std::move(parser->authorization), acting, peer);
        // A short value stays in the moved-from string's own buffer.
        std::string& left = parser->authorization;
        left.resize(left.capacity());
        OPENSSL_cleanse(left.data(), left.size());
      }
      if (verdict != Authenticator::Verdict::Allowed) refused = refusalReply(verdict);
    }

    // Runs on the loop thread without suspending: the table cannot change meanwhile.
    Reply reply = refused ? std::move(*refused)
                          : handleRequest(state->table, req.methodText, req.target, req.host, state->statusPath,
                                          state->bodies.take(), &state->tableCache,
                                          state->dashboard ? &*state->dashboard : nullptr,
                                          state->metrics ? &*state->metrics : nullptr, req.acceptsGzip);
    const bool keepAlive = parser->keep_alive() && !reply.closeConnection;
    const unsigned version = req.version;
    const bool headOnly = req.method == http::verb::head;
    parser.reset();

    const beast::error_code wec =
        co_await writeReply(socket, std::move(reply), version, headOnly, keepAlive, &state->bodies, tlsScratch);
    if (wec) co_return;
    entry.touch();
    if (!keepAlive) {
      co_await closeGracefully(socket);
      co_return;
    }
    // Idle connections stay cheap: give back a buffer that a large request grew.
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferCapacity) buffer.shrink_to_fit();
  }
}

// Accept errors that pass when load drops: wait a moment and accept again.
bool isTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
         err == EPROTO || err == EPERM;
}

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
    const AllowList* allow = state->access && state->access->allow ? &*state->access->allow : nullptr;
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
        state->access->refusals.refused(from.address());
        continue;
      }
    }
    tcp::socket socket(ex);
    beast::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // Replies go out whole in one write; no need to wait for more data. Keepalive
    // probes let dead peers' connections go away although nothing times out.
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(net::socket_base::keep_alive(true), ec);
    const int idle = 15;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    auto ended = [](std::exception_ptr e) { logException("HTTP connection ended: ", e); };
    if (state->access && state->access->tls) {
      net::co_spawn(ex, serveConnection(TlsStream(std::move(socket), *state->access->tls), state), ended);
    } else {
      net::co_spawn(ex, serveConnection(std::move(socket), state), ended);
    }
  }
}

net::awaitable<void> runService(std::shared_ptr<ServiceState> state, std::string address, std::string port,
                                std::function<void()> settled) {
  const ListenTarget target = co_await resolveListenAddress(std::move(address), std::move(port));
  if (target.error) {
    logLine(*target.error);
    if (settled) settled();
    co_return;
  }
  OpenedListener listener = openListener(co_await net::this_coro::executor, target);
  if (listener.error) logLine(*listener.error);
  if (settled) settled();
  if (listener.error) co_return;
  co_await acceptLoop(std::move(*listener.acceptor), std::move(listener.addressText), std::move(state));
}

}  // namespace

void startStatusService(net::io_context& ioc, CheckTable& table, const DaemonStats& stats, ServiceOptions options) {
  if (options.statusPath == "/version") {
    logLine("Status path /version clashes with the version endpoint; serving only the version route");
  }
  auto state = std::make_shared<ServiceState>(options.maxConnections, table);
  // The service's exact routes besides the status path.
  std::vector<std::string_view> exactRoutes = {"/version"};
  if (!options.metricsPath.empty()) {
    if (auto problem = exactRouteProblem("Metrics path", "/metrics", "metrics are not served", options.metricsPath,
                                         options.statusPath, exactRoutes)) {
      logLine(*problem);
    } else {
      state->metrics.emplace(MetricsRoute{std::move(options.metricsPath), {}, {}, stats});
      exactRoutes.push_back(state->metrics->path);
    }
  }
  if (!options.dashboardPath.empty()) {
    if (auto problem = dashboardPathProblem(options.dashboardPath, options.statusPath, exactRoutes)) {
      logLine(*problem);
    } else {
      auto html = std::make_shared<const std::string>(dashboardPage(options.statusPath));
      state->dashboard = DashboardRoute{std::move(options.dashboardPath), std::move(html)};
    }
  }
  state->statusPath = std::move(options.statusPath);
  state->access = std::move(options.access);
  net::co_spawn(ioc,
                runService(std::move(state), std::move(options.address), std::move(options.port),
                           std::move(options.settled)),
                [](std::exception_ptr e) { logException("Status service ended: ", e); });
}

}  // namespace korvo
