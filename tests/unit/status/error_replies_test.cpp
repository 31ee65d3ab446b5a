// The connection's own error replies, whole: status, headers in the order sent, body, and
// whether the connection closes after it.
#include "status/error_replies.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace korvo {
namespace {

namespace http = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;
using V = UserCheck::Verdict;

TEST(ErrorReplies, EachIsPlainTextWithItsOwnStatusHeadersAndBody) {
  // Where a reply has a header of its own, Content-Type comes after it, so those rows reuse
  // plain[0] as their second entry. The vectors are compared whole, which makes an extra, missing
  // or reordered header fail.
  const Headers plain = {{"Content-Type", std::string(kPlainText)}};
  const struct {
    const char* what;
    Reply reply;
    unsigned status;
    Headers headers;
    std::string body;
    // True for the two replies to a parse error: the parser has stopped inside the bytes, so where
    // a next request would start is not known. The other rows expect the connection to stay open.
    bool closes;
  } cases[] = {
      {"head too large", protocolErrorReply(http::error::header_limit), 431, plain,
       "431 Request Header Fields Too Large", true},
      {"bad request", protocolErrorReply(http::error::bad_method), 400, plain, "400 Bad Request", true},
      {"version", versionNotSupportedReply(), 505, plain,
       "505 HTTP Version Not Supported: unsupported protocol version", false},
      {"no credentials", refusalReply(V::Unauthorized), 401,
       {{"WWW-Authenticate", "Basic realm=\"Korvo\""}, plain[0]}, "401 Unauthorized\n", false},
      {"may only read", refusalReply(V::Forbidden), 403, plain, "403 Forbidden\n", false},
      {"worker busy", refusalReply(V::Busy), 503, {{"Retry-After", "1"}, plain[0]}, "503 Service Unavailable\n",
       false},
      {"other host", misdirectedReply(), 421, plain, "421 Misdirected Request: this host name is not served here\n",
       false},
      {"cross site", crossSiteReply(), 403, plain, "403 Forbidden: cross-site request\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what;
    EXPECT_EQ(c.reply.headers, c.headers) << c.what;
    EXPECT_EQ(c.reply.body, c.body) << c.what;
    EXPECT_EQ(c.reply.closeConnection, c.closes) << c.what;
    // A set sharedBody would be sent ahead of body or in place of it, so the text compared above
    // would not be what the peer receives.
    EXPECT_FALSE(c.reply.sharedBody) << c.what;
  }
}

}  // namespace
}  // namespace korvo
