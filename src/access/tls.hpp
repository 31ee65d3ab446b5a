// The status service's TLS context (OpenSSL 3 through Boost.Asio): TLS 1.3 with
// the library's suites and TLS 1.2 with forward-secret AEAD suites only, the
// server's certificate chain and key, and optionally client certificates that
// a given CA signed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace korvo {

struct TlsFiles {
  std::string certFile;
  std::string keyFile;
  std::string clientCAFile;  // empty: no client certificate asked for
};

struct TlsLoad {
  std::shared_ptr<boost::asio::ssl::context> context;  // null on error
  std::string error;                                   // why the context could not be made
  std::vector<std::string> warnings;                   // e.g. a key file that others can read
};

TlsLoad makeTlsContext(const TlsFiles& files);

}  // namespace korvo
