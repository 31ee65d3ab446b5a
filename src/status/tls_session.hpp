// Sessions over TLS. Declared without naming OpenSSL; the code behind it
// (tls_session.cpp, tls_direct_write.cpp) is all of the service's TLS.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "status/service_state.hpp"

namespace korvo {

// A SessionStart: the TLS handshake on `socket` with the context of the
// rules in force (`state->rules`), then the session; large replies by the direct write when
// `state->directTlsWrite`.
void startTlsSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServiceState> state);

}  // namespace korvo
