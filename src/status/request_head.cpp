// The head parser's callbacks: which fields it keeps (the first of each), the
// Transfer-Encoding rule, and the bound on a refused request's body.
#include "status/request_head.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "status/accept_encoding.hpp"
#include "status/user_check.hpp"

namespace korvo {

namespace beast = boost::beast;
namespace http = beast::http;

RequestHead::RequestHead(const UserCheck* users, bool wantEncoding) : users_(users), wantEncoding_(wantEncoding) {
  header_limit(kHeaderLimit);
  body_limit(boost::none);
}

void RequestHead::on_request_impl(http::verb verb, string_view methodStr, string_view targetStr, int ver,
                                  error_code&) {
  method = verb;
  methodText.assign(methodStr.data(), methodStr.size());
  target.assign(targetStr.data(), targetStr.size());
  version = static_cast<unsigned>(ver);
}

void RequestHead::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  if (name == http::field::host && !hostSeen) {
    hostSeen = true;
    host.assign(value.data(), value.size());
  } else if (name == http::field::origin && !origin) {
    origin.emplace(value.data(), value.size());
  } else if (name == http::field::transfer_encoding) {
    transferEncodingSeen_ = true;
  } else if (name == http::field::sec_fetch_site && !fetchSiteSeen_) {
    fetchSiteSeen_ = true;
    crossSiteFetch = beast::iequals(value, "cross-site");
  } else if (name == http::field::expect && !expectSeen_) {
    expectSeen_ = true;
    expectContinue = beast::iequals(value, "100-continue");
  } else if (name == http::field::accept_encoding && wantEncoding_ && !encodingSeen_) {
    encodingSeen_ = true;
    acceptsGzip = korvo::acceptsGzip(std::string_view(value.data(), value.size()));
  } else if (name == http::field::authorization && users_ && !authorizationSeen_) {
    authorizationSeen_ = true;
    const std::string_view v(value.data(), value.size());
    rememberedUser = users_->recognise(v);
    if (!rememberedUser) authorization.assign(v);
  }
}

void RequestHead::on_header_impl(error_code& ec) {
  // The library reads a body as chunked only when "chunked" is the last coding
  // (over all Transfer-Encoding fields); any other coding would leave the body
  // to be parsed as the next request.
  if (transferEncodingSeen_ && !chunked()) ec = http::error::bad_transfer_encoding;
}

std::size_t RequestHead::dropBody(string_view body, error_code& ec) {
  bodyRead_ += body.size();
  if (keptLimit_ > 0 && !bodyTooLarge) {
    if (this->body.size() + body.size() > keptLimit_) {
      bodyTooLarge = true;
      this->body.clear();
    } else {
      this->body.append(body.data(), body.size());
    }
  }
  if (bodyLimit_ && bodyRead_ > *bodyLimit_) ec = http::error::body_limit;
  return body.size();
}

}  // namespace korvo
