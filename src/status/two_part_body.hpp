// A Beast body of two buffers, sent as they are: the reply's head and both
// parts leave in one gathered write, and neither part is copied. The whole
// table (shared by many replies) and a reply's own text use it, as do the
// metrics' cached series and fresh series after them.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace korvo {

struct TwoPartBody {
  struct value_type {
    boost::asio::const_buffer first;
    boost::asio::const_buffer second;
  };
  static std::uint64_t size(const value_type& v) { return v.first.size() + v.second.size(); }

  class writer {
   public:
    using const_buffers_type = std::array<boost::asio::const_buffer, 2>;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      return {{const_buffers_type{body_.first, body_.second}, false}};
    }

   private:
    const value_type& body_;
  };
};

}  // namespace korvo
