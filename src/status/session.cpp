// The session's steps that are the same for every stream: who the peer is,
// the Host and origin rules, the users' verdict, and the routes' reply.
#include "status/session.hpp"

#include <chrono>

#include "access/allow_list.hpp"
#include "core/check_table.hpp"
#include "status/error_replies.hpp"
#include "status/router.hpp"

namespace korvo {

namespace net = boost::asio;
namespace http = boost::beast::http;

// The error_code overload keeps a peer that has already gone from throwing here: remote_endpoint
// then yields a default endpoint, whose address is 0.0.0.0.
net::ip::address peerAddress(const net::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  return unmapped(socket.remote_endpoint(ec).address());
}

std::optional<Reply> decideOrigin(ServiceState& state, const RequestHead& request, std::string_view scheme,
                                  const net::ip::tcp::socket& socket) {
  switch (judgeOrigin(request, scheme, state.hosts)) {
    case OriginVerdict::Served:
      return std::nullopt;
    case OriginVerdict::MisdirectedHost:
      return misdirectedReply();
    case OriginVerdict::CrossSite:
      // The one verdict that leaves the switch: it alone is logged, with the peer's address,
      // before its reply is returned.
      break;
  }
  state.crossSiteLog.refused(peerAddress(socket));
  return crossSiteReply();
}

bool routedToApi(const ServiceState& state, const RequestHead& request) {
  if (!state.api) return false;
  // The router's own reading of the target: a target it would redirect is
  // answered with the redirect, whatever it is decided as.
  const ParsedTarget parsed = parseRequestTarget(request.methodText, request.target);
  // A target that does not parse counts as outside the API, so its body is not kept for the API's
  // routes.
  return !parsed.error && parsed.url.path.starts_with(state.api->subtree);
}

bool actingRequest(const RequestHead& request, bool toApi) {
  return request.method == http::verb::post || (toApi && apiChanges(request.methodText));
}

// The two optionals mean different things. An empty outer one leaves the request to the users'
// check; a filled outer one is final, and its inner value is either empty (let in) or the refusal
// to send.
std::optional<std::optional<Reply>> decideToken(const ServiceState& state, const RequestHead& request,
                                               Requester& who) {
  if (!state.api) return std::nullopt;
  constexpr std::string_view kScheme = "bearer ";
  const std::string_view field = request.authorization;
  // Keeps the loop below within the field, and leaves a bare "Bearer " with no token to the users.
  if (field.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t k = 0; k < kScheme.size(); ++k) {
    // Setting bit 0x20 lowers ASCII letters, so 'B' (0x42) matches 'b' (0x62); the space is 0x20
    // already.
    if ((field[k] | 0x20) != kScheme[k]) return std::nullopt;
  }
  const ParsedTarget parsed = parseRequestTarget(request.methodText, request.target);
  if (parsed.error) return std::nullopt;
  // Keeps the subtree's last character: were it "/api/", the path "/api/x" would give "/x". The
  // path must start with the subtree, which routedToApi has established before serveConnection
  // calls this; substr throws on a start past the end.
  const std::string_view below = std::string_view(parsed.url.path).substr(state.api->subtree.size() - 1);
  const std::optional<std::string_view> name = submissionTarget(request.methodText, below);
  if (!name) return std::nullopt;
  switch (judgeToken(state.table, *name, field.substr(kScheme.size()))) {
    case TokenVerdict::Allowed:
      who.mayAct = true;
      return std::optional<Reply>();
    case TokenVerdict::OtherCheck:
      return std::optional<Reply>(refusalReply(UserCheck::Verdict::Forbidden));
    case TokenVerdict::Unknown:
      break;
  }
  return std::optional<Reply>(refusalReply(UserCheck::Verdict::Unauthorized));
}

net::awaitable<std::optional<Reply>> decideAccess(UserCheck& users, RequestHead& request, net::ip::address peer,
                                                  Secrets& secrets, bool acting, Requester& who) {
  // A remembered credential is decided in place; anything else may wait for
  // bcrypt. Asked as if acting, the verdict also tells a reader who may not
  // act (Forbidden) from one who may.
  UserCheck::Verdict verdict = UserCheck::Verdict::Unauthorized;
  std::optional<std::size_t> user = request.rememberedUser;
  if (request.rememberedUser) {
    verdict = users.decide(*request.rememberedUser, true);
  } else {
    // The check may consume and wipe the Authorization value, so anything that needs it, like
    // decideToken, must run earlier. `users` is the connection's RequestRules, which holds the
    // rules through this wait.
    verdict = co_await users.check(request.authorization, true, peer, user);
  }
  // Secrets and mayAct are taken from the verdict before it is softened below. A GET by a user who
  // may only read comes back Forbidden, gets Withheld and mayAct false, and is then let in.
  secrets = verdict == UserCheck::Verdict::Allowed ? Secrets::Shown : Secrets::Withheld;
  who.mayAct = verdict == UserCheck::Verdict::Allowed;
  // With no user known, `who.by` stays as the caller set it.
  if (user) who.by = users.nameOf(*user);
  if (verdict == UserCheck::Verdict::Forbidden && !acting) verdict = UserCheck::Verdict::Allowed;
  if (verdict == UserCheck::Verdict::Allowed) co_return std::nullopt;
  co_return refusalReply(verdict);
}

Reply answerRequest(ServiceState& state, const RequestHead& req, Secrets secrets, const Requester& who) {
  if (!state.api) {
    return handleRequest(state.table, req.methodText, req.target, req.host, state.statusPath, state.bodies.take(),
                         &state.tableCache, state.dashboard ? &*state.dashboard : nullptr,
                         state.metrics ? &*state.metrics : nullptr, req.acceptsGzip, secrets);
  }
  const std::int64_t now = wallSeconds();
  const ApiCall call{ApiRequester{who.mayAct, who.by}, req.body, req.bodyTooLarge, now};
  // The stores' versions before and after the call show whether it changed them; nothing suspends
  // in between, so another connection's change cannot be mistaken for this one's.
  const std::uint64_t before = state.api->quiet.version();
  const std::uint64_t passiveBefore = state.api->passive ? state.api->passive->version() : 0;
  Reply reply = handleRequest(state.table, req.methodText, req.target, req.host, state.statusPath,
                              state.bodies.take(), &state.tableCache, state.dashboard ? &*state.dashboard : nullptr,
                              state.metrics ? &*state.metrics : nullptr, req.acceptsGzip, secrets, &*state.api,
                              &call);
  if (state.api->quiet.version() != before && state.quietChanged) state.quietChanged();
  if (state.api->passive && state.api->passive->version() != passiveBefore && state.passiveChanged) {
    state.passiveChanged();
  }
  return reply;
}

ReplyForm replyFormFor(const RequestHead& request, const Reply& reply) {
  // Call this once closeConnection is settled, since an undrained refused body sets it, and before
  // the request is reset.
  return {request.version, request.method == http::verb::head, request.keep_alive() && !reply.closeConnection};
}

}  // namespace korvo
