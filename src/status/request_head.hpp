// Reading a request's head in place, and the limits on what a request may
// hold: only the values a reply needs are kept, every other field is looked at
// once and forgotten, and the body is dropped as it is parsed. Never logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

namespace korvo {

class UserCheck;

// A request's head (request line and header fields) may take 64 KiB: room
// for an 8 KiB target (what common servers accept as a URL) beside a Cookie
// field of 50 KiB (a browser sends at most about 4 KiB per cookie), and small
// enough that the buffer which has to hold the whole head stays small.
// Beyond it: 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The read buffer never grows past the head plus one read: a body, a chunk
// header or a pipelined request is parsed out of it as it comes.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + 16 * 1024;
// A connection keeps at most this much read buffer while idle.
inline constexpr std::size_t kIdleBufferCapacity = 4096;

// A refused request's body is read up to this much, so that a client still
// sending it hears the refusal; a longer one closes the connection instead.
inline constexpr std::uint64_t kRefusedBodyLimit = 8 * 1024;

// A request parser that keeps only what the reply needs: the method, the
// target, the version, the first Host, what a browser says of where the
// request comes from, and whether the client waits for "100 Continue". No
// number of header lines costs more than the buffer that carries them; a body
// of any length is read and dropped.
//
// A Transfer-Encoding that does not end in "chunked" is a fault
// (http::error::bad_transfer_encoding): the library would take such a body as
// the next request, which is how a request is smuggled past a proxy.
class RequestHead : public boost::beast::http::basic_parser<true> {
 public:
  // `users`: asked about the Authorization field; null when the service has
  // none, and the field is then ignored. `wantEncoding`: whether a route may
  // compress, so that Accept-Encoding matters.
  RequestHead(const UserCheck* users, bool wantEncoding);

  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string methodText;
  std::string target;
  unsigned version = 11;
  std::string host;
  bool hostSeen = false;
  // The first Origin field (nullopt: none) and whether Sec-Fetch-Site said
  // "cross-site": what browsers send, and curl and scripts do not.
  std::optional<std::string> origin;
  bool crossSiteFetch = false;
  bool expectContinue = false;
  bool acceptsGzip = false;  // looked at only where a route may use it
  // Looked at only when the service checks users; never logged. A value that
  // verified before is recognised in the read buffer and never copied; any
  // other value is kept for the full check.
  std::optional<std::size_t> rememberedUser;
  std::string authorization;

  // From now on, a body longer than `limit` bytes is a fault
  // (http::error::body_limit): set before the body of a refused request is read.
  void limitBody(std::uint64_t limit) { bodyLimit_ = limit; }

  // From now on the body is kept in `body`, up to `limit` bytes; a longer one
  // is still read to its end, and `bodyTooLarge` says it was cut: set before
  // the body of a request to a route that reads bodies (the control API).
  void keepBody(std::size_t limit) { keptLimit_ = limit; }
  std::string body;
  bool bodyTooLarge = false;

 private:
  const UserCheck* users_;
  bool wantEncoding_;
  bool authorizationSeen_ = false;
  bool fetchSiteSeen_ = false;
  bool transferEncodingSeen_ = false;
  std::optional<std::uint64_t> bodyLimit_;
  std::size_t keptLimit_ = 0;
  std::uint64_t bodyRead_ = 0;
  bool expectSeen_ = false;
  bool encodingSeen_ = false;

  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb verb, string_view methodStr, string_view targetStr, int ver,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value, error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return dropBody(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return dropBody(body, ec);
  }
  std::size_t dropBody(string_view body, error_code& ec);
  void on_finish_impl(error_code&) override {}
};

}  // namespace korvo
