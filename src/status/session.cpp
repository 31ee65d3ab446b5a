// The session's steps that are the same for every stream: who the peer is,
// the users' verdict, and the routes' reply.
#include "status/session.hpp"

#include "access/allow_list.hpp"
#include "core/check_table.hpp"

namespace korvo {

namespace net = boost::asio;
namespace http = boost::beast::http;

net::ip::address peerAddress(const net::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  return unmapped(socket.remote_endpoint(ec).address());
}

net::awaitable<std::optional<Reply>> decideAccess(UserCheck& users, RequestHead& request, net::ip::address peer,
                                                  Secrets& secrets) {
  // A remembered credential is decided in place; anything else may wait for
  // bcrypt. Asked as if acting, the verdict also tells a reader who may not
  // act (Forbidden) from one who may.
  const bool acting = request.method == http::verb::post;
  UserCheck::Verdict verdict = UserCheck::Verdict::Unauthorized;
  if (request.rememberedUser) {
    verdict = users.decide(*request.rememberedUser, true);
  } else {
    verdict = co_await users.check(request.authorization, true, peer);
  }
  secrets = verdict == UserCheck::Verdict::Allowed ? Secrets::Shown : Secrets::Withheld;
  if (verdict == UserCheck::Verdict::Forbidden && !acting) verdict = UserCheck::Verdict::Allowed;
  if (verdict == UserCheck::Verdict::Allowed) co_return std::nullopt;
  co_return refusalReply(verdict);
}

Reply answerRequest(ServiceState& state, const RequestHead& req, Secrets secrets) {
  return handleRequest(state.table, req.methodText, req.target, req.host, state.statusPath, state.bodies.take(),
                       &state.tableCache, state.dashboard ? &*state.dashboard : nullptr,
                       state.metrics ? &*state.metrics : nullptr, req.acceptsGzip, secrets);
}

ReplyForm replyFormFor(const RequestHead& request, const Reply& reply) {
  return {request.version, request.method == http::verb::head, request.keep_alive() && !reply.closeConnection};
}

}  // namespace korvo
