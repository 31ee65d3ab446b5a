// The replies a connection sends on its own, before any route is looked at:
// to a request that cannot be parsed (400, 431) or whose version is not
// HTTP/1.x (505), and to a request refused for its credentials (401, 403) or
// whose credentials could not be verified yet (503).
// Pure; the connection closes after the first three.
#pragma once

#include <boost/beast/core/error.hpp>

#include "status/handler.hpp"
#include "status/user_check.hpp"

namespace korvo {

// Whether a read failed on the request's bytes (answered, then closed) rather
// than on the connection (which just ends).
bool isProtocolError(const boost::beast::error_code& ec);

// 431 for a head beyond the limit, 400 for every other fault.
Reply protocolErrorReply(const boost::beast::error_code& ec);

Reply versionNotSupportedReply();

// The replies to requests without valid credentials, or from a user who may
// only read: the same bytes whatever the reason. Busy: 503 with Retry-After.
Reply refusalReply(UserCheck::Verdict verdict);

}  // namespace korvo
