// The exact bytes of the connection's own error replies.
#include "status/error_replies.hpp"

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

// After a parse failure the start of the next request is unknown, so the connection cannot be
// reused.
Reply protocolErrorReply(const boost::beast::error_code& ec) {
  Reply r;
  r.status = ec == http::error::header_limit ? 431 : 400;
  r.body = r.status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
  r.headers.emplace_back("Content-Type", kPlainText);
  r.closeConnection = true;
  return r;
}

Reply versionNotSupportedReply() {
  Reply r;
  r.status = 505;
  r.body = "505 HTTP Version Not Supported: unsupported protocol version";
  r.headers.emplace_back("Content-Type", kPlainText);
  return r;
}

// The last branch takes every verdict other than Forbidden and Busy, so a verdict added later
// would get a 401 until it has a branch here.
Reply refusalReply(UserCheck::Verdict verdict) {
  Reply r;
  if (verdict == UserCheck::Verdict::Forbidden) {
    r.status = 403;
    r.body = "403 Forbidden\n";
  } else if (verdict == UserCheck::Verdict::Busy) {
    // Verifications wait one at a time; one second is about what a handful take.
    r.status = 503;
    r.headers.emplace_back("Retry-After", "1");
    r.body = "503 Service Unavailable\n";
  } else {
    r.status = 401;
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Korvo\"");
    r.body = "401 Unauthorized\n";
  }
  r.headers.emplace_back("Content-Type", kPlainText);
  return r;
}

}  // namespace korvo
