// The head parser: how much a head may take, that a body of any length is
// read and dropped (and a refused one only to its bound), which fields it
// keeps (the first of each), the Transfer-Encoding rule, and that a
// remembered credential is recognised in place and never copied.
#include "status/request_head.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "status/error_replies.hpp"
#include "status/user_check.hpp"

namespace korvo {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

// Feeds `text` to `parser` as a connection does: reads of 4 KiB appended to
// what the parser has not consumed yet. need_more when the text ends first.
error_code feed(RequestHead& parser, std::string_view text) {
  // Bytes read but not yet consumed by the parser. The string is gone when feed returns, so what
  // the tests look at in the parser afterwards has to be its own copy.
  std::string pending;
  std::size_t at = 0;
  error_code ec;
  while (!parser.is_done()) {
    // With the text used up, another pass helps only if bytes are left and the last put did not
    // ask for more; otherwise the loop would turn forever on the same input.
    if (at == text.size() && (pending.empty() || ec == http::error::need_more)) return http::error::need_more;
    const std::size_t n = std::min<std::size_t>(4096, text.size() - at);
    pending.append(text.substr(at, n));
    at += n;
    // put reports how many bytes it consumed; the rest stays at the front and is offered again
    // with the next 4 KiB. need_more is the normal answer to a partial read, so it does not end
    // the loop.
    pending.erase(0, parser.put(boost::asio::buffer(pending), ec));
    if (ec && ec != http::error::need_more) return ec;
  }
  return {};
}

// The lines in fields bring their own CRLF; the one added here is the blank line that ends the
// head.
std::string getWith(std::string_view fields) { return "GET / HTTP/1.1\r\n" + std::string(fields) + "\r\n"; }

TEST(RequestHead, HeadMayHoldAnEightKiBTargetBesideAFiftyKiBCookieButNoMore) {
  // The accepted head has 8194 bytes of target and 51200 of cookie value, about 58 KiB; the
  // refused one passes 64 KiB with its cookie alone. The limit lies between the two.
  const std::string longTarget = "/?" + std::string(8 * 1024, 't');
  const std::string cookie50 = "Cookie: " + std::string(50 * 1024, 'c') + "\r\n";
  const std::string cookie64 = "Cookie: " + std::string(64 * 1024, 'c') + "\r\n";
  {
    RequestHead head(nullptr, false);
    EXPECT_FALSE(feed(head, "GET " + longTarget + " HTTP/1.1\r\nHost: h\r\n" + cookie50 + "\r\n"));
    EXPECT_EQ(head.target.size(), longTarget.size());
  }
  RequestHead head(nullptr, false);
  const error_code ec = feed(head, getWith(cookie64));
  EXPECT_EQ(ec, http::error::header_limit);
  ASSERT_TRUE(isProtocolError(ec));
  const Reply r = protocolErrorReply(ec);
  EXPECT_EQ(r.status, 431u);
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(r.closeConnection);
}

TEST(RequestHead, FaultsInTheBytesAreAnsweredButAnEndedConnectionIsNot) {
  RequestHead head(nullptr, false);
  const error_code bad = feed(head, "GET / HTTP/1.1\r\nNo colon here\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(isProtocolError(bad));
  EXPECT_EQ(protocolErrorReply(bad).status, 400u);
  EXPECT_EQ(protocolErrorReply(bad).body, "400 Bad Request");
  // end_of_stream and partial_message come from the same Beast error enum as the faults above, so
  // isProtocolError has to tell them apart by value, not by category.
  EXPECT_FALSE(isProtocolError(http::error::end_of_stream));
  EXPECT_FALSE(isProtocolError(http::error::partial_message));
  EXPECT_FALSE(isProtocolError(boost::asio::error::connection_reset));
}

TEST(RequestHead, BodyOfAnyLengthIsReadAndDropped) {
  // Beyond Beast's default limit for request bodies (1 MiB), in both framings.
  const std::string body(3 << 20, 'b');
  // Chunk sizes are written in hex: 3 << 20 is 3145728 bytes, sent as one chunk of size 300000
  // with the empty chunk after it.
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string requests[] = {
      "POST /?check=a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /?check=a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
          "\r\n0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    RequestHead head(nullptr, false);
    EXPECT_FALSE(feed(head, request)) << request.substr(0, 60);
    EXPECT_TRUE(head.is_done());
    EXPECT_EQ(head.target, "/?check=a");
  }
}

TEST(RequestHead, KeepsTheFirstOfEachFieldItNeeds) {
  RequestHead head(nullptr, true);
  // The second of each pair differs from the first, so a parser that took the last value would
  // fail: "nothing" would clear expectContinue and identity would clear acceptsGzip.
  ASSERT_FALSE(feed(head, "PURGE /x HTTP/1.0\r\nHost: first\r\nHost: second\r\nExpect: 100-Continue\r\n"
                          "Expect: nothing\r\nAccept-Encoding: gzip\r\nAccept-Encoding: identity\r\n"
                          "Content-Length: 0\r\n\r\n"));
  EXPECT_EQ(head.methodText, "PURGE");
  EXPECT_EQ(head.target, "/x");
  EXPECT_EQ(head.version, 10u);
  EXPECT_EQ(head.host, "first");
  EXPECT_TRUE(head.hostSeen);
  EXPECT_TRUE(head.expectContinue);
  EXPECT_TRUE(head.acceptsGzip);
  EXPECT_FALSE(head.origin);
  EXPECT_FALSE(head.crossSiteFetch);

  RequestHead browser(nullptr, false);
  ASSERT_FALSE(feed(browser, getWith("Origin: http://a\r\nOrigin: http://b\r\nSec-Fetch-Site: Cross-Site\r\n"
                                     "Sec-Fetch-Site: same-origin\r\n")));
  EXPECT_EQ(browser.origin, "http://a");
  EXPECT_TRUE(browser.crossSiteFetch);
  EXPECT_FALSE(browser.hostSeen);

  // Where no route compresses, Accept-Encoding is not even read.
  RequestHead plain(nullptr, false);
  ASSERT_FALSE(feed(plain, getWith("Accept-Encoding: gzip\r\n")));
  EXPECT_FALSE(plain.acceptsGzip);
}

TEST(RequestHead, TransferEncodingMustEndInChunked) {
  // The library takes any other coding as no body, and what follows as the next request.
  struct Case {
    const char* fields;
    bool accepted;
  };
  // Repeated fields count as one list, read without regard to case, and its last coding has to be
  // chunked. "chunked, chunked" ends that way and is still refused, and a Content-Length does not
  // rescue a lone gzip.
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", true},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n", true},
      {"Transfer-Encoding: gzip\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
      {"Transfer-Encoding: chunked, gzip\r\n", false},
      {"Transfer-Encoding: chunked, chunked\r\n", false},
      {"Transfer-Encoding: \r\n", false},
      {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", false},
  };
  for (const Case& c : cases) {
    RequestHead head(nullptr, false);
    // The bytes after the head are an empty chunked body. Accepted rows need them to finish; in
    // refused rows the fault lies in the head.
    const error_code ec = feed(head, "POST / HTTP/1.1\r\n" + std::string(c.fields) + "\r\n0\r\n\r\n");
    if (c.accepted) {
      EXPECT_FALSE(ec) << c.fields;
    } else {
      EXPECT_EQ(ec, http::error::bad_transfer_encoding) << c.fields;
      ASSERT_TRUE(isProtocolError(ec));
      EXPECT_EQ(protocolErrorReply(ec).status, 400u);
      EXPECT_TRUE(protocolErrorReply(ec).closeConnection);
    }
  }
}

TEST(RequestHead, RefusedBodyIsReadOnlyToItsBound) {
  const std::string atBound(kRefusedBodyLimit, 'b');
  const std::string beyond(kRefusedBodyLimit + 1, 'b');
  for (const std::string& body : {atBound, beyond}) {
    for (bool chunked : {false, true}) {
      std::string head = "POST / HTTP/1.1\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(body.size()) +
                                                                   "\r\n\r\n";
      RequestHead parser(nullptr, false);
      // The head is complete and the body still outstanding, the point at which limitBody is
      // called. Nothing of the head may be left over, as the second feed starts with an empty
      // buffer of its own.
      ASSERT_EQ(feed(parser, head), http::error::need_more);
      parser.limitBody(kRefusedBodyLimit);
      char size[32];
      std::snprintf(size, sizeof size, "%zx", body.size());
      const error_code ec = feed(parser, chunked ? std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n" : body);
      // The bound is inclusive: kRefusedBodyLimit bytes finish normally and one byte more ends in
      // body_limit, whether the size was announced or came with a chunk.
      if (body.size() <= kRefusedBodyLimit) {
        EXPECT_FALSE(ec) << chunked;
      } else {
        EXPECT_EQ(ec, http::error::body_limit) << chunked;
      }
    }
  }
}

// Users who remember the values in `known`.
class KnownValues final : public UserCheck {
 public:
  // Maps whole Authorization values to user numbers. std::less<> lets find take the string_view as
  // it is, without building a string for the lookup.
  std::map<std::string, std::size_t, std::less<>> known;
  std::optional<std::size_t> recognise(std::string_view authorization) const override {
    auto it = known.find(authorization);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
  Verdict decide(std::size_t, bool) const override { return Verdict::Allowed; }
  boost::asio::awaitable<Verdict> check(std::string&, bool, boost::asio::ip::address,
                                        std::optional<std::size_t>&) override {
    co_return Verdict::Allowed;
  }
  std::string nameOf(std::size_t) const override { return "known"; }
};

TEST(RequestHead, RememberedCredentialIsRecognisedInPlaceAndNeverCopied) {
  KnownValues users;
  users.known = {{"Basic a25vd246cHc=", 3}};
  struct Case {
    const UserCheck* users;
    const char* fields;
    std::optional<std::size_t> remembered;
    const char* kept;
  };
  // A recognised value leaves its number in rememberedUser and authorization empty. In the second
  // row the first field is unknown and is kept as text, and the known one after it is ignored.
  const Case cases[] = {
      {&users, "Authorization: Basic a25vd246cHc=\r\n", 3, ""},
      {&users, "Authorization: Basic bmV3OnB3\r\nAuthorization: Basic a25vd246cHc=\r\n", std::nullopt,
       "Basic bmV3OnB3"},
      {nullptr, "Authorization: Basic a25vd246cHc=\r\n", std::nullopt, ""},  // no users: not looked at
  };
  for (const Case& c : cases) {
    RequestHead head(c.users, false);
    ASSERT_FALSE(feed(head, getWith(c.fields))) << c.fields;
    EXPECT_EQ(head.rememberedUser, c.remembered) << c.fields;
    EXPECT_EQ(head.authorization, c.kept) << c.fields;
  }
}

TEST(RequestHead, KeptBodyIsWholeUpToItsLimitAndMarkedWhenCutWhateverItsFraming) {
  struct Case {
    const char* request;
    std::size_t limit;
    const char* body;
    bool tooLarge;
  };
  // A body over the limit is not a parse error here: feed still succeeds, body is empty and
  // bodyTooLarge is set. With limit 8, eight bytes fit and nine do not; two chunks of 5 make 10,
  // and the 5 that did fit are not left behind. Limit 0 keeps nothing and sets no mark.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 8, "hello", false},
      {"POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\nhello!!!", 8, "hello!!!", false},
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello!!!!", 8, "", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 8, "hello", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", 8, "", true},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 0, "", false},  // not kept: dropped as ever
  };
  for (const Case& c : cases) {
    RequestHead head(nullptr, false);
    head.keepBody(c.limit);
    ASSERT_FALSE(feed(head, c.request)) << c.request;
    EXPECT_EQ(head.body, c.body) << c.request;
    EXPECT_EQ(head.bodyTooLarge, c.tooLarge) << c.request;
  }
}

}  // namespace
}  // namespace korvo
