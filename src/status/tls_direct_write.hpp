// A reply over TLS, written one of two ways: large bodies by OpenSSL straight
// to the socket (our own mechanism, for speed), or the library's way, Beast's
// write through asio's TLS stream, which is also the fallback. Names OpenSSL:
// only the TLS side includes this.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "status/body_pool.hpp"
#include "status/handler.hpp"
#include "status/reply_writer.hpp"

namespace korvo {

using TlsStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

// Writes `reply` as writeReply does. With `direct`, a body of 16 KiB or more
// goes through the direct write when the connection allows it; everything
// else, and everything without `direct`, the library's way. `scratch` holds
// the first record of a direct write; a connection keeps it between replies.
boost::asio::awaitable<boost::beast::error_code> writeTlsReply(TlsStream& stream, Reply reply, ReplyForm form,
                                                               BodyPool* pool, bool direct, std::string& scratch);

}  // namespace korvo
