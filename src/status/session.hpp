// One connection's life, written once for every kind of stream: read a
// request, decide access, answer, then keep the connection or close it. What
// differs between plain HTTP and TLS (the handshake, how a reply is written,
// how the connection closes) comes from the `Connection` type: see
// plain_session.cpp and tls_session.cpp. No step has a time limit; the
// connection table bounds how many connections wait.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
  boost::asio::awaitable<Verdict> check(std::string& authorization, bool acting,
                                        boost::asio::ip::address peer) override {
    return get().users->check(authorization, acting, peer);
  }

 private:
  const ServiceState& state_;
  mutable std::shared_ptr<AccessRules> rules_;
};

// The reply to a request refused for its credentials; nothing when they allow
// it. `secrets` says what the user may read: only users who may act see the
// records' secrets.
boost::asio::awaitable<std::optional<Reply>> decideAccess(UserCheck& users, RequestHead& request,
                                                          boost::asio::ip::address peer, Secrets& secrets);

// The routes' reply to `request`. Runs on the loop thread without suspending:
// the table cannot change meanwhile.
Reply answerRequest(ServiceState& state, const RequestHead& request, Secrets secrets);

// The version, HEAD and keep-alive of the reply to `request`.
ReplyForm replyFormFor(const RequestHead& request, const Reply& reply);

// The steps over a connection.
//
// A Connection has: socket() (the TCP socket under it), stream() (what Beast
// reads and writes), handshake() -> awaitable<bool>, write(Reply, ReplyForm,
// BodyPool*) -> awaitable<error_code> and close() -> awaitable<void>.

// Sends a reply after which the connection cannot go on, then closes it.
template <class Connection>
boost::asio::awaitable<void> closeAfter(Connection& conn, Reply reply, unsigned version) {
  co_await conn.write(std::move(reply), ReplyForm{version, false, false}, nullptr);
  co_await conn.close();
}

// Reads a request's head. False when the connection is over: the peer ended
// it, or the head could not be served and got its error reply.
template <class Connection>
boost::asio::awaitable<bool> readHead(Connection& conn, boost::beast::flat_buffer& buffer, RequestHead& request) {
  namespace net = boost::asio;
  auto [ec, n] = co_await boost::beast::http::async_read_header(conn.stream(), buffer, request,
                                                                net::as_tuple(net::use_awaitable));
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
// first. False when the connection is over, as for readHead.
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

template <class Connection>
boost::asio::awaitable<void> serveConnection(Connection conn, std::shared_ptr<ServiceState> state) {
  ConnectionTable::Entry entry(state->connections, conn.socket());
  if (!co_await conn.handshake()) co_return;
  const boost::asio::ip::address peer = peerAddress(conn.socket());
  boost::beast::flat_buffer buffer(kReadBufferLimit);
  for (;;) {
    // Read the request: its head, then whatever body it has.
    // Without users the Authorization field is not even looked at. Should a
    // reload bring users while this head is on its way, the request is
    // decided without credentials: 401, and the client asks again.
    RequestRules rules(*state);
    const UserCheck* users = state->rules->users ? &rules : nullptr;
    std::optional<RequestHead> request(std::in_place, users, state->metrics.has_value());
    if (!co_await readHead(conn, buffer, *request)) co_return;
    entry.touch();
    if (!request->is_done() && !co_await readBody(conn, buffer, *request)) co_return;

    // Decide access: with users, credentials come first, before any route is looked at.
    std::optional<Reply> refused;
    Secrets secrets = Secrets::Shown;
    if (rules.get().users) refused = co_await decideAccess(rules, *request, peer, secrets);

    // Answer.
    Reply reply = refused ? std::move(*refused) : answerRequest(*state, *request, secrets);
    const ReplyForm form = replyFormFor(*request, reply);
    request.reset();  // the head's memory is not held while the reply is written
    if (co_await conn.write(std::move(reply), form, &state->bodies)) co_return;
    entry.touch();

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
