// Inside the TLS and users module: an HTTPS request that trusts only a
// verified certificate for the host asked for.
#include "cli/tls_exchange.hpp"

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace korvo::cli {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The context: TLS 1.2 or later, the peer verified against the anchors.
// false with `out` filled when the anchors cannot be read.
bool setUpContext(ssl::context& ctx, const Endpoint& e, Exchange& out) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (e.caFile.empty()) ctx.set_default_verify_paths(ec);
  else ctx.load_verify_file(e.caFile, ec);
  if (ec) {
    std::string said = ec.message();
    if (!said.empty()) said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
    out.failure = Exchange::Failure::Configuration;
    if (e.caFile.empty()) out.error = "the system's certificate store: " + said;
    else if (e.anchorIsServer) out.error = "tlsCertFile " + e.caFile + ": " + said + "; KORVO_CA_FILE may name its CA instead";
    else out.error = "CA file " + e.caFile + ": " + said;
    return false;
  }
  // The daemon's own certificate file read from its configuration is
  // trusted as it stands: it is exactly what the daemon presents.
  if (e.anchorIsServer) X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx.native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
  return true;
}

// The first certificate of a PEM file: the daemon's own, when the anchors are
// its certificate file.
X509* firstCertificate(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// The name or the address the certificate must be for, and SNI for a name.
bool setUpPeerName(SSL* ssl, const std::string& host) {
  if (isIpLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// The context for the endpoint's anchors, made once and kept: reading the
// system's store costs about 25 ms on a PC and several times that on a small
// board, on the loop, at every push otherwise. A store changed on disk is
// read at the next start. Only the loop thread calls it.
std::shared_ptr<ssl::context> contextFor(const Endpoint& e, Exchange& out) {
  static std::string keptFor;
  static bool keptServer = false;
  static std::shared_ptr<ssl::context> kept;
  if (kept && keptFor == e.caFile && keptServer == e.anchorIsServer) return kept;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (!setUpContext(*ctx, e, out)) return nullptr;
  keptFor = e.caFile;
  keptServer = e.anchorIsServer;
  kept = ctx;
  return ctx;
}

}  // namespace

net::awaitable<Exchange> tlsExchangeOnLoop(const Endpoint& e, const HttpRequest& req,
                                           std::chrono::milliseconds limit) {
  Exchange early;
  const std::shared_ptr<ssl::context> context = contextFor(e, early);
  if (!context) co_return early;
  ssl::context& ctx = *context;
  co_return co_await boundedExchange(e, [&](net::any_io_executor ex, Exchange& out,
                                            ExchangeDeadline& deadline) -> net::awaitable<void> {
    ssl::stream<net::ip::tcp::socket> stream(ex, ctx);
    // With the daemon's own certificate as the anchor, the daemon must
    // present exactly that certificate: its names are checked by that, and
    // need not include the loopback address the client uses.
    if (!e.anchorIsServer && !setUpPeerName(stream.native_handle(), e.host)) {
      out.failure = Exchange::Failure::Configuration;
      out.error = "host \"" + e.host + "\" cannot be checked against a certificate";
      co_return;
    }
    co_await connectTo(stream.next_layer(), e, deadline);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
    if (ec) {
      if (deadline.expired()) co_return;  // said as no answer within the limit
      const long verify = SSL_get_verify_result(stream.native_handle());
      out.failure = Exchange::Failure::Unreachable;
      out.error = "TLS handshake with " + authorityOf(e) + ": " +
                  (verify != X509_V_OK ? std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify)
                                       : ec.message());
      co_return;
    }
    if (e.anchorIsServer) {
      X509* own = firstCertificate(e.caFile);
      X509* presented = SSL_get1_peer_certificate(stream.native_handle());
      const bool same = own && presented && X509_cmp(own, presented) == 0;
      X509_free(own);
      X509_free(presented);
      if (!same) {
        out.failure = Exchange::Failure::Unreachable;
        out.error = "TLS handshake with " + authorityOf(e) + ": certificate not trusted: not the one in " + e.caFile;
        co_return;
      }
    }
    out.reply = co_await exchangeOver(stream, e, req);
    // close_notify, so the peer sees a clean end; its answer is not needed.
    co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
  }, limit);
}

Exchange tlsExchange(const Endpoint& e, const HttpRequest& req, std::chrono::milliseconds limit) {
  return runToEnd([&] { return tlsExchangeOnLoop(e, req, limit); });
}

extern "C" const ClientModuleTable* korvo_secure_client_table() {
  static const ClientModuleTable table{kClientModuleVersion, sizeof(ClientModuleTable), tlsExchange,
                                       tlsExchangeOnLoop};
  return &table;
}

}  // namespace korvo::cli
