// One connection's life, written once for every kind of stream: read a
// request, decide where it may go and who sent it, answer, then keep the
// connection or close it. What differs between plain HTTP and TLS (the
// handshake, how a reply is written, how the connection closes) comes from the
// `Connection` type: see plain_session.cpp and tls_session.cpp. A handshake and
// a request's head have a deadline; an idle connection between requests has
// none, and the connection table bounds how many wait.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "status/connection_table.hpp"
#include "status/error_replies.hpp"
#include "status/handler.hpp"
#include "status/reply_writer.hpp"
#include "status/request_head.hpp"
#include "status/service_state.hpp"
#include "status/user_check.hpp"
#include "util/log.hpp"

namespace korvo {

// The steps that do not depend on the stream (session.cpp).

// The peer's address as the users' check counts failures by it.
boost::asio::ip::address peerAddress(const boost::asio::ip::tcp::socket& socket);

// The access rules one request is decided by: those in force when its
// Authorization field arrived, or else when its head was complete, so that a
// keep-alive connection waiting through a reload meets the new rules with its
// next request. As the head parser's UserCheck it recognises a remembered
// value by those same rules (without users it recognises none).
class RequestRules final : public UserCheck {
 public:
  explicit RequestRules(const ServiceState& state) : state_(state) {}

  // The rules, fixed by the first call.
  AccessRules& get() const {
    if (!rules_) rules_ = state_.rules;
    return *rules_;
  }

  std::optional<std::size_t> recognise(std::string_view authorization) const override {
    const UserCheck* users = get().users.get();
    return users ? users->recognise(authorization) : std::nullopt;
  }
  Verdict decide(std::size_t user, bool acting) const override { return get().users->decide(user, acting); }
  boost::asio::awaitable<Verdict> check(std::string& authorization, bool acting, boost::asio::ip::address peer,
                                        std::optional<std::size_t>& user) override {
    return get().users->check(authorization, acting, peer, user);
  }
  std::string nameOf(std::size_t user) const override { return get().users->nameOf(user); }

