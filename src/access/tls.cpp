// Builds the TLS context from PEM files; every failure names the file and what OpenSSL said.
#include "access/tls.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "util/sys_error.hpp"

namespace korvo {

namespace ssl = boost::asio::ssl;

namespace {

// The widely used "intermediate" profile's TLS 1.2 list.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

std::string opensslReason() {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {
    last = e;
    e = ERR_get_error();
  }
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// A short readable error for files the system cannot open at all.
bool readable(const std::string& path, std::string& error) {
  if (::access(path.c_str(), R_OK) == 0) return true;
  error = opError("open", path, errno);
  return false;
}

}  // namespace

TlsLoad makeTlsContext(const TlsFiles& files) {
  TlsLoad out;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // TLS 1.2 only with forward secrecy and AEAD: a key stolen later must not
  // open recorded traffic, and CBC suites carry padding-oracle history. TLS
  // 1.3 suites all qualify and stay as OpenSSL has them. DHE needs parameters:
  // OpenSSL picks the RFC 7919 group that matches the key's strength.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    out.error = "TLS cipher list: " + opensslReason();
    return out;
  }
  SSL_CTX_set_dh_auto(native, 1);

  std::string err;
  if (!readable(files.certFile, err)) {
    out.error = "tlsCertFile " + err;
    return out;
  }
  if (SSL_CTX_use_certificate_chain_file(native, files.certFile.c_str()) != 1) {
    out.error = "tlsCertFile " + files.certFile + ": " + opensslReason();
    return out;
  }
  if (!readable(files.keyFile, err)) {
    out.error = "tlsKeyFile " + err;
    return out;
  }
  if (SSL_CTX_use_PrivateKey_file(native, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    out.error = "tlsKeyFile " + files.keyFile + ": " + opensslReason();
    return out;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    out.error = "tlsKeyFile " + files.keyFile + ": does not match the certificate in " + files.certFile;
    return out;
  }
  struct stat st {};
  if (::stat(files.keyFile.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) {
    out.warnings.push_back("tlsKeyFile " + files.keyFile + ": readable by others; it should be readable by the daemon alone");
  }
  if (!files.clientCAFile.empty()) {
    if (!readable(files.clientCAFile, err)) {
      out.error = "tlsClientCAFile " + err;
      return out;
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.clientCAFile.c_str());
    if (!names || SSL_CTX_load_verify_locations(native, files.clientCAFile.c_str(), nullptr) != 1) {
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      out.error = "tlsClientCAFile " + files.clientCAFile + ": " + opensslReason();
      return out;
    }
    SSL_CTX_set_client_CA_list(native, names);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Resumed sessions keep the verified client; OpenSSL needs a context name for that.
    static const unsigned char kSessionContext[] = "korvo";
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  }
  out.context = std::move(ctx);
  return out;
}

}  // namespace korvo
