// The exact bytes of the connection's own error replies.
#include "status/error_replies.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

namespace korvo {

namespace http = boost::beast::http;

// The bad_target code serves only to reach Beast's HTTP error category; another code of that enum
// would do. The two exclusions share the category but mean that the peer stopped sending, so there
// is no complete request to answer.
bool isProtocolError(const boost::beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

namespace {

// A plain-text reply; `before` are the headers it sends ahead of its Content-Type.
Reply plainReply(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> before = {}) {
  Reply r;
  r.status = status;
  r.headers = std::move(before);
  r.headers.emplace_back("Content-Type", kPlainText);
  r.body = std::move(body);
  return r;
}

}  // namespace

Reply protocolErrorReply(const boost::beast::error_code& ec) {
  Reply r = ec == http::error::header_limit ? plainReply(431, "431 Request Header Fields Too Large")
                                            : plainReply(400, "400 Bad Request");
  r.closeConnection = true;
  return r;
}

Reply versionNotSupportedReply() {
  return plainReply(505, "505 HTTP Version Not Supported: unsupported protocol version");
}

Reply refusalReply(UserCheck::Verdict verdict) {
  if (verdict == UserCheck::Verdict::Forbidden) return plainReply(403, "403 Forbidden\n");
  // Verifications wait one at a time; one second is about what a handful take.
  if (verdict == UserCheck::Verdict::Busy) return plainReply(503, "503 Service Unavailable\n", {{"Retry-After", "1"}});
  return plainReply(401, "401 Unauthorized\n", {{"WWW-Authenticate", "Basic realm=\"Korvo\""}});
}

Reply misdirectedReply() { return plainReply(421, "421 Misdirected Request: this host name is not served here\n"); }

Reply crossSiteReply() { return plainReply(403, "403 Forbidden: cross-site request\n"); }

}  // namespace korvo