 private:
  const ServiceState& state_;
  mutable std::shared_ptr<AccessRules> rules_;
};

// The reply to a request refused for its Host or its origin (`scheme` is the
// service's, "http" or "https"); nothing when it may go on. A cross-site
// refusal is logged through the service's log.
std::optional<Reply> decideOrigin(ServiceState& state, const RequestHead& request, std::string_view scheme,
                                  const boost::asio::ip::tcp::socket& socket);

// Whether the request goes to the control API, whose routes read its body.
bool routedToApi(const ServiceState& state, const RequestHead& request);

// Whether the request may change something, so that only users who may act
// are let in: a POST, and a DELETE to the control API.
bool actingRequest(const RequestHead& request, bool toApi);

// Who sent a request that was let in: whether they may act, and their name
// (the user's, or else the peer's address).
struct Requester {
  bool mayAct = true;
  std::string by;
};

// The reply to a request refused for its credentials; nothing when they allow
// it. `secrets` says what the user may read: only users who may act see the
// records' secrets. `who` is the user let in.
boost::asio::awaitable<std::optional<Reply>> decideAccess(UserCheck& users, RequestHead& request,
                                                          boost::asio::ip::address peer, Secrets& secrets,
                                                          bool acting, Requester& who);

// A request to a submission route that carries a Bearer token is decided by the token alone:
// nothing (the token is fine, `who` may act), or the 401/403 reply. nullopt when the request
// carries no Bearer token for such a route, and the users decide as for any request.
std::optional<std::optional<Reply>> decideToken(const ServiceState& state, const RequestHead& request,
                                               Requester& who);

// The routes' reply to `request`. Runs on the loop thread without suspending:
// the table cannot change meanwhile.
Reply answerRequest(ServiceState& state, const RequestHead& request, Secrets secrets, const Requester& who);

// The version, HEAD and keep-alive of the reply to `request`.
ReplyForm replyFormFor(const RequestHead& request, const Reply& reply);

// The steps over a connection.
//
// A Connection has: kScheme ("http" or "https"), socket() (the TCP socket
// under it), stream() (what Beast reads and writes), handshake(timeout) ->
// awaitable<bool>, write(Reply, ReplyForm, BodyPool*) -> awaitable<error_code>
// and close() -> awaitable<void>.

// `op`'s result, or nothing when `timeout` passed first (`op` is then
// cancelled: what it read is lost, so the connection cannot go on).
template <class T>
boost::asio::awaitable<std::optional<T>> withDeadline(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration timeout) {
  namespace net = boost::asio;
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, timeout);
  auto result = co_await (std::move(op) || timer.async_wait(net::as_tuple(net::use_awaitable)));
  if (result.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

// Sends a reply after which the connection cannot go on, then closes it.
template <class Connection>
boost::asio::awaitable<void> closeAfter(Connection& conn, Reply reply, unsigned version) {
  co_await conn.write(std::move(reply), ReplyForm{version, false, false}, nullptr);
  co_await conn.close();
}

// Waits, as long as it takes, for the first bytes of the next request on a
// kept-alive connection. False when the connection is over.
template <class Connection>
boost::asio::awaitable<bool> awaitNextRequest(Connection& conn, boost::beast::flat_buffer& buffer) {
  namespace net = boost::asio;
  if (buffer.size() > 0) co_return true;  // pipelined: it is here already
  auto [ec, n] = co_await conn.stream().async_read_some(buffer.prepare(boost::beast::read_size(buffer, 65536)),
                                                        net::as_tuple(net::use_awaitable));
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// Whether the read buffer holds the end of a request's head.
inline bool holdsHeadEnd(const boost::beast::flat_buffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

// Reads a request's head, which must be whole within `timeout`. False when
// the connection is over: the peer ended it, the time ran out (closed without
// a word), or the head could not be served and got its error reply.
template <class Connection>
boost::asio::awaitable<bool> readHead(Connection& conn, boost::beast::flat_buffer& buffer, RequestHead& request,
                                      std::chrono::steady_clock::duration timeout) {
  namespace net = boost::asio;
  auto op = boost::beast::http::async_read_header(conn.stream(), buffer, request, net::as_tuple(net::use_awaitable));
  // A head whose end is in the buffer already is parsed without waiting: the
  // usual kept-alive request, which then costs no timer.
  std::optional<std::tuple<boost::beast::error_code, std::size_t>> read;
  if (holdsHeadEnd(buffer)) {
    read = co_await std::move(op);
  } else {
    read = co_await withDeadline(std::move(op), timeout);
  }
  if (!read) co_return false;
  auto [ec, n] = *read;
  if (ec) {
    if (isProtocolError(ec)) co_await closeAfter(conn, protocolErrorReply(ec), 11);
    co_return false;
  }
  if (request.version / 10 != 1) {
    co_await closeAfter(conn, versionNotSupportedReply(), 11);
    co_return false;
  }
  co_return true;
}

// Reads the body off the connection and drops it: it is never used, but the
// next request comes after it. A client waiting for "100 Continue" gets it
// first: the request has been let in. False when the connection is over, as
// for readHead.
template <class Connection>
boost::asio::awaitable<bool> readBody(Connection& conn, boost::beast::flat_buffer& buffer, RequestHead& request) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  if (request.expectContinue) {
    http::response<http::empty_body> cont{http::status::continue_, 11};
    auto [wec, wn] = co_await http::async_write(conn.stream(), cont, net::as_tuple(net::use_awaitable));
    if (wec) co_return false;
  }
  auto [ec, n] = co_await http::async_read(conn.stream(), buffer, request, net::as_tuple(net::use_awaitable));
  if (ec) {
    if (isProtocolError(ec)) co_await closeAfter(conn, protocolErrorReply(ec), request.version);
    co_return false;
  }
  co_return true;
}

// Reads and drops the body of a refused request when it is short
// (kRefusedBodyLimit) and comes within `timeout`, so that the connection can
// go on after the refusal. A client waiting for "100 Continue" never gets it
// and sends nothing. False when the connection must close after the refusal.
template <class Connection>
boost::asio::awaitable<bool> dropRefusedBody(Connection& conn, boost::beast::flat_buffer& buffer,
                                             RequestHead& request, std::chrono::steady_clock::duration timeout) {
  namespace net = boost::asio;
  if (request.is_done()) co_return true;
  if (request.expectContinue) co_return false;
  if (const auto length = request.content_length(); length && *length > kRefusedBodyLimit) co_return false;
  request.limitBody(kRefusedBodyLimit);
  auto read = co_await withDeadline(
      boost::beast::http::async_read(conn.stream(), buffer, request, net::as_tuple(net::use_awaitable)), timeout);
  co_return read && !std::get<0>(*read);
}

template <class Connection>
boost::asio::awaitable<void> serveConnection(Connection conn, std::shared_ptr<ServiceState> state) {
  ConnectionTable::Entry entry(state->connections, conn.socket());
  if (!co_await conn.handshake(state->headerTimeout)) co_return;
  const boost::asio::ip::address peer = peerAddress(conn.socket());
  boost::beast::flat_buffer buffer(kReadBufferLimit);
  for (bool first = true;; first = false) {
    // Read the request's head: the first within the deadline of the
    // connection's start, a later one within that of its first bytes.
    if (!first && !co_await awaitNextRequest(conn, buffer)) co_return;
    // Without users the Authorization field is not even looked at. Should a
    // reload bring users while this head is on its way, the request is
    // decided without credentials: 401, and the client asks again.
    RequestRules rules(*state);
    const UserCheck* users = state->rules->users ? &rules : nullptr;
    std::optional<RequestHead> request(std::in_place, users, state->metrics.has_value());
    if (!co_await readHead(conn, buffer, *request, state->headerTimeout)) co_return;
    entry.busy();

    // Decide, before any body is asked for: the Host and the browser's
    // origin, then with users the credentials, before any route is looked at.
    std::optional<Reply> refused = decideOrigin(*state, *request, Connection::kScheme, conn.socket());
    Secrets secrets = Secrets::Shown;
    const bool toApi = routedToApi(*state, *request);
    Requester who;
    if (toApi) who.by = peer.to_string();  // who made a change, unless a user did
    std::optional<std::optional<Reply>> byToken;
    if (!refused && toApi && rules.get().users) byToken = decideToken(*state, *request, who);
    if (byToken) {
      refused = std::move(*byToken);
      secrets = Secrets::Withheld;
    } else if (!refused && rules.get().users) {
      refused = co_await decideAccess(rules, *request, peer, secrets, actingRequest(*request, toApi), who);
    }
    if (toApi) request->keepBody(kApiBodyLimit);

    // Read the body: whole when the request is let in; a refused one only when short.
    if (refused) {
      if (!co_await dropRefusedBody(conn, buffer, *request, state->headerTimeout)) refused->closeConnection = true;
    } else if (!request->is_done() && !co_await readBody(conn, buffer, *request)) {
      co_return;
    }

    // Answer.
    Reply reply = refused ? std::move(*refused) : answerRequest(*state, *request, secrets, who);
    const ReplyForm form = replyFormFor(*request, reply);
    request.reset();  // the head's memory is not held while the reply is written
    if (co_await conn.write(std::move(reply), form, &state->bodies)) co_return;
    entry.waiting();

    // Keep the connection alive, or close it.
    if (!form.keepAlive) {
      co_await conn.close();
      co_return;
    }
    // Idle connections stay cheap: give back a buffer that a large request grew.
    if (buffer.size() == 0 && buffer.capacity() > kIdleBufferCapacity) buffer.shrink_to_fit();
  }
}

// Runs serveConnection on `conn` in a task of its own; an exception that ends
// it is logged, and the service goes on.
template <class Connection>
void spawnSession(Connection conn, std::shared_ptr<ServiceState> state) {
  auto ex = conn.socket().get_executor();
  boost::asio::co_spawn(ex, serveConnection(std::move(conn), std::move(state)),
                        [](std::exception_ptr e) { logException("HTTP connection ended: ", e); });
}

}  // namespace korvo
